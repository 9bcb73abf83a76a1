// Start-up against a loopback stand-in of the maker's file server: the
// update check with its signed installer, the announcement, the failures of
// the server, the screen stack and the moves between its pages.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTranslator>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/log_line.h"
#include "app/login_screen.h"
#include "app/mainmenu_screen.h"
#include "app/startup_qt.h"
#include "download/solicitud_screen.h"
#include "download/validar_screen.h"
#include "gui_support.h"
#include "refdata/util_screen.h"
#include "support/fake_https.h"
#include "support/signing_key.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace dovrel::test {
namespace {

// The server's paths as the fake sees them (decoded).
const std::string kVersion = "/files/Dovrel_CFDI/Dovrel CFDI version.txt";
// Each path is the one the program asks for, already decoded, so spaces stand as spaces and
// replies_ can be keyed on it directly.
const std::string kAnnouncement = "/files/Dovrel_CFDI/Announcement.txt";
const std::string kInstaller = "/files/Dovrel_CFDI/Dovrel CFDI.exe";
const std::string kSignature = "/files/Dovrel_CFDI/Dovrel CFDI.exe.sig";

// The length is given explicitly so the embedded zero bytes are kept in the installer body; a
// plain C-string constructor would stop at the first one.
const std::string kInstallerBytes = std::string("MZ\x90\0\3\0 installer of 5.3.0", 26);

// One canned answer of the fake server: a status, 200 unless set, and a body sent as it stands
// even when the status is an error.
struct Reply {
    int status = 200;
    std::string body;
};

// The fixture runs each test inside a fresh temporary directory and a fake file server whose
// replies are set per path before serve() starts it.
class Startup : public ::testing::Test {
protected:
    // Switching the working directory to dir_ makes any downloaded installer land where
    // files_here() looks, and the saved path lets TearDown undo the switch.
    void SetUp() override {
        gui_app();
        use_test_ca();
        saved_dir_ = fs::current_path();
        fs::current_path(dir_);
        // Publishes the public half of key_, so an installer signed by key_ through offer_update
        // passes verification unless a test removes or replaces this variable.
        setenv("DOVREL_UPDATE_PUBLIC_KEY", key_.public_pem().c_str(), 1);
        // Cleared so the program's own time limit applies unless a test sets one, as the
        // unreachable-server test does.
        unsetenv("DOVREL_HTTP_TIMEOUT_S");
    }
    // Restores the working directory and removes the variables so a later test does not inherit
    // this test's server address, key or time limit.
    void TearDown() override {
        fs::current_path(saved_dir_);
        unsetenv("DOVREL_FILE_SERVER_URL");
        unsetenv("DOVREL_UPDATE_PUBLIC_KEY");
        unsetenv("DOVREL_HTTP_TIMEOUT_S");
    }

    //! Starts the fake file server with the replies set so far (others: 404).
    void serve() {
        // One handler for every path: it records the request, then answers from replies_ or with
        // 404, so order and count of requests can be asserted afterwards.
        server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // requested_ and replies_ are read here and also from the test body through
            // requested(), so both sides take mutex_.
            std::lock_guard<std::mutex> lock(mutex_);
            requested_.push_back(req.path);
            auto it = replies_.find(req.path);
            // An unknown path gets an HTML error page, much like a real server, which the tests
            // use to check that such a page is never taken for a version or an announcement.
            if (it == replies_.end()) {
                res.status = 404;
                res.set_content("<html><body>Not Found</body></html>", "text/html");
                return;
            }
            // The body is sent whatever the status, so a 404 or 500 reply still carries text the
            // program must not trust.
            res.status = it->second.status;
            res.set_content(it->second.body, "application/octet-stream");
        });
        server_.start();
        // The base address with an empty path; the program joins the server paths above onto it.
        setenv("DOVREL_FILE_SERVER_URL", server_.url("").c_str(), 1);
    }

    // Serves the given version text, the installer bytes and a signature of exactly those bytes
    // made by key_, which the key set in SetUp verifies.
    void offer_update(const std::string& version_text) {
        replies_[kVersion] = {200, version_text};
        replies_[kInstaller] = {200, kInstallerBytes};
        replies_[kSignature] = {200, key_.sign(kInstallerBytes)};
    }

    // Returns a copy taken under the lock, so the caller compares a stable list.
    std::vector<std::string> requested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requested_;
    }
    // Sorted names of everything in dir_, which lets tests assert that nothing, or only the
    // verified installer, was written.
    std::vector<std::string> files_here() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    SigningKey key_;
    FakeHttpsServer server_;
    std::map<std::string, Reply> replies_;
    std::mutex mutex_;
    std::vector<std::string> requested_;
    fs::path saved_dir_;
    // made_ is declared before dir_ so it is constructed first; dir_ is initialised from
    // made_.path() and would read an unbuilt object if the order were swapped.
    TempDir made_{"dovrel_startup"};
    fs::path dir_ = made_.path();
};

