// tests/pdf_render_test.cpp
//
// PDFs of real samples read in PDF mode, checked with poppler (pdftotext,
// pdfinfo, pdffonts, pdftoppm) and zbarimg; records made for the purpose
// for page flow and the mended blocks; the export run and dovrel-cli pdf.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <sys/wait.h>

#include "cfdi/cadena.h"
#include "cfdi/parsing_xml.h"
#include "net/settings.h"
#include "pdf/xml_to_pdf.h"
#include "reports/pdf_pipeline.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;

namespace {

// Root of the test data, fixed at build time by DOVREL_TEST_DATA_DIR; render() copies only from
// kFixtures, while the purpose-made samples under fixtures/pdf are copied by hand in their tests.
const fs::path kData = DOVREL_TEST_DATA_DIR;
const fs::path kFixtures = kData / "fixtures" / "cfdi";
// Directory of the built programs: the suite loads its cadena transforms from it, and the CLI test
// runs dovrel-cli from it.
const fs::path kBinary = DOVREL_BINARY_DIR;

// Result of one shell command: its standard output and its exit code, or -1 when the child did not
// exit normally (for example, killed by a signal).
struct Output {
    std::string text;
    int status = 0;
};

// Runs the command through the shell with popen and reads its standard output in 4096-byte chunks
// until end of file. Standard error is not captured, so callers add "2>/dev/null" to hide it or
// "2>&1" to read it.
Output run(const std::string& command) {
    Output out;
    FILE* pipe = popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.text.append(buf, n);
    // pclose returns a wait status, not an exit code. For a CLI that exits with 2, WIFEXITED is
    // true and WEXITSTATUS yields 2.
    const int raw = pclose(pipe);
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// Wraps a path in single quotes so that temporary paths with spaces reach the shell as one
// argument.
std::string shq(const fs::path& p) { return "'" + p.string() + "'"; }

// A temporary directory for the lifetime of the object. made is declared before path, so it is
// built first and path can copy made.path() when the object is constructed.
struct Folder {
    ::dovrel::TempDir made{"dovrel-pdf"};
    fs::path path = made.path();
};

// Each expected piece must follow the previous one in the text.
void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
    // The search resumes just past the previous match. A piece listed twice, such as "Moneda: MXN"
    // in the payment test, must therefore appear twice in the text. Only the first missing piece
    // is reported, together with the whole text.
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        const std::size_t found = text.find(piece, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing after offset " << at << ": " << piece << "\n--- text ---\n" << text;
            return;
        }
        at = found + piece.size();
    }
}

// Returns an attribute of the root element or, when child is given, of the element with that name
// under a Complemento child of the root. If several elements match, the last one wins. If none
// matches, node stays at the root, so the root's attribute of that name is read. A missing
// attribute yields an empty string. XML_PARSE_NONET keeps libxml2 off the network.
std::string root_attribute(const fs::path& file, const char* name, const char* child = nullptr) {
    xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
    const xmlNode* node = xmlDocGetRootElement(doc);
    if (child)
        for (const xmlNode* c = node->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Complemento"))
                for (const xmlNode* k = c->children; k; k = k->next)
                    if (k->type == XML_ELEMENT_NODE && xmlStrEqual(k->name, BAD_CAST child)) node = k;
    // xmlGetProp returns an allocated copy or null. It is copied into the string before xmlFree,
    // and the document is freed after that.
    xmlChar* v = xmlGetProp(node, BAD_CAST name);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    xmlFreeDoc(doc);
    return s;
}

// Declared here so the QR test can build its record before the definition further down.
ParsedInvoice long_invoice(std::size_t items);

// The QR codes of every page, each taken apart by Python's standard URL
// parser: the address, then one "key=value" line per query field, decoded.
std::string qr_fields(const fs::path& pdf, const fs::path& dir) {
    // Renders every page at 200 dpi as qr-<page>.png in dir. The glob below picks up all of them,
    // so QR codes from every page are decoded.
    run("pdftoppm -r 200 -png " + shq(pdf) + " " + shq(dir / "qr"));
    // The script splits stdin on whitespace, so each decoded URL must be a single token. It prints
    // the URL without its query, then each field through parse_qsl in query order. Expected
    // strings in the tests therefore fix both the field order and the decoded values; parse_qsl
    // turns a bare "+" into a space.
    const std::string parse =
        "import sys, urllib.parse as u\n"
        "for line in sys.stdin.read().split():\n"
        "    s = u.urlsplit(line)\n"
        "    print(s.scheme + '://' + s.netloc + s.path)\n"
        "    for k, v in u.parse_qsl(s.query, keep_blank_values=True, strict_parsing=False): print(k + '=' + v)\n";
    std::ofstream(dir / "parse.py") << parse;
    // zbarimg -q --raw prints only the data of each symbol found. Only the Python output is
    // returned.
    return run("zbarimg -q --raw " + shq(dir) + "/qr-*.png | python3 " + shq(dir / "parse.py")).text;
}

// The text of each page, without its footer line.
std::vector<std::string> page_texts(const fs::path& pdf) {
    // The page count is taken from the "Pages:" line of pdfinfo. Each page is then extracted on
    // its own with -f/-l, and pdftotext's stderr is discarded.
    const std::string info = run("pdfinfo " + shq(pdf)).text;
    std::smatch m;
    std::regex_search(info, m, std::regex("Pages: +(\\d+)"));
    std::vector<std::string> pages;
    for (int p = 1; p <= std::stoi(m[1]); ++p)
        pages.push_back(run("pdftotext -raw -f " + std::to_string(p) + " -l " + std::to_string(p) + " " + shq(pdf) +
                            " - 2>/dev/null")
                            .text);
    return pages;
}

// Suite-wide setup. It loads the cadena transforms once into a cache folder shared by every test
// and publishes them with set_c_cadena; install_pdf_stage is called after that. The source URL is
// port 1 on the local machine, so the load has to succeed from the built directory and the cache.
class PdfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cache_ = new Folder;
        CadenaLoad load = load_cadena({kBinary, cache_->path, "https://127.0.0.1:1/"});
        // ASSERT in a static setup aborts the suite's setup when loading fails. Without published
        // transforms no PDF is written, as DocumentsWithoutPrintableFormGetNoPdf shows.
        ASSERT_TRUE(load.error.empty()) << load.error;
        set_c_cadena(load.transforms);
        install_pdf_stage();
    }
    // The published transforms are cleared before their cache folder is deleted.
    static void TearDownTestSuite() {
        set_c_cadena(nullptr);
        delete cache_;
    }
    // A copy of a sample in the test's folder, rendered in PDF mode.
    fs::path render(const std::string& sample) {
        // Copies the fixture into this test's own folder, so the PDF is written there and not
        // beside the shared fixture. Overwriting lets a later call with the same file name replace
        // the earlier copy.
        const fs::path copy = dir_.path / fs::path(sample).filename();
        fs::copy_file(kFixtures / sample, copy, fs::copy_options::overwrite_existing);
        // With the last flag set, parsing_xml writes "<copy>.pdf" next to the copy when the
        // document has a printable form. The tests below check only for that file.
        parsing_xml(copy.string(), false, false, true);
        return copy;
    }
    // Shared by the whole suite and owned through the static setup and teardown. dir_ is created
    // anew for each test.
    static Folder* cache_;
    Folder dir_;
};
Folder* PdfTest::cache_ = nullptr;

