// tests/support/cli_process.h
//
// dovrel-cli run as a separate process, the way a user or a scheduler runs
// it: waited for, or started and then stopped with a signal.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dovrel::test {

//! The program built beside the tests.
std::string cli_path();

//! `arg` as one word of a POSIX shell command, whatever it holds.
std::string shell_quote(const std::string& arg);

struct CliRun {
    int code = -1;  //!< exit status; -1 when ended by a signal
    std::string out, err;
};

//! Runs dovrel-cli with `args` in `dir`, standard input from /dev/null,
//! output into dir/out.txt and dir/err.txt (read back into the result).
CliRun run_cli(const std::filesystem::path& dir, const std::vector<std::string>& args);

//! Starts dovrel-cli in `dir` without waiting (output into `prefix`.out.txt
//! and `prefix`.err.txt there).
pid_t spawn_cli(const std::filesystem::path& dir, const std::vector<std::string>& args,
                const std::string& prefix = "bg");

//! The exit status (128 + n when ended by signal n), or -1 when the process
//! did not end within `seconds` (it is then killed).
int wait_cli(pid_t pid, int seconds);

}  // namespace dovrel::test
