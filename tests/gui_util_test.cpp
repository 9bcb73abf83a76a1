// tests/gui_util_test.cpp
//
// "Indicadores fiscales" and "Metadata o data stage a Excel" driven offscreen
// with scripted dialogs: the form, the keys, what each command shows, logs,
// opens and writes, with Banco de México and SAT served by loopback fakes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/mainmenu_screen.h"
#include "gui_support.h"
#include "refdata/banxico.h"
#include "refdata/util_screen.h"
#include "support/fake_https.h"
#include "support/test_ca.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel::test {
namespace {

namespace fs = std::filesystem;

// The closing text of a successful export, with the question that follows it. The <br> marks show
// that the message is shown as rich text. Each test that writes a workbook compares the shown
// message to this string.
const QString kConcluded = QStringLiteral("Proceso concluido.<br><br>¿Desea abrir el documento?");

// Each test gets a fresh Util page in a stack of three, a temporary output folder and the SIE web
// URL. The page is third, behind two blank pages, and is the current one. TearDown clears the URL
// variables that tests set, so that none of them reaches a later test.
class UtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This runs before any widget is built, since widgets need the application object. That is
        // why the stack is a unique_ptr that is filled in here, not a member built with the
        // fixture.
        gui_app();
        use_test_ca();
        stack = std::make_unique<QStackedWidget>();
        // Pages 0 and 1 stand for the start page and the menu.
        stack->addWidget(new QWidget);
        stack->addWidget(new QWidget);
        // What start-up gives the page: load B's DOF table.
        util = new Util([this] { return dof; });
        stack->addWidget(util);
        stack->setCurrentWidget(util);
        // The expected SIE page URLs in the failure tests begin with this host. The API URL is
        // left unset here; each test that needs it sets it.
        setenv("DOVREL_BANXICO_WEB_URL", "https://sie.example", 1);
    }
    // It unsets all three variables, including the two that only some tests set, so none of them
    // leaks into the next test.
    void TearDown() override {
        unsetenv("DOVREL_BANXICO_WEB_URL");
        unsetenv("DOVREL_BANXICO_API_URL");
        unsetenv("DOVREL_EFO_WEBSITE");
    }
    //! Runs a command and waits until it has ended, dialogs included.
    void run(void (Util::*command)()) {
        // The spy exists before the command starts, so a command that ends quickly is still
        // counted.
        QSignalSpy finished(util, &Util::command_finished);
        (util->*command)();
        // The command must still be running when the call returns, so the result is only known
        // after command_finished. A failed ASSERT here leaves run() only, not the calling test.
        ASSERT_TRUE(util->busy());
        ASSERT_TRUE(finished.wait(20000));
        EXPECT_FALSE(util->busy());
        // The busy bar must be hidden again once the command has ended, whether it succeeded or
        // failed.
        EXPECT_TRUE(util->ui.progressBar->isHidden());
    }
    // Expected paths are built the same way as the scripted dialog answers, so the strings compare
    // equal.
    std::string out(const std::string& name) const { return (dir / name).string(); }

    // made is declared before dir because members are initialised in declaration order. dir is
    // read from made.path().
    TempDir made{"dovrel_util"};
    fs::path dir = made.path();
    std::unique_ptr<QStackedWidget> stack;  // made once the application exists
    Util* util = nullptr;
    // Tests that never assign dof see an empty table, and the command then takes its
    // connection-error path.
    ReportTable dof;  //!< empty: the start-up download failed
};

