// reports/pdf_worker_qt.cpp
//
// The worker only translates: the pipeline's callbacks run on this thread and
// become signals, which Qt queues to receivers living on the UI thread.
#include "reports/pdf_worker_qt.h"

#include <exception>

#include "reports/pdf_pipeline.h"

namespace dovrel {

// Runs the PDF pipeline on its own thread: run converts the Qt paths to standard strings, turns
// the pipeline's callbacks into signals, and emits error with the exception's text or, when the
// run was not cancelled, finished with the written and without counts. cancel sets the atomic flag
// the pipeline polls.
PdfExportWorker::PdfExportWorker(QStringList directory_list, std::function<void()> wait_for_cadena,
                                 QObject* parent)
    : QThread(parent), directory_list_(std::move(directory_list)), wait_for_cadena_(std::move(wait_for_cadena)) {}

PdfExportWorker::~PdfExportWorker() {
    // Setting the flag before wait stops the pool from starting more files, so destruction need
    // not outlast every remaining file.
    cancel();
    wait();
}

void PdfExportWorker::cancel() { cancel_ = true; }

void PdfExportWorker::run() {
    try {
        std::vector<std::string> files;
        files.reserve(static_cast<std::size_t>(directory_list_.size()));
        for (const QString& path : directory_list_) files.push_back(path.toStdString());

        PdfCallbacks callbacks;
        callbacks.status = [this](const std::string& text) { emit status(QString::fromStdString(text)); };
        callbacks.progress = [this](int done, int total) { emit progress(done, total); };
        callbacks.wait_for_cadena = wait_for_cadena_;
        callbacks.cancel = &cancel_;

        PdfCounts counts;
        // A cancelled run emits neither finished nor error.
        if (run_pdf_export(files, callbacks, counts) == PdfOutcome::finished)
            emit finished(counts.written, counts.without);
    } catch (const std::exception& e) {
        emit error(QString::fromStdString(e.what()));
    } catch (...) {
        emit error(QStringLiteral("Error desconocido."));
    }
}

}  // namespace dovrel
