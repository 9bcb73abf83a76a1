// tests/pdf_cadena_test.cpp
//
// SAT's cadena original stylesheets: the compiled transforms give exactly
// what xsltproc gives with SAT's files, their output verifies a real issuer
// seal, the stamp's cadena has SAT's shape, and the load is all or nothing,
// fetches a missing include once over HTTPS, refuses other addresses and
// keeps transforms from reading files.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "cfdi/cadena.h"
#include "support/fake_https.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;

namespace {

// Build-time paths. kMirror holds a local copy of SAT's files with a catalog.xml. kBinary holds
// the stylesheets and sat/ tree that the build produces for installation.
const fs::path kData = DOVREL_TEST_DATA_DIR;
const fs::path kFixtures = kData / "fixtures" / "cfdi";
const fs::path kMirror = kData / "sat";
const fs::path kBinary = DOVREL_BINARY_DIR;

// Reads the whole file as bytes. A missing file gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders first, so a path deep inside a temporary folder can be written
// directly.
void write_file(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Runs a shell command and returns its standard output only. Each caller discards stderr in the
// command itself.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

// path is initialised from made, which works because made is declared first. The folder lives as
// long as the Folder does.
struct Folder {
    ::dovrel::TempDir made{"dovrel-cadena"};
    fs::path path = made.path();
};

// A folder holding what the program installs: the three stylesheets and sat/.
void copy_installed(const fs::path& to) {
    for (const char* name : {"cadenaoriginal_3_2.xslt", "cadenaoriginal_3_3.xslt", "cadenaoriginal_4_0.xslt"})
        fs::copy_file(kBinary / name, to / name);
    fs::copy(kBinary / "sat", to / "sat", fs::copy_options::recursive);
}

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
// XML_PARSE_NONET keeps parsing off the network. A malformed file gives a null DocPtr, which
// callers must check.
DocPtr parse(const fs::path& file) {
    return DocPtr(xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING), &xmlFreeDoc);
}

// A missing attribute gives "". xmlFree also receives null in that case.
std::string attribute(const xmlNode* node, const char* name) {
    xmlChar* v = xmlGetProp(node, BAD_CAST name);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// Tries "Version" and falls back to lower-case "version", the attribute name used by CFDI 3.2.
std::string version_of(const xmlDoc* doc) {
    const xmlNode* root = xmlDocGetRootElement(doc);
    std::string v = attribute(root, "Version");
    return v.empty() ? attribute(root, "version") : v;
}

// The stylesheets are loaded once for the suite. The cache is pre-filled from the mirror, and the
// base URL points at port 1 on loopback, so these tests do not download anything.
class CadenaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cache_ = new Folder;
        fs::copy(kMirror, cache_->path, fs::copy_options::recursive);
        CadenaLoad load = load_cadena({kBinary, cache_->path, "https://127.0.0.1:1/"});
        ASSERT_TRUE(load.error.empty()) << load.error;
        transforms_ = load.transforms;
    }
    // The transforms are released before the cache folder is deleted.
    static void TearDownTestSuite() {
        transforms_.reset();
        delete cache_;
    }
    static Folder* cache_;
    static std::shared_ptr<const CadenaSet> transforms_;
};
Folder* CadenaTest::cache_ = nullptr;
std::shared_ptr<const CadenaSet> CadenaTest::transforms_;

// Maps each CFDI version to SAT's own stylesheet inside the mirror, which serves as the reference
// for comparison.
TEST_F(CadenaTest, EverySampleMatchesXsltprocWithSatsStylesheet) {
    const std::map<std::string, std::string> stylesheet{
        {"3.2", "3/cadenaoriginal_3_2/cadenaoriginal_3_2.xslt"},
        {"3.3", "3/cadenaoriginal_3_3/cadenaoriginal_3_3.xslt"},
        {"4.0", "4/cadenaoriginal_4_0/cadenaoriginal_4_0.xslt"}};
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kFixtures)) {
        if (entry.path().extension() != ".xml") continue;
        DocPtr doc = parse(entry.path());
        if (!doc) continue;  // the malformed samples
        const std::string version = version_of(doc.get());
        if (!stylesheet.count(version)) continue;  // withholding certificates, non-CFDI
        // xsltproc runs with the mirror's catalog and --nonet, so includes resolve locally. tr
        // removes newlines because the compiled transform returns the cadena on one line.
        const std::string expected = run(
            "XML_CATALOG_FILES=" + (kMirror / "catalog.xml").string() + " xsltproc --nonet " +
            (kMirror / "www.sat.gob.mx/sitio_internet/cfd" / stylesheet.at(version)).string() + " '" +
            entry.path().string() + "' 2>/dev/null | tr -d '\\n'");
        EXPECT_EQ(transforms_->cfdi(version, doc.get()), expected) << entry.path();
        ++compared;
    }
    // Requires at least 30 comparisons, so a fixtures folder that is missing or skipped cannot
    // pass with no checks.
    EXPECT_GE(compared, 30);
}

