/*
 * Runs a callback on a background thread once per interval until it is stopped. SetInterval and
 * Stop cut the timed wait short through one wake flag, and the callback runs only after a wait
 * that timed out.
 */
#include "platform/CSIDLRefreshThread.h"

#include <utility>

namespace vm {

TCSIDLRefreshThread::TCSIDLRefreshThread(TRefreshEvent onRefresh, std::chrono::milliseconds minute)
    : onRefresh_(std::move(onRefresh)), minute_(minute), thread_([this] { Execute(); }) {}

TCSIDLRefreshThread::~TCSIDLRefreshThread() {
    Stop();
    if (thread_.joinable())
        thread_.join();
}

void TCSIDLRefreshThread::SetInterval(std::int32_t minutes) {
    intervalMinutes_.exchange(minutes < 1 ? 1 : minutes);
    SetWake();
}

void TCSIDLRefreshThread::Stop() {
    terminated_.store(true);
    SetWake();
}

void TCSIDLRefreshThread::DoRefresh() {
    if (!onRefresh_)
        return;
    try {
        onRefresh_();
    } catch (...) {
        // The next interval tries again.
    }
}

void TCSIDLRefreshThread::Execute() {
    while (!terminated_.load()) {
        const std::int32_t minutes = intervalMinutes_.load();
        if (!WaitForWake(minute_ * minutes) && !terminated_.load())
            DoRefresh();
    }
}

bool TCSIDLRefreshThread::WaitForWake(std::chrono::milliseconds timeout) {
    std::unique_lock lock(wakeLock_);
    // The predicate also catches a wake set after Execute read the interval but before this wait
    // began, which the notification alone would miss.
    const bool woken = wakeSignal_.wait_for(lock, timeout, [this] { return wake_; });
    wake_ = false;
    return woken;
}

void TCSIDLRefreshThread::SetWake() {
    {
        const std::lock_guard lock(wakeLock_);
        wake_ = true;
    }
    wakeSignal_.notify_all();
}

} // namespace vm
