// dovrel-cli texto: delimited text files (SAT metadata, data-stage files) to
// one workbook, one sheet per file, as "Metadata o data stage a Excel" does.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/log_line.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "reports/text_files.h"
#include "reports/workbook.h"

namespace {

using namespace dovrel;
using namespace dovrel::cli;

const char* kSynopsis = "dovrel-cli texto ARCHIVO... -o ARCHIVO.xlsx";
const char* kDetails =
    "Escribe cada archivo de texto delimitado (metadata del SAT separada por \"~\",\n"
    "archivos .asc del data stage separados por \"|\") como una hoja del libro\n"
    "(\"Metadata o data stage a Excel\"). Un nombre de archivo que empieza con \"-\"\n"
    "va después de \"--\".\n"
    "\n"
    "Opciones:\n"
    "  -o, --salida ARCHIVO   libro de Excel que se escribe\n"
    "  -h, --help             muestra esta ayuda\n"
    "\n"
    "Salida: 0 correcto; 1 algún archivo no se pudo convertir, o el libro no se pudo\n"
    "escribir; 2 ningún archivo dio datos: no se escribe el libro.\n";

// An interrupted or terminated run (a reading that waits on a pipe that
// never ends, say) drops the workbook being written instead of leaving its
// temporary file beside the target.
void end_now(int signal_number) {
    // Runs as the handler for SIGINT and SIGTERM. After dropping unfinished workbooks it restores
    // the default action and raises the same signal again, so the process still ends with that
    // signal's usual status.
    remove_unfinished_workbooks();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Help comes before everything else: "-h" anywhere before "--" prints the help, even next to
// arguments that would be errors.
int run_texto(int argc, char** argv) {
    const Command& self = *find_command("texto");
    if (wants_help(argc, argv, 2)) {
        std::cout << command_help(self);
        return kExitOk;
    }
    std::vector<std::string> files;
    std::string output;
    // A repeated -o keeps the last value. "--" makes every remaining argument a file. A lone "-"
    // is taken as a file name, because only longer arguments starting with "-" count as options.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-o" || arg == "--salida") {
            if (i + 1 >= argc) return usage_error(self, "falta el valor de " + arg);
            output = argv[++i];
        } else if (arg == "--") {
            for (++i; i < argc; ++i) files.emplace_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(self, "opción desconocida: " + arg);
        } else {
            files.push_back(arg);
        }
    }
    // Files are checked before the output, so a line missing both reports the files.
    if (files.empty()) return usage_error(self, "faltan los archivos de texto");
    if (output.empty()) return usage_error(self, "falta el archivo de salida (-o)");

    // The handlers are installed only once the command line is accepted, just before writing
    // starts.
    std::signal(SIGINT, end_now);
    std::signal(SIGTERM, end_now);
    TextFilesResult result;
    try {
        result = text_files_to_excel(files, output, EmptyWorkbook::skip);
    } catch (const std::exception& e) {
        log_line(std::string("Error: ") + e.what());
        print_error(std::string("Ocurrió un error durante el proceso: ") + e.what());
        return kExitError;
    }
    // This is checked before failures, so with no sheet at all the status is 2 whatever failures
    // holds.
    if (result.sheets == 0) {
        log_line("Ningún archivo dio datos; no se escribió el libro.");
        return kExitNothing;
    }
    log_line("Proceso concluido.");
    if (!result.failures.empty()) {
        print_error("No se pudieron convertir " + std::to_string(result.failures.size()) + " de " +
                    std::to_string(files.size()) + " archivos; el libro tiene los demás.");
        return kExitError;
    }
    return kExitOk;
}

// Built during static initialisation. run_texto dereferences find_command("texto") without a null
// check and relies on this entry.
const Registration kRegistration{
    {"texto", "archivos de texto delimitado a un libro de Excel (\"Metadata o data stage a Excel\")",
     kSynopsis, kDetails, run_texto}};

}  // namespace
