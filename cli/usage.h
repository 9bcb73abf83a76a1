// cli/usage.h
//
// What every command of dovrel-cli says the same way: its exit status, its
// help, and its error messages ("dovrel-cli: {reason}" on standard error).
#pragma once

#include <string>

namespace dovrel::cli {

// The process exit status of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
//! Nothing was done, and that is no error; each command's help says when
//! (no CFDI, no XML, no rows, a request still in process...).
inline constexpr int kExitNothing = 2;
//! Ctrl+C, as a shell reports a process ended by SIGINT.
inline constexpr int kExitCancelled = 130;

struct Command;

//! The general help: usage, every command with its summary, the options
//! and the exit status.
std::string general_help();

//! A command's help: "Uso: " and its synopsis, then its details.
std::string command_help(const Command& command);

//! Writes "dovrel-cli: {message}" and a line break to standard error.
void print_error(const std::string& message);

//! A command line the command cannot run: the error, the command's synopsis
//! and where its help is. Returns kExitError.
int usage_error(const Command& command, const std::string& message);
//! The same for the command registered under that name.
int usage_error(const std::string& command_name, const std::string& message);

//! True when "--help" or "-h" is among argv[from..argc) before a "--".
bool wants_help(int argc, char** argv, int from);

//! True when path is a folder; otherwise says why not ("No es una carpeta: ",
//! "No existe la carpeta: " with the path) and returns false.
bool require_folder(const std::string& path);

}  // namespace dovrel::cli
