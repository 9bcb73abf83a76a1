// dovrel-cli: the program's pipelines from a terminal, without windows.
// This file holds the entry, which hands each command line to its registered
// command (cli/commands.h), and the commands "excel" and "impuestos".
//
// Standard output carries the program's log lines (time-stamped) and the
// summary counts (plain lines); standard error carries the progress line and
// the stage texts, so that redirecting stdout gives a clean record of the run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/console_progress.h"
#include "base/dotenv.h"
#include "base/log_line.h"
#include "cfdi/status_query.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "net/settings.h"
#include "refdata/tipo_cambio.h"
#include "reports/csv_tables.h"
#include "reports/export_pipeline.h"
#include "reports/workbook.h"

namespace {

using namespace dovrel;

using cli::kExitCancelled;
using cli::kExitError;
using cli::kExitNothing;
using cli::kExitOk;

const char* kExcelSynopsis =
    "dovrel-cli excel CARPETA -o ARCHIVO.xlsx [--csv CARPETA_CSV] [--estatus] [--clave-agrupadora] "
    "[--sin-tipo-cambio]\n"
    "dovrel-cli excel CARPETA --csv CARPETA_CSV [--estatus] [--clave-agrupadora] [--sin-tipo-cambio]";
const char* kExcelDetails =
    "Lee todos los XML de la carpeta y sus subcarpetas y escribe el libro \"CFDI a Excel\".\n"
    "\n"
    "Opciones:\n"
    "  -o, --salida ARCHIVO   libro de Excel que se escribe (se le agrega \".xlsx\" si no lo lleva)\n"
    "  --csv CARPETA_CSV      además (o, sin -o, en lugar) del libro, cada hoja como archivo CSV\n"
    "                         en esa carpeta (\"Global.csv\", \"Concepto.csv\"...; UTF-8, RFC 4180)\n"
    "  --estatus              consulta en el SAT el estatus de vigencia de cada CFDI\n"
    "  --clave-agrupadora     conceptos de nómina conforme a la clave agrupadora\n"
    "  --sin-tipo-cambio      no descarga el tipo de cambio del DOF (sin hoja \"Tipo cambio\")\n"
    "  -h, --help             muestra esta ayuda\n"
    "\n"
    "Salida: 0 correcto, 1 error, 2 ningún CFDI en la carpeta, 130 cancelado (Ctrl+C).\n";

const char* kImpuestosSynopsis =
    "dovrel-cli impuestos CARPETA --rfc RFC -o ARCHIVO.xlsx [--csv CARPETA_CSV] [--estatus] "
    "[--clave-agrupadora]\n"
    "dovrel-cli impuestos CARPETA --rfc RFC --csv CARPETA_CSV [--estatus] [--clave-agrupadora]";
const char* kImpuestosDetails =
    "Lee todos los XML de la carpeta y sus subcarpetas y escribe el libro de cálculo de\n"
    "impuestos federales del RFC (\"Calcular impuestos con CFDI\").\n"
    "\n"
    "Opciones:\n"
    "  --rfc RFC              RFC del contribuyente (12 o 13 caracteres)\n"
    "  -o, --salida ARCHIVO   libro de Excel que se escribe (se le agrega \".xlsx\" si no lo lleva)\n"
    "  --csv CARPETA_CSV      además (o, sin -o, en lugar) del libro, cada hoja como archivo CSV\n"
    "                         en esa carpeta (UTF-8, RFC 4180)\n"
    "  --estatus              consulta en el SAT el estatus de vigencia de cada CFDI\n"
    "  --clave-agrupadora     conceptos de nómina conforme a la clave agrupadora\n"
    "  -h, --help             muestra esta ayuda\n"
    "\n"
    "Salida: 0 correcto, 1 error, 2 ningún CFDI del RFC en la carpeta, 130 cancelado (Ctrl+C).\n";

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The first Ctrl+C asks the pipeline to stop at its next cancellation point
// (the running reads finish); a second one ends the process at once, as does
// a termination request. Either way the workbook being written is dropped,
// and the previous file at the target stays as it was.
void end_now(int signal_number) {
    remove_unfinished_workbooks();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void on_interrupt(int signal_number) {
    if (!g_cancel.exchange(true)) return;
    end_now(signal_number);
}

void install_signal_handlers() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_interrupt;
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = end_now;
    sigaction(SIGTERM, &action, nullptr);
}

struct Options {
    std::string command;
    std::string folder;
    std::string output;
    std::string csv;  // folder of the CSV files, empty for none
    std::string rfc;
    bool have_rfc = false;
    bool estatus = false;
    bool clave_agrupadora = false;
    bool sin_tipo_cambio = false;
};

bool ends_with_xlsx(const std::string& path) {
    if (path.size() < 5) return false;
    std::string tail = path.substr(path.size() - 5);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".xlsx";
}

//! The options, or nothing once a slip has been reported.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    o.command = argv[1];
    auto refuse = [&o](const std::string& message) -> std::optional<Options> {
        cli::usage_error(o.command, message);
        return std::nullopt;
    };
    std::vector<std::string> seen;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Given twice, an option is a typing slip whose intent is unknown
        // (which of two outputs?), so it is refused rather than guessed.
        if (arg.size() > 1 && arg[0] == '-') {
            const std::string option = arg == "--salida" ? "-o" : arg;
            for (const auto& s : seen)
                if (s == option) return refuse("opción repetida: " + arg);
            seen.push_back(option);
        }
        const bool takes_value =
            arg == "-o" || arg == "--salida" || arg == "--csv" || (arg == "--rfc" && o.command == "impuestos");
        if (takes_value && i + 1 >= argc) return refuse("falta el valor de " + arg);
        if (arg == "-o" || arg == "--salida") {
            o.output = argv[++i];
        } else if (arg == "--csv") {
            o.csv = argv[++i];
            if (o.csv.empty()) return refuse("falta la carpeta de --csv");
        } else if (arg == "--rfc" && o.command == "impuestos") {
            o.rfc = argv[++i];
            o.have_rfc = true;
        } else if (arg == "--estatus") {
            o.estatus = true;
        } else if (arg == "--clave-agrupadora") {
            o.clave_agrupadora = true;
        } else if (arg == "--sin-tipo-cambio") {
            o.sin_tipo_cambio = true;
        } else if (arg == "--rfc") {
            return refuse("--rfc solo aplica a impuestos");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return refuse("opción desconocida: " + arg);
        } else if (o.folder.empty()) {
            o.folder = arg;
        } else {
            return refuse("argumento de más: " + arg);
        }
    }
    if (o.folder.empty()) return refuse("falta la carpeta");
    // The CSV files may come beside the workbook or instead of it.
    if (o.output.empty() && o.csv.empty()) return refuse("falta el archivo de salida (-o) o la carpeta de CSV (--csv)");
    if (o.command == "impuestos" && !o.have_rfc) return refuse("falta el RFC (--rfc)");
    // As in the window's save dialog: without the extension the desktop
    // would not open the workbook in the spreadsheet program.
    if (!o.output.empty() && !ends_with_xlsx(o.output)) o.output += ".xlsx";
    return o;
}

