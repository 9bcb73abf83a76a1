// tests/refdata_cli_test.cpp
//
// dovrel-cli indicadores and texto as a batch job runs them: exit codes, the
// lines they print and the workbooks they write.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <thread>

#include "support/fake_https.h"
#include "support/test_ca.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

const std::string kCli = DOVREL_BINARY_DIR "/dovrel-cli";

struct CliRun {
    int code = -1;  //!< exit status, -1 when a signal ended the program
    std::string out;
    std::string err;
    long peak_kib = 0;  //!< the program's peak resident memory
};

std::string slurp(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Runs the program through bash (for process substitution and time limits),
// with standard output (the log lines) and standard error apart.
CliRun cli(const std::string& args, const std::string& shell_prefix = "") {
    if (!fs::exists(kCli)) throw std::runtime_error("build the target dovrel-cli first: " + kCli);
    char err_pattern[] = "/tmp/dovrel_refcli_err_XXXXXX";
    const int err_fd = mkstemp(err_pattern);
    int out_pipe[2];
    if (err_fd < 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    const std::string command = "exec " + shell_prefix + kCli + " " + args;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        close(out_pipe[0]);
        execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    CliRun r;
    r.out = slurp(out_pipe[0]);
    close(out_pipe[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_kib = usage.ru_maxrss;
    lseek(err_fd, 0, SEEK_SET);
    r.err = slurp(err_fd);
    close(err_fd);
    unlink(err_pattern);
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A cell's number or text, or NaN and "(vacía)" for a cell that is not there,
// so that a missing cell fails the check instead of the test program.
double number_at(const XlsxSheet& sheet, const std::string& ref) {
    const auto* cell = sheet.at(ref);
    return cell ? cell->number : std::nan("");
}
std::string text_at(const XlsxSheet& sheet, const std::string& ref) {
    const auto* cell = sheet.at(ref);
    return cell ? cell->text : "(vacía)";
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_test_ca();
    }
    void TearDown() override {
        unsetenv("DOVREL_BANXICO_API_URL");
        unsetenv("DOVREL_BANXICO_TOKEN");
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


// One SIE stand-in answering every series path with the body given for its
// ids ("SP1" for the INPC, the first group's ids for the other currencies).
class SieAnswers {
public:
    std::map<std::string, std::string> bodies;
    test::FakeHttpsServer server;

    void start() {
        server.http().Get(R"(/SieAPIRest/service/v1/series/([^/]+)/datos/.*)",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              auto it = bodies.find(req.matches[1]);
                              if (it == bodies.end()) {
                                  res.set_content(R"({"bmx":{"series":[{"idSerie":"X","titulo":"X",)"
                                                  R"("datos":[{"fecha":"02/01/2024","dato":"1.0"}]}]}})",
                                                  "application/json");
                                  return;
                              }
                              res.set_content(it->second, "application/json");
                          });
        server.start();
        setenv("DOVREL_BANXICO_API_URL", server.url("").c_str(), 1);
    }
};

std::string first_group_ids() {
    return "SF57746,SF57748,SF57750,SF57752,SF57754,SF57758,SF57760,SF57762,SF57764,SF57766,SF57770,"
           "SF57772,SF57774,SF229266,SF57776,SF57780,SF57782,SF57784,SF57786,SF57788";
}

std::string series_with_dato(const std::string& dato) {
    return R"({"bmx":{"series":[{"idSerie":"SP1","titulo":"INPC","datos":[{"fecha":"01/01/1969","dato":)" +
           dato + "}]}]}}";
}

// A value the service never sends (nested 200,000 levels deep, an object, a
// truth value) ends the download with a reason, never with a crash; a bare
// number is still a value.
TEST_F(CliTest, IndicadoresRefuseValuesOfAnUnexpectedShape) {
    const std::string deep = std::string(200000, '[') + "1" + std::string(200000, ']');
    struct Case {
        const char* name;
        std::string dato;
        int code;
    };
    const std::vector<Case> cases = {
        {"nested 200,000 deep", deep, 1},
        {"an object", R"({"valor":"1.5"})", 1},
        {"a truth value", "true", 1},
        {"a bare number", "132.5", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SieAnswers sie;
        sie.bodies["SP1"] = series_with_dato(c.dato);
        sie.bodies[first_group_ids()] = series_with_dato(c.dato);
        sie.start();
        for (const char* which : {"inpc", "otras"}) {
            SCOPED_TRACE(which);
            const std::string out = path(std::string(which) + ".xlsx");
            CliRun run = cli(std::string("indicadores ") + which + " -o " + out);
            EXPECT_EQ(run.code, c.code) << run.err;
            EXPECT_EQ(fs::exists(out), c.code == 0);
            if (c.code != 0) EXPECT_TRUE(contains(run.err, "No se pudieron obtener los datos: ")) << run.err;
        }
        if (c.code == 0) EXPECT_EQ(number_at(read_xlsx(path("inpc.xlsx")).sheet("Inpc"), "C3"), 132.5);
        fs::remove(path("inpc.xlsx"));
        fs::remove(path("otras.xlsx"));
    }
}

// Each element of "datos" carrying a key of its own: only "fecha" and "dato"
// are read, so memory follows the answer's size, not its square (before, 5,000
// such elements took above a gigabyte).
TEST_F(CliTest, IndicadoresReadOnlyTheDateAndTheValue) {
    constexpr int kElements = 5000;
    std::string body = R"({"bmx":{"series":[{"idSerie":"SP1","titulo":"INPC","datos":[)";
    for (int i = 0; i < kElements; ++i)
        body += (i ? "," : "") + std::string(R"({"fecha":"01/01/1969","dato":")") + std::to_string(i) +
                R"(","extra)" + std::to_string(i) + R"(":"x"})";
    body += "]}]}}";
    SieAnswers sie;
    sie.bodies["SP1"] = body;
    sie.start();
    CliRun run = cli("indicadores inpc -o " + path("inpc.xlsx"));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_LT(run.peak_kib, 400 * 1024);
    const XlsxBook book = read_xlsx(path("inpc.xlsx"));
    const XlsxSheet& sheet = book.sheet("Inpc");
    EXPECT_EQ(sheet.max_col, 2);  // fecha and dato, no column per extra key
    EXPECT_EQ(number_at(sheet, "C" + std::to_string(kElements + 2)), kElements - 1);
}

// Line ends that change half-way: every LF outside a quoted field ends a
// record, so no row is merged into another; a record wider than the headings
// fails the file with its line, and the data of the other files stays.
TEST_F(CliTest, TextoKeepsEveryRowWhenLineEndsAreMixed) {
    std::string mixed = "Uuid~Monto\r\n";
    for (int i = 1; i <= 500; ++i) mixed += "U" + std::to_string(i) + "~" + std::to_string(i) + "\r\n";
    for (int i = 501; i <= 1000; ++i) mixed += "U" + std::to_string(i) + "~" + std::to_string(i) + "\n";
    std::ofstream(path("mixto.txt"), std::ios::binary) << mixed;
    // In a CR LF file a line break inside a quoted name stays in the name.
    std::ofstream(path("nombres.txt"), std::ios::binary)
        << "Uuid~Nombre~Monto\r\nA1~\"ACME\nSUCURSAL\"~10\r\nA2~ACME~20\nA3~\"\"~30\r\n";
    std::ofstream(path("ancho.txt"), std::ios::binary) << "Uuid~Monto\r\nA1~1\r\nA2~2~sobra\nA3~3\r\n";

    CliRun run = cli("texto " + path("mixto.txt") + " " + path("nombres.txt") + " " + path("ancho.txt") +
                     " -o " + path("t.xlsx"));
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(contains(run.out, " No se pudo convertir el archivo ancho.txt: la línea 3 tiene 3 campos y el "
                                  "encabezado 2\n"))
        << run.out;
    XlsxBook book = read_xlsx(path("t.xlsx"));
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Mixto", "Nombres"}));
    const XlsxSheet& mixto = book.sheet("Mixto");
    EXPECT_EQ(mixto.max_row, 1001);  // counted from 0: headings in row 2, 1,000 rows below
    EXPECT_EQ(text_at(mixto, "B502"), "U500");
    EXPECT_EQ(number_at(mixto, "C502"), 500);
    EXPECT_EQ(number_at(mixto, "C1002"), 1000);  // the column stayed numbers
    const XlsxSheet& nombres = book.sheet("Nombres");
    EXPECT_EQ(text_at(nombres, "C3"), "\"ACME\nSUCURSAL\"");
    EXPECT_EQ(number_at(nombres, "D3"), 10);
    EXPECT_EQ(text_at(nombres, "B4"), "A2");
    EXPECT_EQ(number_at(nombres, "D4"), 20);
    EXPECT_EQ(text_at(nombres, "B5"), "A3");
}

// A FIFO or a process substitution is read once: no wait for a second
// writer, no "el archivo cambió mientras se leía". A run stopped while it
// waits on a pipe leaves no temporary workbook behind.
TEST_F(CliTest, TextoReadsPipesOnceAndLeavesNothingWhenKilled) {
    std::signal(SIGPIPE, SIG_IGN);  // a writer whose reader was ended
    const std::string fifo = path("datos.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo) << "Uuid~Monto\nA1~10.5\n"; });
    CliRun once = cli("texto " + fifo + " -o " + path("f.xlsx"), "timeout 20 ");
    writer.join();
    EXPECT_EQ(once.code, 0) << once.out << once.err;
    if (fs::exists(path("f.xlsx"))) EXPECT_EQ(number_at(read_xlsx(path("f.xlsx")).sheet("Datos"), "C3"), 10.5);

    // A writer that never closes: the reading waits until the run is ended.
    std::thread stalled([&] {
        std::ofstream out(fifo);
        out << "Uuid~Monto\n" << std::flush;
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    CliRun killed = cli("texto " + fifo + " -o " + path("k.xlsx"), "timeout -s TERM 1 ");
    stalled.join();
    EXPECT_NE(killed.code, 0);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find("k.xlsx"), std::string::npos) << entry.path();

    CliRun substituted = cli("texto <(printf 'Uuid~Monto\\nA1~10.5\\nA2~3\\n') -o " + path("p.xlsx"));
    EXPECT_EQ(substituted.code, 0) << substituted.out << substituted.err;
    EXPECT_FALSE(contains(substituted.out, "cambió"));
    ASSERT_TRUE(fs::exists(path("p.xlsx")));
    const XlsxBook piped = read_xlsx(path("p.xlsx"));
    ASSERT_EQ(piped.sheet_names().size(), 1u);
    EXPECT_EQ(number_at(piped.sheet(piped.sheet_names()[0]), "C4"), 3);
}

// UTF-16 with its byte-order mark is decoded; a file that is not UTF-8 says
// in the log how it was read; a field longer than a cell holds is named.
TEST_F(CliTest, TextoDecodesUtf16AndLogsWhatItChanged) {
    auto utf16 = [](const std::u16string& text, bool big_endian) {
        std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t u : text) {
            const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
        }
        return out;
    };
    const std::u16string text = u"Nombre~Monto\r\nPeña 😀~12\r\n";
    std::ofstream(path("le.txt"), std::ios::binary) << utf16(text, false);
    std::ofstream(path("be.txt"), std::ios::binary) << utf16(text, true);
    std::ofstream(path("latin.txt"), std::ios::binary) << "Nombre~Monto\nPe\xF1" "a~7\n";
    std::ofstream(path("largo.txt"), std::ios::binary)
        << "Uuid~Nota\nA1~corta\nA2~" << std::string(40000, 'x') << "\n";

    CliRun run = cli("texto " + path("le.txt") + " " + path("be.txt") + " " + path("latin.txt") + " " +
                     path("largo.txt") + " -o " + path("u.xlsx"));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, " El archivo le.txt se leyó como UTF-16 LE.\n")) << run.out;
    EXPECT_TRUE(contains(run.out, " El archivo be.txt se leyó como UTF-16 BE.\n")) << run.out;
    EXPECT_TRUE(contains(run.out, " El archivo latin.txt se leyó como Latin-1 (ISO 8859-1)")) << run.out;
    EXPECT_TRUE(contains(run.out, " El campo de la línea 3, columna 2 (Nota), del archivo largo.txt tiene "
                                  "40000 caracteres; la celda conserva los primeros 32,767.\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "largo.txt se leyó"));  // plain ASCII is UTF-8
    XlsxBook book = read_xlsx(path("u.xlsx"));
    for (const char* sheet : {"Le", "Be"}) {
        SCOPED_TRACE(sheet);
        EXPECT_EQ(text_at(book.sheet(sheet), "B2"), "Nombre");
        EXPECT_EQ(text_at(book.sheet(sheet), "B3"), "Peña 😀");
        EXPECT_EQ(number_at(book.sheet(sheet), "C3"), 12);
    }
    EXPECT_EQ(text_at(book.sheet("Latin"), "B3"), "Peña");
}

}  // namespace
}  // namespace dovrel
