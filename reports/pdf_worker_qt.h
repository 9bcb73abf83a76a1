// reports/pdf_worker_qt.h
//
// "CFDI a PDF" as a Qt thread object: it runs the PDF pipeline on its own
// thread and reports through queued signals.
#pragma once

#include <QStringList>
#include <QThread>
#include <atomic>
#include <functional>

namespace dovrel {

class PdfExportWorker : public QThread {
    Q_OBJECT
public:
    //! wait_for_cadena: blocks until the cadena original transforms are
    //! loaded; called on the worker's thread before any file is read (may be
    //! empty: nothing to wait for).
    PdfExportWorker(QStringList directory_list, std::function<void()> wait_for_cadena,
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
    std::function<void()> wait_for_cadena_;
    std::atomic<bool> cancel_{false};
};

}  // namespace dovrel