TEST_F(PdfTest, InvoiceShowsEveryBlockInOrderWithInfoFontsAndQr) {
    const fs::path xml = render("cfdi40/cfdi40-real.xml");
    // The PDF name is the full XML name with ".pdf" appended, extension included.
    const fs::path pdf = xml.string() + ".pdf";
    ASSERT_TRUE(fs::exists(pdf));
    expect_in_order(run("pdftotext -raw " + shq(pdf) + " -").text,
                    {"Emisor", "PASE, SERVICIOS ELECTRONICOS", "RFC: ISD950921HE5",
                     "Régimen fiscal: 601 General de Ley Personas Morales", "Receptor", "CARLOS CORTES SOTO",
                     "Folio fiscal: C2832671-DA6D-11EF-A83D-00155D012007", "Tipo de comprobante: I",
                     "Fecha y hora de emisión: 2025-01-24 10:10:41", "Serie: O", "Forma de pago: 04 Tarjeta de crédito",
                     "Claveprodserv Descripción Unidad Cantidad Valor unitario Descuento Importe",
                     "80141628 COMISION RECARGA IDMX E48 1.000000 8.62 8.62", "Objeto de impuesto: 02",
                     "IVA Traslado Tasa: 0.160000 Tipo factor: Tasa Base: 8.62 Importe: 1.38",
                     "95111615 RECARGA IDMX", "Mil 00/100 MXN", "Tipo de cambio: 1", "Subtotal: 862.07",
                     "IVA trasladado: 137.93", "Total: 1,000.00", "Sello digital del CFDI:",
                     "Sello digital del SAT:",
                     "Cadena Original del complemento de certificación digital del SAT:",
                     "||1.1|C2832671-DA6D-11EF-A83D-00155D012007|2025-01-24T10:10:42|",
                     "RFC del proveedor de certificación: ", "Fecha y hora de certificación: 2025-01-24 10:10:42",
                     "No. de serie del certificado del emisor: " + root_attribute(xml, "NoCertificado"),
                     "Certificado SAT: ", "Este documento es una representación impresa de un CFDI",
                     "C2832671-DA6D-11EF-A83D-00155D012007 Página 1 de 1"});

    // Metadata: a US Letter page (612 x 792 pt). The title is the XML's file name and the keywords
    // are the issuer's and receiver's RFCs, separated by a comma.
    const std::string info = run("pdfinfo " + shq(pdf)).text;
    EXPECT_NE(info.find("Page size:       612 x 792 pts (letter)"), std::string::npos) << info;
    EXPECT_NE(info.find("Author:          Dovrel CFDI\n"), std::string::npos);
    EXPECT_NE(info.find("Creator:         Dovrel CFDI\n"), std::string::npos);
    EXPECT_NE(info.find("Title:           cfdi40-real.xml\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Subject:         CFDI\n"), std::string::npos);
    EXPECT_NE(info.find("Keywords:        ISD950921HE5, COSC8001137NA\n"), std::string::npos);

    // pdffonts prints a heading line starting with "name" and a dashed rule, then one font per
    // line. The first word of each remaining line is the font name. Sorting and comparing against
    // exactly two names means this plain-Latin invoice needs no embedded Unicode font.
    std::istringstream fonts(run("pdffonts " + shq(pdf)).text);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(fonts, line))
        if (!line.empty() && line[0] != '-' && line.rfind("name", 0) != 0) names.push_back(line.substr(0, line.find(' ')));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Helvetica", "Helvetica-Bold"}));

    // The expected QR holds the verification URL, id = the stamp's UUID, the two RFCs, tt = the
    // Total attribute exactly as written, and fe = the last 8 characters of the seal.
    const std::string seal = root_attribute(xml, "Sello");
    EXPECT_EQ(qr_fields(pdf, dir_.path), settings::get("sat_verification_url") + "\nid=" +
                                             root_attribute(xml, "UUID", "TimbreFiscalDigital") +
                                             "\nre=ISD950921HE5\nrr=COSC8001137NA\ntt=" + root_attribute(xml, "Total") +
                                             "\nfe=" + seal.substr(seal.size() - 8) + "\n");
}