TEST_F(CadenaTest, CadenaVerifiesTheIssuerSealOfARealCfdi) {
    DocPtr doc = parse(kFixtures / "cfdi40/cfdi40-real.xml");
    const std::string cadena = transforms_->cfdi("4.0", doc.get());
    EXPECT_EQ(cadena.find('\n'), std::string::npos);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    auto decode = [](const std::string& b64) {
        std::string out(b64.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        // EVP_DecodeBlock counts padding as zero bytes, so one byte is removed per trailing "=".
        // For example, "QQ==" decodes to 3 and is cut to 1.
        out.resize(n - (b64.size() >= 2 && b64[b64.size() - 2] == '=') - (!b64.empty() && b64.back() == '='));
        return out;
    };
    const std::string der = decode(attribute(root, "Certificado"));
    const std::string seal = decode(attribute(root, "Sello"));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    EVP_PKEY* key = X509_get_pubkey(cert);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The seal is checked as a SHA-256 signature over the cadena, using the public key of the
    // certificate embedded in the document.
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(seal.data()), seal.size(),
                               reinterpret_cast<const unsigned char*>(cadena.data()), cadena.size()),
              1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    X509_free(cert);
}

TEST_F(CadenaTest, StampCadenaOfBothStampVersions) {
    // Each case lists the stamp attributes in cadena order. The 4.0 sample includes RfcProvCertif,
    // and the 3.2 sample uses lower-case names.
    struct Case {
        const char* file;
        std::vector<const char*> fields;
    };
    const Case cases[] = {
        {"cfdi40/cfdi40-real.xml", {"Version", "UUID", "FechaTimbrado", "RfcProvCertif", "SelloCFD", "NoCertificadoSAT"}},
        {"cfdi32/cfdi32-real.xml", {"version", "UUID", "FechaTimbrado", "selloCFD", "noCertificadoSAT"}},
    };
    for (const Case& c : cases) {
        DocPtr doc = parse(kFixtures / c.file);
        const xmlNode* tfd = nullptr;
        // Searches only the root's direct Complemento children for TimbreFiscalDigital, comparing
        // local names without namespace prefixes.
        for (const xmlNode* n = xmlDocGetRootElement(doc.get())->children; n && !tfd; n = n->next)
            if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "Complemento"))
                for (const xmlNode* k = n->children; k; k = k->next)
                    if (k->type == XML_ELEMENT_NODE && xmlStrEqual(k->name, BAD_CAST "TimbreFiscalDigital")) tfd = k;
        ASSERT_NE(tfd, nullptr) << c.file;
        // For fields a and b, the expected text is "||a|b||": an opening "|", each value after a
        // "|", then "||".
        std::string expected = "|";
        for (const char* f : c.fields) expected += "|" + attribute(tfd, f);
        expected += "||";
        EXPECT_EQ(transforms_->timbre(tfd), expected) << c.file;
    }
}

// Removing just one of the three stylesheets must give no transforms at all, with the missing file
// named in the error.
TEST(CadenaLoad, OneMissingStylesheetLeavesNoTransformAtAll) {
    Folder data, cache;
    copy_installed(data.path);
    fs::remove(data.path / "cadenaoriginal_3_3.xslt");
    CadenaLoad load = load_cadena({data.path, cache.path, "https://127.0.0.1:1/"});
    EXPECT_EQ(load.transforms, nullptr);
    EXPECT_NE(load.error.find("cadenaoriginal_3_3.xslt"), std::string::npos) << load.error;
}

