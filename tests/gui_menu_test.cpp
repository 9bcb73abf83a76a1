// tests/gui_menu_test.cpp
//
// The main menu driven offscreen with scripted answers to its dialogs: the
// questions it asks, the texts it shows, the log lines it writes and the
// workbooks its commands leave behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/app_state.h"
#include "app/mainmenu_screen.h"
#include "base/log_line.h"
#include "cfdi/status_query.h"
#include "forms/interaction_qt.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

const fs::path kCfdi = DOVREL_TEST_DATA_DIR "/fixtures/cfdi";
const fs::path kInvoice = kCfdi / "cfdi40/cfdi40-real.xml";
const fs::path kWithholding = kCfdi / "retenciones20/ret20-mexican-real.xml";

// The offscreen platform must be chosen before QApplication is constructed, because the platform
// plugin is loaded at construction. The instance is created once and kept for the whole program.
QApplication& app() {
    static int argc = 1;
    static char* argv[] = {(char*)"t", nullptr};
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// Log lines without their time stamp (the C time locale's stamp has five words).
std::mutex g_log_mutex;
// Filled by capture, which may run on a worker's thread. Every access takes g_log_mutex.
std::vector<std::string> g_log;

void capture(const std::string& line) {
    std::string message = line;
    // Drops the first five space-separated words, one per pass. For example, "w1 w2 w3 w4 w5
    // Proceso iniciado.\n" ends as "Proceso iniciado.". If a line has no space left, find returns
    // npos, npos + 1 is 0, and the line stays as it is.
    for (int blanks = 0; blanks < 5; ++blanks) message = message.substr(message.find(' ') + 1);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    // The sink can be called from the worker's thread while the test thread reads the log.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(message);
}

// Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
}

// The menu's own lines, in order; the pipeline's lines are left out.
std::vector<std::string> menu_log() {
    static const std::set<std::string> menu_lines = {
        "Proceso iniciado.", "Proceso cancelado.", "Proceso concluido.",
        "No se encontró ningun CFDI.", "Se validara la vigencia de los CFDI"};
    std::vector<std::string> out;
    for (const std::string& line : logged())
        if (menu_lines.count(line) || line.rfind("Error: ", 0) == 0) out.push_back(line);
    return out;
}

// A key shortcut clicks its button after a short animation: processes events
// until the condition holds or a second has passed.
template <class Condition>
void wait_for(Condition done) {
    // Waits at most 50 × 20 ms = 1 s. qWait processes events, so queued clicks and signals arrive.
    for (int i = 0; i < 50 && !done(); ++i) QTest::qWait(20);
}

struct Message {
    QString content, title, ok, no;
    bool buttons = false;
};

// Answers every dialog from queues filled by the test and records what was asked.
class Script : public Interaction {
public:
    // Answers are consumed only by questions, meaning calls with buttons set. One-button messages
    // return true without taking an answer.
    std::deque<bool> answers;
    std::deque<std::optional<QString>> rfcs;
    std::deque<QString> folders;
    std::deque<QString> save_paths;

    std::vector<Message> messages;
    QStringList rfc_titles, folder_captions, save_defaults, save_captions, save_filters, opened;

    bool message_pop(const QString& content, bool buttons, const QString& title,
                     const QString& ok, const QString& no) override {
        messages.push_back({content, title, ok, no, buttons});
        if (!buttons) return true;
        if (answers.empty()) {
            // An unplanned question fails the test and is answered "no", so the code under test
            // goes on rather than blocking.
            ADD_FAILURE() << "unexpected question: " << content.toStdString();
            return false;
        }
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<QString> dialog_box(const QString& title) override {
        rfc_titles << title;
        // An empty queue answers as a closed dialog would, with nullopt. Likewise, empty folder
        // and save queues return an empty string, as a cancelled chooser does.
        if (rfcs.empty()) return std::nullopt;
        auto rfc = rfcs.front();
        rfcs.pop_front();
        return rfc;
    }
    QString existing_directory(QWidget*, const QString& caption) override {
        folder_captions << caption;
        if (folders.empty()) return {};
        QString f = folders.front();
        folders.pop_front();
        return f;
    }
    QString save_file_name(QWidget*, const QString& caption, const QString& default_name,
                           const QString& filter) override {
        save_captions << caption;
        save_defaults << default_name;
        save_filters << filter;
        if (save_paths.empty()) return {};
        QString p = save_paths.front();
        save_paths.pop_front();
        return p;
    }
    void open_file(const QString& target) override { opened << target; }

    // Only the message texts, in the order they were shown.
    QStringList contents() const {
        QStringList out;
        for (const auto& m : messages) out << m.content;
        return out;
    }
};

struct Folder {
    ::dovrel::TempDir made{"dovrel_menu"};
    fs::path path = made.path();
    void copy(const fs::path& from, const std::string& rel) const {
        // Creates any missing parent folders first, so a relative path such as "sub/deeper/x.xml"
        // works.
        fs::create_directories((path / rel).parent_path());
        fs::copy_file(from, path / rel);
    }
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((path / rel).parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the next line runs.
        std::ofstream(path / rel) << text;
    }
    // With no argument, returns the folder itself.
    QString q(const std::string& rel = "") const {
        return QString::fromStdString((rel.empty() ? path : path / rel).string());
    }
};

const QString kStatusQuestion = QStringLiteral("¿Desea validar el estatus de vigencia de los CFDI?");
const QString kPayrollQuestion =
    QStringLiteral("¿Definir los conceptos de nómina conforme a la clave agrupadora?");

class MenuTest : public ::testing::Test {
protected:
    // The application must exist before the fixture's widgets.
    static void SetUpTestSuite() { app(); }

