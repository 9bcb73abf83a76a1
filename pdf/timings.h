// pdf/timings.h
//
// Where a PDF run spends its processor time, for the benchmark: with the
// environment variable DOVREL_TIMINGS set, each stage adds the thread's
// processor time it took; otherwise the timers cost one branch.
#pragma once

#include <string>

namespace dovrel::pdf {

enum class Stage { transform, blocks, layout, write, count_ };

class StageTimer {
public:
    explicit StageTimer(Stage stage);
    ~StageTimer();
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    Stage stage_;
    long long start_ = -1;
};

bool timings_enabled();
//! "[tiempo] transform  1.234 s cpu" lines, one per stage.
std::string timings_report();

}  // namespace dovrel::pdf
