// app/app_state.h
//
// What start-up shares with the screens: the two background loads and their
// results. Each load writes its result once and ends; a reader waits for the
// load before reading its result.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "reports/report_table.h"

namespace dovrel {

//! A job on a thread of its own that can be waited on.
class BackgroundLoad {
public:
    BackgroundLoad() = default;
    ~BackgroundLoad();
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

    void start(std::function<void()> job);
    //! Blocks until the job has ended (returns at once when never started).
    void wait();
    bool finished() const { return done_.load(); }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
};

struct AppState {
    BackgroundLoad load_a;  //!< cadena original transforms
    BackgroundLoad load_b;  //!< DOF exchange-rate table
    std::string xslt_error;  //!< written by load A; empty when the transforms loaded
    ReportTable exchange_df;  //!< written by load B; empty on failure
};

AppState& app_state();

}  // namespace dovrel
