// app/startup.h
//
// The parts of start-up that need no window: the exit hook, the two
// background loads, the user id, the program's folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace dovrel {

struct AppState;

//! The exit hook: writes "Sesión terminada.".
void exitf();
//! Registers exitf to run at every normal end of the process (once).
void register_exit_hook();

//! Starts load A (cadena original transforms into `xslt_error`) and load B
//! (the DOF table into `exchange_df`) on threads of their own. Empty jobs
//! stand for the real loads; tests pass their own.
void start_background_loads(AppState& state, std::function<void()> load_a = {},
                            std::function<void()> load_b = {});

//! The user id kept in "user_id.txt" of the working directory: created once
//! as a random UUID (version 4, 36 characters, no line end), then read back
//! whole and unchanged on every later start.
std::string get_user_id();

//! The folder of the running program (where ".env" and "Dovrel.ico" live).
std::filesystem::path program_dir(const char* argv0);

//! Usage telemetry: as the program loads, the ".env" file at `dotenv` feeds
//! the environment and the client is created; the start-up then sends the
//! "Program Launched" event (step 9), which never stops it.
void init_telemetry(const std::filesystem::path& dotenv);
void send_launch_event(const std::string& user_id);

}  // namespace dovrel
