// reports/pdf_pipeline.h
//
// "CFDI a PDF" without any window: wait for the cadena original transforms,
// then render every file on a pool, one PDF beside each XML file. The Qt
// worker and the command line both drive it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace dovrel {

struct PdfCallbacks {
    std::function<void(const std::string& text)> status;
    std::function<void(int done, int total)> progress;
    //! Blocks until load A has ended; empty: nothing to wait for.
    std::function<void()> wait_for_cadena;
    const std::atomic<bool>* cancel = nullptr;  //!< set by another thread to cancel
};

enum class PdfOutcome { finished, cancelled };

struct PdfCounts {
    std::size_t written = 0;   //!< files that got their PDF
    std::size_t without = 0;   //!< files that got none (not a CFDI, unreadable, failed)
    //! Of those, the files that failed: all but the documents of a kind that
    //! has no PDF (withholding certificates).
    std::size_t failed = 0;
};

//! Renders every file. A file that cannot be rendered is counted, never a
//! failure of the run; anything else that goes wrong throws.
PdfOutcome run_pdf_export(const std::vector<std::string>& directory_list, const PdfCallbacks& callbacks,
                          PdfCounts& counts);

//! Installs the reader's PDF stage (cfdi/parsing_xml.h): the "pdf" section,
//! then the document beside the XML file (create_pdf). run_pdf_export does
//! it; code that reads in PDF mode on its own calls it first. Calling again
//! is harmless.
void install_pdf_stage();

//! The completion lines that follow "Proceso concluido.":
//! "PDF generados: {n}" and "Archivos sin PDF: {m}".
std::vector<std::string> pdf_summary_lines(const PdfCounts& counts);

}  // namespace dovrel
