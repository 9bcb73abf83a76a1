// bench/forked_sat.h
//
// The loopback stand-in of SAT's services run in a child process, so that a
// benchmark's memory and processor figures are the client's alone.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/fake_sat.h"
#include "support/test_ca.h"

namespace dovrel::bench {

//! Peak resident memory of this process so far, in KiB.
inline long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

class ForkedSat {
public:
    //! Forks a child that sets up a stand-in with `fill` and serves until
    //! finish(). This process then trusts the test CA; base() is empty when
    //! the child could not be started or did not answer.
    explicit ForkedSat(const std::function<void(test::FakeSat&)>& fill) {
        int up[2], down[2];
        if (pipe(up) != 0) return;
        if (pipe(down) != 0) {
            close(up[0]);
            close(up[1]);
            return;
        }
        test::test_ca();  // made before the fork so both sides share it
        child_ = fork();
        if (child_ == 0) {
            close(up[0]);
            close(down[1]);
            serve(fill, up[1], down[0]);
        }
        close(up[1]);
        close(down[0]);
        stop_ = down[1];
        int port = 0;
        const bool answered = child_ > 0 && read(up[0], &port, sizeof port) == sizeof port;
        close(up[0]);
        if (!answered) return;
        base_ = "https://127.0.0.1:" + std::to_string(port);
        test::use_test_ca();
    }
    ~ForkedSat() { finish(); }
    ForkedSat(const ForkedSat&) = delete;
    ForkedSat& operator=(const ForkedSat&) = delete;

    const std::string& base() const { return base_; }

    //! Ends the stand-in; true when it saw nothing amiss in what it was asked.
    bool finish() {
        if (stop_ >= 0) close(stop_);
        stop_ = -1;
        if (child_ <= 0) return false;
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    [[noreturn]] static void serve(const std::function<void(test::FakeSat&)>& fill, int write_fd, int read_fd) {
        test::FakeSat sat;
        fill(sat);
        const int port = sat.server().port();
        if (write(write_fd, &port, sizeof port) != sizeof port) _exit(1);
        char c;
        while (read(read_fd, &c, 1) > 0) {
        }
        for (const auto& p : sat.problems()) std::fprintf(stderr, "fake: %s\n", p.c_str());
        _exit(sat.problems().empty() ? 0 : 1);
    }

    pid_t child_ = -1;
    int stop_ = -1;
    std::string base_;
};

}  // namespace dovrel::bench
