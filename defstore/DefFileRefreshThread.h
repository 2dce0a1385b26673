// The thread that reloads a definitions store after another store reloaded the same
// master file: the other store sets Signal, this thread calls OnRefresh.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vm {

// An auto-reset event: Set wakes one wait and the event is clear again afterwards.
class TAutoResetEvent {
public:
    void Set();
    // Waits without time limit until the event is set, then clears it.
    void Wait();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

class TDefFileRefreshThread {
public:
    using TRefreshEvent = std::function<void(TDefFileRefreshThread& sender)>;

    // Starts running at once. The callback is fixed for the thread's lifetime, so it can
    // never be called half-assigned.
    explicit TDefFileRefreshThread(TRefreshEvent onRefresh);
    // Stops the thread and waits for it.
    virtual ~TDefFileRefreshThread();
    TDefFileRefreshThread(const TDefFileRefreshThread&) = delete;
    TDefFileRefreshThread& operator=(const TDefFileRefreshThread&) = delete;

    // Asks for one refresh; signals arriving while one runs fold into the next one.
    void Signal() { state_->signal.Set(); }
    // Marks the thread terminated and wakes it so that it ends promptly.
    void Stop();
    bool Terminated() const { return state_->terminated.load(); }

protected:
    // Calls OnRefresh; anything it raises is swallowed so that the thread keeps running.
    virtual void DoRefresh();

private:
    // Shared with the running thread, which may outlive the object when a callback
    // destroys its own store.
    struct State {
        TAutoResetEvent signal;
        std::atomic<bool> terminated{false};
    };
    static void Execute(TDefFileRefreshThread* self, std::shared_ptr<State> state);

    TRefreshEvent onRefresh_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace vm