using Lines = std::vector<std::string>;

// Version 5.2.0 is the same as the running program's, so no dialog appears, the announcement is
// fetched next and an empty one is only logged.
TEST_F(Startup, WithoutUpdateBuildsTheFivePagesOnTheStartPage) {
    replies_[kVersion] = {200, "5.2.0\n"};
    replies_[kAnnouncement] = {200, ""};
    serve();
    ScriptedInteraction ui;
    LogCapture log;

    OpenedScreens opened = open_screens("id");
    ASSERT_NE(opened.window, nullptr);
    EXPECT_TRUE(ui.shown.empty());
    EXPECT_EQ(log.messages(), (Lines{"No hay actualizaciones.", "No hay notificación."}));
    EXPECT_EQ(requested(), (Lines{kVersion, kAnnouncement}));

    QStackedWidget& window = *opened.window;
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isWindow());
    ASSERT_EQ(window.count(), 5);
    EXPECT_NE(dynamic_cast<Login*>(window.widget(Mainmenu::login_widget)), nullptr);
    EXPECT_NE(dynamic_cast<Mainmenu*>(window.widget(Mainmenu::menu_widget)), nullptr);
    EXPECT_NE(dynamic_cast<Solicitud*>(window.widget(Mainmenu::request_widget)), nullptr);
    EXPECT_NE(dynamic_cast<Validar*>(window.widget(Mainmenu::validate_widget)), nullptr);
    EXPECT_NE(dynamic_cast<Util*>(window.widget(Mainmenu::util_widget)), nullptr);
    EXPECT_EQ(window.currentIndex(), Mainmenu::login_widget);
    // Equal minimum and maximum sizes fix the window at 340 by 450.
    EXPECT_EQ(window.size(), QSize(340, 450));
    EXPECT_EQ(window.minimumSize(), QSize(340, 450));
    EXPECT_EQ(window.maximumSize(), QSize(340, 450));
    EXPECT_EQ(window.windowTitle(), "Dovrel CFDI. Versión 5.2.0");

    // The icon file installed beside the program.
    const QIcon icon(QString(DOVREL_BINARY_DIR) + "/Dovrel.ico");
    EXPECT_FALSE(icon.availableSizes().isEmpty());
}