    void SetUp() override {
        // Installed before the menu is built, so every dialog and log line of the menu goes to the
        // script and to capture.
        set_interaction(&script);
        set_log_sink(&capture);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        // The pages the menu switches to; their own screens are not needed here.
        stack.addWidget(new QWidget);
        // With one page before the menu and three after it, the stack has pages for the menu's
        // switches to land on.
        menu = new Mainmenu(&stack);
        stack.addWidget(menu);
        for (int i = 0; i < 3; ++i) stack.addWidget(new QWidget);
        stack.setCurrentIndex(Mainmenu::menu_widget);
    }
    void TearDown() override {
        // Ends any worker before the page goes away.
        delete menu;
        set_log_sink(nullptr);
        set_interaction(nullptr);
    }

    // Processes events until the menu has left its busy state.
    void wait_idle(int seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // Polls busy() every 20 ms while processing events, until the deadline.
        while (menu->busy() && std::chrono::steady_clock::now() < until)
            QTest::qWait(20);
        // A fatal assertion in a helper only returns from the helper; the calling test continues
        // with the failure recorded.
        ASSERT_FALSE(menu->busy()) << "the run did not end";
        // Anything a worker might still send would arrive now.
        QTest::qWait(50);
    }

    // Only the seven command buttons. Suggestions and documentation stay enabled during a run, as
    // the busy test checks.
    bool buttons_enabled() const {
        const Ui_Menu& ui = menu->ui;
        for (QPushButton* b : {ui.xml_button, ui.pdf_button, ui.calculate_button, ui.txt_button,
                               ui.solicitar_button, ui.validar_button, ui.util_button})
            if (!b->isEnabled()) return false;
        return true;
    }

    // menu is deleted in TearDown, so when stack is destroyed it only deletes the placeholder
    // pages.
    Script script;
    QStackedWidget stack;
    Mainmenu* menu = nullptr;
};

// A socket that accepts connections into its backlog and never answers:
// every SAT status query against it waits for its time limit.
class SilentServer {
public:
    SilentServer() {
        // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname
        // then reads back.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Connections complete in the kernel's backlog but are never accepted. A client sending a
        // request therefore waits for a reply until its own time limit.
        listen(fd_, 128);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// ---------------------------------------------------------------------------

TEST_F(MenuTest, IdleScreenHidesProgressAndSwitchesPagesByKey) {
    EXPECT_TRUE(menu->ui.progressBar->isHidden());
    EXPECT_TRUE(menu->ui.stop_button->isHidden());
    EXPECT_TRUE(buttons_enabled());
    EXPECT_EQ(menu->current_worker(), nullptr);

    stack.show();
    stack.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&stack));
    struct Case {
        Qt::Key key;
        int page;
    };
    // The menu is shown again before each key, because the previous key left it on another page.
    for (const Case& c : {Case{Qt::Key_1, Mainmenu::request_widget},
                          Case{Qt::Key_2, Mainmenu::validate_widget},
                          Case{Qt::Key_8, Mainmenu::util_widget}}) {
        stack.setCurrentIndex(Mainmenu::menu_widget);
        // Sent to the native window, as a real key press arrives, so the shortcut is dispatched by
        // the application.
        QTest::keyClick(stack.windowHandle(), c.key);
        wait_for([&] { return stack.currentIndex() == c.page; });
        EXPECT_EQ(stack.currentIndex(), c.page) << "key " << c.key;
    }

