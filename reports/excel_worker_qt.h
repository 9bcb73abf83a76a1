// reports/excel_worker_qt.h
//
// The Excel export as a Qt thread object: it runs the export pipeline on its
// own thread and reports through queued signals.
#pragma once

#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <atomic>

#include "reports/report_table.h"

namespace dovrel {

class ExcelExportWorker : public QThread {
    Q_OBJECT
public:
    ExcelExportWorker(QStringList directory_list, bool cfdi_status, bool catalogo_nomina,
                      bool calculate, QString rfc, QString save_file, ReportTable exchange_df,
                      QObject* parent = nullptr);
    ~ExcelExportWorker() override;

    //! Sets the cancellation flag and returns at once (UI thread).
    void cancel();

signals:
    void progress(int current, int total);
    void status(const QString& text);
    //! The workbook is written. Keys: save_file, directory_list_len,
    //! global_len, withhold_len, error_len, calculate, status_unreachable
    //! (SAT's status service could not be reached), and continued (a
    //! sentence for each table that went on past one sheet) when some did.
    //! Hides QThread::finished by name; the thread's own end is still
    //! QThread::finished.
    void finished(const QVariantMap& result);
    void error(const QString& text);
    void no_cfdi();

protected:
    void run() override;

private:
    QStringList directory_list_;
    bool cfdi_status_, catalogo_nomina_, calculate_;
    QString rfc_, save_file_;
    ReportTable exchange_df_;
    std::atomic<bool> cancel_{false};
};

}  // namespace dovrel
