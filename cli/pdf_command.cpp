// dovrel-cli pdf CARPETA: one PDF beside every XML file of a folder tree.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/log_line.h"
#include "cfdi/cadena.h"
#include "cli/commands.h"
#include "pdf/timings.h"
#include "reports/export_pipeline.h"
#include "reports/pdf_pipeline.h"

namespace {

using namespace dovrel;

const char* kPdfUsage =
    "  pdf CARPETA\n"
    "      Escribe un PDF junto a cada XML de la carpeta y sus subcarpetas\n"
    "      (\"CFDI a PDF\"). Salida: 0 correcto, 1 error, 2 ningún XML, 130 cancelado.\n";

constexpr int kExitOk = 0, kExitError = 1, kExitNothing = 2, kExitCancelled = 130;

std::atomic<bool> g_cancel{false};

void on_interrupt(int) {
    g_cancel = true;
    std::signal(SIGINT, SIG_DFL);
}

int run_pdf(int argc, char** argv) {
    std::string folder;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kPdfUsage;
            return kExitOk;
        }
        if ((arg.size() > 1 && arg[0] == '-') || !folder.empty()) {
            std::cerr << "dovrel-cli: argumento no válido: " << arg << "\n" << kPdfUsage;
            return kExitError;
        }
        folder = arg;
    }
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
        std::cerr << "No existe la carpeta: " << folder << "\n";
        return kExitError;
    }

    const std::vector<std::string> files = collect_xml_files(folder);
    log_line("Proceso iniciado.");
    if (files.empty()) {
        for (const auto& line : pdf_summary_lines(PdfCounts{})) log_plain(line);
        log_line("No se encontró ningún archivo XML.");
        return kExitNothing;
    }
    std::signal(SIGINT, on_interrupt);

    PdfCallbacks callbacks;
    callbacks.status = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    // Without the transforms no file can be printed: that ends the run here.
    callbacks.wait_for_cadena = [] {
        const std::string error = cadena();
        if (!error.empty())
            throw std::runtime_error(
                "Se requiere conexión a internet para obtener la cadena original del XML. (" + error + ")");
    };
    auto last = std::chrono::steady_clock::time_point{};
    callbacks.progress = [&last](int done, int total) {
        const auto now = std::chrono::steady_clock::now();
        if (done != total && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        std::fprintf(stderr, "\rGenerando PDF %d/%d", done, total);
        if (done == total) std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    callbacks.cancel = &g_cancel;

    try {
        PdfCounts counts;
        const PdfOutcome outcome = run_pdf_export(files, callbacks, counts);
        if (outcome == PdfOutcome::cancelled) {
            std::fputc('\n', stderr);
            log_line("Proceso cancelado.");
            return kExitCancelled;
        }
        for (const auto& line : pdf_summary_lines(counts)) log_plain(line);
        log_line("Proceso concluido.");
        if (pdf::timings_enabled()) std::fputs(pdf::timings_report().c_str(), stderr);
        return kExitOk;
    } catch (const std::exception& e) {
        log_line(std::string("Error: ") + e.what());
        std::cerr << "Ocurrió un error durante el proceso: " << e.what() << "\n";
        return kExitError;
    }
}

const dovrel::cli::Registration registration{"pdf", kPdfUsage, run_pdf};

}  // namespace
