// The launch event during the real start-up: a Firestore that never answers
// holds the window back only up to the telemetry time limit, and the window
// then appears as always.
#include <QStackedWidget>

#include <cstdlib>

#include "app/login_event.h"
#include "app/startup_qt.h"
#include "gui_support.h"
#include "support/fake_firestore.h"
#include "support/fake_https.h"
#include "support/test_ca.h"

namespace dovrel::test {
namespace {

using Lines = std::vector<std::string>;

TEST(TelemetryAtStart, SilentFirestoreStillShowsTheWindow) {
    gui_app();
    use_test_ca();
    TestServiceAccount account;
    FakeGoogle google(account);
    SilentServer silent;
    setenv("DOVREL_FIRESTORE_URL", silent.url("").c_str(), 1);
    setenv("DOVREL_TELEMETRY_TIMEOUT_S", "1", 1);
    setenv("DOVREL_FILE_SERVER_URL", "", 1);  // no maker's server: the update check fails fast
    setenv("FIREBASE_ADMIN_CREDENTIALS", account.credentials().c_str(), 1);

    ScriptedInteraction ui;
    LogCapture log;
    init_firestore_client();
    ASSERT_TRUE(telemetry_enabled());
    OpenedScreens opened = open_screens("0b6c1f0e-5d7a-4f8e-9c2b-3a4d5e6f7a8b");

    ASSERT_NE(opened.window, nullptr);
    EXPECT_TRUE(opened.window->isVisible());
    EXPECT_TRUE(ui.shown.empty());
    const Lines messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(Lines(messages.begin(), messages.begin() + 3),
              (Lines{"Error de conexión.", "No hay actualizaciones.", "Error de conexión."}));
    EXPECT_EQ(messages[3].rfind("Failed to log event: ", 0), 0u) << messages[3];
    EXPECT_EQ(google.token_requests(), 1);

    for (const char* v : {"DOVREL_TELEMETRY_TIMEOUT_S", "DOVREL_FILE_SERVER_URL", "FIREBASE_ADMIN_CREDENTIALS"})
        unsetenv(v);
}

}  // namespace
}  // namespace dovrel::test