TEST_F(Startup, VersionsNotNewerOfferNothing) {
    replies_[kAnnouncement] = {200, ""};
    serve();
    // None is newer than 5.2.0: "5.2" equals it, 5.1.9 is older, blanks and the CR LF around 5.2.0
    // are ignored, and a 404 page or an empty body counts as no version.
    const Reply cases[] = {
        {200, "5.2"},        {200, "5.1.9"}, {200, " 5.2.0 \r\n"},
        {404, "<html><body>404 Not Found</body></html>"}, {200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // replies_ is looked up per request, so swapping the version reply between runs is enough;
        // the announcement stays empty in every case.
        replies_[kVersion] = c;
        ScriptedInteraction ui;
        LogCapture log;
        OpenedScreens opened = open_screens("id");
        EXPECT_NE(opened.window, nullptr);
        EXPECT_TRUE(ui.shown.empty());
        EXPECT_EQ(log.messages(), (Lines{"No hay actualizaciones.", "No hay notificación."}));
    }
}

TEST_F(Startup, DecliningTheUpdateEndsWithoutWindow) {
    // 5.10.0 must be found newer than 5.2.0, which holds only when parts are compared as numbers:
    // 10 > 2, while as text "5.10.0" sorts before "5.2.0".
    offer_update("5.10.0");
    serve();
    ScriptedInteraction ui;
    ui.expect_message(false);
    LogCapture log;

    OpenedScreens opened = open_screens("id");
    EXPECT_EQ(opened.window, nullptr);
    EXPECT_EQ(opened.exit_code, 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    const Shown& offer = ui.shown[0];
    EXPECT_EQ(offer.title, "Actualización");
    EXPECT_EQ(offer.text, "Actualización disponible a la versión 5.10.0");
    EXPECT_TRUE(offer.two_buttons);
    EXPECT_EQ(offer.ok, "Actualizar");
    EXPECT_EQ(offer.no, "Cancelar");
    // Declining ends start-up before the installer, its signature or the announcement is
    // requested.
    EXPECT_EQ(requested(), Lines{kVersion}) << "nothing downloaded, no announcement";
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(files_here().empty());
}

// The process as a whole: declining ends it with status 0 and the exit hook
// writes the last line.
TEST_F(Startup, DecliningEndsTheProcessWithSessionEndLast) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, which
    // the fake server's running threads make necessary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    offer_update("5.3.0");
    serve();
    // Inside the child, log lines go to stderr so the matcher sees them; the regex requires
    // "Sesión terminada." to be the final line, and the child exits with open_screens' exit code
    // when no window was made.
    EXPECT_EXIT(
        {
            set_log_sink([](const std::string& line) {
                std::fwrite(line.data(), 1, line.size(), stderr);
                std::fflush(stderr);
            });
            ScriptedInteraction ui;
            ui.expect_message(false);
            StartupOptions options;
            options.load_a = [] {};
            options.load_b = [] { log_line("Sin internet."); };
            const std::string id = prepare_startup(options);
            OpenedScreens opened = open_screens(id);
            std::exit(opened.window ? 1 : opened.exit_code);
        },
        ::testing::ExitedWithCode(0), "Sesión terminada\\.\n$");
}

TEST_F(Startup, AcceptedSignedInstallerIsWrittenAndOpened) {
    // The trailing CR LF must be trimmed, or it would end up in the dialog text and in the
    // installer's file name.
    offer_update("5.3.0\r\n");
    serve();
    ScriptedInteraction ui;
    ui.expect_message(true);
    // on_open records whether the installer already existed when it was opened, proving the file
    // is written before open_file is called.
    bool existed_when_opened = false;
    ui.on_open = [&](const QString& target) { existed_when_opened = fs::exists(target.toStdString()); };
    LogCapture log;

    OpenedScreens opened = open_screens("id");
    EXPECT_EQ(opened.window, nullptr);
    EXPECT_EQ(opened.exit_code, 0);
    const fs::path installer = dir_ / "Dovrel CFDI 5.3.0.exe";
    EXPECT_EQ(files_here(), Lines{"Dovrel CFDI 5.3.0.exe"});
    EXPECT_EQ(read(installer), kInstallerBytes);
    EXPECT_EQ(ui.messages(),
              (QStringList{"Actualización disponible a la versión 5.3.0",
                           "La versión 5.3.0 ha sido descargada exitosamente<br>y se abrirá a continuación."}));
    EXPECT_EQ(ui.message_titles(), (QStringList{"Actualización", "Actualización"}));
    ASSERT_EQ(ui.opened.size(), 1);
    EXPECT_EQ(fs::path(ui.opened[0].toStdString()), installer);
    EXPECT_TRUE(existed_when_opened);
    EXPECT_EQ(log.messages(), Lines{"La versión 5.3.0 se ha descargado."});
    // The installer is fetched before its signature, and the announcement never is, because
    // start-up ends after opening the installer.
    EXPECT_EQ(requested(), (Lines{kVersion, kInstaller, kSignature}));
}

// Each case must end start-up with no file written and nothing opened: a signature over other
// bytes, one by a different key, a missing or empty signature, and no public key at all.
TEST_F(Startup, UnverifiableInstallerIsNeverWrittenNorOpened) {
    struct Case {
        const char* name;
        Reply signature;
        bool key_configured;
    } cases[] = {
        {"signature of other bytes", {200, key_.sign("other bytes")}, true},
        {"signature by another key", {200, SigningKey().sign(kInstallerBytes)}, true},
        {"no signature published", {404, "Not Found"}, true},
        {"empty signature", {200, ""}, true},
        {"no key configured", {200, key_.sign(kInstallerBytes)}, false},
    };
    offer_update("5.3.0");
    serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The signature reply and the key variable change per case while version and installer
        // stay as offer_update set them.
        replies_[kSignature] = c.signature;
        if (c.key_configured)
            setenv("DOVREL_UPDATE_PUBLIC_KEY", key_.public_pem().c_str(), 1);
        else
            unsetenv("DOVREL_UPDATE_PUBLIC_KEY");
        ScriptedInteraction ui;
        ui.expect_message(true);
        LogCapture log;

        OpenedScreens opened = open_screens("id");
        EXPECT_EQ(opened.window, nullptr);
        EXPECT_EQ(opened.exit_code, 0);
        EXPECT_TRUE(files_here().empty());
        EXPECT_TRUE(ui.opened.isEmpty());
        // The first message is the update offer; the second is the verification failure.
        ASSERT_EQ(ui.messages().size(), 2);
        EXPECT_EQ(ui.messages()[1], "No fue posible verificar la actualización descargada.");
        EXPECT_EQ(log.messages(), Lines{"No se pudo verificar la actualización."});
    }
}