// Values that break a query unless escaped: "&" in an RFC, an "Ñ", and a
// seal ending in Base64's "+", "/" and "=".
TEST_F(PdfTest, QrQueryValuesSurviveAStandardUrlParser) {
    // A one-item record serves as the base. Only the fields the QR reads are overridden, and the
    // "pdf" section carries just the seal.
    ParsedInvoice invoice = long_invoice(1);
    Record& global = invoice.at("global");
    global.set("UUID", Cell("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"));
    global.set("Versión", Cell("4.0"));
    global.set("RFC de emisor", Cell("H&E951128469"));
    global.set("RFC de receptor", Cell("ÑAÑ010101AB1"));
    global.set("Total", Cell("1160.50"));
    // The seal is 16 characters long, so fe takes its last 8: "Zm9v+/8=". Unless "+" and "/" are
    // escaped, parse_qsl would return a space for the "+".
    invoice.set("pdf", Record{{"Sello", Cell("c2VsbG8=Zm9v+/8=")}});
    const std::string file = (dir_.path / "qr.xml").string();
    // create_pdf works from the record alone and writes file + ".pdf". No qr.xml is ever written.
    create_pdf(invoice, file);
    EXPECT_EQ(qr_fields(file + ".pdf", dir_.path),
              settings::get("sat_verification_url") +
                  "\nid=AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\nre=H&E951128469\nrr=ÑAÑ010101AB1\ntt=1160.50\nfe=Zm9v+/8=\n");
}

// CFDI 3.2: SAT's expression of that version, its line items' units and the
// issuer's regime, which only the 3.2 names give.
TEST_F(PdfTest, Cfdi32PrintsItsOwnQrUnitsAndRegime) {
    // The 3.2 QR carries no fe field, lists re, rr and tt before id, and keeps the total as
    // written, with leading zeros and six decimals.
    const fs::path xml = render("cfdi32/cfdi32-real.xml");
    const fs::path pdf = xml.string() + ".pdf";
    ASSERT_TRUE(fs::exists(pdf));
    expect_in_order(run("pdftotext -raw " + shq(pdf) + " -").text,
                    {"Régimen fiscal: Regimen General de Ley Persona Moral", "ACEITE PIEZA 5",
                     "No. de serie del certificado del emisor: 00001000000403543235"});
    EXPECT_EQ(qr_fields(pdf, dir_.path), settings::get("sat_verification_url") +
                                             "\nre=CTO021007DZ8\nrr=XAXX010101000\ntt=0000004685.000000"
                                             "\nid=80824F3B-323E-407B-8F8E-40D83FE2E69F\n");
}

TEST_F(PdfTest, PaymentAndPayrollBlocks) {
    // Pagos 2.0: every line of the related document must come after the payment information and
    // before the seal block.
    const fs::path pago = render("pagos20/pago_stamped.xml");
    expect_in_order(run("pdftotext -raw " + shq(pago.string() + ".pdf") + " -").text,
                    {"Complemento en CFDI: Pagos", "Total: 200.00", "Información del pago",
                     "Fecha de pago: 2021-12-15 00:00:00", "Moneda: MXN", "Forma de pago: 01 Efectivo",
                     "Monto: 200.00", "Documento relacionado", "UUID: bfc36522-4b8e-45c4-8f14-d11b289f9eb7",
                     "Número de parcialidad: 1", "Moneda: MXN", "Equivalencia: 1", "Saldo anterior: 200.00",
                     "Importe pagado: 200.00", "Saldo insoluto: 0.00", "Sello digital del CFDI:"});

    // Pagos 1.0: a USD invoice paid in MXN shows its rate; every document its instalment.
    const fs::path usd = dir_.path / "pago10-usd.xml";
    // The USD sample lives under fixtures/pdf, outside kFixtures, so it is copied and parsed here
    // instead of through render().
    fs::copy_file(kData / "fixtures" / "pdf" / "pago10-usd.xml", usd);
    parsing_xml(usd.string(), false, false, true);
    expect_in_order(run("pdftotext -raw " + shq(usd.string() + ".pdf") + " -").text,
                    {"Documento relacionado", "UUID: 11111111-2222-3333-4444-555555555555", "Número de parcialidad: 1",
                     "Moneda: USD", "Tipo de cambio: 0.050000", "Documento relacionado",
                     "UUID: 66666666-7777-8888-9999-000000000000", "Número de parcialidad: 3", "Moneda: MXN",
                     "No. de serie del certificado del emisor: 30001000000400002434"});

    // Two Nómina complements: two full sets of blocks, each ending with its
    // own net, which together make the CFDI's total (68,572.86).
    const fs::path nomina = render("nomina12/nomina12_03.xml");
    // Both payroll blocks are checked in order. The first net is 9,786.15 - 5,369.93 = 4,416.22,
    // and 4,416.22 + 64,156.64 = 68,572.86.
    const std::string text = run("pdftotext -raw " + shq(nomina.string() + ".pdf") + " -").text;
    expect_in_order(text, {"Complemento de nómina", "Datos del receptor", "CURP: ", "Datos generales", "Versión: 1.2",
                           "Percepciones Deducciones", "Total de percepciones: 9,786.15",
                           "Total de deducciones: 5,369.93", "Total: 4,416.22", "Complemento de nómina",
                           "Datos del receptor", "Datos generales", "Versión: 1.2", "Percepciones",
                           "Total de percepciones: 64,156.64", "Total: 64,156.64", "Sello digital del CFDI:"});
    // find and rfind return the same position only when the string occurs at most once, so the
    // CFDI total is not repeated inside a payroll block.
    EXPECT_EQ(text.find("Total: 68,572.86"), text.rfind("Total: 68,572.86")) << "only in the CFDI's totals";
}

