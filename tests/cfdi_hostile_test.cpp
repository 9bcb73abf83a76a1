// tests/cfdi_hostile_test.cpp
//
// Files built to hurt the reader: external entities, entity bombs, absurd
// nesting, thousands of child names, binary garbage. Each must end as an
// error record (or a plain result) without reading anything outside the file.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cfdi/parsing_xml.h"
#include "support/temp_dir.h"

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
            const std::string text(inv.at("error").at("Error").text());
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

// One short file, one large internal entity, referred to from thousands of
// attributes: each reference alone is within bounds, all of them together
// would need gigabytes.
TEST(Hostile, EntityExpansionIsBoundedForTheWholeDocument) {
    std::string xml = "<!DOCTYPE c [<!ENTITY big '" + std::string(100 << 10, 'A') +
                      "'>]><cfdi:Comprobante xmlns:cfdi='http://www.sat.gob.mx/cfd/4' Version='4.0' "
                      "TipoDeComprobante='I'><cfdi:Emisor Nombre='&big;'/><cfdi:Receptor/><cfdi:Conceptos>";
    for (int i = 0; i < 30000; ++i) xml += "<cfdi:Concepto Descripcion='&big;'/>";
    xml += "</cfdi:Conceptos></cfdi:Comprobante>";
    ParsedInvoice inv = parsing_xml_buffer("bomba.xml", xml, false, false, false);
    ASSERT_EQ(inv.size(), 1u) << everything(inv).substr(0, 300);
    EXPECT_NE(inv.at("error").at("Error").text().find("se expanden a más de 1048576 bytes"),
              std::string::npos)
        << inv.at("error").at("Error").text();
}

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override {
    }
    void TearDown() override {
        unsetenv("DOVREL_MAX_XML_BYTES");
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string error_of(const std::string& name, bool listed_regular = false) const {
        ParsedInvoice inv = parsing_xml(path(name), false, false, false, listed_regular);
        if (inv.size() != 1 || !inv.contains("error")) return "no error record: " + everything(inv);
        return std::string(inv.at("error").at("Error").text());
    }
    TempDir made_{"dovrel-hostile"};
    std::filesystem::path dir_ = made_.path();
};

// Names ending in ".xml" that are not regular files: none of them may be
// opened for reading (a FIFO would wait for a writer forever, /dev/zero
// never ends). A dangling link reports the system's own error. The same
// holds for names a folder's listing gave as regular files, which each of
// these may have become since.
TEST_F(HostileFiles, OnlyRegularFilesAreRead) {
    ASSERT_EQ(::mkfifo(path("x.xml").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", path("z.xml"));
    std::filesystem::create_directory(path("carpeta.xml"));
    std::filesystem::create_symlink(path("no-existe"), path("roto.xml"));
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = path("s.xml");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Case {
        std::string name, error;
    };
    for (const Case& c : std::vector<Case>{
             {"x.xml", "es una tubería (FIFO), no un archivo regular"},
             {"z.xml", "es un dispositivo, no un archivo regular"},
             {"carpeta.xml", "es una carpeta, no un archivo regular"},
             {"s.xml", "es un socket, no un archivo regular"},
             {"roto.xml", "[Errno 2] No such file or directory"},
         })
        for (bool listed : {false, true})
            EXPECT_NE(error_of(c.name, listed).find(c.error), std::string::npos)
                << c.name << (listed ? " (listed as regular)" : "") << ": " << error_of(c.name, listed);
    ::close(sock);

    // A link to a CFDI is still read when its name was listed as a regular file.
    std::ofstream(path("cfdi.xml")) << "<cfdi:Comprobante xmlns:cfdi='http://www.sat.gob.mx/cfd/4' Version='4.0' "
                                       "TipoDeComprobante='I'><cfdi:Emisor/><cfdi:Receptor/></cfdi:Comprobante>";
    std::filesystem::create_symlink(path("cfdi.xml"), path("enlace.xml"));
    for (const char* name : {"cfdi.xml", "enlace.xml"})
        EXPECT_TRUE(parsing_xml(path(name), false, false, false, true).contains("global")) << name;
}

// The size limit holds for what is read, not only for what the file claims:
// a file of /proc says it is empty and is not.
TEST_F(HostileFiles, FilesPastTheSizeLimitAreErrorRecords) {
    const std::string cfdi =
        "<cfdi:Comprobante xmlns:cfdi='http://www.sat.gob.mx/cfd/4' Version='4.0' "
        "TipoDeComprobante='I'><cfdi:Emisor/><cfdi:Receptor/></cfdi:Comprobante>";
    setenv("DOVREL_MAX_XML_BYTES", "4096", 1);
    std::ofstream(path("justo.xml")) << cfdi << std::string(4096 - cfdi.size(), ' ');
    std::ofstream(path("grande.xml")) << cfdi << std::string(4097 - cfdi.size(), ' ');
    std::filesystem::create_symlink("/proc/self/maps", path("proc.xml"));
    ASSERT_EQ(std::filesystem::file_size(path("justo.xml")), 4096u);

    EXPECT_TRUE(parsing_xml(path("justo.xml"), false, false, false).contains("global"));
    const std::string limit = "el archivo mide más de 4096 bytes, el límite para un XML (ajuste max_xml_bytes)";
    EXPECT_NE(error_of("grande.xml").find(limit), std::string::npos) << error_of("grande.xml");
    EXPECT_NE(error_of("proc.xml").find(limit), std::string::npos) << error_of("proc.xml");

    // Without the setting, the default is far above any real CFDI.
    unsetenv("DOVREL_MAX_XML_BYTES");
    EXPECT_TRUE(parsing_xml(path("grande.xml"), false, false, false).contains("global"));
}

}  // namespace