TEST_F(UtilTest, FormHasEveryWidgetInPlaceWithItsTextAndKey) {
    struct Expected {
        const char* name;
        QRect geometry;
        const char* text;
        const char* key;
    };
    // The key column is parsed by QKeySequence, so "Shift+Esc" names the same shortcut the button
    // carries.
    const std::vector<Expected> buttons = {
        {"dolar_button", {50, 80, 240, 36}, "Tipo de cambio del dólar DOF a Excel", "1"},
        {"currency_button", {50, 150, 240, 36}, "Tipos de cambio de otras divisas", "2"},
        {"inpc_button", {50, 220, 110, 36}, "INPC", "3"},
        {"udi_button", {180, 220, 110, 36}, "UDI", "4"},
        {"blacklist_button", {50, 290, 240, 36}, "Listado 69-B del CFF a Excel", "5"},
        {"page_button", {152, 365, 35, 35}, "", "Shift+Esc"},  // an image, see below
    };
    std::vector<QWidget*> order;
    for (const auto& e : buttons) {
        SCOPED_TRACE(e.name);
        auto* b = util->findChild<QPushButton*>(e.name);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->geometry(), e.geometry);
        EXPECT_EQ(b->text(), QString::fromUtf8(e.text));
        EXPECT_EQ(b->shortcut(), QKeySequence(QString::fromUtf8(e.key)));
        EXPECT_EQ(b->focusPolicy(), Qt::StrongFocus);
        // Every button except page_button is a default button; page_button is checked for
        // autoDefault below.
        EXPECT_EQ(b->isDefault(), std::string(e.name) != "page_button");
        order.push_back(b);
    }
    EXPECT_TRUE(util->ui.page_button->autoDefault());
    // The back arrow is painted (no installed font has the arrow character),
    // its head on the left.
    EXPECT_FALSE(util->ui.page_button->icon().isNull());
    EXPECT_EQ(arrow_head_side(util->ui.page_button), -1);
    EXPECT_EQ(util->ui.indicadores->text(), "Indicadores fiscales");
    // The 14 pt heading fits on one line, above the first button.
    QLabel* heading = util->ui.indicadores;
    heading->ensurePolished();
    EXPECT_FALSE(heading->wordWrap());
    // With word wrap off, "fits" means the text's advance in the label's own font is no wider than
    // its contents rectangle.
    EXPECT_LE(heading->fontMetrics().horizontalAdvance(heading->text()), heading->contentsRect().width());
    // bottom() is the last pixel row inside the label, so this allows the heading to touch the
    // button but not overlap it.
    EXPECT_LE(heading->geometry().bottom(), util->ui.dolar_button->y());
    EXPECT_EQ(util->ui.indicadores->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(util->ui.widget->geometry(), QRect(0, 0, 340, 450));
    // Tab walks the buttons in their order (widgets that take no focus skipped).
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // From each button the chain is followed past widgets whose policy lacks TabFocus, such as
        // the NoFocus heading. The next widget that takes Tab must be the next button in the
        // table.
        QWidget* next = order[i]->nextInFocusChain();
        while (next && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << i;
    }
}

TEST_F(UtilTest, KeyOneExportsTheDofTableAndShiftEscReturns) {
    ReportTable table(std::vector<std::string>{"Fecha", "Determinación", "Publicación DOF",
                                               "Para solventar obligaciones"});
    // With the headings in row 2 starting at column B, this row lands in row 3. Fecha goes to B3,
    // 20.6458 to C3, and so on, which the cell checks below rely on.
    table.append_row({Date{2025, 1, 2}, 20.6458, 20.7862, 20.5103});
    dof = table;
    ScriptedInteraction ui;
    // The answer has no extension; the opened and read paths show that the page adds .xlsx.
    ui.expect_save_file(QString::fromStdString(out("dof")));  // the dialog may leave out the extension
    // true answers Sí to the open question, so the written file ends up in ui.opened.
    ui.expect_message(true);
    LogCapture log;

    // The window must be active for the key press to reach the button shortcuts.
    stack->show();
    stack->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(stack.get()));
    QSignalSpy finished(util, &Util::command_finished);
    // Key 1 is the shortcut of the dollar button.
    QTest::keyClick(stack.get(), Qt::Key_1);
    ASSERT_TRUE(finished.wait(10000));

    ASSERT_TRUE(ui.done());
    ASSERT_EQ(ui.shown.size(), 3u);
    EXPECT_EQ(ui.shown[0].title, "Guardar como");
    // The suggested file name is the date stamp, a space and the export's title.
    EXPECT_EQ(ui.shown[0].text, QString::fromStdString(date_stamp()) + " Tipo de cambio");
    EXPECT_EQ(ui.shown[0].filter, "Libro de Excel (*.xlsx)");
    EXPECT_EQ(ui.shown[1].text, kConcluded);
    EXPECT_EQ(ui.shown[1].ok, "Sí");
    EXPECT_EQ(ui.opened, QStringList{QString::fromStdString(out("dof.xlsx"))});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Proceso concluido."});

    XlsxBook book = read_xlsx(out("dof.xlsx"));
    EXPECT_EQ(book.author, "Dovrel CFDI");
    ASSERT_EQ(book.sheet_names(), std::vector<std::string>{"Tipo cambio"});
    // The sheet is named "Tipo cambio" and its row 2 holds the table's headings; C2 is the second
    // column's.
    EXPECT_EQ(book.sheet("Tipo cambio").at("C2")->text, "Determinación");
    EXPECT_DOUBLE_EQ(book.sheet("Tipo cambio").at("C3")->number, 20.6458);

    // The page asks to leave; start-up shows the menu then.
    QSignalSpy back(util, &Util::back);
    // Shift+Esc is page_button's shortcut; the page only emits back and does not switch the stack
    // itself.
    QTest::keyClick(stack.get(), Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return back.count() == 1; }, 2000));
}

