// base/dotenv.h
//
// The ".env" file beside the program: both programs (the window and
// dovrel-cli) load it first thing, before any setting is read, so that its
// lines act as environment variables for the whole run (net/settings reads
// DOVREL_<NAME>, telemetry reads FIREBASE_ADMIN_CREDENTIALS).
#pragma once

#include <filesystem>
#include <string>

namespace dovrel {

//! How loading a ".env" file went; the caller decides what to log.
struct DotenvResult {
    enum Status { loaded, not_found, failed } status = not_found;
    std::string error;  //!< why a file that exists could not be read
};

//! Loads NAME=value lines of a ".env" file into the environment without
//! replacing variables that are already set: blank lines and lines starting
//! with "#" are skipped, "export " before a name is allowed, and a value in
//! matching single or double quotes loses them. A missing file is not an error.
DotenvResult load_dotenv(const std::filesystem::path& path);

//! The folder of the running program (where ".env" and "Dovrel.ico" live);
//! argv0 is the fallback where the system cannot say.
std::filesystem::path program_dir(const char* argv0 = nullptr);

//! program_dir(argv0) / ".env", as an absolute path.
std::filesystem::path dotenv_path(const char* argv0 = nullptr);

}  // namespace dovrel
