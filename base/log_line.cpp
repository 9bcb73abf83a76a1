/*
 * Builds local-time stamps and writes log lines whole from any thread. Every writer takes
 * g_log_mutex, runs the prelude hook if one is set, and then writes to the sink or to a flushed
 * standard stream. The setters take the same lock, so a swap waits for a line in progress. Stamp
 * patterns pass through clock_pattern, which switches to a 24-hour clock when the locale has no
 * AM/PM marker.
 */
#include "base/log_line.h"

#include <clocale>
#include <cstdio>
#include <mutex>

namespace dovrel {

namespace {
std::mutex g_log_mutex;
LogSink g_sink = nullptr;
void (*g_prelude)() = nullptr;

void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // The prelude runs before either destination, still under the lock.
    if (g_prelude) g_prelude();
    if (g_sink) {
        g_sink(line);
        return;
    }
    // Without a sink the line goes to stdout in one fwrite and is flushed at once.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
}  // namespace

void init_time_locale() { std::setlocale(LC_TIME, ""); }

std::string format_time(const char* pattern, std::time_t when) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    char buf[128];
    // strftime returns 0 when the text would not fit in 128 bytes, so such a stamp comes out
    // empty.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
    return std::string(buf, n);
}

std::string format_time(const char* pattern) { return format_time(pattern, std::time(nullptr)); }

bool locale_has_am_pm() {
    std::tm morning{};
    morning.tm_hour = 9;
    char buf[32];
    // A locale with an empty marker makes %p write nothing, so strftime returns 0 here.
    return std::strftime(buf, sizeof buf, "%p", &morning) > 0;
}

std::string clock_pattern(std::string_view pattern) {
    std::string out(pattern);
    if (locale_has_am_pm()) return out;
    // Without a marker a 12-hour time is ambiguous, and the empty marker
    // would leave a trailing blank that doubles the one after the stamp.
    for (std::size_t at; (at = out.find(" %p")) != std::string::npos;) out.erase(at, 3);
    for (std::size_t at; (at = out.find("%p")) != std::string::npos;) out.erase(at, 2);
    for (std::size_t at; (at = out.find("%I")) != std::string::npos;) out[at + 1] = 'H';
    return out;
}

namespace {
std::string stamp(std::string_view pattern, std::time_t when) {
    return format_time(clock_pattern(pattern).c_str(), when);
}
}  // namespace

std::string log_stamp(std::time_t when) { return stamp("%Y %b %d, %I:%M:%S %p", when); }
std::string file_stamp(std::time_t when) { return stamp("%Y %b %d, %I_%M_%S %p", when); }
std::string day_first_stamp(std::time_t when) { return stamp("%d %b %Y, %I:%M:%S %p", when); }
std::string date_stamp(std::time_t when) { return stamp("%Y %b %d", when); }

void log_line(std::string_view message) {
    std::string line = log_stamp();
    line += ' ';
    line += message;
    line += '\n';
    emit(line);
}

void log_plain(std::string_view message) {
    std::string line(message);
    line += '\n';
    emit(line);
}

void log_trace(std::string_view text) {
    // Takes the same lock and runs the same prelude as emit, but bypasses the sink: traces always
    // go to stderr.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_prelude) g_prelude();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void set_log_prelude(void (*prelude)()) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_prelude = prelude;
}

void set_log_sink(LogSink sink) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_sink = sink;
}

}  // namespace dovrel
