// Placeholder until the worker is written.
#include "reports/excel_worker_qt.h"

namespace dovrel {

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

ExcelExportWorker::~ExcelExportWorker() {
    cancel();
    wait();
}

void ExcelExportWorker::cancel() { cancel_ = true; }

void ExcelExportWorker::run() {}

}  // namespace dovrel