TEST(CadenaLoad, MissingIncludeIsFetchedOnceThenServedFromTheCache) {
    test::use_test_ca();
    Folder data, cache;
    copy_installed(data.path);
    const std::string pagos = "www.sat.gob.mx/sitio_internet/cfd/Pagos/Pagos20.xslt";
    fs::remove(data.path / "sat" / pagos);
    // Atomic because the handler runs on the server's thread.
    std::atomic<int> hits{0};
    {
        test::FakeHttpsServer sat;
        sat.http().Get("/cfd/Pagos/Pagos20.xslt", [&](const httplib::Request&, httplib::Response& res) {
            // The first answer is an error page: it must not be kept.
            if (hits++ == 0) {
                res.status = 503;
                res.set_content("<html>busy", "text/html");
                return;
            }
            res.set_content(read_file(kMirror / pagos), "application/xml");
        });
        sat.start();
        // The 503 error page makes the load fail, with the status in the message, and nothing is
        // written to the cache.
        CadenaLoad failed = load_cadena({data.path, cache.path, sat.url("/")});
        EXPECT_EQ(failed.transforms, nullptr);
        EXPECT_NE(failed.error.find("503"), std::string::npos) << failed.error;
        EXPECT_FALSE(fs::exists(cache.path / pagos));

        CadenaLoad fetched = load_cadena({data.path, cache.path, sat.url("/")});
        EXPECT_TRUE(fetched.error.empty()) << fetched.error;
        EXPECT_EQ(read_file(cache.path / pagos), read_file(kMirror / pagos));
    }
    // The server is gone by now and the port is unused, so this load can only work from the cache.
    // hits staying at 2 confirms no further fetch.
    CadenaLoad offline = load_cadena({data.path, cache.path, "https://127.0.0.1:" +
                                                                 std::to_string(test::unused_port()) + "/"});
    EXPECT_TRUE(offline.error.empty()) << offline.error;
    EXPECT_NE(offline.transforms, nullptr);
    EXPECT_EQ(hits.load(), 2);
    unsetenv("DOVREL_CA_BUNDLE");
}

// A full disk cuts the cached copy of a small stylesheet at its only piece,
// which just the close reports: nothing cut may reach the cache, where every
// later start would trust it.
TEST(CadenaLoad, AFullDiskLeavesNoCutStylesheetInTheCache) {
    // The block lowers process limits and starts a server thread, so it runs as a child process.
    // The threadsafe style re-executes the test binary instead of forking a process that may hold
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, SIGXFSZ is ignored so an over-size write returns an error instead of killing
    // the process. The file limit is half of divisas.xslt, so its write cannot complete. Success
    // requires no transforms, a non-empty error and no regular file under the cache. The folders
    // are reset before _Exit, which skips destructors, so they are still removed.
    EXPECT_EXIT(
        {
            test::use_test_ca();
            auto data = std::make_unique<Folder>();
            auto cache = std::make_unique<Folder>();
            copy_installed(data->path);
            const std::string divisas = "www.sat.gob.mx/sitio_internet/cfd/divisas/divisas.xslt";
            const std::string body = read_file(kMirror / divisas);
            fs::remove(data->path / "sat" / divisas);
            test::FakeHttpsServer sat;
            sat.http().Get("/cfd/divisas/divisas.xslt", [&](const httplib::Request&, httplib::Response& res) {
                res.set_content(body, "application/xml");
            });
            sat.start();
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = body.size() / 2;
            setrlimit(RLIMIT_FSIZE, &limit);
            CadenaLoad load = load_cadena({data->path, cache->path, sat.url("/")});
            bool left = false;
            for (const auto& e : fs::recursive_directory_iterator(cache->path))
                left = left || e.is_regular_file();
            const bool ok = load.transforms == nullptr && !load.error.empty() && !left;
            data.reset();
            cache.reset();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A plain-http host and a file URL are both refused as includes, with "no permitida" in the error.
TEST(CadenaLoad, IncludesOutsideSatsAddressesAreRefused) {
    Folder data, cache;
    copy_installed(data.path);
    for (const char* href : {"http://example.com/x.xslt", "file:///etc/passwd"}) {
        write_file(data.path / "cadenaoriginal_3_2.xslt",
                   std::string("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                               "<xsl:include href='") + href + "'/></xsl:stylesheet>");
        CadenaLoad load = load_cadena({data.path, cache.path, "https://127.0.0.1:1/"});
        EXPECT_EQ(load.transforms, nullptr) << href;
        EXPECT_NE(load.error.find("no permitida"), std::string::npos) << load.error;
    }
}

TEST(CadenaLoad, TransformsCannotReadFiles) {
    Folder data, cache;
    copy_installed(data.path);
    // The secret is placed inside the cache folder, which the load does read from, so the test
    // checks that document() is blocked and not just that the path is unknown.
    write_file(cache.path / "secret.txt", "<s>SECRETO</s>");
    write_file(data.path / "cadenaoriginal_4_0.xslt",
               "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
               "<xsl:output method='text'/><xsl:template match='/'>|<xsl:value-of select=\"document('" +
                   (cache.path / "secret.txt").string() + "')\"/>|</xsl:template></xsl:stylesheet>");
    CadenaLoad load = load_cadena({data.path, cache.path, "https://127.0.0.1:1/"});
    ASSERT_TRUE(load.error.empty()) << load.error;
    DocPtr doc = parse(kFixtures / "cfdi40/cfdi40-real.xml");
    std::string out;
    // Either an exception or output without SECRETO passes. Only a transform that actually read
    // the file fails.
    try {
        out = load.transforms->cfdi("4.0", doc.get());
    } catch (const std::exception&) {
    }
    EXPECT_EQ(out.find("SECRETO"), std::string::npos) << out;
}

}  // namespace
