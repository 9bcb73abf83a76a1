// dovrel-cli pdf CARPETA: one PDF beside every XML file of a folder tree.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/console_progress.h"
#include "base/log_line.h"
#include "cfdi/cadena.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "pdf/timings.h"
#include "reports/export_pipeline.h"
#include "reports/pdf_pipeline.h"

namespace {

using namespace dovrel;
using namespace dovrel::cli;

// Implements the "pdf" command, which takes one folder, collects the XML files beneath it and
// hands them to run_pdf_export together with callbacks. Those callbacks send stage text to stderr,
// draw the progress line and check the internet-dependent cadena before printing. Ctrl+C sets
// g_cancel through on_interrupt, and the export receives that flag as callbacks.cancel. The exit
// code comes from what the export returns. A cancelled outcome, failed files, and any exception
// escaping the export each map to their own cli exit constant.
const char* kSynopsis = "dovrel-cli pdf CARPETA";
const char* kDetails =
    "Escribe un PDF junto a cada XML de la carpeta y sus subcarpetas (\"CFDI a PDF\"),\n"
    "con el nombre del XML y \".pdf\" al final. Las constancias de retenciones no tienen PDF.\n"
    "\n"
    "Opciones:\n"
    "  -h, --help   muestra esta ayuda\n"
    "\n"
    "Salida: 0 correcto; 1 error: algún XML se quedó sin PDF por una falla (no se pudo\n"
    "leer o escribir; la línea \"Error al leer\" dice por qué), o el proceso no pudo\n"
    "empezar; 2 ningún XML en la carpeta; 130 cancelado (Ctrl+C).\n";

// Written by the signal handler and given to the export as callbacks.cancel. It is atomic so that
// readers on other threads see the handler's write.
std::atomic<bool> g_cancel{false};

void on_interrupt(int) {
    g_cancel = true;
    // Restoring the default action means a second Ctrl+C ends the process at once, instead of
    // waiting for the export to notice the flag.
    std::signal(SIGINT, SIG_DFL);
}

int run_pdf(int argc, char** argv) {
    const Command& self = *find_command("pdf");
    // Arguments start at index 2, after the program name and "pdf", both here and in the loop
    // below.
    if (wants_help(argc, argv, 2)) {
        std::cout << command_help(self);
        return kExitOk;
    }
    std::string folder;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only strings longer than one character count as options, so a lone "-" is taken as the
        // folder name.
        if (arg.size() > 1 && arg[0] == '-') return usage_error(self, "opción desconocida: " + arg);
        // Exactly one folder is accepted; a second positional argument is a usage error, not a
        // second folder.
        if (!folder.empty()) return usage_error(self, "argumento de más: " + arg);
        folder = arg;
    }
    if (folder.empty()) return usage_error(self, "falta la carpeta");
    if (!require_folder(folder)) return kExitError;

    const std::vector<std::string> files = collect_xml_files(folder);
    log_line("Proceso iniciado.");
    // An empty folder still prints the summary of zero counts, so the output has the same shape as
    // a real run before returning kExitNothing.
    if (files.empty()) {
        log_line("No se encontró ningún archivo XML.");
        for (const auto& line : pdf_summary_lines(PdfCounts{})) log_plain(line);
        return kExitNothing;
    }
    // Installed only after the cheap checks, so Ctrl+C during parsing or collection keeps the
    // default behaviour.
    std::signal(SIGINT, on_interrupt);

    // Log lines, the reader's traces (any thread) and the stage texts end
    // the progress line first.
    ConsoleProgress progress;
    progress.attach_to_log();
    PdfCallbacks callbacks;
    callbacks.status = [&progress](const std::string& text) {
        progress.end_line();
        std::fprintf(stderr, "%s\n", text.c_str());
    };
    // Without the transforms no file can be printed: that ends the run here.
    callbacks.wait_for_cadena = [] {
        const std::string error = cadena();
        if (!error.empty())
            throw std::runtime_error(
                "Se requiere conexión a internet para obtener la cadena original del XML. (" + error + ")");
    };
    callbacks.progress = [&progress](int done, int total) { progress.update("Generando PDF", done, total); };
    callbacks.cancel = &g_cancel;

    try {
        PdfCounts counts;
        const PdfOutcome outcome = run_pdf_export(files, callbacks, counts);
        // The progress line is ended before any log output, so that the summary does not continue
        // on it.
        progress.end_line();
        if (outcome == PdfOutcome::cancelled) {
            log_line("Proceso cancelado.");
            return kExitCancelled;
        }
        for (const auto& line : pdf_summary_lines(counts)) log_plain(line);
        log_line("Proceso concluido.");
        if (pdf::timings_enabled()) std::fputs(pdf::timings_report().c_str(), stderr);
        // Failed files do not stop the run; they are only counted and reported here after the
        // summary.
        if (counts.failed > 0) {
            print_error(std::to_string(counts.failed) + (counts.failed == 1 ? " archivo" : " archivos") +
                        " sin PDF por una falla; las líneas \"Error al leer\" dicen por qué.");
            return kExitError;
        }
        return kExitOk;
    } catch (const std::exception& e) {
        progress.end_line();
        log_line(std::string("Error: ") + e.what());
        print_error(std::string("Ocurrió un error durante el proceso: ") + e.what());
        return kExitError;
    }
}

const Registration kRegistration{
    {"pdf", "un PDF junto a cada XML de una carpeta (\"CFDI a PDF\")", kSynopsis, kDetails, run_pdf}};

}  // namespace