TEST_F(Startup, FailedInstallerDownloadIsShownAndEnds) {
    offer_update("5.3.0");
    // A server error on the installer itself ends start-up after an error message, before the
    // signature is requested.
    replies_[kInstaller] = {500, "Internal Server Error"};
    serve();
    ScriptedInteraction ui;
    ui.expect_message(true);
    LogCapture log;

    OpenedScreens opened = open_screens("id");
    EXPECT_EQ(opened.window, nullptr);
    EXPECT_EQ(opened.exit_code, 0);
    ASSERT_EQ(ui.shown.size(), 2u);
    EXPECT_EQ(ui.shown[1].title, "Error de conexión");
    EXPECT_EQ(ui.shown[1].text, "Ocurrió un error al realizar la descarga.");
    EXPECT_EQ(log.messages(), Lines{"Error al realizar la descarga."});
    EXPECT_TRUE(files_here().empty());
    EXPECT_TRUE(ui.opened.isEmpty());
}

// An empty installer body is treated as no update: no file is written, start-up goes on to the
// announcement and the window, and only the offer dialog was shown.
TEST_F(Startup, EmptyInstallerGoesOnAsIfNoUpdate) {
    offer_update("5.3.0");
    replies_[kInstaller] = {200, ""};
    replies_[kAnnouncement] = {200, ""};
    serve();
    ScriptedInteraction ui;
    ui.expect_message(true);
    LogCapture log;

    OpenedScreens opened = open_screens("id");
    EXPECT_NE(opened.window, nullptr);
    EXPECT_EQ(ui.shown.size(), 1u);
    EXPECT_TRUE(files_here().empty());
    EXPECT_EQ(log.messages(), Lines{"No hay notificación."});
    // No signature request follows, since there is no installer to verify.
    EXPECT_EQ(requested(), (Lines{kVersion, kInstaller, kAnnouncement}));
}

