// tests/cfdi_hostile_test.cpp
//
// Files built to hurt the reader: external entities, entity bombs, absurd
// nesting, thousands of child names, binary garbage. Each must end as an
// error record (or a plain result) without reading anything outside the file.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

#include "cfdi/parsing_xml.h"

using namespace dovrel;

namespace {

const std::string kHostile = std::string(DOVREL_SOURCE_DIR) + "/tests/data/cfdi/hostile/";

std::string everything(const ParsedInvoice& inv) {
    std::string out;
    for (const auto& [section, record] : inv)
        for (const auto& [column, cell] : record) out += section + "/" + column + "=" + cell.debug_string() + "\n";
    return out;
}

TEST(Hostile, FilesReachingOutsideOrMultiplyingTextAreErrorRecords) {
    struct Case {
        std::string file, error;
    };
    const std::vector<Case> cases = {
        {"external-entity.xml",
         "Function: on_entity_decl, Error: no se admite la entidad externa o de parámetro 'secreto'"},
        {"external-parameter-entity.xml", "no se admite la entidad externa o de parámetro 'remoto'"},
        {"entity-bomb.xml", "no se admite la entidad 'l1' construida con otras entidades"},
        {"entity-bomb-attribute.xml", "no se admite la entidad 'l1' construida con otras entidades"},
        // The external DTD is never loaded, so its entity stays undeclared.
        {"external-dtd.xml", "File: parser.c, Line: 4, Function: xmlCtxtReadMemory, Error: Entity 'secreto' not defined"},
    };
    for (const auto& c : cases) {
        for (bool status : {false, true}) {
            ParsedInvoice inv = parsing_xml(kHostile + c.file, status, false, false);
            ASSERT_EQ(inv.size(), 1u) << c.file;
            ASSERT_TRUE(inv.contains("error")) << c.file;
            const std::string text = inv.at("error").at("Error").text();
            EXPECT_NE(text.find(c.error), std::string::npos) << c.file << ": " << text;
            EXPECT_EQ(everything(inv).find("SECRETO-NO-LEER"), std::string::npos) << c.file;
        }
    }
}

TEST(Hostile, PlainInternalEntitiesAreStillExpanded) {
    const std::string xml =
        "<!DOCTYPE c [<!ENTITY razon 'ACME &#38;#38; CIA'>]>"
        "<cfdi:Comprobante xmlns:cfdi='http://www.sat.gob.mx/cfd/4' Version='4.0' "
        "TipoDeComprobante='I'><cfdi:Emisor Nombre='&razon; SA'/><cfdi:Receptor/>"
        "</cfdi:Comprobante>";
    ParsedInvoice inv = parsing_xml_buffer("x.xml", xml, false, false, false);
    ASSERT_TRUE(inv.contains("global")) << everything(inv);
    EXPECT_EQ(inv.at("global").at("Nombre de emisor"), Cell("ACME & CIA SA"));
}

TEST(Hostile, AbsurdNestingAndGarbageAreErrorRecords) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    std::string garbage(4096, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 256);
    const std::string truncated = "<cfdi:Comprobante xmlns:cfdi='x' Version='4.0' TipoDeComprobante='I'><cfdi:Emi";
    for (const std::string* xml : std::vector<const std::string*>{&deep, &garbage, &truncated}) {
        ParsedInvoice inv = parsing_xml_buffer("h.xml", *xml, false, false, false);
        ASSERT_TRUE(inv.contains("error")) << xml->substr(0, 40);
        EXPECT_NE(inv.at("error").at("Error").text().find("File: parser.c"), std::string::npos)
            << inv.at("error").at("Error").text();
    }
    ParsedInvoice inv = parsing_xml_buffer("h.xml", deep, false, false, false);
    EXPECT_NE(inv.at("error").at("Error").text().find("Excessive depth"), std::string::npos);
}

TEST(Hostile, ThousandsOfChildNamesKeepTheirGrouping) {
    std::string xml = "<r>";
    for (int i = 0; i < 20000; ++i) xml += "<n" + std::to_string(i) + "/>";
    xml += "<n3 again='1'/><n19999 again='1'/><n19999 again='2'/></r>";
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "r.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    ElementMap m = iter_xml(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    ASSERT_EQ(m.children.size(), 20000u);
    EXPECT_EQ(m.children[3].first, "n3");
    EXPECT_TRUE(m.entry("n3")->repeated);
    EXPECT_EQ(m.occurrences("n3").size(), 2u);
    EXPECT_EQ(m.occurrences("n19999").size(), 3u);
    EXPECT_EQ(*m.occurrences("n19999")[2]->attr("again"), "2");
    EXPECT_FALSE(m.entry("n4")->repeated);
    // The same document through the reader: not a CFDI, so no section.
    EXPECT_TRUE(parsing_xml_buffer("r.xml", xml, true, false, false).empty());
}

}  // namespace
