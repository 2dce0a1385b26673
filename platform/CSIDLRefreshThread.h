// The thread that has the special-folder table rebuilt at an interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace vm {

class TCSIDLRefreshThread {
public:
    using TRefreshEvent = std::function<void()>;

    // Starts running at once: the first refresh comes one interval (60 minutes) later.
    // minute is the length of one interval unit; only tests make it shorter.
    explicit TCSIDLRefreshThread(TRefreshEvent onRefresh,
                                 std::chrono::milliseconds minute = std::chrono::minutes(1));
    // Stops the thread and waits for it.
    virtual ~TCSIDLRefreshThread();
    TCSIDLRefreshThread(const TCSIDLRefreshThread&) = delete;
    TCSIDLRefreshThread& operator=(const TCSIDLRefreshThread&) = delete;

    // The next wait lasts the new number of minutes (at least one), counted from now.
    virtual void SetInterval(std::int32_t minutes);
    std::int32_t Interval() const { return intervalMinutes_.load(); }
    // Ends the thread's loop; a refresh under way finishes first.
    void Stop();

protected:
    // Calls the refresh event; whatever it raises is swallowed, so the thread goes on.
    virtual void DoRefresh();

private:
    void Execute();
    // Waits for Wake at most timeout; true when woken (Wake resets itself).
    bool WaitForWake(std::chrono::milliseconds timeout);
    void SetWake();

    std::atomic<std::int32_t> intervalMinutes_{60};
    std::mutex wakeLock_;
    std::condition_variable wakeSignal_;
    bool wake_ = false;
    std::atomic<bool> terminated_{false};
    TRefreshEvent onRefresh_;
    const std::chrono::milliseconds minute_;
    std::thread thread_; // last: started once everything above exists
};

} // namespace vm