TEST_F(UtilTest, FailedDofLoadSaysConnectionErrorWithoutAskingForAFile) {
    ScriptedInteraction ui;
    LogCapture log;
    run(&Util::tipo_cambio);
    EXPECT_EQ(ui.messages(), QStringList{"Error de conexión."});
    // Only the message was shown: the empty table is detected before the save dialog.
    EXPECT_EQ(ui.shown.size(), 1u);
}

TEST_F(UtilTest, DownloadWaitsOffTheUiThreadBehindTheBusyBar) {
    // A 2 s limit makes the silent request fail well inside the 15 s wait below.
    setenv("DOVREL_BANXICO_TIMEOUT_S", "2", 1);
    SilentServer silent;  // never answers: the request ends by its time limit
    setenv("DOVREL_BANXICO_API_URL", silent.url("").c_str(), 1);
    ScriptedInteraction ui;
    QSignalSpy finished(util, &Util::command_finished);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // The timer ticks every 50 ms on the UI thread. More than 10 ticks means at least half a
    // second of event handling while the request was pending.
    timer.start(50);

    util->inpc();
    // While busy, the bar is shown and the other commands' buttons are disabled.
    EXPECT_FALSE(util->ui.progressBar->isHidden());
    EXPECT_FALSE(util->ui.udi_button->isEnabled());
    util->udi();  // a second command while one runs is refused
    ASSERT_TRUE(finished.wait(15000));
    // TearDown does not clear this variable, so it is unset here.
    unsetenv("DOVREL_BANXICO_TIMEOUT_S");

    EXPECT_GT(ticks, 10);  // the UI thread went on with its events during the wait
    EXPECT_EQ(finished.count(), 1);
    ASSERT_EQ(ui.opened.size(), 1);
    // The timed-out INPC request opens its SIE page rather than asking for a file.
    EXPECT_TRUE(ui.opened[0].endsWith("idCuadro=CP154&locale=es"));  // the INPC page
    EXPECT_TRUE(util->ui.udi_button->isEnabled());
}

// The SIE service: INPC answers, UDI fails with a server error.
class SieUtilTest : public UtilTest {
protected:
    void SetUp() override {
        UtilTest::SetUp();
        server.http().Get(R"(/SieAPIRest/service/v1/series/SP1/datos/.*)",
                          [](const httplib::Request&, httplib::Response& res) {
                              // The second point's "N/E" value becomes a missing cell, as the INPC
                              // test checks at C4.
                              res.set_content(R"({"bmx":{"series":[{"idSerie":"SP1","titulo":"INPC","datos":[)"
                                              R"({"fecha":"01/01/1969","dato":"0.011"},)"
                                              R"({"fecha":"01/02/1969","dato":"N/E"}]}]}})",
                                              "application/json");
                          });
        server.http().Get(R"(/SieAPIRest/service/v1/series/SP68257/datos/.*)",
                          [](const httplib::Request&, httplib::Response& res) {
                              res.status = 500;
                              res.set_content("<html>error</html>", "text/html");
                          });
        server.start();
        // Both series requests now go to the fake; the web URL from the base SetUp still builds
        // the page links.
        setenv("DOVREL_BANXICO_API_URL", server.url("").c_str(), 1);
    }
    FakeHttpsServer server;
};

