// tests/gui_excel_worker_test.cpp
//
// The Excel export worker as the main menu sees it: signals queued to the
// receiving thread, exactly one outcome per run, silence after a cancel.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <filesystem>
#include <fstream>

#include "reports/excel_worker_qt.h"
#include "reports/export_pipeline.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// Copies of this one invoice under several names give identical contents, so every copy after the
// first is a duplicate.
const std::string kInvoice = DOVREL_TEST_DATA_DIR "/fixtures/cfdi/cfdi40/cfdi40-real.xml";

// Creates one QCoreApplication for the whole test program on first use. argc and argv are static
// because QCoreApplication requires them to stay valid for its whole lifetime.
QCoreApplication& app() {
    static int argc = 1;
    static char* argv[] = {(char*)"t", nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

struct Folder {
    ::dovrel::TempDir made{"dovrel_worker"};
    // Members are initialized in declaration order, so made already exists when its path is read.
    fs::path path = made.path();
    QString q(const std::string& rel) const { return QString::fromStdString((path / rel).string()); }
};

// What reached the receiving (main) thread.
struct Seen {
    std::vector<std::pair<int, int>> progress;
    QStringList status;
    std::vector<QVariantMap> finished;
    QStringList errors;
    int no_cfdi = 0;
    bool off_thread = false;  // a handler ran on another thread than the receiver's
    // Every finished run must give exactly one outcome; a cancelled run gives none.
    int outcomes() const { return int(finished.size()) + int(errors.size()) + no_cfdi; }
};

// Runs a worker to its end and delivers its queued signals.
Seen run_worker(ExcelExportWorker& worker, bool cancel_at_start = false) {
    app();
    Seen seen;
    // receiver lives on the test thread. As the context of each connection, it makes signals
    // emitted from the worker's thread queue up and run here during processEvents.
    QObject receiver;
    QThread* ui = QThread::currentThread();
    // Records whether any handler ran on a thread other than the one that called run_worker.
    auto check = [&] { seen.off_thread |= QThread::currentThread() != ui; };
    QObject::connect(&worker, &ExcelExportWorker::progress, &receiver, [&](int c, int t) {
        check();
        seen.progress.emplace_back(c, t);
    });
    QObject::connect(&worker, &ExcelExportWorker::status, &receiver, [&](const QString& s) {
        check();
        seen.status << s;
    });
    QObject::connect(&worker, &ExcelExportWorker::finished, &receiver, [&](const QVariantMap& m) {
        check();
        seen.finished.push_back(m);
    });
    QObject::connect(&worker, &ExcelExportWorker::error, &receiver, [&](const QString& e) {
        check();
        seen.errors << e;
    });
    QObject::connect(&worker, &ExcelExportWorker::no_cfdi, &receiver, [&] {
        check();
        ++seen.no_cfdi;
    });
    // Cancelling before the start makes the first completed file see the flag;
    // a cancel right after start() could lose the race to a fast run.
    if (cancel_at_start) worker.cancel();
    worker.start();
    while (!worker.wait(5)) QCoreApplication::processEvents();
    // Delivers signals queued between the last pass of the loop and the end of the thread.
    QCoreApplication::processEvents();
    return seen;
}

TEST(ExcelExportWorker, FinishedCarriesTheResultMap) {
    Folder dir;
    QStringList files;
    for (const char* name : {"a.xml", "b.xml", "c.xml"}) {
        fs::copy_file(kInvoice, dir.path / name);
        files << dir.q(name);
    }
    ExcelExportWorker worker(files, false, false, false, QString(), dir.q("out.xlsx"), ReportTable());
    Seen seen = run_worker(worker);
    EXPECT_FALSE(seen.off_thread);
    ASSERT_EQ(seen.outcomes(), 1);
    ASSERT_EQ(seen.finished.size(), 1u);
    const QVariantMap& m = seen.finished[0];
    EXPECT_EQ(m.value("save_file").toString(), dir.q("out.xlsx"));
    // Three copies of one invoice give three files but one global row. The other two are
    // duplicates.
    EXPECT_EQ(m.value("directory_list_len").toULongLong(), 3u);
    EXPECT_EQ(m.value("global_len").toULongLong(), 1u);
    EXPECT_EQ(m.value("withhold_len").toULongLong(), 0u);
    EXPECT_EQ(m.value("error_len").toULongLong(), 0u);
    EXPECT_EQ(m.value("calculate").toBool(), false);
    EXPECT_EQ(m.value("status_unreachable").toBool(), false);
    // Exactly seven keys, so a run whose tables all fit on one sheet adds no further key.
    EXPECT_EQ(m.size(), 7);
    // One (done, total) pair per file read, in order.
    EXPECT_EQ(seen.progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(seen.status, (QStringList{"Leyendo archivos XML...", "Procesando datos...",
                                        "Escribiendo archivo Excel..."}));
    EXPECT_TRUE(fs::exists(dir.path / "out.xlsx"));
}

TEST(ExcelExportWorker, NoCfdiAndErrorAreTheOnlyOutcome) {
    Folder dir;
    {
        // An empty file list ends with no_cfdi alone: no progress and no workbook.
        ExcelExportWorker worker({}, false, false, false, QString(), dir.q("none.xlsx"), ReportTable());
        Seen seen = run_worker(worker);
        EXPECT_EQ(seen.outcomes(), 1);
        EXPECT_EQ(seen.no_cfdi, 1);
        EXPECT_TRUE(seen.progress.empty());
        EXPECT_FALSE(fs::exists(dir.path / "none.xlsx"));
    }
    {
        fs::copy_file(kInvoice, dir.path / "a.xml");
        // The output path lies in a folder that does not exist, so writing fails and the error
        // outcome carries a non-empty text.
        ExcelExportWorker worker({dir.q("a.xml")}, false, false, false, QString(),
                                 dir.q("missing/out.xlsx"), ReportTable());
        Seen seen = run_worker(worker);
        EXPECT_EQ(seen.outcomes(), 1);
        ASSERT_EQ(seen.errors.size(), 1);
        EXPECT_FALSE(seen.errors[0].isEmpty());
    }
}

TEST(ExcelExportWorker, CancelledRunSendsNothing) {
    Folder dir;
    QStringList files;
    for (int i = 0; i < 50; ++i) {
        std::string name = std::to_string(i) + ".xml";
        fs::copy_file(kInvoice, dir.path / name);
        files << dir.q(name);
    }
    ExcelExportWorker worker(files, false, false, false, QString(), dir.q("out.xlsx"), ReportTable());
    // With the cancel flag set before start, the run stops without emitting progress or any
    // outcome, even with 50 files to read.
    Seen seen = run_worker(worker, true);
    EXPECT_EQ(seen.outcomes(), 0);
    EXPECT_TRUE(seen.progress.empty());
    EXPECT_FALSE(fs::exists(dir.path / "out.xlsx"));
}

}  // namespace
}  // namespace dovrel