// Local taxes stand in the totals with their names and rates, so the printed
// lines add up: 1,390.00 + 206.40 + 25.80 - 77.40 = 1,544.80. An exempt
// tax prints no empty rate or amount.
TEST_F(PdfTest, LocalTaxesAndExemptTaxLines) {
    const fs::path xml = dir_.path / "implocal-40.xml";
    // This purpose-made local-tax sample sits under fixtures/pdf and is copied directly.
    fs::copy_file(kData / "fixtures" / "pdf" / "implocal-40.xml", xml);
    parsing_xml(xml.string(), false, false, true);
    const std::string text = run("pdftotext -raw " + shq(xml.string() + ".pdf") + " -").text;
    // The exempt line must end with a newline right after its base, which rules out a trailing
    // rate or amount.
    expect_in_order(text, {"IVA Traslado Tasa: 0.160000 Tipo factor: Tasa Base: 1,290.00 Importe: 206.40\n",
                           "IVA Traslado Tipo factor: Exento Base: 100.00\n", "Subtotal: 1,390.00",
                           "IVA trasladado: 206.40", "Traslado local Cedular 2.00%: 25.80",
                           "Retención local ISH 6.00%: 77.40", "Total: 1,544.80"});
}

// A CFDI that is signed but not stamped prints the issuer's seal and certificate, but no stamp
// data of any kind.
TEST_F(PdfTest, UnstampedCfdiHasNoQrNoFolioFiscalAndNoEmptyCadenaEntry) {
    const fs::path xml = render("cfdi40/created-with-discounts-40.xml");
    const fs::path pdf = xml.string() + ".pdf";
    const std::string text = run("pdftotext -raw " + shq(pdf) + " -").text;
    EXPECT_EQ(text.find("Folio fiscal"), std::string::npos);
    EXPECT_EQ(text.find("Sello digital del SAT"), std::string::npos);
    EXPECT_EQ(text.find("Cadena Original"), std::string::npos);
    expect_in_order(text, {"Sello digital del CFDI:",
                           "No. de serie del certificado del emisor: " + root_attribute(xml, "NoCertificado"),
                           "Este documento es una representación impresa de un CFDI", "Página 1 de 1"});
    // Renders only page 1 at 100 dpi as page-1.png. zbarimg returns a nonzero status here because
    // it finds no symbol on the page.
    run("pdftoppm -r 100 -png -f 1 -l 1 " + shq(pdf) + " " + shq(dir_.path / "page"));
    EXPECT_NE(run("zbarimg -q --raw " + shq(dir_.path / "page-1.png")).status, 0);
}

TEST_F(PdfTest, DocumentsWithoutPrintableFormGetNoPdf) {
    // These four samples all parse without producing a PDF: two retention documents, a 3.2 file
    // and a plain XML.
    for (const char* sample : {"retenciones10/retenciones10.xml", "retenciones20/retenciones20.xml",
                               "cfdi32/v32-dirty.xml", "edge/simple-xml.xml"}) {
        const fs::path xml = render(sample);
        EXPECT_FALSE(fs::exists(xml.string() + ".pdf")) << sample;
    }
    // Without published transforms no file can be printed.
    auto transforms = c_cadena();
    // The transforms are cleared around the render and then restored, so later tests still find
    // them.
    set_c_cadena(nullptr);
    const fs::path xml = render("cfdi40/cfdi40-valid.xml");
    set_c_cadena(transforms);
    EXPECT_FALSE(fs::exists(xml.string() + ".pdf"));
    // Control: parsing the same file again with the transforms back in place returns no error
    // entry and now writes the PDF. The earlier absence came from the missing transforms alone.
    EXPECT_EQ(parsing_xml(xml.string(), false, false, true).contains("error"), false) << "control";
    EXPECT_TRUE(fs::exists(xml.string() + ".pdf"));
}

TEST_F(PdfTest, PdfSectionOfACfdi32ReadsItsLowerCaseNames) {
    const fs::path copy = dir_.path / "v32.xml";
    fs::copy_file(kFixtures / "cfdi32/cfdi32-real.xml", copy);
    // This calls parsing_xml directly so the returned record can be inspected. On failure, the
    // error cell's debug text is printed.
    const ParsedInvoice result = parsing_xml(copy.string(), false, false, true);
    ASSERT_TRUE(result.contains("pdf")) << (result.contains("error") ? result.at("error").at("Error").debug_string() : "");
    const Record& pdf = result.at("pdf");
    std::vector<std::string> columns;
    // The expected list is not sorted, so the check relies on Record iterating its columns in the
    // order they were set.
    for (const auto& [name, value] : pdf) columns.push_back(name);
    EXPECT_EQ(columns, (std::vector<std::string>{"Condiciones de pago", "Certificado", "Certificado SAT", "Sello",
                                                 "Sello SAT", "RFC certificación", "Fecha certificación",
                                                 "Cadena original", "CFDI relacionados", "Traslados locales",
                                                 "Retenciones locales", "Tipo de cambio de documento", "Unidad",
                                                 "Régimen fiscal de emisor"}));
    // In 3.2 the attributes are lower case (noCertificado, sello, selloSAT), but the pdf section
    // uses the same column names as for later versions.
    EXPECT_EQ(pdf.at("Certificado").text(), root_attribute(copy, "noCertificado"));
    EXPECT_EQ(pdf.at("Sello").text(), root_attribute(copy, "sello"));
    EXPECT_EQ(pdf.at("Certificado SAT").text(), root_attribute(copy, "noCertificadoSAT", "TimbreFiscalDigital"));
    EXPECT_EQ(pdf.at("Sello SAT").text(), root_attribute(copy, "selloSAT", "TimbreFiscalDigital"));
    EXPECT_TRUE(pdf.at("RFC certificación").is_null());
    // The stamp's cadena (TimbreFiscalDigital 1.0), one line.
    const std::string cadena(pdf.at("Cadena original").text());
    // rfind(x, 0) == 0 tests for a prefix. The cadena must start with "||1.0|" and the stamp's
    // UUID, and it must contain no line break.
    EXPECT_EQ(cadena.rfind("||1.0|" + root_attribute(copy, "UUID", "TimbreFiscalDigital") + "|", 0), 0u) << cadena;
    EXPECT_EQ(cadena.find('\n'), std::string::npos);
    EXPECT_TRUE(fs::exists(copy.string() + ".pdf"));
}

