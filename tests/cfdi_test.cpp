// tests/cfdi_test.cpp
//
// Reading CFDI files: the element tree, the dispatcher, the error record,
// the general and line-item sections checked cell by cell against the XML,
// the SAT catalogs, and reading many files at once.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cfdi/catalogo.h"
#include "cfdi/parsing_xml.h"
#include "cfdi/sections.h"

namespace dovrel {
// Google Test finds this overload by argument-dependent lookup, so it must sit in the same
// namespace as Cell. Failed comparisons then print a cell through debug_string instead of as raw
// bytes.
void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.debug_string(); }
}  // namespace dovrel

using namespace dovrel;

namespace {

// Both folders end in a slash, so a relative sample name is simply appended to them. kSamples
// holds the shared fixtures and kData holds the hand-made files. The error record test strips that
// final slash again to predict the "Directorio" column.
const std::string kSamples = std::string(DOVREL_TEST_DATA_DIR) + "/fixtures/cfdi/";
const std::string kData = std::string(DOVREL_SOURCE_DIR) + "/tests/data/cfdi/";

using Expected = std::vector<std::pair<std::string, Cell>>;

// list wraps the given cells in one list cell. repeat makes n copies of one cell: repeat("", 3) is
// the list of three empty texts that a document with three line items gives for a column none of
// them fills.
Cell list(std::initializer_list<Cell> cells) { return Cell(CellList(cells)); }
Cell repeat(const Cell& c, std::size_t n) { return Cell(CellList(n, c)); }

// Column order is part of the record: the size is asserted first, printing the actual headings,
// and then each position is compared by heading and by cell. A right value under a shifted heading
// therefore fails at the first column out of place.
void expect_record(const Record& actual, const Expected& expected) {
    std::vector<std::string> headings;
    for (const auto& [k, v] : actual) headings.push_back(k);
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(headings);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual.entry(i).first, expected[i].first) << "column " << i + 1;
        EXPECT_EQ(actual.entry(i).second, expected[i].second)
            << expected[i].first << ": " << actual.entry(i).second.debug_string() << " != "
            << expected[i].second.debug_string();
    }
}

// Reads the whole file in binary mode, so the bytes reach the parser unchanged, including any
// declared non-UTF-8 encoding.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The 13 leading columns of "concepto" come from the general values.
Expected concepto_head(const std::string& file, const Cell& fecha, const Cell& tipo,
                       const Cell& version, const Cell& uuid, const Cell& serie, const Cell& folio,
                       const Cell& rfc_e, const Cell& nombre_e, const Cell& rfc_r,
                       const Cell& nombre_r, const Cell& moneda, const Cell& tipo_cambio) {
    // These thirteen headings repeat the general record's values in this fixed order. Every
    // "concepto" expectation starts from them before add_items appends the rest.
    return {{"Documento", file},      {"Fecha", fecha},
            {"Tipo", tipo},           {"Versión", version},
            {"UUID", uuid},           {"Serie", serie},
            {"Folio", folio},         {"RFC de emisor", rfc_e},
            {"Nombre de emisor", nombre_e}, {"RFC de receptor", rfc_r},
            {"Nombre de receptor", nombre_r}, {"Moneda", moneda},
            {"Tipo de cambio", tipo_cambio}};
}

// Appends the line-item columns: the given ones, and the 20 tax columns
// (each n empty texts unless given).
void add_items(Expected& e, std::size_t n, const Expected& items, const Expected& taxes) {
    // Item columns go first, in the order given. The 20 tax columns follow in list_impuesto's
    // order, each defaulting to n empty texts. A tax heading given in taxes replaces that default.
    // A heading that matches no tax column is ignored, and with duplicates the last one wins.
    for (const auto& c : items) e.push_back(c);
    for (const TaxColumn& t : list_impuesto()) {
        Cell value = repeat("", n);
        for (const auto& [k, v] : taxes)
            if (k == t.heading) value = v;
        e.emplace_back(t.heading, value);
    }
}

// ------------------------------------------------------------ element tree

ElementMap tree_of(const std::string& xml) {
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network while parsing the
    // snippet. The check on the document is non-fatal, so a bad snippet is reported and the test
    // goes on.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr,
                                  XML_PARSE_NONET);
    // The document is freed before the map is returned and used, so iter_xml must copy every name
    // and value it keeps out of the libxml2 nodes.
    EXPECT_NE(doc, nullptr);
    ElementMap m = iter_xml(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return m;
}

// Cells keep short texts inside them and the rest on the heap: every kind
// must survive copies and moves with its value, and every text must end in
// a NUL, which the sheet writers rely on to hand it to C without a copy.
TEST(Cell, EveryKindKeepsItsValueThroughCopiesAndMoves) {
    // The lengths 0, 1, 13, 14, 15, 16, 36 and 300 straddle the point where a text moves from
    // inside the cell to the heap, so both storage forms and the edges between them are exercised.
    // Each text is a run of the letters a to z.
    std::vector<Cell> cells;
    for (std::size_t n : {0, 1, 13, 14, 15, 16, 36, 300}) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
        cells.emplace_back(text);
    }
    // The explicit length keeps the embedded NUL. Built from the plain literal, the text would
    // stop after "con".
    cells.emplace_back(std::string_view("con\0nulo", 8));
    // The integer is one below -2^53, a value a double cannot hold exactly, so it only compares
    // equal if it is kept as a 64-bit integer. The last DateTime has fields far out of any
    // calendar range, and the check below shows they are stored as given, not normalized. The
    // nested list mixes a text, a list holding a number and a null, and a 40-character heap text.
    cells.insert(cells.end(), {Cell(), Cell(-0.5), Cell(std::int64_t{-9007199254740993}), Cell(true), Cell(false),
                               Cell(DateTime{2023, 12, 31, 23, 59, 58}), Cell(Date{1899, 1, 2}),
                               Cell(DateTime{-7, 70000, -1, 2147483647, 0, -40000}),
                               Cell(CellList{Cell("uno"), Cell(CellList{Cell(2.5), Cell()}),
                                             Cell(std::string(40, 'x'))})});
    // Every cell in the collection goes through copy, move, copy-assignment and move-assignment,
    // and each result must still equal the original.
    for (const Cell& original : cells) {
        SCOPED_TRACE(original.debug_string());
        Cell copy = original;
        EXPECT_EQ(copy, original);
        EXPECT_EQ(copy.debug_string(), original.debug_string());
        // Moving must leave the source null, not holding a second reference to the same heap text.
        // The next check relies on that.
        Cell moved = std::move(copy);
        EXPECT_EQ(moved, original);
        EXPECT_TRUE(copy.is_null());
        // The target starts as a 50-character heap text, so each assignment has to release or
        // replace heap storage with whatever kind the original has.
        Cell assigned(std::string(50, 'z'));
        assigned = moved;
        EXPECT_EQ(assigned, original);
        assigned = std::move(moved);
        EXPECT_EQ(assigned, original);
        if (original.is_text()) {
            const std::string_view text = assigned.text();
            // Reads the byte just past the end of the view. The sheet writers hand text() straight
            // to C, so that byte must be a terminating NUL.
            EXPECT_EQ(text.data()[text.size()], '\0');
        }
    }
    // Index 6 is the 36-character text. Index 8 is the text with the embedded NUL. The indices
    // counted from the end are the two DateTimes and the Date inserted last, before the final
    // list.
    EXPECT_EQ(cells[6].text().size(), 36u);
    EXPECT_EQ(cells[8].text(), std::string_view("con\0nulo", 8));
    EXPECT_EQ(cells[cells.size() - 4].datetime(), (DateTime{2023, 12, 31, 23, 59, 58}));
    EXPECT_EQ(cells[cells.size() - 3].date(), (Date{1899, 1, 2}));
    EXPECT_EQ(cells[cells.size() - 2].datetime(), (DateTime{-7, 70000, -1, 2147483647, 0, -40000}));
    EXPECT_NE(Cell("abc"), Cell("abd"));
    // Equality compares the kind as well as the value, so the integer 1 and the double 1.0 differ.
    // NaN is unequal to itself, as with plain doubles.
    EXPECT_NE(Cell(std::int64_t{1}), Cell(1.0));  // kinds differ
    EXPECT_NE(Cell(std::nan("")), Cell(std::nan("")));
    // Asking a number for its text throws bad_variant_access instead of converting it.
    EXPECT_THROW((void)Cell(1.0).text(), std::bad_variant_access);
}

