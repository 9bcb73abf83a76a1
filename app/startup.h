// app/startup.h
//
// The parts of start-up that need no window: the ".env" file, the exit hook,
// the two background loads, the user id, telemetry.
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

//! The ".env" file at `dotenv` (base/dotenv) feeds the environment, with one
//! log line on how it went. The first thing the program does as it loads.
void load_environment(const std::filesystem::path& dotenv);

//! Usage telemetry: as the program loads, the client is created from the
//! environment; the start-up then sends the "Program Launched" event (step
//! 9), which never stops it.
void init_telemetry();
void send_launch_event(const std::string& user_id);

}  // namespace dovrel
