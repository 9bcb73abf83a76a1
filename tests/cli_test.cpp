// tests/cli_test.cpp
//
// The built dovrel-cli as a batch job uses it: exit codes, the counts on
// standard output, and the workbook it writes, read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cfdi/status_query.h"
#include "support/cli_process.h"
#include "support/fake_https.h"
#include "support/test_ca.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// Path to the built program, fixed at compile time by DOVREL_BINARY_DIR; cli() refuses to run
// anything until this file exists.
const std::string kCli = DOVREL_BINARY_DIR "/dovrel-cli";
const std::string kFixtures = DOVREL_TEST_DATA_DIR "/fixtures/cfdi";
// A single real invoice that several tests copy under many names; ExitCodesOfTheOutcomes expects
// its issuer RFC to be ISD950921HE5.
const std::string kInvoice = kFixtures + "/cfdi40/cfdi40-real.xml";

// One throwaway directory per test or per case. Each cli() call in it overwrites the same stdout
// and stderr files, so read an Output before making the next call.
struct Folder {
    ::dovrel::TempDir made{"dovrel_cli"};
    // Must stay declared after made: members initialise in declaration order, so moving it above
    // made would read an unconstructed TempDir.
    fs::path path = made.path();
    // Returns a std::string rather than a path, so "dir / name" can go straight into argument
    // vectors and string concatenations.
    std::string operator/(const std::string& rel) const { return (path / rel).string(); }
};

struct Output {
    // Stays -1 when the child did not exit normally, for example when a signal killed it, so it
    // never matches an expected exit code.
    int code = -1;
    std::string out, err;
};

// Reads the whole file as bytes with no newline translation; a file that cannot be opened yields
// an empty string rather than an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using dovrel::test::shell_quote;

// Runs the program through the shell with every argument quoted. Standard output and standard
// error go to files inside dir, and standard input comes from /dev/null, so a prompt in the
// program reads end-of-file instead of waiting.
Output cli(const Folder& dir, const std::vector<std::string>& args, const std::string& env = "") {
    if (!fs::exists(kCli)) throw std::runtime_error("build the target dovrel-cli first: " + kCli);
    // The env text is pasted in unquoted, after "env", so the variables reach only this child;
    // callers must quote their own values, as they do with shell_quote(url).
    std::string command = env.empty() ? shell_quote(kCli) : "env " + env + " " + shell_quote(kCli);
    for (const auto& a : args) command += " " + shell_quote(a);
    // Redirecting to files rather than pipes lets both streams be read completely after the child
    // ends, with no risk of deadlock.
    command += " >" + shell_quote(dir / "stdout") + " 2>" + shell_quote(dir / "stderr") + " </dev/null";
    Output o;
    int status = std::system(command.c_str());
    // std::system returns a wait status; WEXITSTATUS is meaningful only when WIFEXITED holds.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = slurp(dir / "stdout");
    o.err = slurp(dir / "stderr");
    return o;
}

// The number after "label: " on a plain (unstamped) line of the output.
long count_of(const std::string& out, const std::string& label) {
    std::smatch m;
    // The label must sit at the very start of a line and the digits must end it. Stamped log
    // lines, which carry text before the label, therefore never match. The label goes into the
    // pattern unescaped, so it must not contain regex characters.
    std::regex line("(^|\n)" + label + ": ([0-9,]+)\n");
    // -1 signals a missing line; it can never equal a real count.
    if (!std::regex_search(out, m, line)) return -1;
    std::string digits;
    // Thousands separators are dropped, so "Total: 1,234" gives 1234.
    for (char c : m[2].str())
        if (c != ',') digits += c;
    return std::stol(digits);
}

// Counts the rows after the first one. A sheet that is absent counts as 0, so callers can add up
// sheets the workbook may lack, such as "Retención".
int data_rows(const XlsxBook& book, const std::string& sheet) {
    for (const auto& name : book.sheet_names())
        if (name == sheet) return book.sheet(sheet).max_row - 1;
    return 0;
}