// Children are grouped by local name, ignoring the namespace. The group's position is where the
// name first appears. Here a:Impuestos and b:Impuestos merge into one list of two even though
// "one" lies between them, and the three t elements become a list in document order.
TEST(ElementTree, RepeatedChildrenBecomeListsInDocumentOrder) {
    const ElementMap m = tree_of(
        "<r xmlns:a='urn:a' xmlns:b='urn:b'>"
        "<a:Impuestos n='1'/><one x='1'/><b:Impuestos n='2'/>"
        "<t n='1'/><t n='2'/><t n='3'/></r>");
    ASSERT_EQ(m.children.size(), 3u);
    EXPECT_EQ(m.children[0].first, "Impuestos");  // order of first appearance
    EXPECT_EQ(m.children[1].first, "one");
    EXPECT_EQ(m.children[2].first, "t");
    // Two namespaces, one local name: a list of two.
    const ElementChild* imp = m.entry("Impuestos");
    EXPECT_TRUE(imp->repeated);
    ASSERT_EQ(imp->items.size(), 2u);
    EXPECT_EQ(*imp->items[1].attr("n"), "2");
    // Once: a single map; three times: a list of three in document order.
    EXPECT_FALSE(m.entry("one")->repeated);
    EXPECT_EQ(*m.child("one")->attr("x"), "1");
    auto ts = m.occurrences("t");
    ASSERT_EQ(ts.size(), 3u);
    EXPECT_EQ(*ts[2]->attr("n"), "3");
    // child() is only for a name that occurred once. On a repeated group it throws ReadError
    // instead of picking one occurrence.
    EXPECT_THROW(m.child("t"), ReadError);
}

// Attribute values keep their surrounding spaces, and character, predefined and internal entities
// are expanded: &#xD1; becomes the UTF-8 bytes C3 91. Namespaced attributes are keyed as
// {uri}local, so o:A and the unprefixed A both survive. The xmlns declarations themselves do not
// appear among the attributes.
TEST(ElementTree, AttributesKeepOrderTextAndNamespaceKeys) {
    const ElementMap m = tree_of(
        "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY nom 'Dovrel'>]>"
        "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns:o='urn:o' "
        "Z=' 1.50 ' A='a &amp; b &#xD1; &nom;' xsi:schemaLocation='urn:x x.xsd' o:A='otro'>"
        "<!-- comment --><?pi skipped?>text<c/>&nom;</r>");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Z", " 1.50 "},
        {"A", "a & b \xC3\x91 Dovrel"},
        {"{http://www.w3.org/2001/XMLSchema-instance}schemaLocation", "urn:x x.xsd"},
        {"{urn:o}A", "otro"}};
    EXPECT_EQ(m.attributes, expected);
    ASSERT_EQ(m.children.size(), 1u);  // comments, PIs, text, entity refs skipped
    EXPECT_EQ(m.children[0].first, "c");
}

// Renders a map as one comparable string: attributes as name=[value], then each child group with a
// star when repeated, recursing into every occurrence. For example "<r><a/><a/></r>" gives
// "{a*({}{})}", and a single child gives "{a({})}".
std::string dump(const ElementMap& m) {
    std::string out = "{";
    for (const auto& [name, value] : m.attributes) out += name + "=[" + value + "]";
    for (const auto& [name, entry] : m.children) {
        out += name + (entry.repeated ? "*(" : "(");
        for (const ElementMap& item : entry.items) out += dump(item);
        out += ")";
    }
    return out + "}";
}

// The document with an empty document type declaration before its root
// element, which sends the reader to the tree.
std::string with_doctype(const std::string& xml) {
    // Skips every '<' followed by '?' or '!', so an XML declaration, processing instruction or
    // comment before the root stays ahead of the inserted declaration. For example "<?xml
    // version='1.0'?><r/>" becomes "<?xml version='1.0'?><!DOCTYPE raiz []><r/>". Text with no
    // element start comes back unchanged.
    for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1))
        if (at + 1 < xml.size() && xml[at + 1] != '?' && xml[at + 1] != '!')
            return xml.substr(0, at) + "<!DOCTYPE raiz []>" + xml.substr(at);
    return xml;
}

// The records are read from the parser's events, with no tree: the map must
// be the one the tree gives, for every sample and for the shapes real CFDI
// rarely have. A document type declaration sends the reading to the tree.
TEST(ElementTree, MapReadWithoutTreeIsTheTreesMap) {
    // Every .xml file under both folders is a case, including the hostile ones, which exercise the
    // refusal path below. The file's path is kept as its label.
    std::vector<std::pair<std::string, std::string>> docs;
    for (const std::string& folder : {kSamples, kData})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".xml") docs.emplace_back(entry.path().string(), slurp(entry.path().string()));
    std::string many = "<r>";
    // Forty elements over 23 names: i % 23 makes e0 to e16 occur twice and e17 to e22 once, so
    // single and repeated groups are interleaved.
    for (int i = 0; i < 40; ++i) many += "<e" + std::to_string(i % 23) + " n='" + std::to_string(i) + "'/>";
    many += "</r>";
    // Hand-written shapes cover what a real CFDI seldom has: every kind of reference, line breaks
    // and tabs inside values, the xml: prefix, text and CDATA mixed with elements, repeats inside
    // repeats, and DTD-supplied entities and default attributes.
    docs.insert(docs.end(), {
        {"references", "<r A='a &amp; b &lt;&gt;&quot;&apos; &#38;&#x26;&#xD1;&#233;' B='&amp;&amp;' C=''/>"},
        {"white space in values", "<r A='uno\tdos\nTres\r\ncuatro' B='  lados  '/>"},
        {"namespaces", "<c:r xmlns:c='urn:c' xmlns:o='urn:o' xml:lang='es' o:A='1' A='2'><o:h/><h/><c:h o:x='3'/></c:r>"},
        {"text, comments, CDATA, PIs", "<r>\n  <!-- c --><?pi x?><a>texto<![CDATA[<b/>]]></a>\n  <a/>&amp;</r>"},
        {"many names", many},
        {"nested repeats", "<r><a><b i='1'/><b i='2'/></a><a><b i='3'/></a><c/></r>"},
        {"internal entity", "<!DOCTYPE r [<!ENTITY n 'Dovrel &#38; cía'>]><r A='x &n; y'><h B='&n;'/></r>"},
        {"default attribute", "<!DOCTYPE r [<!ATTLIST r D CDATA 'por omisión'>]><r A='1'/>"},
        {"xml:id", "<r><a xml:id='uno'/></r>"},
    });
    for (const auto& [label, xml] : docs) {
        SCOPED_TRACE(label);
        // NOERROR and NOWARNING keep libxml2 from printing reports for the samples that are meant
        // to be malformed.
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        // When libxml2 rejects the document, the event-based reader must reject it too, with
        // ReadError.
        if (!doc) {  // a sample that is not well formed
            EXPECT_THROW(read_element_map(xml), ReadError);
            continue;
        }
        std::string got;
        try {
            // A ReadError here is only accepted for a document that carries its own DOCTYPE. Any
            // other refusal of a well-formed file fails the test.
            got = dump(read_element_map(xml));
        } catch (const ReadError&) {
            // Refused for what it declares (external entities), as the tree refuses it.
            EXPECT_NE(xml.find("<!DOCTYPE"), std::string::npos);
            xmlFreeDoc(doc);
            continue;
        }
        // The string forms must match exactly, which covers names, values, order and the repeated
        // flag at every depth.
        EXPECT_EQ(got, dump(iter_xml(xmlDocGetRootElement(doc))));
        xmlFreeDoc(doc);
    }
    // A mismatched end tag and an undeclared entity in an attribute must fail in the event reader
    // itself, not produce a partial map.
    EXPECT_THROW(read_element_map("<r><a></r>"), ReadError);
    EXPECT_THROW(read_element_map("<r A='&nodeclarada;'/>"), ReadError);

    // Through the reader itself: a sample gives the records it gives when
    // an empty document type declaration sends it to the tree.
    std::size_t compared = 0;
    // Only real files without a DOCTYPE are compared, since adding a declaration to one that has
    // it would not be well formed. Files that already end in an error record are skipped. The same
    // bytes are then read once through the event path and once, with a DOCTYPE added, through the
    // tree, and the whole records must be equal.
    for (const auto& [name, xml] : docs) {
        if (name.find(".xml") == std::string::npos || xml.find("<!DOCTYPE") != std::string::npos) continue;
        SCOPED_TRACE(name);
        const ParsedInvoice read = parsing_xml_buffer(name, xml, false, false, false);
        if (read.contains("error")) continue;
        EXPECT_EQ(read, parsing_xml_buffer(name, with_doctype(xml), false, false, false));
        ++compared;
    }
    // Guards against the loop passing vacuously, for instance if the sample folders were empty or
    // every file were skipped.
    EXPECT_GT(compared, 20u);
}