// Characters as typed (UTF-8 code points), as the program counts an RFC.
std::size_t count_characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The ".env" file beside the program feeds the environment, as in the
// window program; the command line says nothing about it.
void load_env_beside_program() { load_dotenv(dotenv_path()); }

// The exchange-rate download runs while the files are collected, like the
// program's background load. It obeys dof_timeout_s; the wait below adds a
// margin on top so that a stuck connection can never hold a batch job.
class ExchangeLoad {
public:
    ExchangeLoad() {
        auto state = std::make_shared<std::promise<ReportTable>>();
        future_ = state->get_future();
        std::thread([state] {
            try {
                state->set_value(tipo_cambio());
            } catch (...) {
                state->set_value(ReportTable());
            }
        }).detach();
    }

    //! The table, or an empty one when the download outlives its time limit.
    ReportTable get() {
        int limit = 30;
        try {
            limit = settings::get_seconds("dof_timeout_s");
        } catch (const std::exception&) {
        }
        // Waited in short steps, so that a first Ctrl+C is honoured at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit + 5);
        while (future_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (g_cancel || std::chrono::steady_clock::now() >= deadline) {
                if (!g_cancel) log_line("Sin internet.");
                abandoned_ = true;
                return {};
            }
        }
        return future_.get();
    }
    //! The download thread is still running and must not see static teardown.
    bool abandoned() const { return abandoned_; }

private:
    std::future<ReportTable> future_;
    bool abandoned_ = false;
};

// Which files a run left in the CSV folder.
std::string csv_summary(const std::string& folder, const std::vector<std::string>& files) {
    std::string text = "Archivos CSV en \"" + folder + "\": ";
    for (std::size_t i = 0; i < files.size(); ++i) text += (i ? ", " : "") + files[i];
    return text + ".";
}