TEST(Cli, VersionAndUsageErrors) {
    Folder dir;
    // Asks for the version; it must be printed bare and exactly, with exit 0.
    Output v = cli(dir, {"--version"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "5.2.0\n");

    // "in" exists, so each wrong call below fails on its own slip; only the mistyped-folder case
    // names a folder that is missing.
    fs::create_directories(dir.path / "in");
    const std::vector<std::vector<std::string>> wrong = {
        {"exportar"},
        {"excel", dir / "in"},                                   // no -o
        {"excel", dir / "in", "-o"},                             // -o without value
        {"excel", dir / "in", "-o", dir / "x.xlsx", "--nada"},   // unknown option
        {"impuestos", dir / "in", "-o", dir / "x.xlsx"},         // no RFC
        {"excel", dir / "no such folder", "-o", dir / "x.xlsx"}, // mistyped folder
    };
    for (const auto& args : wrong) {
        Output o = cli(dir, args);
        // args[0] and the error text identify which invocation broke the expectation.
        EXPECT_EQ(o.code, 1) << args[0] << " " << o.err;
        EXPECT_FALSE(o.err.empty());
    }
    // The RFC must have 12 or 13 characters, counted as typed.
    for (const std::string rfc : {"ABC010101AA", "ABCD010101AAAA", " BC010101AAAA "}) {
        // Spaces are not trimmed before the length check. "ABC010101AA" has 11 characters and
        // "ABCD010101AAAA" has 14. " BC010101AAAA " also has 14 and is refused, even though
        // trimming it would leave 12.
        Output o = cli(dir, {"impuestos", dir / "in", "--rfc", rfc, "-o", dir / "x.xlsx"});
        EXPECT_EQ(o.code, 1) << rfc;
        EXPECT_NE(o.err.find("Verifica el RFC introducido."), std::string::npos);
    }
    // None of the refused runs may have created the target workbook.
    EXPECT_FALSE(fs::exists(dir / "x.xlsx"));
}

// Every command and subcommand explains itself, whichever way help is asked
// for, on standard output with exit 0: the whole usage, its options and its
// exit status.
TEST(Cli, HelpOfEveryCommand) {
    Folder dir;
    // Each case gives the words typed, the line the help must begin with, texts it must contain,
    // and optionally a text from another command's help that must not appear.
    const struct {
        std::vector<std::string> args;
        std::string usage;                  // the line the help starts with
        std::vector<std::string> contains;  // further texts of that help
        // Left empty, the check at the end of the loop is skipped.
        std::string absent = "";            // a text of another command's help
    } cases[] = {
        {{"excel", "--help"}, "Uso: dovrel-cli excel CARPETA -o ARCHIVO.xlsx",
         {"-o, --salida ARCHIVO", "--estatus", "--clave-agrupadora", "--sin-tipo-cambio", "2 ningún CFDI"},
         "--rfc"},
        {{"help", "excel"}, "Uso: dovrel-cli excel CARPETA", {"--sin-tipo-cambio"}},
        {{"excel", "carpeta", "-h"}, "Uso: dovrel-cli excel CARPETA", {"--sin-tipo-cambio"}},
        {{"impuestos", "--help"}, "Uso: dovrel-cli impuestos CARPETA --rfc RFC", {"12 o 13 caracteres"}},
        {{"pdf", "--help"}, "Uso: dovrel-cli pdf CARPETA", {"constancias de retenciones", "1 error", "2 ningún XML"}},
        {{"help", "pdf"}, "Uso: dovrel-cli pdf CARPETA", {"130 cancelado"}},
        {{"texto", "-h"}, "Uso: dovrel-cli texto ARCHIVO... -o ARCHIVO.xlsx", {"no se escribe el libro"}},
        {{"indicadores", "--help"}, "Uso: dovrel-cli indicadores {dof|otras|inpc|udi|69b}", {"69-B", "0 correcto"}},
        {{"sat", "--help"}, "Uso: dovrel-cli sat solicitar --cer",
         {"dovrel-cli sat verificar", "--reemplazar", "--repetir", "DOVREL_FIEL_PASSWORD", "2 aún en proceso"}},
        {{"help", "sat"}, "Uso: dovrel-cli sat solicitar", {"dovrel-cli sat verificar"}},
        {{"sat", "solicitar", "--help"}, "Uso: dovrel-cli sat solicitar --cer",
         {"--desde", "--comprobante", "DOVREL_FIEL_PASSWORD", "Salida: "}, "--repetir"},
        {{"help", "sat", "solicitar"}, "Uso: dovrel-cli sat solicitar", {"--reemplazar"}, "--destino"},
        {{"sat", "verificar", "--cer", "x.cer", "--help"}, "Uso: dovrel-cli sat verificar --cer",
         {"--repetir", "--destino CARPETA", "Salida: "}, "--reemplazar"},
    };
    // Covers "--help", "-h" and "help CMD". In every form, help goes to standard output with exit
    // 0 and nothing on standard error, even after other arguments such as "carpeta" or "--cer
    // x.cer".
    for (const auto& c : cases) {
        std::string line;
        // The joined words label the failure through SCOPED_TRACE.
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Output o = cli(dir, c.args);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.err, "");
        // rfind with start position 0 returns 0 only if the output begins with the usage line.
        EXPECT_EQ(o.out.rfind(c.usage, 0), 0u) << o.out;
        // Every help, general or per command, includes the exit status section.
        EXPECT_NE(o.out.find("Salida: "), std::string::npos) << o.out;
        for (const auto& text : c.contains) EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
        // This keeps a subcommand's help from showing options of its sibling, for example "--rfc"
        // in the excel help or "--destino" in the solicitar help.
        if (!c.absent.empty()) EXPECT_EQ(o.out.find(c.absent), std::string::npos) << c.absent << "\n" << o.out;
    }
}