    // 9 opens the suggestions; the manual button has no key.
    stack.setCurrentIndex(Mainmenu::menu_widget);
    // Suggestions asks a two-button question; false leaves it without opening anything.
    script.answers = {false};
    QTest::keyClick(stack.windowHandle(), Qt::Key_9);
    wait_for([&] { return !script.messages.empty(); });
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].title, "Dovrel CFDI. Sugerencias");
    EXPECT_TRUE(menu->ui.documentation_button->shortcut().isEmpty());
    stack.hide();
}

TEST_F(MenuTest, SuggestionsOpenAMailOnlyToAConfiguredAddress) {
    qputenv("DOVREL_CONTACT_EMAIL", "soporte@example.com");
    // One answer per click: false for "Regresar" on the first click, true for "Enviar correo" on
    // the second.
    script.answers = {false, true};
    menu->ui.suggestions_button->click();  // "Regresar": nothing is opened
    EXPECT_TRUE(script.opened.isEmpty());
    menu->ui.suggestions_button->click();  // "Enviar correo"
    ASSERT_EQ(script.messages.size(), 2u);
    EXPECT_EQ(script.messages[1].ok, "Enviar correo");
    EXPECT_EQ(script.messages[1].no, "Regresar");
    EXPECT_TRUE(script.messages[1].buttons);
    EXPECT_TRUE(script.messages[1].content.startsWith(
        "Estamos interesados en conocer la opinión de nuestros usuarios sobre Dovrel CFDI."));
    EXPECT_EQ(script.opened, QStringList{"mailto:soporte@example.com"});

    // Without an address "Enviar correo" explains instead of opening an empty mail.
    qunsetenv("DOVREL_CONTACT_EMAIL");
    // One click now shows the question and then a one-button explanation, bringing the total to
    // four messages.
    script.answers = {true};
    menu->ui.suggestions_button->click();
    ASSERT_EQ(script.messages.size(), 4u);
    EXPECT_TRUE(script.messages[3].content.startsWith("No hay un correo de contacto configurado."));
    EXPECT_FALSE(script.messages[3].buttons);
    // Still only the mail opened by the earlier click.
    EXPECT_EQ(script.opened.size(), 1);
}

// The manual: the configured address, else the manual installed beside the
// program, else the maker's server; with none of them the user is told.
TEST_F(MenuTest, ManualOpensTheAddressTheShippedFileOrTheServer) {
    const fs::path shipped = fs::path(DOVREL_BINARY_DIR) / "Manual de usuario Dovrel CFDI.html";
    ASSERT_TRUE(fs::exists(shipped)) << "the build installs the manual beside the program";
    // The test program stands for the program: the manual goes beside it.
    const fs::path beside =
        fs::path(QCoreApplication::applicationDirPath().toStdString()) / shipped.filename();
    // placed records whether the test created the copy beside the program. At the end, the test
    // removes its own copy or puts back the one that was there.
    const bool placed = !fs::exists(beside);
    if (placed) fs::copy_file(shipped, beside);

    struct Case {
        const char* name;
        const char* documentation_url;
        const char* file_server_url;
        bool manual_beside;
        QString opened;  // empty: nothing opened, a message instead
    } cases[] = {
        {"address", "https://ayuda.example.com/manual", "https://files.example.com", true,
         "https://ayuda.example.com/manual"},
        {"shipped", "", "https://files.example.com", true, QString::fromStdString(beside.string())},
        {"server", "", "https://files.example.com/", false,
         "https://files.example.com/files/Dovrel_CFDI/Manual%20de%20usuario%20Dovrel%20CFDI.pdf"},
        {"none", "", "", false, ""},
    };
    // The cases run in order: the first two need the manual beside the program, and the last two
    // remove it. The "server" case shows that a server address ending in "/" gives a single "/"
    // before "files".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("DOVREL_DOCUMENTATION_URL", c.documentation_url);
        qputenv("DOVREL_FILE_SERVER_URL", c.file_server_url);
        // fs::remove on a missing file returns false without throwing, so the last case can remove
        // again.
        if (!c.manual_beside) fs::remove(beside);
        script.opened.clear();
        script.messages.clear();
        menu->ui.documentation_button->click();
        if (c.opened.isEmpty()) {
            EXPECT_TRUE(script.opened.isEmpty());
            EXPECT_EQ(script.contents(), QStringList{"No se encontró el manual de usuario."});
        } else {
            EXPECT_EQ(script.opened, QStringList{c.opened});
            EXPECT_TRUE(script.messages.empty());
        }
    }
    if (!placed) fs::copy_file(shipped, beside);
    else fs::remove(beside);
    qunsetenv("DOVREL_DOCUMENTATION_URL");
    qunsetenv("DOVREL_FILE_SERVER_URL");
}