// ------------------------------------------------------------ dispatcher

TEST(Dispatcher, SectionsPresentByDocumentKind) {
    // The expected sections are listed in the order the record map iterates them, so an extra,
    // missing or reordered section fails.
    struct Case {
        std::string file;
        std::vector<std::string> sections;
    };
    const std::vector<Case> cases = {
        {"cfdi40/cfdi40-real.xml", {"global", "concepto"}},
        {"cfdi32/cfdi32_nomina_01.xml", {"global", "concepto"}},  // 3.2 "egreso": no payroll
        {"pagos20/pago_stamped.xml", {"global", "concepto", "pago"}},
        {"nomina12/nomina12_02.xml", {"global", "concepto", "nomina"}},
        {"complementos/food-vouchers.xml", {"global", "concepto", "despensa"}},
        {"complementos/fuel-account-balance.xml", {"global", "concepto", "combustible"}},
        {"retenciones20/retenciones20.xml", {"retencion"}},
        {"cfdi32/v32-dirty.xml", {}},   // Comprobante without voucher type
        {"edge/simple-xml.xml", {}},    // any other XML
    };
    for (const auto& c : cases) {
        for (bool status : {false, true}) {
            // With the status flag set, the cases whose first section is "global" are not run.
            // Only the retention document and the two cases that expect no sections are read both
            // ways.
            if (status && !c.sections.empty() && c.sections[0] == "global") continue;
            ParsedInvoice inv = parsing_xml(kSamples + c.file, status, false, false);
            std::vector<std::string> keys;
            for (const auto& [k, v] : inv) keys.push_back(k);
            EXPECT_EQ(keys, c.sections) << c.file << " status " << status;
        }
    }
}

// Returns a fixed marker instead of throwing when the result is not a lone error record, so a find
// on it fails with a readable message.
std::string error_text(const ParsedInvoice& inv) {
    if (inv.size() != 1 || !inv.contains("error")) return "<no error record>";
    return std::string(inv.at("error").at("Error").text());
}

// Each case only checks a fragment of the "Error" text: the function name where the failure arose,
// and its message when that matters.
TEST(Dispatcher, FailuresBecomeTheErrorRecordNamingTheInnermostPlace) {
    const std::string root =
        "<cfdi:Comprobante xmlns:cfdi='http://www.sat.gob.mx/cfd/4' Version='4.0' "
        "TipoDeComprobante='%T' Total='1'>%B</cfdi:Comprobante>";
    // Builds each document by substituting the voucher type for %T and the body for %B in the
    // template above.
    auto doc = [&](const std::string& type, const std::string& body) {
        std::string s = std::regex_replace(root, std::regex("%T"), type);
        return std::regex_replace(s, std::regex("%B"), body);
    };
    const std::string parties = "<cfdi:Emisor Rfc='A'/><cfdi:Receptor Rfc='B'/>";
    struct Case {
        std::string name, xml;
        bool pdf;
        std::string expected;  // a part of the "Error" text
    };
    const std::vector<Case> cases = {
        {"no Emisor", doc("I", "<cfdi:Receptor Rfc='B'/>"), false,
         "Function: read_general_values, Error: el CFDI no tiene el elemento Emisor"},
        {"no Receptor", doc("I", "<cfdi:Emisor Rfc='A'/>"), false,
         "Function: read_general_values, Error: el CFDI no tiene el elemento Receptor"},
        {"item without description",
         doc("I", parties + "<cfdi:Conceptos><cfdi:Concepto Importe='1'/></cfdi:Conceptos>"), false,
         "Function: append_global_summary"},
        {"amount not a number",
         doc("I", parties + "<cfdi:Impuestos><cfdi:Traslados><cfdi:Traslado Impuesto='002' "
                            "Importe='1,5'/></cfdi:Traslados></cfdi:Impuestos>"),
         false, "Function: to_amount, Error: el importe '1,5' no es un número"},
        {"payment without Complemento", doc("P", parties), false,
         "Function: parsing_tree, Error: el CFDI de tipo P no tiene el elemento Complemento"},
        {"payroll without Complemento", doc("N", parties), false, "tipo N no tiene"},
        {"complement on a document without type",
         doc("", "<cfdi:Complemento><x:Donatarias xmlns:x='urn:d'/></cfdi:Complemento>"), false,
         "el complemento Donatarias"},
        {"repeated stamp", doc("I", parties + "<cfdi:Complemento><t:TimbreFiscalDigital "
                                              "xmlns:t='urn:t' UUID='1'/><t:TimbreFiscalDigital "
                                              "xmlns:t='urn:t' UUID='2'/></cfdi:Complemento>"),
         false, "Function: child"},
        {"PDF for an unsupported version",
         "<Retenciones Version='2.0' CveRetenc='14'><Totales/></Retenciones>", true,
         "Function: parsing_tree, Error: PDF no disponible"},
        {"PDF for any XML", "<a/>", true, "PDF no disponible"},
        {"not well-formed", "<a><b></a>", false,
         "File: parser.c, Line: 1, Function: xmlCtxtReadMemory, Error: Opening and ending tag "
         "mismatch: b line 1 and a"},
        {"empty file", "", false, "File: parser.c, Line: 1, Function: xmlCtxtReadMemory, Error: Document is empty"},
    };
    for (const auto& c : cases) {
        // The last argument turns on the PDF mode that the two "PDF no disponible" cases rely on.
        // All other cases read normally.
        ParsedInvoice inv = parsing_xml_buffer("dir/x.xml", c.xml, false, false, c.pdf);
        EXPECT_NE(error_text(inv).find(c.expected), std::string::npos)
            << c.name << ": " << error_text(inv);
    }
}

// The error record has exactly four columns in this order. The extension keeps its case, and the
// directory has no trailing slash.
TEST(Dispatcher, ErrorRecordColumnsForFilesThatCannotBeRead) {
    const std::string notxml = kData + "NOTXML.XML";
    ParsedInvoice inv = parsing_xml(notxml, true, true, false);
    ASSERT_EQ(inv.size(), 1u);
    expect_record(inv.at("error"),
                  {{"Documento", notxml},
                   {"Extensión", ".XML"},
                   {"Directorio", kData.substr(0, kData.size() - 1)},
                   {"Error",
                    "File: parser.c, Line: 1, Function: xmlCtxtReadMemory, Error: Start tag "
                    "expected, '<' not found, line 1, column 1"}});

    struct Case {
        std::string file, extension, directory;
    };
    // A missing folder gives the relative directory, a name without a dot gives an empty extension
    // and the directory ".", and "b.tar.xml" yields only its last extension. An unreadable file is
    // reported in errno style by read_file.
    for (const Case& c : std::vector<Case>{{"missing/A.Xml", ".Xml", "missing"},
                                           {"sin-extension", "", "."},
                                           {"/tmp/dovrel-no-such-dir/b.tar.xml", ".xml",
                                            "/tmp/dovrel-no-such-dir"}}) {
        ParsedInvoice e = parsing_xml(c.file, false, false, false);
        ASSERT_TRUE(e.contains("error")) << c.file;
        EXPECT_EQ(e.at("error").at("Extensión"), Cell(c.extension)) << c.file;
        EXPECT_EQ(e.at("error").at("Directorio"), Cell(c.directory)) << c.file;
        EXPECT_NE(error_text(e).find("Function: read_file, Error: [Errno 2] No such file or directory"), std::string::npos)
            << error_text(e);
    }
}