// The general help names every command, one line each, before the options
// and the exit status.
TEST(Cli, GeneralHelpListsTheCommandsFirst) {
    Folder dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "--help"}}) {
        // Only the first word labels the trace, so {"help"} and {"help","--help"} appear under the
        // same name.
        SCOPED_TRACE(args[0]);
        Output o = cli(dir, args);
        EXPECT_EQ(o.code, 0);
        // Section positions in the help, used to check that they appear in the order commands,
        // options, exit status.
        const std::size_t commands = o.out.find("\nComandos:\n"), options = o.out.find("\nOpciones:\n"),
                          exit = o.out.find("\nSalida: ");
        ASSERT_NE(commands, std::string::npos) << o.out;
        EXPECT_LT(commands, options);
        EXPECT_LT(options, exit);
        for (const char* name : {"excel", "impuestos", "indicadores", "pdf", "sat", "texto", "help"}) {
            std::smatch m;
            // Matches a newline, two spaces, the command name, at least one space and a non-blank
            // description that runs to the end of the line. Each command must therefore be
            // followed by text on its own line.
            ASSERT_TRUE(std::regex_search(o.out, m, std::regex(std::string("\n  ") + name + " +[^ \n][^\n]*\n")))
                << name << "\n" << o.out;
            // The command's line must fall between the "Comandos:" heading and the "Opciones:"
            // heading.
            EXPECT_GT(std::size_t(m.position(0)), commands) << name;
            EXPECT_LT(std::size_t(m.position(0)), options) << name;
        }
    }
    // Without a command, the same help follows the error.
    Output none = cli(dir, {});
    // No command at all counts as a usage error. The error line comes first on standard error,
    // followed by the same general help.
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err.rfind("dovrel-cli: falta el comando\n", 0), 0u) << none.err;
    EXPECT_NE(none.err.find("\nComandos:\n"), std::string::npos);
}

// Slips a batch job can make, each refused with one prefix and a message
// that names it; nothing is written.
TEST(Cli, SlipsAreRefusedByName) {
    Folder dir;
    fs::create_directories(dir.path / "in");
    // A regular file, used where a folder is expected.
    std::ofstream(dir / "factura.xml") << "<x/>";
    const std::string out = dir / "x.xlsx";
    // Each slip is paired with the message that must open standard error after the "dovrel-cli: "
    // prefix. Besides repeated and misplaced options, the cases reach date checks: "2026-02-30" is
    // not a real day and is refused as malformed, and "--desde" set later than "--hasta" gets its
    // own message.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"exportar"}, "comando desconocido: exportar"},
        {{"help", "exportar"}, "comando desconocido: exportar"},
        {{"excel", dir / "in", "-o", out, "-o", dir / "y.xlsx"}, "opción repetida: -o"},
        {{"excel", dir / "in", "-o", out, "--salida", dir / "y.xlsx"}, "opción repetida: --salida"},
        {{"excel", dir / "in", "--estatus", "-o", out, "--estatus"}, "opción repetida: --estatus"},
        {{"impuestos", dir / "in", "--rfc", "ISD950921HE5", "--rfc", "XAXX010101000", "-o", out},
         "opción repetida: --rfc"},
        {{"excel", dir / "in", "--rfc", "ISD950921HE5", "-o", out}, "--rfc solo aplica a impuestos"},
        {{"excel", dir / "in"}, "falta el archivo de salida (-o)"},
        {{"excel", dir / "factura.xml", "-o", out}, "No es una carpeta: " + (dir / "factura.xml")},
        {{"excel", dir / "nada", "-o", out}, "No existe la carpeta: " + (dir / "nada")},
        {{"impuestos", dir / "in", "--rfc", "ABC", "-o", out}, "Verifica el RFC introducido."},
        {{"pdf"}, "falta la carpeta"},
        {{"pdf", dir / "factura.xml"}, "No es una carpeta: " + (dir / "factura.xml")},
        {{"pdf", dir / "nada"}, "No existe la carpeta: " + (dir / "nada")},
        {{"pdf", dir / "in", dir / "in"}, "argumento de más: " + (dir / "in")},
        {{"pdf", "--todo", dir / "in"}, "opción desconocida: --todo"},
        {{"texto", "-o", out}, "faltan los archivos de texto"},
        {{"texto", dir / "factura.xml"}, "falta el archivo de salida (-o)"},
        {{"indicadores", "euro", "-o", out}, "indicador desconocido: euro"},
        {{"indicadores", "udi"}, "falta el archivo de salida (-o)"},
        {{"sat"}, "indique solicitar, verificar o sincronizar"},
        {{"sat", "bajar"}, "subcomando desconocido: bajar"},
        {{"sat", "solicitar", "--cer", "a.cer", "--nada"}, "opción desconocida: --nada"},
        {{"sat", "verificar", "--cer", "a.cer", "--key", "a.key"}, "indique una solicitud"},
        // solicitar and sincronizar read the query and the period alike.
        {{"sat", "solicitar", "--cer", "a.cer", "--key", "a.key", "--desde", "2026-01-01", "--hasta", "2026-01-31",
          "--consulta", "Todos"},
         "--consulta: Emitidos o Recibidos"},
        {{"sat", "solicitar", "--cer", "a.cer", "--key", "a.key", "--desde", "2026-01-01", "--hasta", "2026-02-30"},
         "fechas en la forma AAAA-MM-DD"},
        {{"sat", "sincronizar", "--cer", "a.cer", "--key", "a.key", "--desde", "2026-01-01", "--hasta", "2026-01-31",
          "--consulta", "Recibidos", "--destino", dir / "d", "--comprobante", "Factura"},
         "--comprobante: Todos, Ingreso, Egreso, Pago, Nómina o Traslado"},
        {{"sat", "sincronizar", "--cer", "a.cer", "--key", "a.key", "--desde", "2026-02-01", "--hasta", "2026-01-31",
          "--consulta", "Recibidos", "--destino", dir / "d"},
         "La fecha inicial no puede ser mayor a la fecha final."},
        {{"sat", "sincronizar", "--cer", "a.cer", "--key", "a.key", "--desde", "2026-01-01", "--hasta", "2026-01-31",
          "--consulta", "Recibidos", "--destino", dir / "d", "enero"},
         "argumento de más: enero"},
    };
    // All the cases run in one folder, so each Output is checked before the next call overwrites
    // the capture files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Output o = cli(dir, c.args);
        EXPECT_EQ(o.code, 1);
        // The whole message must begin standard error, right after the fixed program prefix.
        EXPECT_EQ(o.err.rfind("dovrel-cli: " + c.message, 0), 0u) << o.err;
    }
    // Neither output target named in the cases was created by any refused run.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir / "y.xlsx"));
}

