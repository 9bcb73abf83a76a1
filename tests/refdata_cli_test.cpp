// tests/refdata_cli_test.cpp
//
// dovrel-cli indicadores and texto as a batch job runs them: exit codes, the
// lines they print and the workbooks they write.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_https.h"
#include "support/test_ca.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

const std::string kCli = DOVREL_BINARY_DIR "/dovrel-cli";

struct CliRun {
    int code = -1;
    std::string out;
};

// Standard output (the log lines) and the exit status; stderr is left alone.
CliRun cli(const std::string& args) {
    if (!fs::exists(kCli)) throw std::runtime_error("build the target dovrel-cli first: " + kCli);
    CliRun r;
    FILE* p = popen((kCli + " " + args + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_test_ca();
    }
    void TearDown() override {
        unsetenv("DOVREL_BANXICO_API_URL");
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    TempDir made{"dovrel_refcli"};
    fs::path dir = made.path();
};

TEST_F(CliTest, IndicadoresWritesTheSeriesOrSaysWhyNot) {
    test::FakeHttpsServer server;
    server.http().Get(R"(/SieAPIRest/service/v1/series/SP68257/datos/.*)",
                      [](const httplib::Request&, httplib::Response& res) {
                          res.set_content(R"({"bmx":{"series":[{"idSerie":"SP68257","titulo":"UDI",)"
                                          R"("datos":[{"fecha":"04/04/1995","dato":"1.000000"}]}]}})",
                                          "application/json");
                      });
    server.http().Get(R"(/SieAPIRest/service/v1/series/SP1/datos/.*)",
                      [](const httplib::Request&, httplib::Response& res) {
                          res.status = 400;
                          res.set_content(R"({"error":{"mensaje":"Token inválido"}})", "application/json");
                      });
    server.start();
    setenv("DOVREL_BANXICO_API_URL", server.url("").c_str(), 1);

    CliRun ok = cli("indicadores udi -o " + path("udi.xlsx"));
    EXPECT_EQ(ok.code, 0);
    EXPECT_NE(ok.out.find(" Proceso concluido.\n"), std::string::npos);
    XlsxBook book = read_xlsx(path("udi.xlsx"));
    EXPECT_EQ(book.sheet_names(), std::vector<std::string>{"Udi"});
    EXPECT_EQ(book.sheet("Udi").at("C3")->number, 1.0);

    CliRun refused = cli("indicadores inpc -o " + path("inpc.xlsx"));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "Error al obtener los datos: 400 Bad Request\n");
    EXPECT_FALSE(fs::exists(path("inpc.xlsx")));

    EXPECT_EQ(cli("indicadores euro -o " + path("x.xlsx")).code, 1);
    EXPECT_EQ(cli("indicadores udi").code, 1);
}

TEST_F(CliTest, TextoExitsByWhatTheFilesGave) {
    std::ofstream(path("datos.txt")) << "Uuid~Monto\nA1~10.5\n";
    std::ofstream(path("encabezado.txt")) << "Uuid~Monto\n";
    std::ofstream(path("vacio.txt")) << "";

    CliRun ok = cli("texto " + path("datos.txt") + " -o " + path("a.xlsx"));
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(read_xlsx(path("a.xlsx")).sheet_names(), std::vector<std::string>{"Datos"});

    EXPECT_EQ(cli("texto " + path("encabezado.txt") + " -o " + path("b.xlsx")).code, 2);

    CliRun partial = cli("texto " + path("datos.txt") + " " + path("vacio.txt") + " -o " + path("c.xlsx"));
    EXPECT_EQ(partial.code, 1);
    EXPECT_NE(partial.out.find(" No se pudo convertir el archivo vacio.txt: "), std::string::npos);
    EXPECT_EQ(read_xlsx(path("c.xlsx")).sheet_names(), std::vector<std::string>{"Datos"});

    EXPECT_EQ(cli("texto -o " + path("d.xlsx")).code, 1);
}

}  // namespace
}  // namespace dovrel
