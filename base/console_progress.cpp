#include "base/console_progress.h"

#include "base/log_line.h"

namespace dovrel {

namespace {
// Published to logging threads by set_log_prelude, which takes the log's lock.
ConsoleProgress* g_attached = nullptr;

void end_attached_line() {
    if (g_attached) g_attached->end_line();
}
}  // namespace

ConsoleProgress::ConsoleProgress(std::FILE* out) : out_(out) {}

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
