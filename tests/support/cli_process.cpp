/*
 * Runs the command-line binary as a child process for tests. spawn_cli forks, moves into the given
 * directory, reads stdin from /dev/null and writes stdout and stderr to prefix-named files there
 * before exec. wait_cli polls for the exit until a deadline and kills the child once it passes.
 * run_cli chains both and reads the two files back.
 */
#include "support/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/fake_sat.h"

namespace dovrel::test {

std::string cli_path() { return DOVREL_BINARY_DIR "/dovrel-cli"; }

std::string shell_quote(const std::string& arg) {
    std::string q = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace {

int status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal death maps to 128 plus the signal, as shells report it: SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

pid_t spawn_cli(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& prefix) {
    const std::string cli = cli_path();
    const std::string out_name = prefix + ".out.txt", err_name = prefix + ".err.txt";
    std::vector<char*> argv{const_cast<char*>(cli.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child exits with 127 if chdir or exec fails.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(cli.c_str(), argv.data());
    _exit(127);
}

int wait_cli(pid_t pid, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status_of(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout the child is killed and reaped, leaving no zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

CliRun run_cli(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    CliRun r;
    r.code = wait_cli(spawn_cli(dir, args, "run"), 240);
    // Codes of 128 and up, signal deaths included, become -1 like a timeout.
    if (r.code >= 128) r.code = -1;
    r.out = read_file((dir / "run.out.txt").string());
    r.err = read_file((dir / "run.err.txt").string());
    return r;
}

}  // namespace dovrel::test
