// app/startup_qt.h
//
// The program's entry sequence: exit hook, background loads, user id, the
// application, the update check, the announcement, the five pages and the
// window. Tests drive the steps after the application exists through
// open_screens, with the dialogs scripted through the Interaction.
#pragma once

#include <QStackedWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dovrel {

class HttpsClient;
}  // namespace dovrel

class QCoreApplication;

namespace dovrel {

//! What tests may replace in the sequence.
struct StartupOptions {
    bool register_exit_hook = true;
    std::function<void()> load_a;  //!< empty: the real cadena original load
    std::function<void()> load_b;  //!< empty: the real exchange-rate load
};

//! Steps 1 to 4, before the application exists: the exit hook, loads A and B
//! (into app_state()), and the user id, which is returned.
std::string prepare_startup(const StartupOptions& options = {});

//! Step 6, the update check. Returns the exit status when the program must
//! end now (update declined, downloaded, failed or not verifiable), nothing
//! when start-up goes on.
std::optional<int> check_for_update(HttpsClient& client);

//! Step 7: the maker's announcement, if any.
void show_announcement(HttpsClient& client);

//! Step 8 and the window of step 10: the screen stack with Login, Mainmenu,
//! Solicitud, Validar and Util at indices 0 to 4, showing the start page, at
//! the fixed size 340 x 450 with its icon and title. Not yet shown.
std::unique_ptr<QStackedWidget> build_window();

//! The outcome of steps 6 to 10 before the event loop.
struct OpenedScreens {
    int exit_code = 0;                        //!< meaningful when window is null
    std::unique_ptr<QStackedWidget> window;   //!< shown; null when the program ends
};

//! Loads Qt's own Spanish texts (standard buttons, file dialogs, the
//! overwrite question) into the application: from Qt's translations folder,
//! or from "translations" beside the program where Qt is shipped with it.
//! Returns false when no catalogue was found (the dialogs stay in English).
bool install_spanish_translations(QCoreApplication& app);

//! Steps 6 to 10 up to the shown window (needs the QApplication).
OpenedScreens open_screens(const std::string& user_id);

//! The whole program: what main() runs.
int run_program(int argc, char** argv);

}  // namespace dovrel
