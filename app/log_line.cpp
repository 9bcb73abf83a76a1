/*
 * Every line goes out through emit under one mutex: the stamp helpers format local time with
 * strftime, log_line and log_plain build the whole line first, and emit hands it to the test sink
 * or writes and flushes it to stdout. set_log_sink takes the same lock, so lines from different
 * threads never interleave and the sink never changes halfway through a line.
 */
#include "app/log_line.h"

#include <clocale>
#include <cstdio>
#include <mutex>

namespace dovrel {

namespace {
std::mutex g_log_mutex;
LogSink g_sink = nullptr;

void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_sink) {
        g_sink(line);
        return;
    }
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
    // strftime returns 0 when the result would not fit in 128 bytes, so an over-long pattern
    // yields an empty string, not a truncated one.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
    return std::string(buf, n);
}

std::string format_time(const char* pattern) { return format_time(pattern, std::time(nullptr)); }

std::string log_stamp() { return format_time("%Y %b %d, %I:%M:%S %p"); }
std::string file_stamp() { return format_time("%Y %b %d, %I_%M_%S %p"); }
std::string day_first_stamp() { return format_time("%d %b %Y, %I:%M:%S %p"); }
std::string date_stamp() { return format_time("%Y %b %d"); }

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

void set_log_sink(LogSink sink) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_sink = sink;
}

}  // namespace dovrel
