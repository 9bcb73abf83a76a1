#include "app/startup.h"

#include <QUuid>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "app/app_state.h"
#include "app/login_event.h"
#include "base/dotenv.h"
#include "base/log_line.h"
#include "cfdi/cadena.h"
#include "refdata/tipo_cambio.h"

namespace dovrel {

namespace {

constexpr const char* kUserIdFile = "user_id.txt";

void cadena_original_load(AppState& state) { state.xslt_error = cadena(); }

void exchange_rate_load(AppState& state) { state.exchange_df = tipo_cambio(); }

}  // namespace

void exitf() { log_line("Sesión terminada."); }

void register_exit_hook() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(exitf); });
}

void start_background_loads(AppState& state, std::function<void()> load_a,
                            std::function<void()> load_b) {
    if (!load_a) load_a = [&state] { cadena_original_load(state); };
    if (!load_b) load_b = [&state] { exchange_rate_load(state); };
    state.load_a.start(std::move(load_a));
    state.load_b.start(std::move(load_b));
}

std::string get_user_id() {
    std::error_code ec;
    if (std::filesystem::exists(kUserIdFile, ec)) {
        std::ifstream in(kUserIdFile, std::ios::binary);
        // An empty file is what an earlier start on a full disk left: it
        // holds no id, so this start makes one.
        std::string id(std::istreambuf_iterator<char>(in), {});
        if (in && !id.empty()) return id;
    }
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // Written beside and renamed, so that a full disk never leaves an empty
    // file; a folder where nothing can be written still gets an id for this run.
    const std::string temporary = std::string(kUserIdFile) + ".tmp";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << id;
    out.close();
    if (!out || (std::filesystem::rename(temporary, kUserIdFile, ec), ec))
        std::filesystem::remove(temporary, ec);
    return id;
}

void load_environment(const std::filesystem::path& dotenv) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(dotenv, ec);
    if (ec) full = dotenv;
    const DotenvResult loaded = load_dotenv(full);
    switch (loaded.status) {
        case DotenvResult::loaded:
            log_plain("Environment variables loaded successfully from: " + full.string());
            break;
        case DotenvResult::not_found:
            log_plain(".env file not found at: " + full.string());
            break;
        case DotenvResult::failed:
            log_plain("Error loading .env file: " + loaded.error);
            break;
    }
}

void init_telemetry() { init_firestore_client(); }

void send_launch_event(const std::string& user_id) { log_event_with_metadata(user_id, "Program Launched"); }

}  // namespace dovrel
