// reports/pdf_pipeline.cpp
//
// The pool takes the next file not yet started, so stopping it drops exactly
// the files that have not started while the running ones finish theirs.
// Only the calling thread calls the callbacks and looks at the cancel flag.
#include "reports/pdf_pipeline.h"

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log_line.h"
#include "base/text.h"
#include "cfdi/cadena.h"
#include "cfdi/parsing_xml.h"
#include "cfdi/pdf_section.h"
#include "cfdi/read_error.h"
#include "pdf/timings.h"
#include "pdf/xml_to_pdf.h"
#include "reports/export_pipeline.h"

namespace dovrel {

namespace {

// Every file without a PDF leaves a reason on standard error, beside the
// reader's own traces; one write, so that lines of the pool threads do not
// mix, and after an open progress line is ended.
void report_without_pdf(const std::string& file, const std::string& reason) {
    log_trace("Sin PDF: " + file + "\n  " + reason + "\n");
}

class RenderPool {
public:
    RenderPool(const std::vector<std::string>& files, std::size_t threads) : files_(files) {
        threads_.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            stop_and_join();
            throw;
        }
    }
    ~RenderPool() { stop_and_join(); }

    //! Blocks until some file has ended; hands over how many did, how many
    //! of those got their PDF and how many failed.
    void take_completed(std::size_t& ended, std::size_t& written, std::size_t& failed) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return ended_ > 0; });
        ended = ended_;
        written = written_;
        failed = failed_;
        ended_ = written_ = failed_ = 0;
    }

    void stop_and_join() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        while (!stop_) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= files_.size()) return;
            bool wrote = false, kind_without_pdf = false;
            try {
                // The reader turns every failure into its error record and
                // writes why on standard error; a record without one is a
                // rendered file, unless the file held no voucher type (the
                // renderer then writes nothing), which is said here.
                const ParsedInvoice result = parsing_xml_pdf(files_[i], kind_without_pdf);
                wrote = !result.contains("error") && result.contains("global");
                if (!wrote && !result.contains("error"))
                    report_without_pdf(files_[i], "el comprobante no tiene tipo de comprobante");
            } catch (const std::exception& e) {
                report_without_pdf(files_[i], e.what());
            } catch (...) {
                report_without_pdf(files_[i], "falla desconocida");
            }
            {
                std::lock_guard lock(mutex_);
                ++ended_;
                if (wrote) ++written_;
                if (!wrote && !kind_without_pdf) ++failed_;
            }
            ready_.notify_one();
        }
    }

    const std::vector<std::string>& files_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::size_t ended_ = 0, written_ = 0, failed_ = 0;
    std::vector<std::thread> threads_;
};

ParsedInvoice pdf_stage(ParsedInvoice invoice, const ElementMap& tree, const _xmlNode* root,
                        const Cell& version, const std::string& file) {
    const std::shared_ptr<const CadenaSet> transforms = c_cadena();
    if (!transforms)
        DOVREL_READ_ERROR("las hojas de transformación de la cadena original no están disponibles");
    {
        // Nearly all of the section's time is the two cadena transforms.
        pdf::StageTimer timer(pdf::Stage::transform);
        invoice.set("pdf", build_pdf_section(tree, root, version, *transforms));
    }
    create_pdf(invoice, file);
    return invoice;
}

bool cancelled(const PdfCallbacks& c) { return c.cancel && c.cancel->load(); }

// Every document allocates and frees the same few hundred kilobytes (the PDF
// library's objects, zlib's state for each compressed stream). By default the
// C library hands them back to the kernel after each file and faults them in
// again for the next, which costs a third of a run's processor time; keeping
// them costs a few megabytes.
void keep_freed_memory() {
#ifdef M_TRIM_THRESHOLD
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

}  // namespace

void install_pdf_stage() { set_pdf_stage(&pdf_stage); }

PdfOutcome run_pdf_export(const std::vector<std::string>& files, const PdfCallbacks& callbacks,
                          PdfCounts& counts) {
    counts = {};
    if (callbacks.status) callbacks.status("Preparando cadena original...");
    if (callbacks.wait_for_cadena) callbacks.wait_for_cadena();
    install_pdf_stage();
    if (callbacks.status) callbacks.status("Generando PDFs...");
    const int total = static_cast<int>(files.size());
    if (files.empty()) return PdfOutcome::finished;

    keep_freed_memory();
    RenderPool pool(files, std::min(reading_pool_size(), files.size()));
    int done = 0;
    while (done < total) {
        std::size_t ended = 0, written = 0, failed = 0;
        pool.take_completed(ended, written, failed);
        counts.written += written;
        counts.failed += failed;
        counts.without += ended - written;
        for (std::size_t k = 0; k < ended; ++k) {
            if (cancelled(callbacks)) {
                pool.stop_and_join();
                return PdfOutcome::cancelled;
            }
            ++done;
            if (callbacks.progress) callbacks.progress(done, total);
        }
    }
    return PdfOutcome::finished;
}

std::vector<std::string> pdf_summary_lines(const PdfCounts& counts) {
    return {"PDF generados: " + group_thousands(static_cast<long long>(counts.written)),
            "Archivos sin PDF: " + group_thousands(static_cast<long long>(counts.without))};
}

}  // namespace dovrel