TEST_F(SieUtilTest, InpcWorkbookHasItsSheetAndHeadings) {
    ScriptedInteraction ui;
    ui.expect_save_file(QString::fromStdString(out("inpc.xlsx")));
    // false answers No, so the workbook is written but not opened.
    ui.expect_message(false);
    LogCapture log;
    run(&Util::inpc);
    ASSERT_TRUE(ui.done());
    EXPECT_EQ(ui.shown[0].text, QString::fromStdString(date_stamp()) + " INPC");
    EXPECT_TRUE(ui.opened.isEmpty());  // the user said No
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Proceso concluido."});
    XlsxBook book = read_xlsx(out("inpc.xlsx"));
    const XlsxSheet& sheet = book.sheet("Inpc");
    // The headings come from the JSON field names in row 2. The 1969 points fill rows 3 and 4, and
    // the N/E row keeps its date in B4 but has no value cell.
    EXPECT_EQ(sheet.at("B2")->text, "fecha");
    EXPECT_EQ(sheet.at("C2")->text, "dato");
    EXPECT_DOUBLE_EQ(sheet.at("C3")->number, 0.011);
    EXPECT_NE(sheet.at("B4"), nullptr);
    EXPECT_EQ(sheet.at("C4"), nullptr);  // N/E
}

// A failed series opens its SIE page, and says so too: the desktop may have
// no browser to open it.
TEST_F(SieUtilTest, ServerErrorOnUdiOpensTheUdiPageAndSaysWhy) {
    ScriptedInteraction ui;
    LogCapture log;
    run(&Util::udi);
    // The link is written with &amp; as it appears in the rich-text message. The opened URL is the
    // same link with a plain &.
    const QString page = "https://sie.example/SieInternet/consultarDirectorioInternetAction.do"
                         "?accion=consultarCuadro&amp;idCuadro=CP150&amp;locale=es";
    EXPECT_EQ(ui.opened, QStringList{QString(page).replace("&amp;", "&")});
    ASSERT_EQ(ui.messages().size(), 1);  // and no save dialog
    EXPECT_EQ(ui.messages()[0], "Error al obtener los datos: 500 Internal Server Error<br><br>Puede consultar los "
                                "datos en la página del Banco de México:<br>" + page);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Error al obtener los datos: 500 Internal Server Error"});
}