TEST_F(MenuTest, TaxCommandChecksTheRfcBeforeAskingForAFolder) {
    struct Case {
        std::optional<QString> rfc;
        bool folder_asked;
        bool refused;
    };
    // Only RFCs of 12 or 13 characters pass, counting blanks and keeping case. Both 11 and 14
    // characters are refused. An empty answer or a closed dialog stops without a message.
    const Case cases[] = {
        {QStringLiteral("AAA010101AA"), false, true},     // 11
        {QStringLiteral("AAA010101AAA"), true, false},    // 12
        {QStringLiteral("COSC8001137NA"), true, false},   // 13
        {QStringLiteral("cosc8001137na"), true, false},   // case is kept as typed
        {QStringLiteral(" AAA010101AA"), true, false},    // a blank counts
        {QStringLiteral("COSC8001137NAX"), false, true},  // 14
        {QStringLiteral(""), false, false},               // accepted empty: stop silently
        {std::nullopt, false, false},                     // dialog closed
    };
    for (const Case& c : cases) {
        // A fresh Script for each case, so queues and records start empty.
        script = Script();
        script.answers = {true};  // accept the notice
        script.rfcs = {c.rfc};
        // The folder queue is empty, so the chooser returns nothing and the command stops there.
        menu->xml_to_excel(true);  // the folder chooser is cancelled
        const std::string label = c.rfc ? c.rfc->toStdString() : "(closed)";
        EXPECT_EQ(script.rfc_titles, QStringList{"Impuestos con CFDI"}) << label;
        EXPECT_EQ(script.folder_captions.size(), c.folder_asked ? 1 : 0) << label;
        const bool refused =
            script.contents().contains(QStringLiteral("Verifica el RFC introducido."));
        EXPECT_EQ(refused, c.refused) << label;
        // A refused RFC shows the notice plus the refusal; otherwise only the notice is shown.
        EXPECT_EQ(script.messages.size(), c.refused ? 2u : 1u) << label;
    }

    // The notice and what "Regresar" does.
    script = Script();
    // "Regresar" on the notice stops before the RFC is asked, and nothing is logged.
    script.answers = {false};
    menu->xml_to_excel(true);
    ASSERT_EQ(script.messages.size(), 1u);
    const Message& notice = script.messages[0];
    EXPECT_EQ(notice.title, "Impuestos con CFDI");
    EXPECT_EQ(notice.ok, "Aceptar");
    EXPECT_EQ(notice.no, "Regresar");
    for (const char* part : {"<b>Disponibilidad:</b> Esta funcionalidad está disponible para "
                             "CFDI timbrados a partir del 1 de abril de 2023.",
                             "<b>Actualización de Datos:</b>", "<b>Precauciones:</b>", "<li>",
                             "<ul>"})
        EXPECT_TRUE(notice.content.contains(QString::fromUtf8(part))) << part;
    EXPECT_TRUE(script.rfc_titles.isEmpty());
    EXPECT_TRUE(logged().empty());
}

TEST_F(MenuTest, CancellingTheSaveDialogLogsStartAndCancel) {
    Folder dir;
    dir.copy(kInvoice, "a.xml");
    struct Case {
        bool calculate;
        QString rfc;
        QString name_pattern;
    };
    const Case cases[] = {
        {false, "", " XML_a_Excel"},
        {true, "COSC8001137NA", " Cálculo de impuestos COSC8001137NA"},
    };
    for (const Case& c : cases) {
        script = Script();
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        // In the tax case the first answer accepts the notice. The last two decline the status
        // check and the grouping key. With no save path queued, the save dialog is cancelled.
        script.answers = c.calculate ? std::deque<bool>{true, false, false}
                                     : std::deque<bool>{false, false};
        if (c.calculate) script.rfcs = {c.rfc};
        script.folders = {dir.q()};
        menu->xml_to_excel(c.calculate);

        EXPECT_EQ(script.folder_captions, QStringList{"Selecciona el directorio"});
        EXPECT_EQ(script.save_captions, QStringList{"Guardar como"});
        EXPECT_EQ(script.save_filters, QStringList{"Libro de Excel (*.xlsx)"});
        ASSERT_EQ(script.save_defaults.size(), 1);
        // The name is proposed inside the chosen folder, after a file-name stamp.
        const QRegularExpression name(
            "^" + QRegularExpression::escape(dir.q() + "/") +
            R"(\d{4} \w{3} \d{2}, \d{2}_\d{2}_\d{2} (AM|PM))" +
            QRegularExpression::escape(c.name_pattern) + "$");
        EXPECT_TRUE(name.match(script.save_defaults[0]).hasMatch())
            << script.save_defaults[0].toStdString();

        // Nothing is shown after the two questions.
        const QStringList shown = script.contents();
        ASSERT_GE(shown.size(), 2);
        EXPECT_EQ(shown.mid(shown.size() - 2), QStringList({kStatusQuestion, kPayrollQuestion}));
        // The start and the cancellation are both logged, even though no worker was started.
        EXPECT_EQ(menu_log(), (std::vector<std::string>{"Proceso iniciado.", "Proceso cancelado."}));
        // A cancelled save dialog leaves no worker behind and the menu idle.
        EXPECT_EQ(menu->current_worker(), nullptr);
        EXPECT_FALSE(menu->busy());
    }
}

