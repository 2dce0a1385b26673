/*
 * Delivers client callbacks on one thread, by two routes. Enqueue appends to a queue in which
 * nothing is merged; SetLastStatus keeps one pending callback per key, a newer one replacing the
 * older. A pass of Execute delivers the due statuses first, then empties the queue, then sleeps
 * until the next step or until wake_ is set. After Terminate, what is still queued is run before
 * the thread ends.
 */
#include "engine/CallbackMgr.h"

#include <algorithm>
#include <chrono>

namespace vm {

TCallbackMgrThread::TCallbackMgrThread() {
    Resume();
}

// Both calls stand here because the queue, locks and slots that Execute uses are destroyed right
// after this body.
TCallbackMgrThread::~TCallbackMgrThread() {
    Stop();
    Shutdown();
}

void TCallbackMgrThread::Stop() {
    // Terminate comes first: woken before the flag is set, the thread could make another pass and
    // go back to sleep.
    Terminate();
    Wake();
}

void TCallbackMgrThread::SetInterval(std::uint16_t ms) {
    interval_.store(ms);
    Wake();
}

void TCallbackMgrThread::Wake() {
    {
        std::lock_guard guard(wakeLock_);
        // The flag outlasts the notification, so a wake that arrives during a pass is still seen
        // by the next wait.
        wake_ = true;
    }
    wakeup_.notify_one();
}

void TCallbackMgrThread::Enqueue(std::unique_ptr<TQueuedCallback> callback) {
    {
        std::lock_guard guard(queueLock_);
        queue_.push_back(std::move(callback));
    }
    Wake();
}

void TCallbackMgrThread::SetLastStatus(std::unique_ptr<TQueuedCallback> callback) {
    {
        // The order is list lock, then slot lock, as in FlushStatuses and Execute; reversing it in
        // one place could deadlock.
        std::lock_guard list(LastStatuses.Lock());
        const int index = LastStatuses.IndexOfKey(callback->Key());
        TLastStatusItem& slot =
            index < 0 ? LastStatuses.Add(callback->Key()) : LastStatuses.Items(index);
        std::lock_guard guard(slot.Lock);
        slot.Pending = std::move(callback);
    }
    // Without an interval a status is due at once; otherwise the regular pass takes it.
    if (Interval() == 0)
        Wake();
    std::this_thread::yield();
}

void TCallbackMgrThread::FlushStatuses() {
    std::lock_guard list(LastStatuses.Lock());
    for (int i = 0; i < LastStatuses.Count(); ++i) {
        TLastStatusItem& slot = LastStatuses.Items(i);
        std::lock_guard guard(slot.Lock);
        // Taken out first, so that a handler that raises is not called again.
        const std::unique_ptr<TQueuedCallback> pending = std::move(slot.Pending);
        slot.LastDelivery = TLastStatusItem::TClock::now();
        if (pending)
            pending->Execute();
    }
}

bool TCallbackMgrThread::DispatchOne() {
    std::unique_ptr<TQueuedCallback> callback;
    {
        std::lock_guard guard(queueLock_);
        if (queue_.empty())
            return false;
        callback = std::move(queue_.front());
        queue_.pop_front();
    }
    // Runs after queueLock_ is released, so a handler may call Enqueue. The callback has already
    // left the queue and is not retried if it raises.
    callback->Execute();
    return true;
}

void TCallbackMgrThread::Execute() {
    using namespace std::chrono;
    while (!Terminated()) {
        try {
            std::lock_guard list(LastStatuses.Lock());
            const auto now = TLastStatusItem::TClock::now();
            const milliseconds interval(Interval());
            for (int i = 0; i < LastStatuses.Count(); ++i) {
                TLastStatusItem& slot = LastStatuses.Items(i);
                std::lock_guard guard(slot.Lock);
                if (!slot.Due(now, interval))
                    continue;
                const std::unique_ptr<TQueuedCallback> pending = std::move(slot.Pending);
                slot.LastDelivery = now;
                if (pending)
                    pending->Execute();
            }
            while (!Terminated() && DispatchOne()) {
            }
        } catch (...) {
            // A client handler's failure costs the rest of this pass, not the thread.
        }
        // A quarter of the interval, at most 250 ms; without an interval the thread
        // sleeps until something arrives rather than spinning.
        const unsigned step = Interval() == 0 ? 250u : std::clamp(Interval() / 4u, 1u, 250u);
        std::unique_lock guard(wakeLock_);
        wakeup_.wait_for(guard, milliseconds(step), [this] { return wake_; });
        wake_ = false;
    }
    // The try is inside the loop, so one failing callback does not keep the rest from being
    // delivered.
    for (;;) {
        try {
            if (!DispatchOne())
                break;
        } catch (...) {
        }
    }
}

} // namespace vm