int run_command(const Options& o) {
    bool calculate = o.command == "impuestos";
    if (calculate) {
        std::size_t n = count_characters(o.rfc);
        if (n < 12 || n > 13) {
            cli::print_error("Verifica el RFC introducido. Un RFC tiene 12 o 13 caracteres; \"" + o.rfc +
                             "\" tiene " + std::to_string(n) + ".");
            return kExitError;
        }
    }

    // A mistyped folder is a mistake to report, not a folder without CFDI.
    if (!cli::require_folder(o.folder)) return kExitError;

    // The workbook's folder, and the CSV folder, are checked before anything long starts.
    try {
        if (!o.output.empty()) check_workbook_target(o.output);
        if (!o.csv.empty()) check_csv_folder(o.csv);
    } catch (const std::exception& e) {
        log_line(std::string("Error: ") + e.what());
        cli::print_error(std::string("Ocurrió un error durante el proceso: ") + e.what());
        return kExitError;
    }

    std::unique_ptr<ExchangeLoad> exchange;
    if (!calculate && !o.sin_tipo_cambio) exchange = std::make_unique<ExchangeLoad>();

    if (o.estatus) log_line("Se validara la vigencia de los CFDI");
    ExportRequest request;
    request.directory_list = collect_xml_files(o.folder, &request.listed_regular);
    log_line("Proceso iniciado.");
    request.cfdi_status = o.estatus;
    request.catalogo_nomina = o.clave_agrupadora;
    request.calculate = calculate;
    request.rfc = calculate ? o.rfc : std::string();
    request.save_file = o.output;
    request.csv_folder = o.csv;
    if (exchange) request.exchange_df = exchange->get();

    // Log lines (any thread) and the stage texts end the progress line first.
    ConsoleProgress progress;
    progress.attach_to_log();
    ExportCallbacks callbacks;
    callbacks.progress = [&progress](int current, int total) {
        progress.update("Leyendo", current, total);
    };
    callbacks.status = [&progress](const std::string& text) {
        progress.end_line();
        std::fprintf(stderr, "%s\n", text.c_str());
    };
    callbacks.cancel = &g_cancel;

    int code = kExitOk;
    try {
        ExportResult result;
        switch (run_export(request, callbacks, result)) {
            case ExportOutcome::cancelled:
                log_line("Proceso cancelado.");
                code = kExitCancelled;
                break;
            case ExportOutcome::no_cfdi:
                log_line("No se encontró ningun CFDI.");
                code = kExitNothing;
                break;
            case ExportOutcome::finished:
                for (const auto& line : summary_lines(export_counts(result))) log_plain(line);
                if (result.status_unreachable) log_line(kStatusUnreachableMessage);
                progress.end_line();
                for (const TableSheets& sheets : result.continued)
                    std::fprintf(stderr, "%s\n", continuation_sentence(sheets).c_str());
                if (!o.csv.empty()) log_line(csv_summary(o.csv, result.csv_files));
                log_line("Proceso concluido.");
                break;
        }
    } catch (const std::exception& e) {
        log_line(std::string("Error: ") + e.what());
        progress.end_line();
        cli::print_error(std::string("Ocurrió un error durante el proceso: ") + e.what());
        code = kExitError;
    }

    if (exchange && exchange->abandoned()) {
        // A download still stuck in the network library must not race the
        // library's teardown; leave without running static destructors.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

int run_excel(int argc, char** argv) {
    const std::string name = argv[1];
    if (cli::wants_help(argc, argv, 2)) {
        std::cout << cli::command_help(*cli::find_command(name));
        return kExitOk;
    }
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) return kExitError;
    install_signal_handlers();
    return run_command(*options);
}

const cli::Registration kExcel{{"excel", "los CFDI de una carpeta a un libro de Excel (\"CFDI a Excel\")",
                                kExcelSynopsis, kExcelDetails, run_excel}};
const cli::Registration kImpuestos{{"impuestos",
                                    "el cálculo de impuestos federales de un RFC a un libro de Excel",
                                    kImpuestosSynopsis, kImpuestosDetails, run_excel}};

}  // namespace

void dovrel::cli::prepare_environment() {
    init_time_locale();
    load_env_beside_program();
}

int main(int argc, char** argv) {
    using namespace dovrel::cli;
    if (argc < 2) {
        print_error("falta el comando");
        std::cerr << "\n" << general_help();
        return kExitError;
    }
    const std::string first = argv[1];
    const bool help_alone = first == "help" && (argc == 2 || std::strcmp(argv[2], "--help") == 0 ||
                                                 std::strcmp(argv[2], "-h") == 0);
    if (first == "--help" || first == "-h" || help_alone) {
        std::cout << general_help();
        return kExitOk;
    }
    if (first == "--version") {
        std::cout << DOVREL_VERSION << "\n";
        return kExitOk;
    }
    const std::string name = first == "help" ? argv[2] : first;
    const Command* command = find_command(name);
    if (!command) {
        print_error("comando desconocido: " + name);
        std::cerr << "Escriba «dovrel-cli help» para ver los comandos." << std::endl;
        return kExitError;
    }
    if (first == "help") {
        // "help COMANDO [SUBCOMANDO]" is "COMANDO [SUBCOMANDO] --help".
        std::vector<char*> forwarded(argv, argv + argc);
        forwarded.erase(forwarded.begin() + 1);
        static char help_flag[] = "--help";
        forwarded.push_back(help_flag);
        forwarded.push_back(nullptr);
        return command->run(static_cast<int>(forwarded.size() - 1), forwarded.data());
    }
    prepare_environment();
    return command->run(argc, argv);
}