// The declared ISO-8859-1 encoding is honoured: the single byte F1 comes back as the two UTF-8
// bytes C3 B1.
TEST(Dispatcher, EncodingFromTheDeclarationAndLargeFiles) {
    const std::string latin1 =
        "<?xml version='1.0' encoding='ISO-8859-1'?>"
        "<cfdi:Comprobante xmlns:cfdi='http://www.sat.gob.mx/cfd/3' version='3.2' "
        "tipoDeComprobante='ingreso'><cfdi:Emisor nombre='Pe\xF1" "a'/><cfdi:Receptor/>"
        "</cfdi:Comprobante>";
    ParsedInvoice inv = parsing_xml_buffer("l.xml", latin1, false, false, false);
    ASSERT_TRUE(inv.contains("global")) << error_text(inv);
    EXPECT_EQ(inv.at("global").at("Nombre de emisor"), Cell("Pe\xC3\xB1" "a"));

    // A file of tens of megabytes is read by the parser in pieces; the
    // result is the same as for a small one.
    const std::string big = ::testing::TempDir() + "dovrel-big.xml";
    {
        std::ofstream out(big, std::ios::binary);
        out << "<cfdi:Comprobante xmlns:cfdi='http://www.sat.gob.mx/cfd/4' Version='4.0' "
               "TipoDeComprobante='I' Total='9'><cfdi:Emisor Rfc='A'/><cfdi:Receptor Rfc='B'/>"
               "<cfdi:Addenda>";
        // Each filler element is 4009 bytes, and (34 << 20) / 4009 gives 8892 of them, about 34
        // MiB. The default size limit therefore has to lie above that for the read to succeed.
        const std::string filler = "<x a='" + std::string(4000, 'z') + "'/>";
        for (std::size_t n = 0; n < (34u << 20) / filler.size(); ++n) out << filler;
        out << "</cfdi:Addenda></cfdi:Comprobante>";
    }
    ParsedInvoice large = parsing_xml(big, false, false, false);
    // The file is removed before the assertions, so it does not stay behind when one of them
    // fails.
    std::filesystem::remove(big);
    ASSERT_TRUE(large.contains("global")) << error_text(large);
    EXPECT_EQ(large.at("global").at("Total"), Cell("9"));
    // The first 60 characters of the error text are exactly the libxml2 prefix: file, line,
    // function and "Error:".
    EXPECT_EQ(parsing_xml_buffer("x.xml", "<a>", false, false, false).at("error").at("Error").text().substr(0, 60),
              "File: parser.c, Line: 1, Function: xmlCtxtReadMemory, Error:");
}

// ECMAScript's [^] matches any character, including line breaks, and the lazy *? stops at the
// first "-->". The regex strips every comment and every dovrel processing instruction. The
// assertion makes sure the fixture actually has some to strip.
TEST(Dispatcher, CommentsBetweenElementsChangeNothing) {
    const std::string xml = slurp(kData + "cfdi40-edge.xml");
    const std::string bare = std::regex_replace(xml, std::regex("<!--[^]*?-->|<\\?dovrel[^?]*\\?>"), "");
    ASSERT_NE(xml, bare);
    ParsedInvoice with = parsing_xml_buffer("f.xml", xml, false, false, false);
    ParsedInvoice without = parsing_xml_buffer("f.xml", bare, false, false, false);
    ASSERT_TRUE(with.contains("global"));
    EXPECT_EQ(with, without);
}

// The stage is process-wide, so it is reset to nullptr right after the call to keep other tests on
// the normal path.
TEST(Dispatcher, PdfModeStopsBeforeComplementsAndHandsOverTheSections) {
    // The callback is a lambda without captures, so it records what it received in a static vector
    // instead of a local one.
    static std::vector<std::string> seen;
    // The stage receives the sections built so far, the element map, the raw libxml2 root, the
    // version cell and the file path. Whatever it returns becomes the result.
    set_pdf_stage([](ParsedInvoice inv, const ElementMap& tree, const _xmlNode* root,
                     const Cell& version, const std::string& file) {
        seen = {file, std::string(version.text()), tree.attr("Version") ? "tree" : "", root ? "root" : ""};
        for (const auto& [k, v] : inv) seen.push_back(k);
        return inv;
    });
    ParsedInvoice inv =
        parsing_xml(kSamples + "complementos/food-vouchers.xml", false, false, true);
    set_pdf_stage(nullptr);
    // The stage sees only "global" and "concepto". The despensa complement is never read, because
    // PDF mode stops before the complements.
    EXPECT_EQ(seen, (std::vector<std::string>{kSamples + "complementos/food-vouchers.xml", "4.0",
                                              "tree", "root", "global", "concepto"}));
    EXPECT_FALSE(inv.contains("despensa"));
    // Without a stage the sections built so far are returned.
    EXPECT_TRUE(parsing_xml(kSamples + "cfdi32/v32-dirty.xml", false, false, true).empty());
}

// ------------------------------------------------------------ golden records

TEST(GeneralRecord, Cfdi32Real) {
    const std::string f = kSamples + "cfdi32/cfdi32-real.xml";
    ParsedInvoice inv = parsing_xml(f, false, false, false);
    ASSERT_TRUE(inv.contains("global")) << error_text(inv);
    // Attributes the document lacks come back as null cells. Joined lists such as related UUIDs
    // come back as empty texts. Tax totals are numbers, while the other amounts stay as the
    // attribute's text.
    expect_record(
        inv.at("global"),
        {{"Documento", f}, {"Fecha", "2017-03-21T08:17:31"}, {"Tipo", "ingreso"},
         {"Versión", "3.2"}, {"UUID", "80824F3B-323E-407B-8F8E-40D83FE2E69F"}, {"Serie", "S"},
         {"Folio", "68189"}, {"RFC de emisor", "CTO021007DZ8"},
         {"Nombre de emisor", "CEVER TOLUCA S.A. DE C.V."},
         {"Régimen fiscal de emisor", nullptr},  // a child element in 3.2, not an attribute
         {"Lugar de expedición", "TOLUCA, ESTADO DE MEXICO"}, {"RFC de receptor", "XAXX010101000"},
         {"Nombre de receptor", "CORTES SOTO CARLOS"}, {"Número de ID fiscal receptor", nullptr},
         {"Residencia fiscal receptor", nullptr}, {"Régimen fiscal de receptor", nullptr},
         {"Domicilio fiscal de receptor", "52172"}, {"Periodicidad", nullptr}, {"Meses", nullptr},
         {"Año", nullptr}, {"UUID relacionado", ""}, {"Tipo de relación", ""},
         {"Exportación", nullptr}, {"Moneda", "MXN"}, {"Tipo de cambio", "1.00"}, {"Uso", nullptr},
         {"Método de pago", "04"}, {"Forma de pago", "Pago en una sola exhibicion"},
         {"Cuenta predial", ""}, {"Complemento en CFDI", ""}, {"Número de pedimento", ""},
         {"Tasa o cuota de IVA traladado", "No objeto"},
         {"Clave de prodserv", " \n \n \n \n \n \n"},
         {"Concepto",
          "ACEITE \nFILTRO DE ACEITE \nFILTRO DE AIRE DE MOTOR \nFILTRO DE AIRE \nLIQUIDO DE "
          "FRENOS \nMO DE UNA HORA \nTOT MECANICA"},
         {"Subtotal", "4038.79"}, {"IVA trasladado", 646.21}, {"IEPS trasladado", nullptr},
         {"Impuesto local trasladado", nullptr}, {"ISR retenido", nullptr},
         {"IVA retenido", nullptr}, {"IEPS retenido", nullptr},
         {"Impuesto local retenido", nullptr}, {"Descuento", "0.00"}, {"Total", "4685.00"}});

    Expected c = concepto_head(f, "2017-03-21T08:17:31", "ingreso", "3.2",
                               "80824F3B-323E-407B-8F8E-40D83FE2E69F", "S", "68189",
                               "CTO021007DZ8", "CEVER TOLUCA S.A. DE C.V.", "XAXX010101000",
                               "CORTES SOTO CARLOS", "MXN", "1.00");
    // Version 3.2 line items lack most 4.0 attributes, so those columns are seven empty texts
    // each. With no taxes given, all 20 tax columns stay seven empty texts as well.
    add_items(c, 7,
              {{"Cuenta predial", repeat("", 7)},
               {"Número de pedimento", repeat("", 7)},
               {"Clave de prodserv", repeat("", 7)},
               {"Descripción", list({"ACEITE", "FILTRO DE ACEITE", "FILTRO DE AIRE DE MOTOR",
                                     "FILTRO DE AIRE", "LIQUIDO DE FRENOS", "MO DE UNA HORA",
                                     "TOT MECANICA"})},
               {"Número identificación", list({"00279DRM2001", "90915YZZF1", "17801AD010",
                                               "87139YZZ20", "004751BF03", "MO1", "TOT"})},
               {"Clave de unidad", repeat("", 7)},
               {"Cantidad", list({"5", "1", "1", "1", "1", "1", "1"})},
               {"Valor unitario",
                list({"61.86", "68.48", "245.69", "239.58", "88.11", "2837.63", "250.00"})},
               {"Importe",
                list({"309.30", "68.48", "245.69", "239.58", "88.11", "2837.63", "250.00"})},
               {"Descuento", repeat("", 7)},
               {"Objeto de impuesto", repeat("", 7)}},
              {});
    expect_record(inv.at("concepto"), c);
}