// A non-blank announcement is shown verbatim, HTML tags included, in a one-button dialog; an empty
// one, one of only blanks and line ends, or an error page shows nothing.
TEST_F(Startup, AnnouncementIsShownAsRichTextUnlessEmpty) {
    replies_[kVersion] = {200, "5.2.0"};
    serve();
    struct Case {
        const char* name;
        Reply announcement;
        QString shown;  // empty: no dialog
    } cases[] = {
        {"formatted text", {200, "<b>Aviso:</b> nueva versión<br>el lunes."},
         "<b>Aviso:</b> nueva versión<br>el lunes."},
        {"empty", {200, ""}, ""},
        {"only blanks and line ends", {200, " \r\n"}, ""},
        {"error page", {404, "<html>Not Found</html>"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replies_[kAnnouncement] = c.announcement;
        ScriptedInteraction ui;
        LogCapture log;
        OpenedScreens opened = open_screens("id");
        EXPECT_NE(opened.window, nullptr);
        if (c.shown.isEmpty()) {
            EXPECT_TRUE(ui.shown.empty());
            EXPECT_EQ(log.messages(), (Lines{"No hay actualizaciones.", "No hay notificación."}));
        } else {
            ASSERT_EQ(ui.shown.size(), 1u);
            EXPECT_EQ(ui.shown[0].title, "Notificación");
            EXPECT_EQ(ui.shown[0].text, c.shown);
            EXPECT_FALSE(ui.shown[0].two_buttons);
            // When the announcement is shown, "No hay notificación." is not logged, so only the
            // update line remains.
            EXPECT_EQ(log.messages(), Lines{"No hay actualizaciones."});
        }
    }
}

// A server that refuses connections, one that never answers (each request
// ends at the time limit), and no server configured at all.
TEST_F(Startup, UnreachableServerIsOnlyLogged) {
    // Three ways to fail, each logged as a connection error for the version and for the
    // announcement with nothing shown: a refused connection, a server that never answers, and an
    // empty address.
    SilentServer silent;
    // A one-second limit keeps the silent server's two hung requests short.
    setenv("DOVREL_HTTP_TIMEOUT_S", "1", 1);
    const std::string addresses[] = {
        "https://127.0.0.1:" + std::to_string(unused_port()),
        silent.url(""),
        "",
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        setenv("DOVREL_FILE_SERVER_URL", address.c_str(), 1);
        ScriptedInteraction ui;
        LogCapture log;
        OpenedScreens opened = open_screens("id");
        EXPECT_NE(opened.window, nullptr);
        EXPECT_TRUE(ui.shown.empty());
        EXPECT_EQ(log.messages(),
                  (Lines{"Error de conexión.", "No hay actualizaciones.", "Error de conexión."}));
    }
}

// Pressing a key animates a click that lands a moment later.
bool shows_page(QStackedWidget& window, int index) {
    // qWaitFor keeps processing events while it polls, so the animated click can land; it gives
    // false after 2000 ms without the page.
    return QTest::qWaitFor([&] { return window.currentIndex() == index; }, 2000);
}

TEST_F(Startup, IniciarOpensTheMenuAndKeysMoveBetweenPages) {
    // build_window gives the page stack without the update and announcement checks, so no server
    // is needed.
    std::unique_ptr<QStackedWidget> window = build_window();
    window->show();
    window->activateWindow();
    // Key clicks reach the window only once it is active, so the test stops here if that never
    // happens.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    LogCapture log;

    auto* login = dynamic_cast<Login*>(window->widget(Mainmenu::login_widget));
    ASSERT_NE(login, nullptr);
    // The mouse click on the start button is delivered at once, so the page can be checked without
    // waiting.
    QTest::mouseClick(login->ui.login_button, Qt::LeftButton);
    EXPECT_EQ(window->currentIndex(), Mainmenu::menu_widget);
    EXPECT_EQ(log.messages(), Lines{"Inicio de sesión."});
    EXPECT_EQ(window->size(), QSize(340, 450));

    const struct {
        Qt::Key key;
        int page;
    } keys[] = {{Qt::Key_1, Mainmenu::request_widget},
                {Qt::Key_2, Mainmenu::validate_widget},
                {Qt::Key_8, Mainmenu::util_widget}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.page);
        // Keys 1, 2 and 8 open the request, validation and utility pages, and Shift+Escape returns
        // to the menu; the size stays fixed throughout.
        QTest::keyClick(window.get(), k.key);
        EXPECT_TRUE(shows_page(*window, k.page));
        QTest::keyClick(window.get(), Qt::Key_Escape, Qt::ShiftModifier);
        EXPECT_TRUE(shows_page(*window, Mainmenu::menu_widget));
        EXPECT_EQ(window->size(), QSize(340, 450));
    }
}

// Qt's own dialogs speak Spanish once the program has loaded Qt's catalogue:
// the standard buttons (the RFC dialog's OK, the toolkit's No) and the file
// dialogs of the folder and save questions.
TEST(Translations, QtsOwnButtonsAndFileDialogsAreSpanish) {
    QApplication& app = gui_app();
    // Fails with a hint naming the package that holds Qt's Spanish catalogue when it cannot be
    // loaded.
    ASSERT_TRUE(install_spanish_translations(app)) << "install qt6-translations-l10n";

    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::No |
                         QDialogButtonBox::Save);
    EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text(), "Aceptar");
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), "Cancelar");
    EXPECT_EQ(box.button(QDialogButtonBox::Save)->text(), "Guardar");
    QMessageBox message;
    // remove('&') drops the mnemonic marker, so the comparison checks only the visible text.
    EXPECT_EQ(message.addButton(QMessageBox::No)->text().remove('&'), "No");
    EXPECT_EQ(message.addButton(QMessageBox::Yes)->text().remove('&'), "Sí");

    // Qt draws its own file dialog where the desktop offers none (here, and
    // on desktops without a portal).
    QFileDialog save;
    // Qt's own dialog is forced so its labels and buttons exist as child widgets to inspect.
    save.setOption(QFileDialog::DontUseNativeDialog);
    save.setAcceptMode(QFileDialog::AcceptSave);
    QStringList labels;
    for (QLabel* label : save.findChildren<QLabel*>()) labels << label->text();
    labels.sort();
    // Sorting makes the check independent of the order findChildren returns the labels in.
    EXPECT_EQ(labels, QStringList({"&Nombre de fichero:", "Ficheros de tipo:", "Ver en:"}));
    auto* buttons = save.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QStringList texts;
    for (QAbstractButton* b : buttons->buttons()) texts << b->text().remove('&');
    texts.sort();
    EXPECT_EQ(texts, QStringList({"Cancelar", "Guardar"}));

    // Removes and deletes each QTranslator owned by the application, so the Spanish catalogue does
    // not carry into later tests in this process.
    for (QTranslator* t : app.findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(t);
        delete t;
    }
}

}  // namespace
}  // namespace dovrel::test