TEST(Cli, ExcelOverEveryFixtureWritesTheCountedRows) {
    Folder dir;
    // Copies the whole fixture tree, including the malformed samples, so the run meets both good
    // and bad inputs.
    fs::copy(kFixtures, dir / "in", fs::copy_options::recursive);
    // One duplicate of an invoice under another name.
    fs::copy_file(kInvoice, dir / "in/copia de factura.XML");
    // Counts XML files with a case-insensitive extension, so the added ".XML" copy counts too.
    // Total must equal this number, so the program has to accept upper-case extensions.
    std::size_t xml_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path / "in")) {
        std::string ext = e.path().extension().string();
        for (auto& c : ext) c = static_cast<char>(std::tolower(c));
        // The bool adds 0 or 1.
        xml_files += e.is_regular_file() && ext == ".xml";
    }

    // --sin-tipo-cambio skips the exchange download, so the run needs no network.
    Output o = cli(dir, {"excel", dir / "in", "-o", dir / "out.xlsx", "--sin-tipo-cambio"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    // Each count is -1 if its summary line is missing.
    long total = count_of(o.out, "Total"), correct = count_of(o.out, "Correctos"),
         errors = count_of(o.out, "Errores"), duplicates = count_of(o.out, "Duplicados");
    EXPECT_EQ(total, long(xml_files));
    // Every file lands in exactly one bucket: duplicate, error or correct.
    EXPECT_EQ(duplicates + errors + correct, total);
    EXPECT_GE(duplicates, 1);
    EXPECT_GE(errors, 1);  // the malformed samples
    // Stamped progress lines carry a space before their text, unlike the summary counts that
    // count_of reads.
    EXPECT_NE(o.out.find(" Proceso iniciado.\n"), std::string::npos);
    EXPECT_NE(o.out.find(" Lectura completada.\n"), std::string::npos);
    EXPECT_NE(o.out.find(" Proceso concluido.\n"), std::string::npos);
    // The progress counter on standard error reaches N/N, where N is the number of XML files
    // found.
    EXPECT_NE(o.err.find("Leyendo " + std::to_string(xml_files) + "/" + std::to_string(xml_files)),
              std::string::npos);

    XlsxBook book = read_xlsx(dir / "out.xlsx");
    // The absence of an exchange sheet leaves "Global" in first place.
    EXPECT_EQ(book.sheet_names().front(), "Global");  // no exchange sheet without the download
    // Correct files are split between the Global and Retención sheets; error files get one row
    // each on Error.
    EXPECT_EQ(data_rows(book, "Global") + data_rows(book, "Retención"), correct);
    EXPECT_EQ(data_rows(book, "Error"), errors);
}

TEST(Cli, ExitCodesOfTheOutcomes) {
    Folder dir;
    fs::create_directories(dir.path / "empty");
    fs::create_directories(dir.path / "three/sub");
    // Two copies sit at the top and one in a subfolder, so "three" shows that the search goes into
    // subfolders.
    for (const char* name : {"a.xml", "b.xml", "sub/c.xml"}) fs::copy_file(kInvoice, dir.path / "three" / name);

    // Nothing to report: exit 2, no workbook.
    Output none = cli(dir, {"excel", dir / "empty", "-o", dir / "none.xlsx", "--sin-tipo-cambio"});
    // Exit 2 means there was nothing to report, which is not a failure, and no file is written.
    EXPECT_EQ(none.code, 2);
    // The text must match byte for byte, including its spelling.
    EXPECT_NE(none.out.find(" No se encontró ningun CFDI.\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "none.xlsx"));

    // Three copies of one CFDI; the output named without its extension gets
    // it, as in the window.
    Output three = cli(dir, {"excel", dir / "three", "-o", dir / "tres", "--sin-tipo-cambio"});
    // Three identical CFDI give 2 duplicates, 0 errors and 1 correct, 3 in all. The four summary
    // lines must appear consecutively in this order.
    EXPECT_EQ(three.code, 0) << three.err;
    EXPECT_NE(three.out.find("\nDuplicados: 2\nErrores: 0\nCorrectos: 1\nTotal: 3\n"), std::string::npos)
        << three.out;
    // "-o tres" became "tres.xlsx", holding the single correct CFDI.
    EXPECT_EQ(data_rows(read_xlsx(dir / "tres.xlsx"), "Global"), 1);
    EXPECT_FALSE(fs::exists(dir / "tres"));

    // A target that cannot be written: exit 1 with the writer's text.
    Output bad = cli(dir, {"excel", dir / "three", "-o", dir / "missing/out.xlsx", "--sin-tipo-cambio"});
    // The "missing" directory is never created, so writing the workbook fails. Exit 1 comes with
    // the writer's text on standard error and a stamped " Error: " line on standard output.
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("Ocurrió un error durante el proceso: "), std::string::npos);
    EXPECT_NE(bad.out.find(" Error: "), std::string::npos);

    // The tax workbook: the issuer's RFC gives a workbook, another RFC nothing.
    Output tax = cli(dir, {"impuestos", dir / "three", "--rfc", "ISD950921HE5", "-o", dir / "tax.xlsx"});
    // The copies' issuer RFC selects their rows, so the tax workbook has at least one sheet.
    EXPECT_EQ(tax.code, 0) << tax.err;
    EXPECT_FALSE(read_xlsx(dir / "tax.xlsx").sheets.empty());
    Output other = cli(dir, {"impuestos", dir / "three", "--rfc", "XAXX010101000", "-o", dir / "o.xlsx"});
    // An RFC that matches none of the files leaves nothing to report: exit 2 and no workbook.
    EXPECT_EQ(other.code, 2);
    EXPECT_FALSE(fs::exists(dir / "o.xlsx"));
}

// "pdf" ends in error when a file got no PDF through a failure; a withholding
// certificate, which has no PDF, is no failure.
TEST(Cli, PdfExitsByWhatTheFilesGot) {
    const std::string invoice = slurp(kInvoice);
    const std::string withholding = slurp(DOVREL_TEST_DATA_DIR "/fixtures/cfdi/retenciones20/retenciones20.xml");
    // Replaces the first space-prefixed attribute with that name. The leading space means
    // with("Total", "nan") cannot hit "SubTotal", because "SubTotal" has no space before "Total".
    auto with = [&invoice](const std::string& attribute, const std::string& value) {
        return std::regex_replace(invoice, std::regex(" " + attribute + "=\"[^\"]*\""), " " + attribute + "=\"" + value + "\"",
                                  std::regex_constants::format_first_only);
    };
    // Each failing case loses exactly one PDF, so the message always says "1 archivo".
    const std::string failed = "dovrel-cli: 1 archivo sin PDF por una falla";
    const struct {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // name in the folder, content
        bool pdf_path_taken;  // a folder stands where a.xml's PDF goes
        int code;
        bool written;         // a.xml got its PDF
        std::string message;  // on standard error, "" for none
    } cases[] = {
        {"invoice and withholding certificate", {{"a.xml", invoice}, {"sub/b.XML", withholding}}, false, 0, true, ""},
        {"file that is no CFDI", {{"a.xml", invoice}, {"b.xml", "<x/>"}}, false, 1, true, failed},
        {"PDF that cannot be written", {{"a.xml", invoice}}, true, 1, false, failed},
        {"40 KB folio", {{"a.xml", with("Folio", std::string(40000, '9'))}}, false, 1, false, failed},
        {"total that is no number", {{"a.xml", with("Total", "nan")}}, false, 1, false, failed},
    };
    // Each case gets a fresh folder, so PDFs and files left by one case cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        // "sub" is created for the certificate case's "sub/b.XML", so nested and upper-case files
        // are reached.
        fs::create_directories(dir.path / "in/sub");
        // A directory takes the PDF's path, so writing a.xml's PDF must fail.
        if (c.pdf_path_taken) fs::create_directories(dir.path / "in/a.xml.pdf");
        for (const auto& [name, content] : c.files) std::ofstream(dir / ("in/" + name), std::ios::binary) << content;
        // The resources variable points inside the case's own temporary folder.
        Output o = cli(dir, {"pdf", dir / "in"}, "DOVREL_SAT_RESOURCES_DIR=" + shell_quote(dir / "cache"));
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        // is_regular_file is false both when nothing was written and when the directory from the
        // taken-path case is there.
        EXPECT_EQ(fs::is_regular_file(dir.path / "in/a.xml.pdf"), c.written);
        // The closing line appears even on exit 1, so a failing file does not cut the run short.
        EXPECT_NE(o.out.find(" Proceso concluido.\n"), std::string::npos) << o.out;
        if (!c.message.empty()) EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }

    // An empty folder: the reason, then the counts.
    Folder dir;
    // A brand-new Folder with nothing in it has no XML at all.
    Output empty = cli(dir, {"pdf", dir.path.string()});
    EXPECT_EQ(empty.code, 2);
    const std::size_t reason = empty.out.find(" No se encontró ningún archivo XML.\n");
    ASSERT_NE(reason, std::string::npos) << empty.out;
    // The reason must come before the "PDF generados: 0" count line.
    EXPECT_LT(reason, empty.out.find("\nPDF generados: 0\n")) << empty.out;
}

// The progress line on standard error is ended before anything else is
// written there: the reader's "Error al leer" traces start their own lines.
TEST(Cli, ProgressLineEndsBeforeTheTraces) {
    Folder dir;
    fs::create_directories(dir.path / "in");
    // 40 readable copies.
    for (int i = 0; i < 40; ++i) fs::copy_file(kInvoice, dir.path / "in" / ("f" + std::to_string(i) + ".xml"));
    // 8 truncated files that cannot be parsed. 40 + 8 = 48 is the final progress count, and 8 is
    // the expected number of read traces.
    for (int i = 0; i < 8; ++i) std::ofstream(dir / ("in/x" + std::to_string(i) + ".xml")) << "<cfdi:Comprobante";
    // pdf exits 1 because the 8 unreadable files get no PDF; excel exits 0 because unreadable
    // files only become error records.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string last;  // the progress line's last count
    } cases[] = {
        {{"pdf", dir / "in"}, 1, "Generando PDF 48/48\n"},
        {{"excel", dir / "in", "-o", dir / "out.xlsx", "--sin-tipo-cambio"}, 0, "Leyendo 48/48\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Output o = cli(dir, c.args, "DOVREL_SAT_RESOURCES_DIR=" + shell_quote(dir / "cache"));
        EXPECT_EQ(o.code, c.code);
        EXPECT_NE(o.err.find(c.last), std::string::npos) << o.err;
        std::size_t traces = 0;
        // Every "Error al leer " must open standard error or follow a newline, so it never shares
        // a line with the progress counter. On failure, the 60 characters around it are shown.
        for (std::size_t at = o.err.find("Error al leer "); at != std::string::npos;
             at = o.err.find("Error al leer ", at + 1), ++traces)
            EXPECT_TRUE(at == 0 || o.err[at - 1] == '\n') << o.err.substr(at > 30 ? at - 30 : 0, 60);
        // Exactly one trace per truncated file.
        EXPECT_EQ(traces, 8u);
    }
}

// "texto" writes a workbook only when some file gave rows; otherwise the
// target stays as it was and the exit status says that nothing was done.
TEST(Cli, TextoWithoutRowsWritesNothing) {
    Folder dir;
    // An empty file, a header-only file and a missing file ("no existe.txt"): none of them yields
    // a data row.
    std::ofstream(dir / "vacio.txt") << "";
    std::ofstream(dir / "encabezado.txt") << "Uuid~Monto\n";
    // A pre-existing target whose bytes must survive unchanged.
    std::ofstream(dir / "libro.xlsx") << "anterior";
    Output o = cli(dir, {"texto", dir / "vacio.txt", dir / "no existe.txt", dir / "encabezado.txt", "-o",
                         dir / "libro.xlsx"});
    // Exit 2: nothing to do is reported apart from errors.
    EXPECT_EQ(o.code, 2) << o.out << o.err;
    EXPECT_EQ(slurp(dir.path / "libro.xlsx"), "anterior");
    EXPECT_EQ(o.out.find("Proceso concluido."), std::string::npos) << o.out;
    // The failure of one file is reported on its own line, and the remaining files are still
    // tried.
    EXPECT_NE(o.out.find(" No se pudo convertir el archivo vacio.txt: "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" Ningún archivo dio datos; no se escribió el libro.\n"), std::string::npos) << o.out;
    // No leftover file in the folder may have ".tmp" in its name.
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Cli, ExchangeDownloadThatFailsOrNeverAnswersDoesNotHoldTheRun) {
    // Without --sin-tipo-cambio the exchange table is downloaded; a page that
    // refuses or never answers costs at most its time limit, and the workbook
    // is written without the exchange sheet.
    test::SilentServer silent;
    // "refused" points at a port with no listener; "silent" is a server that, as the comment above
    // says, never answers.
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"refused", "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/"},
        {"silent", silent.url("/tipcamb")},
    };
    for (const auto& [name, url] : pages) {
        SCOPED_TRACE(name);
        Folder dir;
        fs::create_directories(dir.path / "in");
        fs::copy_file(kInvoice, dir.path / "in/a.xml");
        Output o = cli(dir, {"excel", dir / "in", "-o", dir / "out.xlsx"},
                       "DOVREL_TC_WEBSITE=" + shell_quote(url) + " DOVREL_DOF_TIMEOUT_S=1");
        EXPECT_EQ(o.code, 0) << o.err;
        // Both kinds of failure are reported to the user the same way.
        EXPECT_NE(o.out.find(" Sin internet.\n"), std::string::npos) << o.out;
        // The first sheet is "Global", showing the workbook went without the exchange sheet.
        EXPECT_EQ(read_xlsx(dir / "out.xlsx").sheet_names().front(), "Global");
    }
}