// This 3.3 sample has a related document, a property account on its first line item and customs
// data nested at two levels.
TEST(GeneralRecord, Cfdi33Valid) {
    const std::string f = kSamples + "cfdi33/cfdi33-valid.xml";
    ParsedInvoice inv = parsing_xml(f, false, false, false);
    ASSERT_TRUE(inv.contains("global")) << error_text(inv);
    expect_record(
        inv.at("global"),
        {{"Documento", f}, {"Fecha", "2021-01-13T14:15:16"}, {"Tipo", "I"}, {"Versión", "3.3"},
         {"UUID", "9FB6ED1A-5F37-4FEF-980A-7F8C83B51894"}, {"Serie", "A"}, {"Folio", "167ABC"},
         {"RFC de emisor", "EKU9003173C9"}, {"Nombre de emisor", "ESCUELA KEMPER URGATE SA DE CV"},
         {"Régimen fiscal de emisor", "601 General de Ley Personas Morales"},
         {"Lugar de expedición", "45079"}, {"RFC de receptor", "COSC8001137NA"},
         {"Nombre de receptor", "CARLOS CORTES SOTO"}, {"Número de ID fiscal receptor", nullptr},
         {"Residencia fiscal receptor", nullptr}, {"Régimen fiscal de receptor", nullptr},
         {"Domicilio fiscal de receptor", nullptr}, {"Periodicidad", nullptr}, {"Meses", nullptr},
         {"Año", nullptr}, {"UUID relacionado", "A39DA66B-52CA-49E3-879B-5C05185B0EF7"},
         {"Tipo de relación", "01 Nota de crédito de los documentos relacionados"},
         {"Exportación", nullptr}, {"Moneda", "MXN"}, {"Tipo de cambio", "1"},
         {"Uso", "G01 Adquisición de mercancías"}, {"Método de pago", "PUE"},
         {"Forma de pago", "01 Efectivo"}, {"Cuenta predial", "51888"},
         {"Complemento en CFDI", ""},
         // Only the line item's own InformacionAduanera counts, not its Parte's.
         {"Número de pedimento", "15  48  4567  6001234"},
         // Its transfers are ISR ("001"), so no line item has an IVA rate.
         {"Tasa o cuota de IVA traladado", "No objeto"},
         {"Clave de prodserv", "01010101 \n01010101 \n01010101"},
         {"Concepto", "ACERO \nALUMINIO \nZAMAC"}, {"Subtotal", "2269400"},
         {"IVA trasladado", nullptr}, {"IEPS trasladado", nullptr},
         {"Impuesto local trasladado", nullptr}, {"ISR retenido", nullptr},
         {"IVA retenido", 249634.0}, {"IEPS retenido", nullptr},
         {"Impuesto local retenido", nullptr}, {"Descuento", "0.00"}, {"Total", "2382870"}});

    Expected c = concepto_head(f, "2021-01-13T14:15:16", "I", "3.3",
                               "9FB6ED1A-5F37-4FEF-980A-7F8C83B51894", "A", "167ABC",
                               "EKU9003173C9", "ESCUELA KEMPER URGATE SA DE CV", "COSC8001137NA",
                               "CARLOS CORTES SOTO", "MXN", "1");
    add_items(c, 3,
              {{"Cuenta predial", list({"51888", "", ""})},
               {"Número de pedimento", list({"", "15  48  4567  6001234", ""})},
               {"Clave de prodserv", repeat("01010101", 3)},
               {"Descripción", list({"ACERO", "ALUMINIO", "ZAMAC"})},
               {"Número identificación", list({"00001", "00002", "00003"})},
               {"Clave de unidad", repeat("F52", 3)},
               {"Cantidad", list({"1.5", "1.6", "1.7"})},
               {"Valor unitario", list({"1500000", "1500", "10000"})},
               {"Importe", list({"2250000", "2400", "17000"})},
               {"Descuento", repeat("", 3)},
               {"Objeto de impuesto", repeat("", 3)}},
              {{"IVA base retencion", list({"2250000", "2400", "17000"})},
               {"IVA importe retencion", list({"247500", "264", "1870"})},
               {"IVA tasaocuota retencion", repeat("0.110000", 3)},
               {"IVA tipofactor retencion", repeat("Tasa", 3)}});
    expect_record(inv.at("concepto"), c);
}

// The exempt second line item keeps its base but has no amount or rate, and the third, not subject
// to tax, has every tax column empty. The global rate column lists each distinct rate or factor
// once, joined by ", ".
TEST(GeneralRecord, Cfdi40WithExemptLineAndWithholdings) {
    const std::string f = kSamples + "cfdi40/invoice-b2b-full.xml";
    ParsedInvoice inv = parsing_xml(f, false, false, false);
    ASSERT_TRUE(inv.contains("global")) << error_text(inv);
    expect_record(
        inv.at("global"),
        {{"Documento", f}, {"Fecha", "2023-05-29T12:00:00"}, {"Tipo", "I"}, {"Versión", "4.0"},
         {"UUID", nullptr}, {"Serie", "LMC"}, {"Folio", "0010"},
         {"RFC de emisor", "EKU9003173C9"}, {"Nombre de emisor", "ESCUELA KEMPER URGATE"},
         {"Régimen fiscal de emisor", "601 General de Ley Personas Morales"},
         {"Lugar de expedición", "26015"}, {"RFC de receptor", "URE180429TM6"},
         {"Nombre de receptor", "UNIVERSIDAD ROBOTICA ESPAÑOLA"},
         {"Número de ID fiscal receptor", nullptr}, {"Residencia fiscal receptor", nullptr},
         {"Régimen fiscal de receptor", "601 General de Ley Personas Morales"},
         {"Domicilio fiscal de receptor", "65000"}, {"Periodicidad", nullptr}, {"Meses", nullptr},
         {"Año", nullptr}, {"UUID relacionado", ""}, {"Tipo de relación", ""},
         {"Exportación", "01 No aplica"}, {"Moneda", "MXN"}, {"Tipo de cambio", nullptr},
         {"Uso", "G01 Adquisición de mercancías"}, {"Método de pago", "PUE"},
         {"Forma de pago", "03 Transferencia electrónica de fondos"}, {"Cuenta predial", ""},
         {"Complemento en CFDI", ""}, {"Número de pedimento", ""},
         {"Tasa o cuota de IVA traladado", "0.160000, Exento, No objeto"},
         {"Clave de prodserv", "50211502 \n50211502 \n50211502"},
         {"Concepto", "Cigarros \nCerveza \nNo Tax"}, {"Subtotal", "420.90"},
         {"IVA trasladado", 32.03}, {"IEPS trasladado", nullptr},
         {"Impuesto local trasladado", nullptr}, {"ISR retenido", 20.02},
         {"IVA retenido", 21.35}, {"IEPS retenido", nullptr},
         {"Impuesto local retenido", nullptr}, {"Descuento", "200.20"}, {"Total", "211.36"}});

    // A null UUID and exchange rate pass straight into the line-item head, since the head repeats
    // the general values as they are.
    Expected c = concepto_head(f, "2023-05-29T12:00:00", "I", "4.0", nullptr, "LMC", "0010",
                               "EKU9003173C9", "ESCUELA KEMPER URGATE", "URE180429TM6",
                               "UNIVERSIDAD ROBOTICA ESPAÑOLA", "MXN", nullptr);
    add_items(c, 3,
              {{"Cuenta predial", repeat("", 3)},
               {"Número de pedimento", repeat("", 3)},
               {"Clave de prodserv", repeat("50211502", 3)},
               {"Descripción", list({"Cigarros", "Cerveza", "No Tax"})},
               {"Número identificación", repeat("", 3)},
               {"Clave de unidad", repeat("H87", 3)},
               {"Cantidad", list({"2", "1", "1"})},
               {"Valor unitario", list({"200.2020", "10.50", "10.00"})},
               {"Importe", list({"400.4040", "10.50", "10.00"})},
               {"Descuento", list({"200.2020", "", ""})},
               {"Objeto de impuesto", list({"02 Sí objeto de impuesto", "02 Sí objeto de impuesto",
                                            "01 No objeto de impuesto"})}},
              {{"IVA base traslado", list({"200.2020", "10.5000", ""})},
               {"IVA importe traslado", list({"32.0323", "", ""})},
               {"IVA tasaocuota traslado", list({"0.160000", "", ""})},
               {"IVA tipofactor traslado", list({"Tasa", "Exento", ""})},
               {"IVA base retencion", list({"200.2020", "", ""})},
               {"IVA importe retencion", list({"21.3549", "", ""})},
               {"IVA tasaocuota retencion", list({"0.106667", "", ""})},
               {"IVA tipofactor retencion", list({"Tasa", "", ""})},
               {"ISR base retencion", list({"200.2020", "", ""})},
               {"ISR importe retencion", list({"20.0202", "", ""})},
               {"ISR tasaocuota retencion", list({"0.100000", "", ""})},
               {"ISR tipofactor retencion", list({"Tasa", "", ""})}});
    expect_record(inv.at("concepto"), c);
}