// A record made for the purpose: 200 line items whose descriptions take
// three lines each, and values no encoding of the fonts can show.
ParsedInvoice long_invoice(std::size_t items) {
    // The issuer name mixes XML-special characters with an arrow. It appears in the PDF only if
    // the text is printed unescaped and the arrow gets a font. Total "1160.5" is spelled
    // differently from the subtotal and still prints as "Mil ciento sesenta 50/100 MXN".
    Record global{{"Tipo", Cell("I")},
                  {"Documento", Cell("larga.xml")},
                  {"Nombre de emisor", Cell("A & B <C> → D")},
                  {"RFC de emisor", Cell("AAA010101AAA")},
                  {"RFC de receptor", Cell("XAXX010101000")},
                  {"Moneda", Cell("MXN")},
                  {"Subtotal", Cell("1160.50")},
                  {"Total", Cell("1160.5")}};
    CellList descriptions, amounts;
    for (std::size_t i = 0; i < items; ++i) {
        // Each description starts with "inicio<i>" and ends with "final<i>", so the first and last
        // lines of each row can be located on their page.
        descriptions.push_back(Cell("inicio" + std::to_string(i) +
                                    " una descripción larga que ocupa varias líneas de la celda de la "
                                    "descripción del concepto final" + std::to_string(i)));
        amounts.push_back(Cell("10"));
    }
    // Each column of the concepto record is a list with one cell per line item, and both lists
    // have the same length.
    Record concepto{{"Descripción", Cell(descriptions)}, {"Importe", Cell(amounts)}};
    ParsedInvoice invoice;
    invoice.set("global", global);
    invoice.set("concepto", concepto);
    // An empty "pdf" section: no seal, certificate or cadena, hence no stamp block and no fe
    // field.
    invoice.set("pdf", Record{});
    return invoice;
}

TEST_F(PdfTest, LongInvoiceFlowsOverPagesWithoutSplittingARow) {
    const std::string file = (dir_.path / "larga.xml").string();
    create_pdf(long_invoice(200), file);
    const std::string info = run("pdfinfo " + shq(file + ".pdf")).text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Pages: +(\\d+)")));
    const int pages = std::stoi(m[1]);
    // Two hundred three-line rows must take at least ten pages.
    EXPECT_GE(pages, 10);
    std::map<std::string, int> page_of;
    for (int p = 1; p <= pages; ++p) {
        const std::string text =
            run("pdftotext -raw -f " + std::to_string(p) + " -l " + std::to_string(p) + " " + shq(file + ".pdf") + " -").text;
        for (std::size_t i = 0; i < 200; ++i)
            for (const std::string& key : {"inicio" + std::to_string(i) + " ", "final" + std::to_string(i) + "\n"})
                if (text.find(key) != std::string::npos) page_of[key] = p;
        if (p == 1) {
            EXPECT_NE(text.find("A & B <C> → D"), std::string::npos) << text;
        }
    }
    for (std::size_t i = 0; i < 200; ++i) {
        const std::string a = "inicio" + std::to_string(i) + " ", b = "final" + std::to_string(i) + "\n";
        ASSERT_TRUE(page_of.count(a) && page_of.count(b)) << i;
        // A row counts as split when its first and last lines are on different pages.
        EXPECT_EQ(page_of[a], page_of[b]) << "row " << i << " split";
    }
    EXPECT_NE(run("pdftotext -raw " + shq(file + ".pdf") + " -").text.find("Mil ciento sesenta 50/100 MXN"),
              std::string::npos);
}

// A stamped CFDI 4.0 of `items` line items, each with its details and tax
// rows, and names in the scripts a Latin-1 font cannot show.
std::string invoice_xml(int items, const std::string& receiver_name) {
    // The header totals are fixed at 100 and 116, whatever the item count. receiver_name is pasted
    // into the attribute as is, so it must already be valid XML text.
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<cfdi:Comprobante xmlns:cfdi="http://www.sat.gob.mx/cfd/4" xmlns:tfd="http://www.sat.gob.mx/TimbreFiscalDigital" Version="4.0" Fecha="2024-01-01T00:00:00"
  Sello="c2VsbG8=" NoCertificado="30001000000500003416" Certificado="" SubTotal="100" Moneda="MXN" Total="116" TipoDeComprobante="I" Exportacion="01" LugarExpedicion="01000">
 <cfdi:Emisor Rfc="EKU9003173C9" Nombre="ESCUELA KEMPER URGATE" RegimenFiscal="601"/>
 <cfdi:Receptor Rfc="XAXX010101000" Nombre=")" + receiver_name + R"(" DomicilioFiscalReceptor="01000" RegimenFiscalReceptor="616" UsoCFDI="S01"/>
 <cfdi:Conceptos>
)";
    char amounts[128];
    for (int i = 1; i <= items; ++i) {
        // Item i has base i*10 and a 16% tax of i*1.6 formatted with two decimals. For i = 3 that
        // gives Base="30.00" and Importe="4.80", the numbers the page test searches for.
        std::snprintf(amounts, sizeof amounts, R"(Base="%d.00" Impuesto="002" TipoFactor="Tasa" TasaOCuota="0.160000" Importe="%.2f")",
                      i * 10, i * 1.6);
        xml += "  <cfdi:Concepto ClaveProdServ=\"01010101\" NoIdentificacion=\"N" + std::to_string(i) +
               "\" Cantidad=\"1\" ClaveUnidad=\"H87\" Descripcion=\"Artículo " + std::to_string(i) +
               " con una descripción que ocupa dos líneas de su celda\" ValorUnitario=\"" + std::to_string(i * 10) +
               "\" Importe=\"" + std::to_string(i * 10) + "\" ObjetoImp=\"02\"><cfdi:Impuestos><cfdi:Traslados><cfdi:Traslado " +
               amounts + "/></cfdi:Traslados></cfdi:Impuestos></cfdi:Concepto>\n";
    }
    xml += R"( </cfdi:Conceptos>
 <cfdi:Complemento>
  <tfd:TimbreFiscalDigital Version="1.1" UUID="ABCDEF01-2345-6789-ABCD-EF0123456789" FechaTimbrado="2024-01-01T00:01:00"
   RfcProvCertif="SAT970701NN3" SelloCFD="c2VsbG8=" NoCertificadoSAT="30001000000500003456" SelloSAT="c2F0"/>
 </cfdi:Complemento>