TEST_F(MenuTest, FinishedRunReportsCountsOrTaxMessage) {
    // The quotes are HTML entities, because the message is shown as rich text.
    const QString kUnreachableHtml = QStringLiteral(
        "No se pudo conectar con el servicio de consulta de estatus del SAT: los CFDI que no se "
        "validaron muestran &quot;Validación fallida&quot; en la columna &quot;Estado&quot;.");
    struct Case {
        QVariantMap result;
        bool open;
        QString message;
    };
    // Duplicados = total − global − withholding − errors, and Correctos = global + withholding.
    // For example, 1500 − 1200 − 100 − 50 = 150 and 1200 + 100 = 1,300. Counts use comma thousands
    // separators, as in 1,232,567 = 1234567 − 999 − 1 − 1000.
    const Case cases[] = {
        {{{"save_file", "/tmp/a.xlsx"}, {"directory_list_len", 1500}, {"global_len", 1200},
          {"withhold_len", 100}, {"error_len", 50}, {"calculate", false}},
         true,
         "Proceso concluido<br>Duplicados: 150<br>Errores: 50<br>Correctos: 1,300<br>"
         "Total: 1,500<br>¿Desea abrir el documento?"},
        {{{"save_file", "/tmp/b.xlsx"}, {"directory_list_len", 1234567}, {"global_len", 999},
          {"withhold_len", 1}, {"error_len", 1000}, {"calculate", false}},
         false,
         "Proceso concluido<br>Duplicados: 1,232,567<br>Errores: 1,000<br>Correctos: 1,000<br>"
         "Total: 1,234,567<br>¿Desea abrir el documento?"},
        {{{"save_file", "/tmp/c.xlsx"}, {"directory_list_len", 3}, {"global_len", 3},
          {"withhold_len", 0}, {"error_len", 0}, {"calculate", true}},
         true, "Proceso concluido.<br><br>¿Desea abrir el documento?"},
        // SAT's status service could not be reached: said before the question.
        {{{"save_file", "/tmp/d.xlsx"}, {"directory_list_len", 2}, {"global_len", 2},
          {"withhold_len", 0}, {"error_len", 0}, {"calculate", false}, {"status_unreachable", true}},
         false,
         "Proceso concluido<br>Duplicados: 0<br>Errores: 0<br>Correctos: 2<br>Total: 2<br>" +
             kUnreachableHtml + "<br>¿Desea abrir el documento?"},
        {{{"save_file", "/tmp/e.xlsx"}, {"directory_list_len", 2}, {"global_len", 2},
          {"withhold_len", 0}, {"error_len", 0}, {"calculate", true}, {"status_unreachable", true}},
         false, "Proceso concluido.<br><br>" + kUnreachableHtml + "<br>¿Desea abrir el documento?"},
        // Tables that went on past one sheet: said before the question too.
        {{{"save_file", "/tmp/f.xlsx"}, {"directory_list_len", 2}, {"global_len", 2},
          {"withhold_len", 0}, {"error_len", 0}, {"calculate", true}, {"status_unreachable", true},
          {"continued", QStringList{"La tabla Emitidos pue continúa en 1 hoja más (Emitidos pue (2))."}}},
         false,
         "Proceso concluido.<br><br>" + kUnreachableHtml +
             "<br>La tabla Emitidos pue continúa en 1 hoja más (Emitidos pue (2)).<br>¿Desea abrir el documento?"},
    };
    for (const Case& c : cases) {
        script = Script();
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        // Puts the menu in its busy state, with the command buttons disabled, as a started run
        // would. The finished handler must then return it to idle.
        menu->show_progress(5);
        EXPECT_FALSE(buttons_enabled());
        script.answers = {c.open};
        menu->_on_excel_finished(c.result);
        EXPECT_FALSE(menu->busy());
        EXPECT_TRUE(buttons_enabled());
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_EQ(script.messages[0].content, c.message);
        EXPECT_EQ(script.messages[0].ok, "Sí");
        EXPECT_TRUE(script.messages[0].no.isEmpty());  // the toolkit's own No
        EXPECT_EQ(script.opened,
                  c.open ? QStringList{c.result["save_file"].toString()} : QStringList{});
        EXPECT_EQ(menu_log(), std::vector<std::string>{"Proceso concluido."});
        const std::vector<std::string> lines = logged();
        // The unreachable-service line is logged exactly once when the result says so, and never
        // otherwise.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kStatusUnreachableMessage),
                  c.result.value("status_unreachable").toBool() ? 1 : 0);
    }
}

