// dovrel-cli sat solicitar / verificar against the loopback stand-in of SAT,
// as a scheduled job runs them: exit codes, the request file, the unpacked
// packages, and the password kept out of every output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <QDate>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download/ledger.h"
#include "support/cli_process.h"
#include "support/fake_sat.h"
#include "support/syscall_trace.h"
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

using dovrel::test::shell_quote;

// `shell` runs before the program in the same shell (limits, traps);
// `wrapper` goes before the program on its own line (a tracer).
CliRun cli(const fs::path& dir, const std::vector<std::string>& args, const std::string& shell = "",
           const std::string& wrapper = "") {
    std::string cmd = "cd " + shell_quote(dir.string()) + " && " + shell + (shell.empty() ? "" : " && ") + wrapper + shell_quote(kCli);
    for (const auto& a : args) cmd += " " + shell_quote(a);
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
        setenv("DOVREL_SAT_LEDGER_PATH", ledger.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    std::vector<std::string> fiel_args() { return {"--cer", test_fiel().cer_path, "--key", test_fiel().key_path}; }
    //! A saved request "x" and the arguments that verify it.
    std::vector<std::string> verify_args(const std::vector<std::string>& more = {}) {
        fs::create_directories(dir / "Solicitudes Dovrel CFDI");
        if (!fs::exists(dir / "Solicitudes Dovrel CFDI" / "x.txt"))
            std::ofstream(dir / "Solicitudes Dovrel CFDI" / "x.txt") << "{\"id_solicitud\": \"abc\"}";
        std::vector<std::string> v = {"sat", "verificar"};
        for (auto& a : fiel_args()) v.push_back(a);
        v.push_back("x");
        v.insert(v.end(), more.begin(), more.end());
        return v;
    }

    //! `sat solicitar` for CFDI issued in January 2025, with more options.
    std::vector<std::string> request_args(const std::vector<std::string>& more = {}) {
        std::vector<std::string> v = {"sat", "solicitar"};
        for (auto& a : fiel_args()) v.push_back(a);
        for (auto a : {"--desde", "2025-01-01", "--hasta", "2025-01-31"}) v.push_back(a);
        v.insert(v.end(), more.begin(), more.end());
        return v;
    }

    std::size_t requests_sent() {
        std::size_t n = 0;
        for (const auto& r : sat.recibidas()) n += r.operacion.rfind("SolicitaDescarga", 0) == 0;
        return n;
    }

    FakeSat sat;
    TempDir made{"descarga_cli"};
    fs::path dir = made.path();
    fs::path ledger = dir / "registro" / "descargas.sqlite";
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

// A full disk while unpacking (a file-size limit stands in for it): the
// command says so and exits 1, keeps the ZIP and writes neither the member
// nor the marker; the next run unpacks the kept ZIP without fetching it again.
TEST_F(SatCli, UnpackingOntoAFullDiskKeepsTheZipAndReportsTheFailure) {
    const std::string large(200000, 'x');
    sat.paquete("ABC_01", zip_of("metadata.txt", large));
    sat.verificaciones({{"3", "5000", "5000", "", 1, {"ABC_01"}}});
    const auto args = verify_args({"--destino", "bajadas"});
    // The ledger made beforehand: the limit is to hit the unpacking, not the ledger's creation.
    dovrel::Ledger(ledger).import_solicitudes(dir / "Solicitudes Dovrel CFDI");
    CliRun r = cli(dir, args, "trap '' XFSZ && ulimit -f 64");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("Error al descomprimir"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Descarga exitosa."), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "bajadas" / "ABC_01.zip"));
    EXPECT_FALSE(fs::exists(dir / "bajadas" / "x" / "metadata.txt"));
    EXPECT_FALSE(fs::exists(dir / "bajadas" / "x" / ".ABC_01.descargado"));

    r = cli(dir, verify_args({"--destino", "bajadas"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sat.descargas("ABC_01"), 1);
    EXPECT_EQ(read_file((dir / "bajadas" / "x" / "metadata.txt").string()), large);
    EXPECT_NE(r.out.find("Descarga exitosa."), std::string::npos);
}

// The package is on the disk before it takes its name, and what it unpacked
// before its ZIP is deleted: a power cut never takes both copies.
TEST_F(SatCli, UnpackedFilesReachTheDiskBeforeTheirZipGoes) {
    using dovrel::test::first_line;
    if (!dovrel::test::can_trace()) GTEST_SKIP() << "strace cannot trace here";
    sat.paquete("ABC_01", zip_of("metadata.txt", "Uuid~RfcEmisor\n"));
    sat.verificaciones({{"3", "5000", "5000", "", 1, {"ABC_01"}}});
    const fs::path log = dir / "trace.txt";
    const CliRun r = cli(dir, verify_args({"--destino", "bajadas"}), "",
                         dovrel::test::strace_prefix(log, "fsync,syncfs,rename,renameat,renameat2,unlink,unlinkat"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file((dir / "bajadas" / "x" / "metadata.txt").string()), "Uuid~RfcEmisor\n");

    const std::vector<std::string> lines = dovrel::test::trace_lines(log);
    const long renamed = first_line(lines, {"rename", "ABC_01.zip.parcial\", \""});
    ASSERT_GE(renamed, 0) << "the package never took its name";
    const long flushed = first_line(lines, {"fsync(", "ABC_01.zip.parcial>"});
    EXPECT_GE(flushed, 0) << "the package was never flushed";
    EXPECT_LT(flushed, renamed);
    const long deleted = first_line(lines, {"unlink", "ABC_01.zip\""});
    ASSERT_GE(deleted, 0) << "the ZIP was kept";
    const long placed = first_line(lines, {"syncfs(", (fs::canonical(dir) / "bajadas" / "x").string() + ">"}, renamed);
    EXPECT_GE(placed, 0) << "the unpacked files were never flushed";
    EXPECT_LT(placed, deleted);
}

// Ctrl+C during a package that stalls: the transfer ends at once, nothing
// partial stays, exit 130 (the package time limit is 900 s).
TEST_F(SatCli, InterruptStopsAPackageDownload) {
    sat.paquete_atascado("LENTO_01");
    sat.verificaciones({{"3", "5000", "5000", "", 1, {"LENTO_01"}}});
    const pid_t pid = dovrel::test::spawn_cli(dir, verify_args({"--destino", "bajadas"}));
    const fs::path partial = dir / "bajadas" / "LENTO_01.zip.parcial";
    for (int i = 0; i < 400 && !fs::exists(partial); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(partial)) << read_file((dir / "bg.err.txt").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGINT);
    EXPECT_EQ(dovrel::test::wait_cli(pid, 10), 130) << read_file((dir / "bg.err.txt").string());
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(dir / "bajadas" / "LENTO_01.zip"));
    EXPECT_EQ(sat.descargas("LENTO_01"), 1);
}

TEST_F(SatCli, VerificationReportsWhatReallyHappened) {
    // A package listed twice is downloaded once.
    sat.paquete("DOBLE_01", zip_of("a.txt", "a"));
    sat.verificaciones({{"3", "5000", "5000", "", 2, {"DOBLE_01", "DOBLE_01"}}});
    CliRun r = cli(dir, verify_args({"--destino", "bajadas"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sat.descargas("DOBLE_01"), 1);
    EXPECT_EQ(read_file((dir / "bajadas" / "x" / "a.txt").string()), "a");

    // More package ids than the setting allows: refused before any download.
    setenv("DOVREL_SAT_MAX_PAQUETES", "3", 1);
    sat.verificaciones({{"3", "5000", "5000", "", 4, {"M_01", "M_02", "M_03", "M_04"}}});
    r = cli(dir, verify_args({"--destino", "bajadas"}));
    unsetenv("DOVREL_SAT_MAX_PAQUETES");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("más de 3 paquetes"), std::string::npos) << r.err;
    EXPECT_EQ(sat.descargas("M_01"), 0);

    // SAT does not know the request: an error with its reason, not "still in process".
    sat.verificaciones({{"0", "5000", "5004", "No se encontró la solicitud", 0, {}}});
    r = cli(dir, verify_args());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Solicitud no encontrada"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No se encontró la información"), std::string::npos) << r.err;
}

// Request files that cannot be used: the message names the real problem,
// and no file crashes the program.
TEST_F(SatCli, UnusableRequestFileIsNamedAsSuch) {
    const fs::path folder = dir / "Solicitudes Dovrel CFDI";
    fs::create_directories(folder);
    std::ofstream(folder / "hondo.txt") << "{\"id_solicitud\": " << std::string(200000, '[') << std::string(200000, ']') << "}";
    std::ofstream(folder / "numero.txt") << "{\"id_solicitud\": 12345}";
    std::ofstream(folder / "lista.txt") << "[\"abc\"]";
    struct Case {
        std::string name, reason;
    } cases[] = {
        {"no-existe", "no existe el archivo de la solicitud"},
        {"hondo", "anida más de lo que admite"},
        {"numero", "no es texto"},
        {"lista", "no es un objeto JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> v = {"sat", "verificar"};
        for (auto& a : fiel_args()) v.push_back(a);
        v.push_back(c.name);
        CliRun r = cli(dir, v);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("No se pudo leer la solicitud: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("datos de acceso"), std::string::npos) << r.err;
    }
    EXPECT_EQ(sat.verificaciones_hechas(), 0);
}

// SAT allows two identical CFDI requests per period for the life of the RFC.
// The command reuses an open one, sends the second only with --forzar and
// never a third; metadata is not limited. Every answer, refusals too, is kept.
TEST_F(SatCli, QuotaGuardsOnTheCommandLine) {
    CliRun r = cli(dir, request_args());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string name = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    ASSERT_EQ(requests_sent(), 1u);

    // Still open at SAT: its id, nothing sent.
    r = cli(dir, request_args());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "d49af78d-1c80-4221-a48d-345ace91626b\n");
    EXPECT_NE(r.err.find("Ya hay una solicitud idéntica abierta en el SAT: d49af78d-1c80-4221-a48d-345ace91626b ("),
              std::string::npos) << r.err;
    EXPECT_EQ(requests_sent(), 1u);

    // Once settled, a second request is SAT's last: only with --forzar.
    sat.verificaciones({{"3", "5000", "5000", "", 0, {}}});
    std::vector<std::string> v = {"sat", "verificar"};
    for (auto& a : fiel_args()) v.push_back(a);
    v.push_back(name.substr(0, name.size() - 1));
    ASSERT_EQ(cli(dir, v).code, 0);
    r = cli(dir, request_args({"--reemplazar"}));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("Este periodo ya se solicitó una vez: d49af78d-1c80-4221-a48d-345ace91626b.\n"
                         "El SAT solo permite dos solicitudes idénticas de CFDI; esta sería la última para este "
                         "periodo.\nUse --forzar para enviarla."),
              std::string::npos) << r.err;
    EXPECT_EQ(requests_sent(), 1u);
    sat.id_solicitud = "segunda-0000";
    r = cli(dir, request_args({"--reemplazar", "--forzar"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(requests_sent(), 2u);

    // Twice requested and settled: refused here, pointing at both.
    ASSERT_EQ(cli(dir, v).code, 0);
    r = cli(dir, request_args({"--reemplazar", "--forzar"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Este periodo ya se solicitó dos veces: d49af78d-1c80-4221-a48d-345ace91626b, segunda-0000."),
              std::string::npos) << r.err;
    EXPECT_EQ(requests_sent(), 2u);

    // Moving a bound by a day is another period; metadata is never limited.
    EXPECT_EQ(cli(dir, request_args({"--hasta", "2025-01-30"})).code, 0);
    EXPECT_EQ(cli(dir, request_args({"--datos", "Metadata"})).code, 0);
    EXPECT_EQ(cli(dir, request_args({"--datos", "Metadata", "--reemplazar"})).code, 0);
    EXPECT_EQ(requests_sent(), 5u);

    // SAT's own refusal is recorded: a 5002 is not asked again.
    sat.id_solicitud = "";
    sat.cod_solicitud = "5002";
    sat.mensaje_solicitud = "Se agotó las solicitudes de por vida";
    EXPECT_EQ(cli(dir, request_args({"--consulta", "Recibidos"})).code, 1);
    r = cli(dir, request_args({"--consulta", "Recibidos"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("(5002)"), std::string::npos) << r.err;
    EXPECT_EQ(requests_sent(), 6u);
}

// A ledger that cannot be used stops both commands with its name and reason
// before anything is sent, and is left as it was; so does a second run.
TEST_F(SatCli, UnusableOrBusyLedgerStopsBeforeSending) {
    fs::create_directories(ledger.parent_path());
    std::ofstream(ledger, std::ios::binary) << std::string(5000, '\x7f') << "no es sqlite";
    const std::string before = read_file(ledger.string());
    CliRun r = cli(dir, request_args());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(ledger.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dañado"), std::string::npos) << r.err;
    r = cli(dir, verify_args());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(ledger.string()), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(ledger.string()) == before);
    EXPECT_TRUE(requests_sent() == 0);
    EXPECT_EQ(sat.verificaciones_hechas(), 0);

    fs::remove(ledger);
    dovrel::Ledger other(ledger);
    other.lock_run();
    r = cli(dir, request_args());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Otra ejecución de Dovrel CFDI está usando el registro de descargas " + ledger.string()),
              std::string::npos) << r.err;
    EXPECT_TRUE(requests_sent() == 0);
}

// SAT refuses a package's third download: the ledger counts deliveries, so
// the command never asks for it, and a verified ZIP already on disk is used
// instead of a download.
TEST_F(SatCli, PackagesAreNotFetchedBeyondWhatTheLedgerAllows) {
    sat.paquete("TRES_01", zip_of("a.txt", "a"));
    sat.verificaciones({{"3", "5000", "5000", "", 1, {"TRES_01"}}});
    for (const char* destino : {"uno", "dos"}) EXPECT_EQ(cli(dir, verify_args({"--destino", destino})).code, 0);
    EXPECT_EQ(sat.descargas("TRES_01"), 2);
    CliRun r = cli(dir, verify_args({"--destino", "tres"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Error al descargar paquete TRES_01: Error: el SAT ya entregó el paquete 2 veces y no permite "
                         "una tercera descarga"),
              std::string::npos) << r.out;
    EXPECT_EQ(sat.descargas("TRES_01"), 2);

    // Saved and verified but not unpacked (over the unpacking limit): another
    // folder gets a copy of that ZIP, not a download.
    sat.paquete("GUARDADO_01", zip_of("b.txt", std::string(5000, 'b')));
    sat.verificaciones({{"3", "5000", "5000", "", 1, {"GUARDADO_01"}}});
    setenv("DOVREL_SAT_ZIP_MAX_BYTES", "100", 1);
    EXPECT_EQ(cli(dir, verify_args({"--destino", "cuatro"})).code, 1);
    unsetenv("DOVREL_SAT_ZIP_MAX_BYTES");
    ASSERT_TRUE(fs::exists(dir / "cuatro" / "GUARDADO_01.zip"));
    r = cli(dir, verify_args({"--destino", "cinco"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file((dir / "cinco" / "x" / "b.txt").string()), std::string(5000, 'b'));
    EXPECT_EQ(sat.descargas("GUARDADO_01"), 1);
}
