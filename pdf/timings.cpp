// pdf/timings.cpp
#include "pdf/timings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace dovrel::pdf {

namespace {

// One nanosecond accumulator per stage; they are atomic so timers on different threads can add at
// the same time.
std::atomic<long long> totals[static_cast<int>(Stage::count_)];

long long thread_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

bool timings_enabled() {
    // The variable is read once, on first use. Unset, empty or "0" disables the timings.
    static const bool enabled = [] {
        const char* v = std::getenv("DOVREL_TIMINGS");
        return v && *v && std::string(v) != "0";
    }();
    return enabled;
}

StageTimer::StageTimer(Stage stage) : stage_(stage) {
    // When disabled, start_ stays at -1 and the destructor adds nothing.
    if (timings_enabled()) start_ = thread_ns();
}

StageTimer::~StageTimer() {
    if (start_ >= 0) totals[static_cast<int>(stage_)] += thread_ns() - start_;
}

std::string timings_report() {
    // Must stay in the order of the Stage enum.
    static const char* names[] = {"transform", "blocks", "layout", "write"};
    std::string out;
    for (int i = 0; i < static_cast<int>(Stage::count_); ++i) {
        char line[96];
        // Converts nanoseconds to seconds.
        std::snprintf(line, sizeof line, "[tiempo] %-10s %8.3f s cpu\n", names[i], double(totals[i].load()) / 1e9);
        out += line;
    }
    return out;
}

}  // namespace dovrel::pdf