TEST(Cli, DownloadedExchangeTableIsTheFirstSheet) {
    test::use_test_ca();
    test::FakeHttpsServer page;
    const std::string html = slurp(DOVREL_SOURCE_DIR "/tests/data/dof/good.html");
    // POST and GET both serve the same page, so the test holds whichever method the program uses
    // for the download.
    page.http().Post("/tipcamb", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html; charset=ISO-8859-1");
    });
    page.http().Get("/tipcamb", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html; charset=ISO-8859-1");
    });
    page.start();
    Folder dir;
    fs::create_directories(dir.path / "in");
    fs::copy_file(kInvoice, dir.path / "in/a.xml");
    Output o = cli(dir, {"excel", dir / "in", "-o", dir / "out.xlsx"},
                   "DOVREL_TC_WEBSITE=" + shell_quote(page.url("/tipcamb")));
    // ASSERT rather than EXPECT, because reading the workbook makes sense only after a successful
    // run.
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out.find("Sin internet."), std::string::npos) << o.out;
    XlsxBook book = read_xlsx(dir / "out.xlsx");
    // Both sheet names are indexed below, so at least two sheets must exist.
    ASSERT_GE(book.sheets.size(), 2u);
    EXPECT_EQ(book.sheet_names()[0], "Tipo cambio");
    EXPECT_EQ(book.sheet_names()[1], "Global");
    EXPECT_GT(data_rows(book, "Tipo cambio"), 0);
}