TEST_F(SieUtilTest, NoAnswerOpensThePageAndSaysWhyWithoutALogLine) {
    // Nothing listens on an unused port, so the connection itself fails and there is no HTTP
    // status to report.
    setenv("DOVREL_BANXICO_API_URL", ("https://127.0.0.1:" + std::to_string(unused_port())).c_str(), 1);
    ScriptedInteraction ui;
    LogCapture log;
    run(&Util::otras_divisas);
    EXPECT_EQ(ui.opened, QStringList{"https://sie.example/SieInternet/consultarDirectorioInternetAction.do"
                                     "?accion=consultarCuadroAnalitico&idCuadro=CA113&locale=es"});
    ASSERT_EQ(ui.messages().size(), 1);
    // The wording after the prefix depends on the network error, so only the start and the CA113
    // link at the end are fixed.
    EXPECT_TRUE(ui.messages()[0].startsWith("Error al obtener los datos")) << ui.messages()[0].toStdString();
    EXPECT_TRUE(ui.messages()[0].endsWith("idCuadro=CA113&amp;locale=es"));
    // Unlike the 500 case, this failure writes no log line.
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(SieUtilTest, WorkbookThatCannotBeWrittenIsReportedAsSuch) {
    ScriptedInteraction ui;
    // The folders in this path do not exist, so writing the workbook fails after the download.
    ui.expect_save_file(QString::fromStdString(out("no/existe/inpc.xlsx")));
    LogCapture log;
    run(&Util::inpc);
    ASSERT_EQ(ui.messages().size(), 1);
    EXPECT_TRUE(ui.messages()[0].startsWith("Ocurrió un error durante el proceso:<br>"));
    EXPECT_TRUE(ui.opened.isEmpty());
    ASSERT_EQ(log.messages().size(), 1u);
    // rfind with position 0 returns 0 only when the line starts with "Error: ".
    EXPECT_EQ(log.messages()[0].rfind("Error: ", 0), 0u);
}

TEST_F(UtilTest, ListDownloadThenCancelledSaveWritesNothing) {
    FakeHttpsServer server;
    server.http().Get("/lista.csv", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("Leyenda,,\nListado,,\nNo,RFC,Nombre\n1,AAA010101AAA,\"UNO, S.A.\"\n",
                        "application/octet-stream");
    });
    // Any status but success on the list download is reported as a connection error.
    server.http().Get("/caido.csv", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server.start();

    setenv("DOVREL_EFO_WEBSITE", server.url("/lista.csv").c_str(), 1);
    {
        ScriptedInteraction ui;
        // An empty answer means the save dialog was cancelled.
        ui.expect_save_file(QString());
        LogCapture log;
        run(&Util::blacklist);
        ASSERT_TRUE(ui.done());
        EXPECT_EQ(ui.shown[0].text, QString::fromStdString(date_stamp()) + " Listado 69B del CFF");
        EXPECT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Proceso cancelado."});
        // The list downloaded fine, but nothing may be written once the save is cancelled.
        EXPECT_TRUE(fs::is_empty(dir));
    }
    // Each block has its own ScriptedInteraction and LogCapture, so the second run's messages and
    // log are checked alone.
    setenv("DOVREL_EFO_WEBSITE", server.url("/caido.csv").c_str(), 1);
    {
        ScriptedInteraction ui;
        LogCapture log;
        run(&Util::blacklist);
        EXPECT_EQ(ui.messages(), QStringList{"Error de conexión."});
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Error de conexión."});
    }
}

// ---------------------------------------------------------------------------
// "Metadata o data stage a Excel" on the main menu.

TEST(MenuTextFiles, WritesOneSheetPerFileAndNamesTheFilesThatFailed) {
    gui_app();
    TempDir made("dovrel_txt");
    const fs::path dir = made.path();
    auto file = [&](const std::string& name, const std::string& bytes) {
        // The files are written in binary mode, so the bytes on disk are exactly those given, line
        // ends included.
        std::ofstream((dir / name).string(), std::ios::binary) << bytes;
        return QString::fromStdString((dir / name).string());
    };
    // The files are a pipe-separated .asc, an empty .txt and a tilde-separated .txt; only the
    // empty one fails.
    const QStringList files = {file("3459874_501.asc", "Patente|Pedimento|\n3420|0001234|\n"),
                               file("vacio.txt", ""), file("meta.txt", "Uuid~Monto\nA1~10.5\n")};
    Mainmenu menu(nullptr);
    {
        ScriptedInteraction ui;
        ui.expect_open_files(files);
        ui.expect_save_file(QString::fromStdString((dir / "libro").string()));
        ui.expect_message(false);
        LogCapture log;
        // No signal is waited on here; the checks right after the call need the command to have
        // ended when it returns.
        menu.file_to_excel();
        ASSERT_TRUE(ui.done());
        EXPECT_FALSE(menu.busy());  // the busy bar is gone and the buttons work again
        EXPECT_TRUE(menu.ui.txt_button->isEnabled());
        EXPECT_EQ(ui.shown[0].title, "Selecciona");
        EXPECT_EQ(ui.shown[0].filter, "Todos los archivos (*)");
        EXPECT_EQ(ui.shown[1].title, "Guardar como");
        // The suggested save path lies in the folder of the chosen files and ends with the
        // export's title.
        EXPECT_TRUE(ui.shown[1].text.startsWith(QString::fromStdString(dir.string()) + "/"));
        EXPECT_TRUE(ui.shown[1].text.endsWith(" Archivo_a_Excel"));
        ASSERT_EQ(ui.messages().size(), 1);
        // The failed file is named with its reason after ": ", and the open question still closes
        // the message.
        EXPECT_TRUE(ui.messages()[0].startsWith("Proceso concluido.<br><br>No se pudieron convertir estos archivos:<br>vacio.txt: "));
        EXPECT_TRUE(ui.messages()[0].endsWith("<br><br>¿Desea abrir el documento?"));
        ASSERT_EQ(log.messages().size(), 2u);
        EXPECT_EQ(log.messages()[0].rfind("No se pudo convertir el archivo vacio.txt: ", 0), 0u);
        EXPECT_EQ(log.messages()[1], "Proceso concluido.");
        XlsxBook book = read_xlsx((dir / "libro.xlsx").string());
        // There is one sheet per converted file, in the order chosen; the empty file has no sheet.
        EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"501 datos generales", "Meta"}));
    }
    {
        ScriptedInteraction ui;
        ui.expect_open_files(files);
        ui.expect_save_file(QString());
        LogCapture log;
        menu.file_to_excel();
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Proceso cancelado."});
    }
    {
        ScriptedInteraction ui;
        // With no files chosen, only the open dialog is shown and nothing is logged, not even a
        // cancellation.
        ui.expect_open_files({});
        LogCapture log;
        menu.file_to_excel();
        EXPECT_EQ(ui.shown.size(), 1u);
        EXPECT_TRUE(log.messages().empty());
    }
}

}  // namespace
}  // namespace dovrel::test
