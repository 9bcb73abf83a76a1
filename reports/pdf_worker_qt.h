// reports/pdf_worker_qt.h
//
// "CFDI a PDF" as a Qt thread object: it runs the PDF pipeline on its own
// thread and reports through queued signals.
#pragma once

#include <QStringList>
#include <QThread>
#include <atomic>

namespace dovrel {

class BackgroundLoad;

class PdfExportWorker : public QThread {
    Q_OBJECT
public:
    //! cadena_xslt_thread: load A, waited for before any file is read (may be null).
    PdfExportWorker(QStringList directory_list, BackgroundLoad* cadena_xslt_thread,
                    QObject* parent = nullptr);
    ~PdfExportWorker() override;

    //! Sets the cancellation flag and returns at once (UI thread).
    void cancel();

signals:
    void status(const QString& text);
    void progress(int done, int total);
    //! Every file has ended: how many got their PDF and how many none. Hides
    //! QThread::finished by name; the thread's own end is still QThread::finished.
    void finished(qulonglong written, qulonglong without);
    void error(const QString& text);

protected:
    void run() override;

private:
    QStringList directory_list_;
    BackgroundLoad* cadena_xslt_thread_;
    std::atomic<bool> cancel_{false};
};

}  // namespace dovrel
