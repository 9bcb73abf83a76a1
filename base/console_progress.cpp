#include "base/console_progress.h"

#include <unistd.h>

#include "base/log_line.h"

namespace dovrel {

namespace {
// Published to logging threads by set_log_prelude, which takes the log's lock.
ConsoleProgress* g_attached = nullptr;

void end_attached_line() {
    if (g_attached) g_attached->end_line();
}
}  // namespace

ConsoleProgress::ConsoleProgress(std::FILE* out) : ConsoleProgress(out, isatty(fileno(out)) == 1) {}

ConsoleProgress::ConsoleProgress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

ConsoleProgress::~ConsoleProgress() {
    if (attached_) {
        set_log_prelude(nullptr);  // returns once no log line is running it
        g_attached = nullptr;
    }
    end_line();
}

void ConsoleProgress::update(const std::string& label, int current, int total) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const bool last = current >= total;
    if (!terminal_) {
        // The first count is not written either: a short run logs one line.
        if (last_ == std::chrono::steady_clock::time_point{}) last_ = now;
        if (!last && now - last_ < std::chrono::seconds(5)) return;
        last_ = now;
        std::fprintf(out_, "%s %d/%d\n", label.c_str(), current, total);
        std::fflush(out_);
        return;
    }
    if (!last && open_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::fprintf(out_, "\r%s %d/%d", label.c_str(), current, total);
    open_ = !last;
    if (last) std::fputc('\n', out_);
    std::fflush(out_);
}

void ConsoleProgress::end_line() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    open_ = false;
}

void ConsoleProgress::attach_to_log() {
    g_attached = this;
    attached_ = true;
    set_log_prelude(&end_attached_line);
}

}  // namespace dovrel