</cfdi:Comprobante>)";
    return xml;
}

// Sixty line items over several pages: every page numbered and carrying the
// UUID, the heading row on each page with items, no heading or legend left
// alone, and each item's detail and tax rows on the item's page.
TEST_F(PdfTest, PagesKeepHeadingsItemsAndLegendTogether) {
    const fs::path xml = dir_.path / "sesenta.xml";
    // parsing_xml reads the file, so the stream must be flushed and closed before that call. The
    // temporary ofstream does this at the end of the statement.
    std::ofstream(xml) << invoice_xml(60, "PUBLICO EN GENERAL");
    parsing_xml(xml.string(), false, false, true);
    const std::vector<std::string> pages = page_texts(xml.string() + ".pdf");
    ASSERT_GE(pages.size(), 2u);
    // The page count is printed for information only. The test requires only two or more pages.
    std::cout << "[ measure ] 60 line items: " << pages.size() << " pages\n";
    const std::string heading = "Claveprodserv Descripción Unidad Cantidad Valor unitario Descuento Importe";
    const std::string legend = "Este documento es una representación impresa de un CFDI";
    std::map<std::string, std::size_t> page_of;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const std::string& text = pages[p];
        // Every page ends with the UUID, then "Página p de N", where N is the total page count.
        const std::string footer = "ABCDEF01-2345-6789-ABCD-EF0123456789 Página " + std::to_string(p + 1) + " de " +
                                   std::to_string(pages.size());
        EXPECT_NE(text.find(footer), std::string::npos) << "page " << p + 1 << "\n" << text;
        // Everything before the footer, with line breaks and form feeds removed. It must be
        // neither empty nor the legend alone. If the footer is missing, find returns npos and the
        // whole text is kept.
        std::string body = text.substr(0, text.find(footer));
        body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == '\n' || c == '\f'; }), body.end());
        EXPECT_FALSE(body.empty()) << "page " << p + 1 << " is empty";
        EXPECT_NE(body, legend) << "page " << p + 1 << " holds only the legend";
        // Wherever the first item appears, the heading row must come before it on the same page,
        // and a page with a heading must also hold at least one item.
        const std::size_t first_item = text.find("Artículo ");
        if (first_item != std::string::npos) {
            EXPECT_LT(text.find(heading), first_item) << "page " << p + 1 << " has items without the heading row";
        }
        if (text.find(heading) != std::string::npos) {
            EXPECT_NE(first_item, std::string::npos) << "page " << p + 1 << " ends with the heading row alone";
        }
        for (int i = 1; i <= 60; ++i) {
            char tax[96];
            std::snprintf(tax, sizeof tax, "Base: %d.00 Importe: %.2f\n", i * 10, i * 1.6);
            // Three keys per item: its description, its detail row ("N<i>" followed by "Objeto"),
            // and its tax line. The trailing space and newline keep item 1 from matching item 10.
            // Each key maps to the page where it was last seen.
            for (const std::string& key : {"Artículo " + std::to_string(i) + " ", "N" + std::to_string(i) + " Objeto",
                                           std::string(tax)})
                if (text.find(key) != std::string::npos) page_of[key] = p;
        }
    }
    for (int i = 1; i <= 60; ++i) {
        char tax[96];
        std::snprintf(tax, sizeof tax, "Base: %d.00 Importe: %.2f\n", i * 10, i * 1.6);
        const std::string item = "Artículo " + std::to_string(i) + " ";
        ASSERT_TRUE(page_of.count(item) && page_of.count(tax)) << i;
        // An item's description, detail row and tax row must all be on the same page.
        EXPECT_EQ(page_of[item], page_of["N" + std::to_string(i) + " Objeto"]) << "item " << i;
        EXPECT_EQ(page_of[item], page_of[tax]) << "item " << i;
    }
}

// Names outside WinAnsi print as written, in DejaVu Sans; the rest stays in
// Helvetica. DejaVu Sans has no emoji: one prints as U+FFFD.
TEST_F(PdfTest, CharactersOutsideWinAnsiUseTheEmbeddedUnicodeFont) {
    const fs::path xml = dir_.path / "unicode.xml";
    // The name holds Polish, Greek and math characters and a four-byte UTF-8 emoji. The expected
    // text has the UTF-8 encoding of U+FFFD in place of the emoji.
    std::ofstream(xml) << invoice_xml(1, "Łódź Ωmega ≥ 5 \xF0\x9F\x98\x80 Café");
    parsing_xml(xml.string(), false, false, true);
    const fs::path pdf = xml.string() + ".pdf";
    EXPECT_NE(run("pdftotext -raw " + shq(pdf) + " - 2>/dev/null").text.find("Łódź Ωmega ≥ 5 \xEF\xBF\xBD Café"),
              std::string::npos);
    const std::string fonts = run("pdffonts " + shq(pdf) + " 2>/dev/null").text;
    // A subset of DejaVu Sans (the "+" prefix) must be embedded as a CID TrueType font with
    // Identity-H encoding, marked embedded and subset. Both Helvetica fonts must still be used for
    // the rest of the text.
    EXPECT_TRUE(std::regex_search(fonts, std::regex("\\+DejaVuSans\\S* +CID TrueType +Identity-H +yes yes")))
        << fonts;
    EXPECT_NE(fonts.find("\nHelvetica "), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("\nHelvetica-Bold "), std::string::npos) << fonts;
}