// A minimal stamped CFDI 4.0. Callers replace the six-character "%UUID%" to make files distinct;
// files written without the replacement keep it as their UUID.
const char* kStampedCfdi =
    "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" "
    "Fecha=\"2023-04-01T10:00:00\" TipoDeComprobante=\"I\" SubTotal=\"100.00\" Total=\"116.00\">"
    "<cfdi:Emisor Rfc=\"EKU9003173C9\"/><cfdi:Receptor Rfc=\"XAXX010101000\"/>"
    "<cfdi:Conceptos><cfdi:Concepto Descripcion=\"Venta\" Importe=\"100.00\"/></cfdi:Conceptos>"
    "<cfdi:Complemento><tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" "
    "UUID=\"%UUID%\"/></cfdi:Complemento></cfdi:Comprobante>";

// With the status option and no way to reach SAT's service, the run still
// writes its workbook and its closing lines say why "Estado" reads
// "Validación fallida".
TEST(Cli, UnreachableStatusServiceIsSaidAtTheEnd) {
    Folder dir;
    fs::create_directories(dir.path / "in");
    // Five files with UUIDs u0 to u4, all distinct, so none counts as a duplicate and all five go
    // out for a status query.
    for (int i = 0; i < 5; ++i) {
        std::string xml = kStampedCfdi;
        xml.replace(xml.find("%UUID%"), 6, "u" + std::to_string(i));
        std::ofstream(dir / ("in/f" + std::to_string(i) + ".xml")) << xml;
    }
    // A port with no listener, so every status query fails quickly rather than timing out.
    const std::string refused = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/";
    Output o = cli(dir, {"excel", dir / "in", "-o", dir / "out.xlsx", "--sin-tipo-cambio", "--estatus"},
                   "DOVREL_SAT_STATUS_URL=" + shell_quote(refused));
    EXPECT_EQ(o.code, 0) << o.err;
    // The explanation is a stamped line and comes before the closing line.
    EXPECT_NE(o.out.find(std::string(" ") + kStatusUnreachableMessage + "\n"), std::string::npos) << o.out;
    EXPECT_LT(o.out.find(kStatusUnreachableMessage), o.out.find(" Proceso concluido."));
    // All five files still have their row despite the failed queries.
    EXPECT_EQ(data_rows(read_xlsx(dir / "out.xlsx"), "Global"), 5);
}

