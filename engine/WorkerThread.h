// The engine's thread object: created suspended, started by Resume, asked to stop by
// Terminate (the thread tests Terminated), waited for by WaitFor. A thread set to free
// itself deletes its object after its termination notification has run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vm {

// Set once, waited for by any number of threads.
class TThreadLatch {
public:
    void Set();
    void Wait();
    // False when the time ran out first.
    bool WaitFor(std::chrono::milliseconds timeout);
    bool IsSet();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

class TWorkerThread {
public:
    TWorkerThread();
    // A subclass ends the thread (Shutdown) before its own members go.
    virtual ~TWorkerThread();
    TWorkerThread(const TWorkerThread&) = delete;
    TWorkerThread& operator=(const TWorkerThread&) = delete;

    // The first call starts the thread; later calls do nothing.
    void Resume();
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    bool Started() const { return started_.load(); }
    // Waits until the thread has ended; returns at once for a thread that never started,
    // one that frees itself, or a call from the thread itself.
    void WaitFor();
    bool IsCurrentThread() const;

    // Set before Resume: the object deletes itself once the thread has ended.
    bool FreeOnTerminate = false;
    // Called on the thread itself after Execute (the termination notification).
    std::function<void(TWorkerThread& sender)> OnTerminate;
    // Set as the thread's very last action, after the object has been freed when it
    // frees itself; whoever must outlive the thread waits for it.
    std::shared_ptr<TThreadLatch> Finished() const { return finished_; }

protected:
    virtual void Execute() = 0;
    // The termination notification: calls OnTerminate.
    virtual void DoTerminate();
    // For destructors: asks the thread to stop, starts it if it never ran (it must then
    // end at once) and waits for it.
    void Shutdown();

private:
    void Run();

    std::mutex startLock_;
    std::thread thread_;
    std::atomic<std::thread::id> id_{};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    std::shared_ptr<TThreadLatch> finished_ = std::make_shared<TThreadLatch>();
};

} // namespace vm
