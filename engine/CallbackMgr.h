// The callback delivery thread of a sweep: runs the queued found-trace and count
// callbacks in the order they were produced and the newest status of each handler at
// most once per Interval.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/QueuedCallbacks.h"
#include "engine/WorkerThread.h"

namespace vm {

class TCallbackMgrThread final : public TWorkerThread {
public:
    // Starts running.
    TCallbackMgrThread();
    // Stops the thread (it delivers what is queued) and discards undelivered statuses.
    ~TCallbackMgrThread() override;

    // Asks the thread to end after delivering what is queued, and wakes it.
    void Stop();

    // Milliseconds between two deliveries of a handler's status.
    void SetInterval(std::uint16_t ms);
    std::uint16_t Interval() const { return interval_.load(); }
    double IntervalDays() const { return Interval() / 86400000.0; }

    void Enqueue(std::unique_ptr<TQueuedCallback> callback);
    // Replaces the slot's undelivered status.
    void SetLastStatus(std::unique_ptr<TQueuedCallback> callback);
    // Delivers every pending status now, on the calling thread.
    void FlushStatuses();
    // Delivers the oldest queued callback; false when the queue was empty.
    bool DispatchOne();

    TLastStatusCollection LastStatuses;

protected:
    void Execute() override;

private:
    void Wake();

    std::atomic<std::uint16_t> interval_{1000};
    std::mutex queueLock_;
    std::deque<std::unique_ptr<TQueuedCallback>> queue_;
    std::mutex wakeLock_;
    std::condition_variable wakeup_;
    bool wake_ = false;
};

} // namespace vm