TEST_F(MenuTest, FolderWithoutXmlEndsWithNoCfdi) {
    Folder dir;
    // Neither a .txt file nor a name ending in .xml.bak counts as a CFDI.
    dir.write("notas.txt", "no xml here");
    dir.write("sub/datos.xml.bak", "<a/>");
    script.answers = {false, false};
    script.folders = {dir.q()};
    // A save path is given, yet no workbook is written when no CFDI is found.
    script.save_paths = {dir.q("out.xlsx")};
    menu->xml_to_excel(false);
    wait_idle();

    EXPECT_EQ(script.contents(),
              QStringList({kStatusQuestion, kPayrollQuestion, "No se encontró ningun CFDI."}));
    EXPECT_EQ(script.save_captions.size(), 1);
    EXPECT_EQ(menu_log(),
              (std::vector<std::string>{"Proceso iniciado.", "No se encontró ningun CFDI."}));
    EXPECT_FALSE(fs::exists(dir.path / "out.xlsx"));
    EXPECT_TRUE(buttons_enabled());
}

TEST_F(MenuTest, CancelPressedAsTheRunEndsReportsOnlyTheCancellation) {
    // The worker has ended and its outcome waits in the queue when the user
    // presses "Cancelar": the screen must not report both.
    Folder dir;
    // The folder is empty, so the worker ends almost at once with "no CFDI".
    script.answers = {false, false};
    script.folders = {dir.q()};
    script.save_paths = {dir.q("out.xlsx")};
    menu->xml_to_excel(false);
    ASSERT_NE(menu->current_worker(), nullptr);
    menu->current_worker()->wait();  // ended; "no CFDI" is queued, not yet delivered
    // The stop click comes before the queued outcome is delivered. The QTest::qWait that follows
    // would deliver it if it were still pending.
    menu->ui.stop_button->click();
    QTest::qWait(100);
    EXPECT_EQ(script.contents(),
              QStringList({kStatusQuestion, kPayrollQuestion, "Proceso cancelado."}));
    EXPECT_FALSE(menu->busy());
}

// Five XML files count: three copies of the invoice (with .xml, .XML and .Xml endings, in
// subfolders), the withholding and a broken file. That gives 1 error, 2 correct (invoice and
// withholding) and 5 − 1 − 1 − 1 = 2 duplicates. leeme.txt is not counted.
TEST_F(MenuTest, StandardRunCountsDuplicatesErrorsAndOpensTheWorkbook) {
    Folder dir;
    dir.copy(kInvoice, "a.xml");
    dir.copy(kInvoice, "sub/a copia.XML");
    dir.copy(kInvoice, "sub/deeper/a otra.Xml");
    dir.copy(kWithholding, "retencion.xml");
    dir.write("roto.xml", "<cfdi:Comprobante Version=\"4.0\"");
    dir.write("leeme.txt", "not counted");
    const Folder out;

    script.answers = {false, false, true};  // no status, no grouping key, open it
    script.folders = {dir.q()};
    // A path without the extension gets the filter's one.
    script.save_paths = {out.q("reporte")};
    menu->xml_to_excel(false);
    ASSERT_NE(menu->current_worker(), nullptr);
    wait_idle();

    const QStringList shown = script.contents();
    ASSERT_EQ(shown.size(), 3) << shown.join("\n").toStdString();
    EXPECT_EQ(shown[2],
              "Proceso concluido<br>Duplicados: 2<br>Errores: 1<br>Correctos: 2<br>Total: 5<br>"
              "¿Desea abrir el documento?");
    // The filter's extension was added to the chosen path "reporte".
    EXPECT_EQ(script.opened, QStringList{out.q("reporte.xlsx")});
    EXPECT_TRUE(fs::exists(out.path / "reporte.xlsx"));
    // The bar named the last stage, without a percentage that stood at 100.
    EXPECT_EQ(menu->ui.progressBar->format(), "Escribiendo archivo Excel...");
    EXPECT_EQ(menu_log(),
              (std::vector<std::string>{"Proceso iniciado.", "Proceso concluido."}));
    // The worker is kept after its run.
    EXPECT_NE(menu->current_worker(), nullptr);
    EXPECT_FALSE(menu->current_worker()->isRunning());
}

