// reports/excel_worker_qt.cpp
//
// The worker only translates: the pipeline's callbacks run on this thread and
// become signals, which Qt queues to receivers living on the UI thread.
#include "reports/excel_worker_qt.h"

#include <exception>

#include "reports/export_pipeline.h"

namespace dovrel {

// Only stores the arguments for run(); nothing runs until QThread::start.
ExcelExportWorker::ExcelExportWorker(QStringList directory_list, bool cfdi_status,
                                     bool catalogo_nomina, bool calculate, QString rfc,
                                     QString save_file, ReportTable exchange_df, QObject* parent)
    : QThread(parent),
      directory_list_(std::move(directory_list)),
      cfdi_status_(cfdi_status),
      catalogo_nomina_(catalogo_nomina),
      calculate_(calculate),
      rfc_(std::move(rfc)),
      save_file_(std::move(save_file)),
      exchange_df_(std::move(exchange_df)) {}

// Raises the flag and blocks until run() returns, so the thread never outlives the members it
// reads.
ExcelExportWorker::~ExcelExportWorker() {
    cancel();
    wait();
}

// Only the atomic flag is set; the pipeline reads it through callbacks.cancel and returns the
// cancelled outcome.
void ExcelExportWorker::cancel() { cancel_ = true; }

void ExcelExportWorker::run() {
    try {
        ExportRequest request;
        request.directory_list.reserve(static_cast<std::size_t>(directory_list_.size()));
        for (const QString& path : directory_list_) request.directory_list.push_back(path.toStdString());
        request.cfdi_status = cfdi_status_;
        request.catalogo_nomina = catalogo_nomina_;
        request.calculate = calculate_;
        request.rfc = rfc_.toStdString();
        request.save_file = save_file_.toStdString();
        // The worker is started once, so its copy of the table can be handed over.
        request.exchange_df = std::move(exchange_df_);

        ExportCallbacks callbacks;
        // These run on the worker thread; the signals emitted reach receivers on the UI thread
        // through Qt's queue.
        callbacks.progress = [this](int current, int total) { emit progress(current, total); };
        callbacks.status = [this](const std::string& text) {
            emit status(QString::fromStdString(text));
        };
        // The pipeline reads the flag through this address, which stays valid for as long as the
        // worker exists.
        callbacks.cancel = &cancel_;

        ExportResult result;
        switch (run_export(request, callbacks, result)) {
            case ExportOutcome::cancelled:
                // A cancelled run emits none of the worker's own signals; the UI sees only the
                // thread's end through QThread::finished.
                return;
            case ExportOutcome::no_cfdi:
                emit no_cfdi();
                return;
            case ExportOutcome::finished: {
                QVariantMap map;
                map["save_file"] = QString::fromStdString(result.save_file);
                map["directory_list_len"] = static_cast<qulonglong>(result.directory_list_len);
                map["global_len"] = static_cast<qulonglong>(result.global_len);
                map["withhold_len"] = static_cast<qulonglong>(result.withhold_len);
                map["error_len"] = static_cast<qulonglong>(result.error_len);
                map["calculate"] = result.calculate;
                map["status_unreachable"] = result.status_unreachable;
                // The continued key is present only when at least one table went on past one
                // sheet.
                if (!result.continued.empty()) {
                    QStringList continued;
                    for (const TableSheets& sheets : result.continued)
                        continued << QString::fromStdString(continuation_sentence(sheets));
                    map["continued"] = continued;
                }
                emit finished(map);
                return;
            }
        }
    } catch (const std::exception& e) {
        emit error(QString::fromStdString(e.what()));
    } catch (...) {
        emit error(QStringLiteral("Error desconocido."));
    }
}

}  // namespace dovrel