TEST_F(PdfTest, RenderingFailuresLeaveNoFile) {
    ParsedInvoice bad_total = long_invoice(1);
    // A total that is not a number makes create_pdf throw, and no partial PDF may remain.
    bad_total.at("global").set("Total", Cell("mil"));
    const std::string file = (dir_.path / "mala.xml").string();
    EXPECT_THROW(create_pdf(bad_total, file), std::exception);
    EXPECT_FALSE(fs::exists(file + ".pdf"));
    // A destination folder that does not exist also throws.
    EXPECT_THROW(create_pdf(long_invoice(1), (dir_.path / "no-such-folder" / "a.xml").string()), std::exception);
    ParsedInvoice no_type = long_invoice(1);
    // A record with a null voucher type is skipped without an exception and without writing a
    // file.
    no_type.at("global").set("Tipo", Cell());
    EXPECT_NO_THROW(create_pdf(no_type, file));
    EXPECT_FALSE(fs::exists(file + ".pdf"));
}

TEST_F(PdfTest, RelatedUuidsStandBesideTheirOwnGroupsType) {
    // The upper-case extension checks that the output name keeps the XML's name as written, with
    // ".pdf" added.
    const fs::path xml = dir_.path / "relacionados.XML";
    std::ofstream(xml) << R"(<?xml version="1.0" encoding="UTF-8"?>
<cfdi:Comprobante xmlns:cfdi="http://www.sat.gob.mx/cfd/4" Version="4.0" Fecha="2024-01-01T00:00:00"
  Sello="" NoCertificado="1" Certificado="" SubTotal="10" Moneda="MXN" Total="10" TipoDeComprobante="E"
  Exportacion="01" LugarExpedicion="01000">
 <cfdi:CfdiRelacionados TipoRelacion="01">
  <cfdi:CfdiRelacionado UUID="AAAAAAAA-0000-0000-0000-000000000001"/>
  <cfdi:CfdiRelacionado UUID="AAAAAAAA-0000-0000-0000-000000000002"/>
  <cfdi:CfdiRelacionado UUID="AAAAAAAA-0000-0000-0000-000000000003"/>
 </cfdi:CfdiRelacionados>
 <cfdi:CfdiRelacionados TipoRelacion="04">
  <cfdi:CfdiRelacionado UUID="BBBBBBBB-0000-0000-0000-000000000004"/>
 </cfdi:CfdiRelacionados>
 <cfdi:Emisor Rfc="AAA010101AAA" Nombre="E" RegimenFiscal="601"/>
 <cfdi:Receptor Rfc="XAXX010101000" Nombre="R" DomicilioFiscalReceptor="01000" RegimenFiscalReceptor="616" UsoCFDI="S01"/>
 <cfdi:Conceptos><cfdi:Concepto ClaveProdServ="01010101" Cantidad="1" ClaveUnidad="ACT" Descripcion="x" ValorUnitario="10" Importe="10" ObjetoImp="01"/></cfdi:Conceptos>
</cfdi:Comprobante>)";
    parsing_xml(xml.string(), false, false, true);
    const fs::path pdf = xml.string() + ".pdf";  // the name keeps the XML's letter case
    ASSERT_TRUE(fs::exists(pdf));
    std::istringstream text(run("pdftotext -raw " + shq(pdf) + " -").text);
    std::string line;
    int rows = 0;
    // Each line holding a related UUID must start with the type of its own group: "01" for the
    // three AAAAAAAA entries and "04" for the BBBBBBBB one. Four rows in total.
    while (std::getline(text, line)) {
        if (line.find("AAAAAAAA-") != std::string::npos) {
            EXPECT_EQ(line.rfind("01 ", 0), 0u) << line;
            ++rows;
        }
        if (line.find("BBBBBBBB-") != std::string::npos) {
            EXPECT_EQ(line.rfind("04 ", 0), 0u) << line;
            ++rows;
        }
    }
    EXPECT_EQ(rows, 4);
}

TEST_F(PdfTest, PaymentIdentifyingDataShowsWithoutAmounts) {
    ParsedInvoice invoice = long_invoice(1);
    invoice.at("global").set("Tipo", Cell("P"));
    // Payment columns hold one list per payment. Document columns nest one level deeper: a list
    // per payment of a list per document. docs builds one payment with one document.
    auto docs = [](Cell c) { return Cell(CellList{Cell(CellList{std::move(c)})}); };
    // Forma de pago, Monto and Saldo insoluto are null. The identifying fields must still print,
    // and the zero IVA transfer must not appear at all.
    invoice.set("pago", Record{{"Fecha de pago", Cell(CellList{Cell("2024-01-02T03:04:05")})},
                               {"Moneda", Cell(CellList{Cell("USD")})},
                               {"Forma de pago", Cell(CellList{Cell()})},
                               {"Monto", Cell(CellList{Cell()})},
                               {"UUID de documento", docs(Cell("DDDDDDDD-1"))},
                               {"Serie de documento", docs(Cell("S"))},
                               {"Folio de documento", docs(Cell("7"))},
                               {"Saldo insoluto", docs(Cell())},
                               {"IVA traslado", docs(Cell(0.0))}});
    const std::string file = (dir_.path / "pago.xml").string();
    create_pdf(invoice, file);
    const std::string text = run("pdftotext -raw " + shq(file + ".pdf") + " -").text;
    expect_in_order(text, {"Información del pago", "Fecha de pago: 2024-01-02 03:04:05", "Moneda: USD",
                           "Documento relacionado", "UUID: DDDDDDDD-1", "Serie: S", "Folio: 7"});
    EXPECT_EQ(text.find("IVA traslado"), std::string::npos);
}