TEST_F(MenuTest, StandardRunSaysWhichTablesWentOnToFurtherSheets) {
    // Sheets of one row: the invoice's two line items take two.
    qputenv("DOVREL_MAX_SHEET_ROWS", "3");
    Folder dir;
    dir.copy(kInvoice, "a.xml");
    const Folder out;
    script.answers = {false, false, false};
    script.folders = {dir.q()};
    script.save_paths = {out.q("reporte.xlsx")};
    menu->xml_to_excel(false);
    wait_idle();
    // Unset only after the run has ended.
    qunsetenv("DOVREL_MAX_SHEET_ROWS");

    const QStringList shown = script.contents();
    ASSERT_EQ(shown.size(), 3) << shown.join("\n").toStdString();
    EXPECT_EQ(shown[2],
              "Proceso concluido<br>Duplicados: 0<br>Errores: 0<br>Correctos: 1<br>Total: 1<br>"
              "La tabla Concepto continúa en 1 hoja más (Concepto (2)).<br>¿Desea abrir el documento?");
    const XlsxBook book = read_xlsx((out.path / "reporte.xlsx").string());
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Global", "Concepto", "Concepto (2)"}));
}

TEST_F(MenuTest, ExportWaitsForTheExchangeRatesWhileTheWindowKeepsWorking) {
    // The exchange-rate load is still fetching when the user picks the path.
    app_state().load_b.start([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ReportTable rates({"Fecha", "Tipo de cambio"});
        rates.append_row({Cell("02/01/2025"), Cell(20.5)});
        app_state().exchange_df = rates;
    });
    Folder dir;
    dir.copy(kInvoice, "a.xml");
    script.answers = {false, false, false};
    script.folders = {dir.q()};
    script.save_paths = {dir.q("out.xlsx")};
    bool ran_while_waiting = false;
    // The timer fires 100 ms in, while xml_to_excel has not yet returned. It sees no worker and an
    // idle menu, which shows that events are processed during the wait and that the run has not
    // started yet.
    QTimer::singleShot(100, menu, [&] {
        ran_while_waiting = !menu->busy() && menu->current_worker() == nullptr;
    });
    menu->xml_to_excel(false);
    EXPECT_TRUE(ran_while_waiting);
    // By the time xml_to_excel returns, the load has finished.
    EXPECT_TRUE(app_state().load_b.finished());
    wait_idle();

    // The worker got the table the load published.
    const std::vector<std::string> sheets = read_xlsx((dir.path / "out.xlsx").string()).sheet_names();
    ASSERT_FALSE(sheets.empty());
    // The first sheet holds the exchange rates; its name is compared in lowercase.
    EXPECT_EQ(QString::fromStdString(sheets.front()).toLower().toStdString(), "tipo cambio");
}

TEST_F(MenuTest, TaxRunForAReceivedInvoiceOffersTheWorkbook) {
    Folder dir;
    dir.copy(kInvoice, "recibida.xml");
    script.answers = {true, false, false, false};  // notice, no status, no key, don't open
    script.rfcs = {QStringLiteral("COSC8001137NA")};
    script.folders = {dir.q()};
    script.save_paths = {dir.q("impuestos.xlsx")};
    menu->xml_to_excel(true);
    wait_idle();

    ASSERT_FALSE(script.messages.empty());
    EXPECT_EQ(script.messages.back().content,
              "Proceso concluido.<br><br>¿Desea abrir el documento?");
    EXPECT_TRUE(fs::exists(dir.path / "impuestos.xlsx"));
    EXPECT_TRUE(script.opened.isEmpty());
}

