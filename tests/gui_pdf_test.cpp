// tests/gui_pdf_test.cpp
//
// "CFDI a PDF" from the main menu under the offscreen platform: the refusal
// while the stylesheets failed to load, a complete run with its counts, a
// cancelled run, and the worker's notifications on their own.
#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/app_state.h"
#include "app/mainmenu_screen.h"
#include "cfdi/cadena.h"
#include "gui_support.h"
#include "reports/pdf_worker_qt.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;

namespace {

// Fixture XML files are found under the test data directory passed in at compile time, in its
// fixtures/cfdi subfolder.
const fs::path kFixtures = fs::path(DOVREL_TEST_DATA_DIR) / "fixtures" / "cfdi";
const fs::path kBinary = DOVREL_BINARY_DIR;

// Temporary folder for one test or for the suite's cache; `made` is declared before `path` so the
// directory exists before its path is copied.
struct Folder {
    ::dovrel::TempDir made{"dovrel-guipdf"};
    fs::path path = made.path();
    // Copies a fixture under a new name and returns the new file's path;
    // std::filesystem::copy_file with default options throws if that name already exists.
    fs::path copy(const char* sample, const std::string& name) {
        fs::copy_file(kFixtures / sample, path / name);
        return path / name;
    }
    int pdfs() const {
        int n = 0;
        // Non-recursive count of entries whose extension is exactly ".pdf"; the comparison result
        // is added as 0 or 1.
        for (const auto& e : fs::directory_iterator(path)) n += e.path().extension() == ".pdf";
        return n;
    }
};

class PdfMenuTest : public ::testing::Test {
protected:
    // Runs once for the whole suite: stylesheets are loaded a single time, and the cache folder
    // lives until TearDownTestSuite.
    static void SetUpTestSuite() {
        test::gui_app();
        cache_ = new Folder;
        // Load A of this process: the stylesheets built beside the program.
        app_state().load_a.start([] {
            CadenaLoad load = load_cadena({kBinary, cache_->path, "https://127.0.0.1:1/"});
            // Transforms are installed only when the load produced them, while the error text is
            // always stored.
            if (load.transforms) set_c_cadena(load.transforms);
            app_state().xslt_error = load.error;
        });
        // Blocks until the load finishes, so no test starts with the error text still unset.
        app_state().load_a.wait();
    }
    static void TearDownTestSuite() {
        delete cache_;
        cache_ = nullptr;
    }
    void SetUp() override {
        // A failed load makes every test stop here, before the menu is built.
        ASSERT_EQ(app_state().xslt_error, "");
        // A plain page is added first so the menu is not the stack's only page; the current index
        // is then set to Mainmenu::menu_widget.
        stack.addWidget(new QWidget);
        menu = new Mainmenu(&stack);
        stack.addWidget(menu);
        stack.setCurrentIndex(Mainmenu::menu_widget);
    }
    void TearDown() override { delete menu; }

    // Polls every 20 ms for up to 60 s, then waits another 50 ms so notifications queued at the
    // end are handled before the test checks them.
    void wait_idle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (menu->busy() && std::chrono::steady_clock::now() < until) QTest::qWait(20);
        ASSERT_FALSE(menu->busy()) << "the run did not end";
        QTest::qWait(50);
    }

    static Folder* cache_;
    test::ScriptedInteraction script;
    test::LogCapture log;
    QStackedWidget stack;
    Mainmenu* menu = nullptr;
};
Folder* PdfMenuTest::cache_ = nullptr;

