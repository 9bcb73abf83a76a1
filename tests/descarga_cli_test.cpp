// dovrel-cli sat solicitar / verificar against the loopback stand-in of SAT,
// as a scheduled job runs them: exit codes, the request file, the unpacked
// packages, and the password kept out of every output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>

#include <QDate>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fake_sat.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using dovrel::TempDir;
using dovrel::test::FakeSat;
using dovrel::test::read_file;
using dovrel::test::test_fiel;

namespace {

const std::string kCli = DOVREL_BINARY_DIR "/dovrel-cli";

struct CliRun {
    int code = -1;
    std::string out, err;
};

std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

CliRun cli(const fs::path& dir, const std::vector<std::string>& args) {
    std::string cmd = "cd " + quote(dir.string()) + " && " + quote(kCli);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " > out.txt 2> err.txt < /dev/null";
    CliRun r;
    int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file((dir / "out.txt").string());
    r.err = read_file((dir / "err.txt").string());
    return r;
}

std::string zip_of(const std::string& name, const std::string& data) {
    const fs::path p = fs::temp_directory_path() / ("cz_" + std::to_string(getpid()) + ".zip");
    int err = 0;
    zip_t* z = zip_open(p.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0);
    zip_close(z);
    std::string bytes = read_file(p.string());
    fs::remove(p);
    return bytes;
}

class SatCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kCli)) GTEST_SKIP() << "build the target dovrel-cli first";
        sat.use();
        setenv("DOVREL_SAT_VERIFICACION_ESPERA_MS", "100", 1);
        setenv("LC_ALL", "C", 1);
        setenv("DOVREL_FIEL_PASSWORD", test_fiel().password.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    std::vector<std::string> fiel_args() { return {"--cer", test_fiel().cer_path, "--key", test_fiel().key_path}; }

    FakeSat sat;
    TempDir made{"descarga_cli"};
    fs::path dir = made.path();
};

}  // namespace

TEST_F(SatCli, RequestThenVerifyRepeatedlyDownloadsAndUnpacks) {
    const QDate today = QDate::currentDate();
    const QDate start = today.addDays(-10);
    std::vector<std::string> args = {"sat", "solicitar"};
    for (auto& a : fiel_args()) args.push_back(a);
    for (auto a : {"--desde", "", "--hasta", "", "--consulta", "Recibidos", "--datos", "Metadata"}) args.push_back(a);
    args[7] = start.toString("yyyy-MM-dd").toStdString();
    args[9] = today.toString("yyyy-MM-dd").toStdString();
    CliRun r = cli(dir, args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string entry = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1, std::string::npos);
    const std::string name = entry.substr(0, entry.size() - 1);
    EXPECT_TRUE(name.find(" R M To 3173C9 ") != std::string::npos) << name;
    const std::string content = read_file((dir / "Solicitudes Dovrel CFDI" / (name + ".txt")).string());
    EXPECT_TRUE(content.rfind("{\"id_solicitud\": \"d49af78d-1c80-4221-a48d-345ace91626b\", ", 0) == 0) << content;
    EXPECT_EQ(sat.recibidas().at(0).atributos["EstadoComprobante"], "Vigente");

    // Same again without --reemplazar: nothing to do.
    EXPECT_EQ(cli(dir, args).code, 2);

    sat.paquete("D49AF78D_01", zip_of("uuid.txt", "Uuid~RfcEmisor\n"));
    sat.verificaciones({{"1", "5000", "5000", "", 0, {}},
                        {"2", "5000", "5000", "", 0, {}},
                        {"3", "5000", "5000", "", 1, {"D49AF78D_01"}}});
    std::vector<std::string> v = {"sat", "verificar"};
    for (auto& a : fiel_args()) v.push_back(a);
    for (auto a : {name.c_str(), "--repetir", "--destino", "bajadas"}) v.push_back(a);
    r = cli(dir, v);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sat.verificaciones_hechas(), 3);
    EXPECT_EQ(read_file((dir / "bajadas" / name / "uuid.txt").string()), "Uuid~RfcEmisor\n");
    EXPECT_FALSE(fs::exists(dir / "bajadas" / "D49AF78D_01.zip"));
    EXPECT_NE(r.out.find("Descarga exitosa."), std::string::npos);
    for (const std::string& text : std::vector<std::string>{r.out, r.err}) EXPECT_EQ(text.find(test_fiel().password), std::string::npos);
}

TEST_F(SatCli, ExitCodesForOutcomes) {
    fs::create_directories(dir / "Solicitudes Dovrel CFDI");
    std::ofstream(dir / "Solicitudes Dovrel CFDI" / "x.txt") << "{\"id_solicitud\": \"abc\"}";
    std::vector<std::string> v = {"sat", "verificar"};
    for (auto& a : fiel_args()) v.push_back(a);
    v.push_back("x");

    sat.verificaciones({{"2", "5000", "5000", "", 0, {}}});
    EXPECT_EQ(cli(dir, v).code, 2);
    sat.verificaciones({{"5", "5000", "5004", "", 0, {}}});
    CliRun r = cli(dir, v);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Estado de la solicitud: Rechazada"), std::string::npos) << r.err;

    setenv("DOVREL_FIEL_PASSWORD", "no-es-la-clave", 1);
    r = cli(dir, v);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("La contraseña de la llave privada es incorrecta."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no-es-la-clave"), std::string::npos);
    unsetenv("DOVREL_FIEL_PASSWORD");
    r = cli(dir, v);  // no terminal to type it in
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("DOVREL_FIEL_PASSWORD"), std::string::npos);
}
