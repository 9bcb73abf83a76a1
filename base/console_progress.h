// base/console_progress.h
//
// The command line's progress line: one line on standard error rewritten in
// place ("\rLeyendo 120/3,000"). Anything else written to the terminal while
// the line is open (a log line from any thread, an error) must first end it,
// or the two run together on one line. Where standard error goes to a file or
// a pipe, a "\r" rewrites nothing: there each count is a line of its own,
// written seldom enough that a log of a long run stays readable.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace dovrel {

class ConsoleProgress {
public:
    //! Writes to `out` (standard error unless a test gives a file). A
    //! terminal gets the line rewritten in place; anything else whole lines.
    //! `terminal` says which `out` is; by default, whether it is a terminal.
    explicit ConsoleProgress(std::FILE* out = stderr);
    ConsoleProgress(std::FILE* out, bool terminal);
    //! Detaches from the log if attached, then ends an open line.
    ~ConsoleProgress();
    ConsoleProgress(const ConsoleProgress&) = delete;
    ConsoleProgress& operator=(const ConsoleProgress&) = delete;

    //! Rewrites the line as "{label} {current}/{total}", at most ten times a
    //! second; the last count (current == total) is always written and ends
    //! the line. Not on a terminal: a whole line at most every five seconds,
    //! and the last count. Any thread.
    void update(const std::string& label, int current, int total);
    //! Ends the line with a line break when one is open; otherwise nothing.
    //! Call before writing anything else to the terminal. Any thread.
    void end_line();
    //! Makes every log line (base/log_line.h) end the open line first, until
    //! this object is destroyed. One progress line at a time may be attached.
    void attach_to_log();

private:
    std::FILE* out_;
    bool terminal_;
    std::mutex mutex_;
    bool open_ = false;
    bool attached_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace dovrel