// A hand-made CFDI 4.0: two relation groups, catalog misses, repeated
// customs and property numbers, rate followed by exempt transfer, Cuota,
// a line item without taxes, complement order.
TEST(GeneralRecord, HandMadeEdgeCases) {
    // Catalog misses show two behaviours. The issuer's regime "999" becomes null, while relation
    // type "09" and payment form "18" keep their bare code.
    const std::string f = kData + "cfdi40-edge.xml";
    ParsedInvoice inv = parsing_xml(f, false, false, false);
    ASSERT_TRUE(inv.contains("global")) << error_text(inv);
    expect_record(
        inv.at("global"),
        {{"Documento", f}, {"Fecha", "2024-02-29T23:59:59"}, {"Tipo", "I"}, {"Versión", "4.0"},
         {"UUID", "ABCDEF01-2345-4678-9ABC-DEF012345678"}, {"Serie", "E"}, {"Folio", "7"},
         {"RFC de emisor", "EKU9003173C9"}, {"Nombre de emisor", "ESCUELA KEMPER URGATE"},
         {"Régimen fiscal de emisor", nullptr},  // "999" is not in the catalog
         {"Lugar de expedición", "06600"}, {"RFC de receptor", "XEXX010101000"},
         {"Nombre de receptor", "CLIENTE & SOCIOS \xC3\x91"},
         {"Número de ID fiscal receptor", "123456789"}, {"Residencia fiscal receptor", "USA"},
         {"Régimen fiscal de receptor", "616 Sin obligaciones fiscales"},
         {"Domicilio fiscal de receptor", "06600"}, {"Periodicidad", "04 Mensual"},
         {"Meses", "13 Enero-Febrero"}, {"Año", "2024"},
         {"UUID relacionado",
          "11111111-1111-4111-8111-111111111111 \n22222222-2222-4222-8222-222222222222 "
          "\n33333333-3333-4333-8333-333333333333"},
         {"Tipo de relación", "04 Sustitución de los CFDI previos \n09"},
         {"Exportación", nullptr}, {"Moneda", "USD"}, {"Tipo de cambio", "17.0500"},
         {"Uso", "S01 Sin efectos fiscales"}, {"Método de pago", "PUE"}, {"Forma de pago", "18"},
         {"Cuenta predial", "111 \n222"}, {"Complemento en CFDI", "Pagos, ImpuestosLocales"},
         {"Número de pedimento", "23  47  3807  8000001 \n23  47  3807  8000002"},
         {"Tasa o cuota de IVA traladado", "0.160000, 1.500000, Exento, Cuota, No objeto"},
         {"Clave de prodserv", "01010101 \n01010102 \n"},
         {"Concepto", "Tasa y exento \nCuotas \nSin impuestos"}, {"Subtotal", "300.00"},
         // The exempt transfer comes first and creates no key; the two rates add up.
         {"IVA trasladado", 24.0}, {"IEPS trasladado", 50.0},
         {"Impuesto local trasladado", "3.00"}, {"ISR retenido", 10.0}, {"IVA retenido", 10.67},
         {"IEPS retenido", nullptr}, {"Impuesto local retenido", "1.50"}, {"Descuento", "5.00"},
         {"Total", "366.83"}});

    Expected c = concepto_head(f, "2024-02-29T23:59:59", "I", "4.0",
                               "ABCDEF01-2345-4678-9ABC-DEF012345678", "E", "7", "EKU9003173C9",
                               "ESCUELA KEMPER URGATE", "XEXX010101000",
                               "CLIENTE & SOCIOS \xC3\x91", "USD", "17.0500");
    // Several entries in one line item are joined with ", ", while the global record joins across
    // line items with " \n". So the same two property numbers read "111, 222" here and "111 \n222"
    // above. The exempt transfer yields empty amount and rate slots, hence "8.00, ".
    add_items(c, 3,
              {{"Cuenta predial", list({"111, 222", "", ""})},
               {"Número de pedimento",
                list({"23  47  3807  8000001, 23  47  3807  8000002", "", ""})},
               {"Clave de prodserv", list({"01010101", "01010102", ""})},
               {"Descripción", list({"Tasa y exento", "Cuotas", "Sin impuestos"})},
               {"Número identificación", list({"A-1", "", ""})},
               {"Clave de unidad", list({"H87", "E48", "ACT"})},
               {"Cantidad", list({"1", "2", "1"})},
               {"Valor unitario", list({"100.00", "50.00", "100.00"})},
               {"Importe", repeat("100.00", 3)},
               {"Descuento", list({"", "5.00", ""})},
               {"Objeto de impuesto", list({"02 Sí objeto de impuesto", "02 Sí objeto de impuesto",
                                            "01 No objeto de impuesto"})}},
              {{"IVA base traslado", list({"50.00, 50.00", "100.00", ""})},
               {"IVA importe traslado", list({"8.00, ", "3.00", ""})},
               {"IVA tasaocuota traslado", list({"0.160000, ", "1.500000", ""})},
               {"IVA tipofactor traslado", list({"Tasa, Exento", "Cuota", ""})},
               {"IVA base retencion", list({"100.00", "", ""})},
               {"IVA importe retencion", list({"10.67", "", ""})},
               {"IVA tasaocuota retencion", list({"0.106667", "", ""})},
               {"IVA tipofactor retencion", list({"Tasa", "", ""})},
               {"IEPS base traslado", list({"", "100.00", ""})},
               {"IEPS importe traslado", list({"", "50.00", ""})},
               {"IEPS tasaocuota traslado", list({"", "0.500000", ""})},
               {"IEPS tipofactor traslado", list({"", "Cuota", ""})},
               {"ISR base retencion", list({"100.00", "", ""})},
               {"ISR importe retencion", list({"10.00", "", ""})},
               {"ISR tasaocuota retencion", list({"0.100000", "", ""})},
               {"ISR tipofactor retencion", list({"Tasa", "", ""})}});
    expect_record(inv.at("concepto"), c);
}

// Whatever the version, every general record has the same 44 columns, checked for each case below.
TEST(GeneralRecord, SelectedCellsOfOtherSamples) {
    struct Case {
        std::string file, column;
        Cell value;
    };
    const std::vector<Case> cases = {
        {"cfdi33/cfdi33-real.xml", "Complemento en CFDI", "ImpuestosLocales"},
        {"cfdi33/cfdi33-real.xml", "Impuesto local trasladado", "27.43"},
        {"cfdi33/cfdi33-real.xml", "IVA trasladado", 273.46},
        {"cfdi40/credit-note.xml", "Tasa o cuota de IVA traladado", "0.000000"},
        {"cfdi40/credit-note.xml", "IVA trasladado", 0.0},
        {"cfdi40/credit-note.xml", "Forma de pago", "99 Por definir"},
        {"cfdi40/credit-note.xml", "UUID relacionado", "1fac4464-1111-0000-1111-cd37179db12e"},
        {"cfdi40/terceros_40.xml", "Cuenta predial", "8003832"},
        {"cfdi40/terceros_40.xml", "Número de pedimento", "21  47  3807  8003832"},
        {"cfdi40/terceros_40.xml", "ISR retenido", 20.0},
        // 3.2 lower-case names: the sums read impuesto/importe; CuentaPredial's
        // "numero" is not "Numero".
        {"cfdi32/terceros11_32.xml", "IVA trasladado", 5600.0},
        {"cfdi32/terceros11_32.xml", "ISR retenido", 0.0},
        {"cfdi32/terceros11_32.xml", "Cuenta predial", ""},
        {"cfdi40/invoice-global.xml", "Periodicidad", "04 Mensual"},
        {"cfdi33/created-with-discounts-33.xml", "UUID", nullptr},
    };
    for (const auto& c : cases) {
        ParsedInvoice inv = parsing_xml(kSamples + c.file, false, false, false);
        ASSERT_TRUE(inv.contains("global")) << c.file << ": " << error_text(inv);
        EXPECT_EQ(inv.at("global").at(c.column), c.value)
            << c.file << " " << c.column << ": "
            << inv.at("global").at(c.column).debug_string();
        EXPECT_EQ(inv.at("global").size(), 44u);
    }
}