// A first Ctrl+C ends the run while it waits on the network: on the
// exchange-rate page, or on SAT's status service for every file being read.
// Both stand-ins never answer, and their time limits are far away.
TEST(Cli, FirstInterruptEndsWaitsOnTheNetwork) {
    test::SilentServer silent;
    struct Case {
        std::string name, options, env;
    };
    // Limits of 120 seconds mean that a run ending well before the 60-second bound below was
    // stopped by the interrupt, not by a timeout.
    const std::vector<Case> cases = {
        {"exchange", "", "DOVREL_TC_WEBSITE=" + shell_quote(silent.url("/tipcamb")) + " DOVREL_DOF_TIMEOUT_S=120"},
        {"status", "--sin-tipo-cambio --estatus",
         "DOVREL_SAT_STATUS_URL=" + shell_quote(silent.url("/ConsultaCFDIService.svc")) +
             " DOVREL_SAT_STATUS_TIMEOUT_S=120"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        fs::create_directories(dir.path / "in");
        std::ofstream(dir / "in/a.xml") << kStampedCfdi;
        // A background job of a script starts with Ctrl+C ignored; the
        // program installs its own handler all the same.
        const std::string command =
            "env " + c.env + " " + shell_quote(kCli) + " excel " + shell_quote(dir / "in") + " -o " +
            shell_quote(dir / "out.xlsx") + " " + c.options + " >" + shell_quote(dir / "stdout") + " 2>&1 & p=$!; sleep 1; kill -INT $p; wait $p; echo $? >" +
            shell_quote(dir / "code");
        // Wall time of the whole shell command, sleep included.
        const auto started = std::chrono::steady_clock::now();
        std::system(command.c_str());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        // 130 is 128 plus SIGINT's number 2, the code the pdf help lists as "cancelado".
        EXPECT_EQ(slurp(dir.path / "code"), "130\n") << slurp(dir.path / "stdout");
        // An interrupted run leaves no workbook behind.
        EXPECT_FALSE(fs::exists(dir / "out.xlsx"));
    }
}

// A FIFO named like an XML file is an error record, not a wait.
TEST(Cli, FifoAmongTheFilesIsAnErrorRecord) {
    Folder dir;
    fs::create_directories(dir.path / "in");
    std::ofstream(dir / "in/a.xml") << kStampedCfdi;
    // The FIFO has no writer, so opening it for reading would block; the run must still finish.
    ASSERT_EQ(::mkfifo((dir / "in/x.xml").c_str(), 0600), 0);
    Output o = cli(dir, {"excel", dir / "in", "-o", dir / "out.xlsx", "--sin-tipo-cambio"});
    // Exit 0: the FIFO becomes one error record next to the one good file.
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(count_of(o.out, "Errores"), 1) << o.out;
    EXPECT_EQ(count_of(o.out, "Correctos"), 1) << o.out;
}

// The ".env" file beside the program feeds the environment, as it does for
// the window program, without replacing a variable already set.
TEST(Cli, DotenvBesideTheProgramFillsOnlyUnsetVariables) {
    Folder dir;
    fs::create_directories(dir.path / "bin");
    fs::create_directories(dir.path / "in");
    const std::string program = dir / "bin/dovrel-cli";
    // A private copy of the program, so the ".env" beside it is the one this test writes.
    fs::copy_file(kCli, program);
    // A limit the invoice fits in and the same invoice with a long comment does not.
    const std::size_t limit = std::string(kStampedCfdi).size() + 100;
    // The .env file holds a comment line and a quoted value, so both forms have to be read.
    std::ofstream(dir / "bin/.env") << "# the padded file is too large\nDOVREL_MAX_XML_BYTES=\"" << limit << "\"\n";
    for (const char* name : {"a", "b"}) {
        std::string xml = kStampedCfdi;
        xml.replace(xml.find("%UUID%"), 6, name);
        std::ofstream(dir / ("in/" + std::string(name) + ".xml"))
            << xml << (name == std::string("b") ? "<!--" + std::string(200, ' ') + "-->" : "");
    }
    const struct {
        std::string env;
        long errores, correctos;
    } cases[] = {{"", 1, 1}, {"DOVREL_MAX_XML_BYTES=67108864", 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        // env -u first drops any inherited DOVREL_MAX_XML_BYTES, so only .env or the case's own
        // setting decides.
        const std::string command = "env -u DOVREL_MAX_XML_BYTES " + c.env + " " + shell_quote(program) +
                                    " excel " + shell_quote(dir / "in") + " -o " + shell_quote(dir / "out.xlsx") +
                                    " --sin-tipo-cambio >" + shell_quote(dir / "stdout") + " 2>&1 </dev/null";
        const int status = std::system(command.c_str());
        const std::string out = slurp(dir.path / "stdout");
        // Both cases exit 0, since an oversized file is only an error record.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_EQ(count_of(out, "Errores"), c.errores) << out;
        EXPECT_EQ(count_of(out, "Correctos"), c.correctos) << out;
    }
}

}  // namespace
}  // namespace dovrel
