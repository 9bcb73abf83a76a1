// dovrel-cli texto: delimited text files (SAT metadata, data-stage files) to
// one workbook, one sheet per file, as "Metadata o data stage a Excel" does.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/log_line.h"
#include "cli/commands.h"
#include "reports/text_files.h"
#include "reports/workbook.h"

namespace {

using namespace dovrel;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitNothing = 2;

const char* kUsage =
    "  texto ARCHIVO... -o ARCHIVO.xlsx\n"
    "      Escribe cada archivo de texto delimitado (metadata del SAT separada por \"~\",\n"
    "      archivos .asc del data stage separados por \"|\") como una hoja del libro.\n"
    "      Salida: 0 correcto, 1 algún archivo no se pudo convertir o el libro no se\n"
    "      pudo escribir, 2 ningún archivo tenía datos.\n";

int usage(const std::string& message) {
    std::cerr << "dovrel-cli texto: " << message << "\n\nUso:\n" << kUsage;
    return kExitError;
}

// An interrupted or terminated run (a reading that waits on a pipe that
// never ends, say) drops the workbook being written instead of leaving its
// temporary file beside the target.
void end_now(int signal_number) {
    remove_unfinished_workbooks();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

int run_texto(int argc, char** argv) {
    std::vector<std::string> files;
    std::string output;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return kExitOk;
        }
        if (arg == "-o" || arg == "--salida") {
            if (i + 1 >= argc) return usage("falta el valor de " + arg);
            output = argv[++i];
        } else if (arg == "--") {
            for (++i; i < argc; ++i) files.emplace_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("opción desconocida: " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) return usage("faltan los archivos de texto");
    if (output.empty()) return usage("falta el archivo de salida (-o)");

    std::signal(SIGINT, end_now);
    std::signal(SIGTERM, end_now);
    TextFilesResult result;
    try {
        result = text_files_to_excel(files, output);
    } catch (const std::exception& e) {
        log_line(std::string("Error: ") + e.what());
        return kExitError;
    }
    log_line("Proceso concluido.");
    if (!result.failures.empty()) {
        std::cerr << "No se pudieron convertir " << result.failures.size() << " archivo(s).\n";
        return kExitError;
    }
    return result.sheets == 0 ? kExitNothing : kExitOk;
}

const dovrel::cli::Registration kRegistration{"texto", kUsage, run_texto};

}  // namespace