// Type P documents look for line-item taxes under ImpuestosDR. This sample has none there, so with
// its one line item each tax column is a list of one empty text.
TEST(GeneralRecord, TypePayment_LineItemTaxesAreLookedUpUnderImpuestosDR) {
    ParsedInvoice inv =
        parsing_xml(kSamples + "pagos20/created-cfdi40-pago20-valid.xml", false, false, false);
    ASSERT_TRUE(inv.contains("concepto")) << error_text(inv);
    for (const TaxColumn& t : list_impuesto())
        EXPECT_EQ(inv.at("concepto").at(t.heading), list({""})) << t.heading;
}

// Without line items the joined text columns are empty texts, and an Emisor without Rfc gives
// null. The line-item record still has 44 columns, 13 from the head, 11 item columns and 20 tax
// columns, each an empty list.
TEST(GeneralRecord, DocumentWithoutLineItems) {
    const std::string xml =
        "<cfdi:Comprobante xmlns:cfdi='http://www.sat.gob.mx/cfd/4' Version='4.0' "
        "TipoDeComprobante='T'><cfdi:Emisor/><cfdi:Receptor/></cfdi:Comprobante>";
    ParsedInvoice inv = parsing_xml_buffer("x.xml", xml, false, false, false);
    ASSERT_TRUE(inv.contains("global")) << error_text(inv);
    const Record& g = inv.at("global");
    for (const char* col : {"UUID relacionado", "Tipo de relación", "Cuenta predial",
                            "Complemento en CFDI", "Número de pedimento",
                            "Tasa o cuota de IVA traladado", "Clave de prodserv", "Concepto"})
        EXPECT_EQ(g.at(col), Cell("")) << col;
    EXPECT_EQ(g.at("RFC de emisor"), Cell());
    EXPECT_EQ(inv.at("concepto").size(), 44u);
    EXPECT_EQ(inv.at("concepto").at("ISR tipofactor retencion"), Cell(CellList{}));
    EXPECT_EQ(inv.at("concepto").at("Descripción"), Cell(CellList{}));
}

// With a voucher type, the group is looked for under the item's Impuestos element.
TEST(Taxes, HelpersAndAmounts) {
    const ElementMap item = tree_of(
        "<c><Impuestos><Traslados><Traslado Impuesto='002' Base='1'/>"
        "<Traslado Impuesto='003' Base='2'/><Traslado Impuesto='002'/></Traslados></Impuestos>"
        "<Traslados><Traslado impuesto='IVA' importe='5'/></Traslados></c>");
    auto with_type = get_attribute_taxes(item, "Traslados", "Traslado", "I");
    EXPECT_EQ(with_type.size(), 3u);
    // Values are joined with ", " over the entries whose tax code matches. An entry without the
    // attribute contributes an empty slot, so the two "002" transfers give "1, ".
    EXPECT_EQ(join_tax_values(with_type, "Base", "002", false), "1, ");
    EXPECT_EQ(join_tax_values(with_type, "Base", "003", false), "2");
    EXPECT_EQ(join_tax_values(with_type, "Base", "001", false), "");
    // Without a type the group sits right under the item.
    auto direct = get_attribute_taxes(item, "Traslados", "Traslado", "");
    ASSERT_EQ(direct.size(), 1u);
    // The call with true matches the entry that writes its tax in the lowercase impuesto
    // attribute, and reads the lowercase importe.
    EXPECT_EQ(join_tax_values(direct, "importe", "IVA", true), "5");
    // Any absent step: one empty map, which matches nothing.
    for (auto missing : {get_attribute_taxes(item, "Retenciones", "Retencion", "I"),
                         get_attribute_taxes(item, "Traslados", "Traslado", "P")}) {
        ASSERT_EQ(missing.size(), 1u);
        EXPECT_TRUE(missing[0].attributes.empty() && missing[0].children.empty());
        EXPECT_EQ(join_tax_values(missing, "Base", "", false), "");
    }

    struct Amount {
        std::string text;
        bool ok;
        double value;
    };
    // Surrounding spaces, a sign, an exponent and a leading dot are accepted. Empty text, a comma
    // decimal, nan, inf, trailing letters and a doubled sign all throw ReadError rather than
    // giving 0.
    for (const Amount& a : std::vector<Amount>{{"16.00", true, 16.0}, {" 8 ", true, 8.0},
                                               {"-1.5", true, -1.5}, {"+2", true, 2.0},
                                               {"1e2", true, 100.0}, {".5", true, 0.5},
                                               {"", false, 0}, {"1,5", false, 0},
                                               {"nan", false, 0}, {"inf", false, 0},
                                               {"12abc", false, 0}, {"--1", false, 0}}) {
        if (a.ok)
            EXPECT_EQ(to_amount(a.text), a.value) << a.text;
        else
            EXPECT_THROW(to_amount(a.text), ReadError) << a.text;
    }
}

// The document sums are keyed by kind and code, such as "traslado 002". Entries without Importe
// add nothing, so an exempt-only tax such as "003" never gets a key. Here 16.00 + 8.00 gives 24
// for "002", and the second withholding, lacking an amount, leaves 1.
TEST(Taxes, DocumentSumsSkipMissingAmountsUntilTheKeyExists) {
    const ElementMap root = tree_of(
        "<r><Impuestos><Traslados>"
        "<Traslado Impuesto='002' TipoFactor='Exento'/>"
        "<Traslado Impuesto='002' Importe='16.00'/><Traslado Impuesto='002' Importe='8.00'/>"
        "<Traslado Impuesto='003' TipoFactor='Exento'/>"
        "</Traslados><Retenciones><Retencion Impuesto='001' Importe='1'/>"
        "<Retencion Impuesto='001'/></Retenciones></Impuestos></r>");
    OrderedMap<double> sums = get_tax_value(root, c_invoice(Cell("4.0")));
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_EQ(sums.at("traslado 002"), 24.0);
    EXPECT_EQ(sums.at("retencion 001"), 1.0);
    EXPECT_FALSE(sums.contains("traslado 003"));
    // An empty root gives no sums at all, and a null version is accepted.
    EXPECT_TRUE(get_tax_value(tree_of("<r/>"), c_invoice(Cell())).empty());
}

// Only "3.2" selects the lower-case attribute names and the "IVA" tax name. Any other value,
// including an unknown "9" and a null cell, gets the 3.3 and 4.0 names.
TEST(Names, VersionTable) {
    EXPECT_EQ(c_invoice(Cell("3.2")).tipo, "tipoDeComprobante");
    EXPECT_EQ(c_invoice(Cell("3.2")).iva, "IVA");
    EXPECT_EQ(c_invoice(Cell("3.2")).condicionespago, "CondicionesDePago");
    for (const Cell& v : {Cell("3.3"), Cell("4.0"), Cell("9"), Cell()}) {
        EXPECT_EQ(c_invoice(v).tipo, "TipoDeComprobante");
        EXPECT_EQ(c_invoice(v).isr, "001");
        EXPECT_EQ(c_invoice(v).valor, "ValorUnitario");
    }
    // The headings checked at positions 0, 14 and 19 fix the column order. The expected records
    // above depend on that order.
    ASSERT_EQ(list_impuesto().size(), 20u);
    EXPECT_EQ(list_impuesto()[0].heading, "IVA base traslado");
    EXPECT_EQ(list_impuesto()[14].heading, "IEPS tasaocuota retencion");
    EXPECT_EQ(list_impuesto()[19].heading, "ISR tipofactor retencion");
}

// ------------------------------------------------------------ catalogs

