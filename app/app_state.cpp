#include "app/app_state.h"

#include <stdexcept>

#include "base/log_line.h"

namespace dovrel {

BackgroundLoad::~BackgroundLoad() { wait(); }

void BackgroundLoad::start(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable() || done_.load())
        throw std::logic_error("a background load runs once per process");
    thread_ = std::thread([this, job = std::move(job)] {
        // A load records its own failures in its result; anything that still
        // escapes must not take the process down with std::terminate.
        try {
            job();
        } catch (const std::exception& e) {
            log_line(e.what());
        } catch (...) {
        }
        done_.store(true);
    });
}

void BackgroundLoad::wait() {
    // Waiters queue on the mutex while the first one joins, so every waiter
    // returns only after the job has ended.
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.join();
}

AppState& app_state() {
    static AppState state;
    return state;
}

}  // namespace dovrel