// ------------------------------------------------------------- the run

TEST_F(PdfTest, RunCountsFilesAndCancelKeepsFinishedPdfs) {
    std::vector<std::string> files;
    // render() already writes the PDFs, so they are deleted afterwards and the export has to
    // produce them itself. Only the CFDI 4.0 file gets one; the other two count as "without".
    for (const char* sample : {"cfdi40/cfdi40-real.xml", "retenciones10/retenciones10.xml", "edge/pago10_broken_01.xml"})
        files.push_back(render(sample).string());
    for (const auto& f : files) fs::remove(f + ".pdf");
    std::vector<int> seen;
    PdfCallbacks callbacks;
    std::vector<std::string> statuses;
    callbacks.status = [&](const std::string& s) { statuses.push_back(s); };
    callbacks.progress = [&](int done, int total) {
        seen.push_back(done);
        EXPECT_EQ(total, 3);
    };
    PdfCounts counts;
    // Progress arrives once per file, in order, with the total always 3. The two status messages
    // come before any progress.
    EXPECT_EQ(run_pdf_export(files, callbacks, counts), PdfOutcome::finished);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"Preparando cadena original...", "Generando PDFs..."}));
    EXPECT_EQ(counts.written, 1u);
    EXPECT_EQ(counts.without, 2u);
    EXPECT_EQ(pdf_summary_lines(counts), (std::vector<std::string>{"PDF generados: 1", "Archivos sin PDF: 2"}));

    // Cancelled at the first completion: files already running finish, the
    // rest never start, and no progress follows.
    std::vector<std::string> many;
    // Two hundred copies of a printable file, so some work is still pending when the first
    // progress report arrives.
    for (int i = 0; i < 200; ++i) {
        const fs::path copy = dir_.path / ("c" + std::to_string(i) + ".xml");
        fs::copy_file(kFixtures / "cfdi40/cfdi40-real.xml", copy);
        many.push_back(copy.string());
    }
    std::atomic<bool> cancel{false};
    int calls = 0;
    // The first progress report sets the cancel flag. calls == 1 shows that no progress is
    // reported after cancelling.
    callbacks.progress = [&](int, int) {
        ++calls;
        cancel = true;
    };
    callbacks.cancel = &cancel;
    EXPECT_EQ(run_pdf_export(many, callbacks, counts), PdfOutcome::cancelled);
    EXPECT_EQ(calls, 1);
    int written = 0;
    for (const auto& f : many) written += fs::exists(f + ".pdf");
    // At least the reported file was written, and fewer than half of the 200 were, so the
    // remaining files never started.
    EXPECT_GE(written, 1);
    EXPECT_LT(written, 100);
}

TEST(PdfCommand, ExitStatusAndCounts) {
    Folder dir, cache;
    // The environment variable points the SAT resources at a private cache folder. Every run of
    // this test uses the same CLI prefix.
    const std::string cli = "DOVREL_SAT_RESOURCES_DIR=" + shq(cache.path) + " " + shq(kBinary / "dovrel-cli") + " pdf ";
    // Exit codes: 1 for a path that does not exist, 2 for a folder with no XML files (which still
    // prints a zero count), and 0 after a run that processed files.
    EXPECT_EQ(run(cli + shq(dir.path / "missing") + " 2>/dev/null").status, 1);
    const Output empty = run(cli + shq(dir.path) + " 2>/dev/null");
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.text.find("PDF generados: 0"), std::string::npos) << empty.text;

    fs::copy_file(kFixtures / "cfdi33/cfdi33-real.xml", dir.path / "a.xml");
    fs::create_directories(dir.path / "sub");
    // A file in a subfolder with an upper-case extension is still picked up. It is a retention
    // document, so it counts under "Archivos sin PDF".
    fs::copy_file(kFixtures / "retenciones20/retenciones20.xml", dir.path / "sub" / "b.XML");
    const Output done = run(cli + shq(dir.path) + " 2>/dev/null");
    EXPECT_EQ(done.status, 0);
    expect_in_order(done.text, {"Proceso iniciado.", "PDF generados: 1\n", "Archivos sin PDF: 1\n", "Proceso concluido."});
    EXPECT_TRUE(fs::exists(dir.path / "a.xml.pdf"));

    // Every file without a PDF says why, a 3.2 one without voucher type too.
    fs::copy_file(kFixtures / "cfdi32/v32-dirty.xml", dir.path / "c.xml");
    // Standard error is merged in, because each file without a PDF gives its reason there: a read
    // error for b.XML, and the missing voucher type for the 3.2 file.
    const Output reasons = run(cli + shq(dir.path) + " 2>&1");
    EXPECT_NE(reasons.text.find("Archivos sin PDF: 2\n"), std::string::npos) << reasons.text;
    EXPECT_NE(reasons.text.find("Error al leer " + (dir.path / "sub" / "b.XML").string() + "\n"), std::string::npos)
        << reasons.text;
    EXPECT_NE(reasons.text.find("Sin PDF: " + (dir.path / "c.xml").string() +
                                "\n  el comprobante no tiene tipo de comprobante\n"),
              std::string::npos)
        << reasons.text;

    // Load A failing (the stylesheets missing beside the program) fails the run.
    Folder bare;
    // A copy of the CLI alone in an empty folder has no stylesheets beside it, so loading fails,
    // and the run exits with 1 and prints a message about needing an internet connection.
    fs::copy_file(kBinary / "dovrel-cli", bare.path / "dovrel-cli");
    const Output failed = run("DOVREL_SAT_RESOURCES_DIR=" + shq(cache.path) + " " +
                              shq(bare.path / "dovrel-cli") + " pdf " + shq(dir.path) + " 2>&1");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.text.find("Se requiere conexión a internet"), std::string::npos) << failed.text;
}

}  // namespace