TEST(Catalogs, LabelsAndMissingCodeRules) {
    // label_or_code turns a known code into "code label", keeps an unknown code as it is, and
    // turns an absent code into null. label_or_null gives null for any miss, with no padding of
    // codes: RiesgoPuesto knows "1" but not "01".
    const std::string s03 = "03", s18 = "18", s1 = "1", s01 = "01", sG03 = "G03", sS01 = "S01",
                      s17 = "17", s100 = "100", s200 = "200", s09 = "09", s02 = "02";
    EXPECT_EQ(label_or_code(c_FormaPago(), &s03), Cell("03 Transferencia electrónica de fondos"));
    EXPECT_EQ(label_or_code(c_FormaPago(), &s18), Cell("18"));
    EXPECT_EQ(label_or_code(c_FormaPago(), nullptr), Cell());
    EXPECT_EQ(label_or_null(c_RiesgoPuesto(), &s01), Cell());
    EXPECT_EQ(label_or_null(c_RiesgoPuesto(), &s1), Cell("1 Clase I"));
    EXPECT_EQ(label_or_null(c_UsoCFDI(), &sG03), Cell("G03 Gastos en general"));
    EXPECT_EQ(label_or_null(c_UsoCFDI(), &sS01), Cell("S01 Sin efectos fiscales"));
    EXPECT_EQ(label_or_null(c_UsoCFDI(), &s18), Cell());
    EXPECT_EQ(label_or_null(c_retencion(), &s17), Cell("17 Arrendamiento en fideicomiso"));
    EXPECT_EQ(label_or_null(c_retencion(), &s18),
              Cell("18 Pagos realizados a favor de residentes en el extranjero"));
    // label_or_code_or_empty differs only for an absent code, which becomes an empty text.
    EXPECT_EQ(label_or_code_or_empty(c_TipoRelacion(), &s09), Cell("09"));
    EXPECT_EQ(label_or_code_or_empty(c_TipoRelacion(), nullptr), Cell(""));
    EXPECT_EQ(label_or_code_or_empty(c_objetoImpuesto(), &s02), Cell("02 Sí objeto de impuesto"));
    // lookup returns the stored label unchanged, trailing blank included, and catalogs differ in
    // whether the code is part of the label.
    EXPECT_EQ(*lookup(c_pago(), "03"), "03 Pago definitivo ISR ");
    EXPECT_EQ(*lookup(c_Combustible(), "3"), "3 Diesel");
    EXPECT_EQ(*lookup(c_percepciones(), "001"), "Sueldos, Salarios  Rayas y Jornales");
    EXPECT_EQ(*lookup(c_otrospagos(), "002"),
              "Subsidio para el empleo (efectivamente entregado al trabajador)");
    // c_nomina maps a payroll attribute name to its catalog by address, and returns nullptr for
    // any other name.
    EXPECT_EQ(c_nomina("TipoDeduccion"), &c_deducciones());
    EXPECT_EQ(c_nomina("TipoPercepcion"), &c_percepciones());
    EXPECT_EQ(c_nomina("TipoOtroPago"), &c_otrospagos());
    EXPECT_EQ(c_nomina("Otro"), nullptr);
    EXPECT_EQ(efos_label(Cell("100")), Cell("Se encontro en el listado de EFOS"));
    EXPECT_EQ(efos_label(Cell("200")), Cell());
    EXPECT_EQ(efos_label(Cell()), Cell());

    struct Tax {
        const char* code;  // nullptr: absent
        const char* label;
    };
    // Tax codes compare by number, so "002" and "02" both give IVA and "1" gives ISR. An unknown
    // number and an absent code both give the generic "Impuesto".
    for (const Tax& t : {Tax{"002", "IVA"}, Tax{"02", "IVA"}, Tax{"1", "ISR"}, Tax{"003", "IEPS"},
                         Tax{"004", "Impuesto"}, Tax{nullptr, "Impuesto"}}) {
        std::string code = t.code ? t.code : "";
        EXPECT_EQ(c_impuesto(t.code ? &code : nullptr), t.label) << code;
    }
    const std::string bad = "IVA";
    // A code that is not a number throws ReadError instead of counting as unknown.
    EXPECT_THROW(c_impuesto(&bad), ReadError);

    // Each catalog's entry count is pinned, so adding or dropping a row anywhere fails the test
    // and names the catalog by its index.
    const std::vector<std::pair<const Catalog*, std::size_t>> sizes = {
        {&c_TipoRelacion(), 7},     {&c_UsoCFDI(), 25},        {&c_FormaPago(), 22},
        {&c_Exportacion(), 4},      {&c_RegimenFiscal(), 23},  {&c_Periodicidad(), 5},
        {&c_Meses(), 18},           {&c_objetoImpuesto(), 4},  {&c_RiesgoPuesto(), 6},
        {&c_TipoContrato(), 11},    {&c_TipoRegimen(), 12},    {&c_TipoJornada(), 9},
        {&c_PeriodicidadPago(), 11}, {&c_Combustible(), 5},    {&c_retencion(), 28},
        {&c_pago(), 4},             {&c_percepciones(), 44},   {&c_otrospagos(), 10},
        {&c_deducciones(), 107},    {&c_efos(), 1}};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i].first->size(), sizes[i].second) << "catalog " << i;
}

// The fixture has a heading row, then one code and description per line, separated by the first
// tab.
TEST(Catalogs, DeductionsFollowSatsCatalogWithTheProgramsSpelling) {
    std::ifstream in(std::string(DOVREL_TEST_DATA_DIR) + "/fixtures/catalogs/c_TipoDeduccion.tsv");
    std::string line;
    std::getline(in, line);  // heading
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        std::string code = line.substr(0, tab), description = line.substr(tab + 1);
        // The catalog deliberately differs from the fixture in two places: code 003 lacks the
        // final full stop and code 065 has one trailing blank. The expected text is adjusted to
        // match before comparing.
        if (code == "003") description.pop_back();  // no final full stop
        if (code == "065") description += ' ';      // one trailing blank
        const std::string* label = lookup(c_deducciones(), code);
        ASSERT_NE(label, nullptr) << code;
        EXPECT_EQ(*label, description) << code;
        ++rows;
    }
    // All 107 rows must be found, which together with the pinned size means neither side has extra
    // codes.
    EXPECT_EQ(rows, 107u);
    EXPECT_EQ(*lookup(c_deducciones(), "003"),
              "Aportaciones a retiro, cesantía en edad avanzada y vejez");
}

// ------------------------------------------------------------ helpers shared with the report tables

TEST(RowHelpers, FlattenMapsAndEqualizeRow) {
    // Each key from any record becomes a list with one slot per record, null where that record
    // lacks it. An empty input gives an empty record.
    Record a{{"x", "1"}}, b{{"x", "2"}, {"K", "v"}}, c{{"x", "3"}};
    Record flat = flatten_maps({a, b, c});
    EXPECT_EQ(flat.at("K"), list({nullptr, "v", nullptr}));
    EXPECT_EQ(flat.at("x"), list({"1", "2", "3"}));
    EXPECT_TRUE(flatten_maps({}).empty());

    // Only the named columns that hold lists are padded with nulls to the longest of them. Here
    // "c" sets the length at 3, so "a" grows from 2 to 3 and the empty "b" becomes three nulls.
    // The text "d", the unnamed "e" and the absent "missing" are left alone, and an empty name
    // list changes nothing.
    Record row{{"a", list({"1", "2"})}, {"b", Cell(CellList{})}, {"c", list({"1", "2", "3"})},
               {"d", "text"}, {"e", list({"x"})}};
    Record same = row;
    equalize_row(row, {});
    EXPECT_EQ(row, same);
    equalize_row(row, {"a", "b", "c", "d", "missing"});
    EXPECT_EQ(row.at("a"), list({"1", "2", nullptr}));
    EXPECT_EQ(row.at("b"), list({nullptr, nullptr, nullptr}));
    EXPECT_EQ(row.at("c"), list({"1", "2", "3"}));
    EXPECT_EQ(row.at("d"), Cell("text"));
    EXPECT_EQ(row.at("e"), list({"x"}));  // not named: left alone
}

// ------------------------------------------------------------ concurrency

TEST(Concurrency, ManyFilesOnEightThreadsEqualOneThread) {
    // Every sample plus the edge file and the non-XML file, eight times over, gives more than 300
    // readings and mixes successes with error records.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kSamples))
        if (e.path().extension() == ".xml") files.push_back(e.path().string());
    files.push_back(kData + "cfdi40-edge.xml");
    files.push_back(kData + "NOTXML.XML");
    std::vector<std::string> work;
    for (int round = 0; round < 8; ++round) work.insert(work.end(), files.begin(), files.end());
    ASSERT_GT(work.size(), 300u);

    // The single-threaded results are computed first, as the reference for the parallel run.
    std::vector<ParsedInvoice> serial;
    for (const auto& f : work) serial.push_back(parsing_xml(f, false, true, false));

    std::vector<ParsedInvoice> parallel(work.size());
    // Each thread takes the next index from the shared counter, so every position is read exactly
    // once. Each result goes to its own slot, so no two threads write the same element.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // next++ returns the index before the increment. A thread stops as soon as that index
            // reaches the end.
            for (std::size_t i; (i = next++) < work.size();)
                parallel[i] = parsing_xml(work[i], false, true, false);
        });
    for (auto& t : threads) t.join();
    // Results are compared position by position, so any state shared between concurrent reads that
    // changed an output would show up here.
    for (std::size_t i = 0; i < work.size(); ++i) EXPECT_EQ(serial[i], parallel[i]) << work[i];
}

}  // namespace