TEST_F(PdfMenuTest, FailedStylesheetLoadRefusesBeforeAskingForAFolder) {
    // Simulates a failed stylesheet load; the line that clears it later keeps the following tests'
    // SetUp assertion passing.
    app_state().xslt_error = "falta el archivo cadenaoriginal_3_3.xslt";
    stack.show();
    stack.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&stack));
    // The key goes to the window handle, which needs the window active, hence the wait just above.
    QTest::keyClick(stack.windowHandle(), Qt::Key_4);
    // Waits up to about one second for the refusal message to appear.
    for (int i = 0; i < 100 && script.shown.empty(); ++i) QTest::qWait(10);
    stack.hide();
    app_state().xslt_error.clear();
    EXPECT_EQ(script.messages(),
              QStringList{"Se requiere conexión a internet para obtener la cadena original del XML."});
    EXPECT_TRUE(script.done());
    EXPECT_FALSE(menu->busy());
}

TEST_F(PdfMenuTest, RunWritesPdfsBesideTheXmlAndReportsTheCounts) {
    // One fixture yields a PDF and the other does not, giving the counts 1 and 1 checked below.
    Folder dir;
    dir.copy("cfdi40/cfdi40-real.xml", "a.xml");
    dir.copy("retenciones10/retenciones10.xml", "b.xml");
    script.expect_directory(QString::fromStdString(dir.path.string()));
    menu->ui.pdf_button->click();
    ASSERT_TRUE(menu->busy());
    // The bar's maximum equals the number of XML files found, here 2.
    EXPECT_EQ(menu->ui.progressBar->maximum(), 2);
    wait_idle();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(script.messages(), QStringList{"Proceso concluido.<br>PDF generados: 1<br>Archivos sin PDF: 1"});
    // Output is written beside the input, named after the whole XML file name plus ".pdf".
    EXPECT_TRUE(fs::exists(dir.path / "a.xml.pdf"));
    EXPECT_EQ(dir.pdfs(), 1);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Proceso iniciado.", "PDF generados: 1",
                                                        "Archivos sin PDF: 1", "Proceso concluido."}));
    EXPECT_EQ(menu->ui.progressBar->isHidden(), true);
}

TEST_F(PdfMenuTest, CancelKeepsFinishedPdfsAndStartsNoNewOnes) {
    Folder dir;
    // 300 copies keep the run going long enough for the cancel to land partway through.
    for (int i = 0; i < 300; ++i) dir.copy("cfdi40/cfdi40-real.xml", "f" + std::to_string(i) + ".xml");
    script.expect_directory(QString::fromStdString(dir.path.string()));
    menu->xml_to_pdf();
    ASSERT_TRUE(menu->busy());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (menu->ui.progressBar->value() < 1 && std::chrono::steady_clock::now() < until) QTest::qWait(1);
    menu->stop_worker();
    EXPECT_FALSE(menu->busy());
    EXPECT_EQ(script.messages(), QStringList{"Proceso cancelado."});
    // The count is snapshotted, then checked again 200 ms later to show that no file was started
    // after the cancel.
    const int written = dir.pdfs();
    QTest::qWait(200);
    EXPECT_EQ(dir.pdfs(), written) << "a file started after the cancel";
    EXPECT_GE(written, 1);
    EXPECT_LT(written, 300);
}

TEST(PdfExportWorker, EmptyListFinishesAtOnceAfterItsStatusTexts) {
    test::gui_app();
    PdfExportWorker worker({}, nullptr);
    QStringList statuses;
    int progress = 0;
    std::vector<std::pair<qulonglong, qulonglong>> finished;
    QObject receiver;
    QObject::connect(&worker, &PdfExportWorker::status, &receiver, [&](const QString& s) { statuses << s; });
    QObject::connect(&worker, &PdfExportWorker::progress, &receiver, [&](int, int) { ++progress; });
    QObject::connect(&worker, &PdfExportWorker::finished, &receiver,
                     [&](qulonglong w, qulonglong n) { finished.emplace_back(w, n); });
    worker.start();
    while (!worker.wait(5)) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(statuses, (QStringList{"Preparando cadena original...", "Generando PDFs..."}));
    EXPECT_EQ(progress, 0);
    // With no files the worker reports finished exactly once, with both counts zero.
    EXPECT_EQ(finished, (std::vector<std::pair<qulonglong, qulonglong>>{{0, 0}}));
}

}  // namespace
