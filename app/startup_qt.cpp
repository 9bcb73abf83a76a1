#include "app/startup_qt.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

#include <clocale>
#include <exception>
#include <filesystem>

#include "app/app_state.h"
#include "app/login_screen.h"
#include "app/mainmenu_screen.h"
#include "app/startup.h"
#include "app/update_check.h"
#include "app/version.h"
#include "base/dotenv.h"
#include "base/log_line.h"
#include "download/solicitud_screen.h"
#include "download/validar_screen.h"
#include "forms/interaction_qt.h"
#include "net/https_client.h"
#include "net/settings.h"
#include "refdata/util_screen.h"

namespace dovrel {

namespace {

QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The installer is the one large start-up download: it gets ten time limits
// of the ordinary requests, enough for a slow line, still never unbounded.
constexpr int kInstallerTimeoutFactor = 10;

}  // namespace

std::string prepare_startup(const StartupOptions& options) {
    if (options.register_exit_hook) register_exit_hook();
    start_background_loads(app_state(), options.load_a, options.load_b);
    return get_user_id();
}

std::optional<int> check_for_update(HttpsClient& client) {
    const std::string latest = fetch_latest_version(client);
    if (!update_offered(latest)) {
        log_line("No hay actualizaciones.");
        return std::nullopt;
    }
    const QString version = from_utf8(latest);
    if (!message_pop("Actualización disponible a la versión " + version, true, "Actualización",
                     "Actualizar", "Cancelar"))
        return 0;

    InstallerDownload download;
    {
        const int timeout = settings::get_seconds("http_timeout_s");
        HttpsClient installer_client(timeout * kInstallerTimeoutFactor);
        download = download_installer(installer_client);
    }
    auto download_failed = [] {
        message_pop("Ocurrió un error al realizar la descarga.", false, "Error de conexión");
        log_line("Error al realizar la descarga.");
        return 0;
    };
    switch (download.status) {
        case InstallerDownload::failed:
            return download_failed();
        case InstallerDownload::empty:
            return std::nullopt;
        case InstallerDownload::unverified:
            message_pop("No fue posible verificar la actualización descargada.", false, "Actualización");
            log_line("No se pudo verificar la actualización.");
            return 0;
        case InstallerDownload::verified:
            break;
    }

    std::filesystem::path installer;
    try {
        installer = write_installer(latest, download.bytes, std::filesystem::current_path());
    } catch (const std::exception&) {
        return download_failed();
    }
    message_pop("La versión " + version + " ha sido descargada exitosamente<br>y se abrirá a continuación.",
                false, "Actualización");
    log_line("La versión " + latest + " se ha descargado.");
    open_file(QString::fromStdU16String(installer.u16string()));
    return 0;
}

void show_announcement(HttpsClient& client) {
    const std::optional<std::string> text = fetch_announcement(client);
    if (!text) return;
    // A body of blanks and line ends would only show an empty box.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
        log_line("No hay notificación.");
        return;
    }
    message_pop(from_utf8(*text), false, "Notificación");
}

std::unique_ptr<QStackedWidget> build_window() {
    auto stack = std::make_unique<QStackedWidget>();
    QStackedWidget* pages = stack.get();
    auto show_menu = [pages] { pages->setCurrentIndex(Mainmenu::menu_widget); };
    stack->addWidget(new Login(pages));
    stack->addWidget(new Mainmenu(pages));
    auto* solicitud = new Solicitud(pages);
    QObject::connect(solicitud, &Solicitud::back, pages, show_menu);
    stack->addWidget(solicitud);
    auto* validar = new Validar(pages);
    QObject::connect(validar, &Validar::back, pages, show_menu);
    stack->addWidget(validar);
    // The utilities page exports the DOF table that load B fetched at start-up.
    auto* util = new Util([] {
        AppState& state = app_state();
        state.load_b.wait();
        return state.exchange_df;
    }, pages);
    QObject::connect(util, &Util::back, pages, show_menu);
    stack->addWidget(util);
    stack->setCurrentIndex(Mainmenu::login_widget);
    stack->setFixedSize(340, 450);
    stack->setWindowIcon(QIcon(QDir(QCoreApplication::applicationDirPath()).filePath("Dovrel.ico")));
    stack->setWindowTitle("Dovrel CFDI. Versión " + from_utf8(std::string(program_version)));
    return stack;
}

bool install_spanish_translations(QCoreApplication& app) {
    const QStringList folders = {
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
        QDir(QCoreApplication::applicationDirPath()).filePath("translations"),
    };
    // "qt_es" gathers the catalogues of Qt's modules; "qtbase_es" is the one
    // the dialogs need, for installations that ship only the module files.
    for (const char* catalogue : {"qt_es", "qtbase_es"}) {
        for (const QString& folder : folders) {
            auto* translator = new QTranslator(&app);
            if (translator->load(catalogue, folder) && QCoreApplication::installTranslator(translator))
                return true;
            delete translator;
        }
    }
    return false;
}

OpenedScreens open_screens(const std::string& user_id) {
    {
        HttpsClient client(settings::get_seconds("http_timeout_s"));
        if (auto exit_code = check_for_update(client)) return {*exit_code, nullptr};
        show_announcement(client);
    }
    OpenedScreens opened;
    opened.window = build_window();
    send_launch_event(user_id);
    opened.window->show();
    return opened;
}

int run_program(int argc, char** argv) {
    // What happens as the program's modules load: the time locale, the
    // settings file beside the program, the telemetry client.
    init_time_locale();
    load_environment(dotenv_path(argc > 0 ? argv[0] : nullptr));
    init_telemetry();

    const std::string user_id = prepare_startup();
    QApplication app(argc, argv);
    install_spanish_translations(app);
    // QApplication takes every locale category from the environment; numbers
    // must keep reading and printing with a point whatever the user's
    // language (amounts in CFDI, workbooks, PDFs). Only the time locale is
    // the user's.
    std::setlocale(LC_NUMERIC, "C");
    OpenedScreens opened = open_screens(user_id);
    if (!opened.window) return opened.exit_code;
    return app.exec();
}

}  // namespace dovrel