TEST_F(MenuTest, WorkerFailureIsShownAndTheScreenReturnsToIdle) {
    Folder dir;
    dir.copy(kInvoice, "a.xml");
    script.answers = {false, false};
    script.folders = {dir.q()};
    // The folder "no existe" is missing, so writing the workbook fails.
    script.save_paths = {dir.q("no existe/out.xlsx")};
    menu->xml_to_excel(false);
    wait_idle();

    const QStringList shown = script.contents();
    ASSERT_EQ(shown.size(), 3);
    EXPECT_TRUE(shown[2].startsWith("Ocurrió un error durante el proceso:<br>"))
        << shown[2].toStdString();
    const auto log = menu_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].rfind("Error: ", 0), 0u) << log[1];
    // Skips the seven characters of "Error: ". The logged error must equal the text shown after
    // the message's prefix.
    EXPECT_EQ(QString::fromStdString(log[1].substr(7)),
              shown[2].mid(QStringLiteral("Ocurrió un error durante el proceso:<br>").size()));
    EXPECT_TRUE(buttons_enabled());
}

TEST_F(MenuTest, BusyRunRefusesOtherWorkAndCancelsAfterRunningReads) {
    // Every status query hangs until its time limit, so the run is still
    // reading when the user cancels.
    SilentServer sat;
    qputenv("DOVREL_SAT_STATUS_URL", QByteArray::fromStdString(sat.url()));
    // Each status query could wait 30 s, far longer than the cancel below is allowed to take.
    qputenv("DOVREL_SAT_STATUS_TIMEOUT_S", "30");
    qputenv("DOVREL_FILE_SERVER_URL", "https://files.example.com");
    Folder dir;
    for (int i = 0; i < 40; ++i) dir.copy(kInvoice, "f" + std::to_string(i) + ".xml");

    script.answers = {true, false};  // query SAT's status
    script.folders = {dir.q()};
    script.save_paths = {dir.q("out.xlsx")};
    menu->xml_to_excel(false);
    ASSERT_TRUE(menu->busy());
    ASSERT_TRUE(menu->current_worker()->isRunning());
    // The maximum is the number of files, 40. The value stays 0 while the first file's status
    // query hangs.
    EXPECT_EQ(menu->ui.progressBar->maximum(), 40);
    EXPECT_EQ(menu->ui.progressBar->value(), 0);
    // The format leaves its "%p%" default once the first stage name arrives.
    wait_for([&] { return menu->ui.progressBar->format() != "%p%"; });
    EXPECT_EQ(menu->ui.progressBar->text(), "Leyendo archivos XML... 0%");
    EXPECT_FALSE(menu->ui.stop_button->isHidden());
    EXPECT_FALSE(buttons_enabled());
    EXPECT_TRUE(menu->ui.suggestions_button->isEnabled());
    EXPECT_TRUE(menu->ui.documentation_button->isEnabled());
    // The line announcing the status check is logged before the start line.
    EXPECT_EQ(menu_log(), (std::vector<std::string>{"Se validara la vigencia de los CFDI",
                                                     "Proceso iniciado."}));

    // Nothing else starts or opens while busy.
    const std::size_t asked = script.messages.size();
    QThread* worker = menu->current_worker();
    // While busy, these calls ask nothing and start nothing. The checks below compare against the
    // message count and worker taken before them.
    menu->xml_to_excel(false);
    menu->xml_to_excel(true);
    menu->ui.suggestions_button->click();
    menu->ui.documentation_button->click();
    menu->ui.util_button->click();
    EXPECT_EQ(script.messages.size(), asked);
    // Only the first run's folder chooser was shown, and no RFC was asked.
    EXPECT_TRUE(script.folder_captions.size() == 1 && script.rfc_titles.isEmpty());
    EXPECT_TRUE(script.opened.isEmpty());
    EXPECT_EQ(menu->current_worker(), worker);
    EXPECT_EQ(stack.currentIndex(), Mainmenu::menu_widget);

    const auto started = std::chrono::steady_clock::now();
    // The click returns only after the worker has ended, since isRunning is false right after it.
    menu->ui.stop_button->click();
    const auto waited = std::chrono::steady_clock::now() - started;
    // The queries waiting on SAT are abandoned, not waited out to their limit.
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_FALSE(worker->isRunning());
    EXPECT_FALSE(menu->busy());
    EXPECT_TRUE(buttons_enabled());

    QTest::qWait(300);  // anything still queued would arrive now
    const QStringList shown = script.contents();
    EXPECT_EQ(shown.mid(asked), QStringList{"Proceso cancelado."});
    EXPECT_FALSE(fs::exists(dir.path / "out.xlsx"));
    // No line may report the run as concluded after the cancel.
    for (const std::string& line : menu_log()) EXPECT_NE(line, "Proceso concluido.");

    qunsetenv("DOVREL_SAT_STATUS_URL");
    qunsetenv("DOVREL_SAT_STATUS_TIMEOUT_S");
    qunsetenv("DOVREL_FILE_SERVER_URL");
}

}  // namespace
}  // namespace dovrel
