#include "defstore/IndexFreeThread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vm {

namespace {

// The threads still running. Made on the first Start, after the platform objects the
// freed objects use, so that it is destroyed, and waits, before them.
class TRunningThreads {
public:
    ~TRunningThreads() { Wait(); }
    void Begin() {
        const std::lock_guard<std::mutex> guard(lock_);
        ++running_;
    }
    void End() {
        const std::lock_guard<std::mutex> guard(lock_);
        if (--running_ == 0)
            idle_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return running_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable idle_;
    int running_ = 0;
};

TRunningThreads& Running() {
    static TRunningThreads running;
    return running;
}

} // namespace

TIndexFreeThread::~TIndexFreeThread() {
    // Whatever Execute did not free goes now.
    Execute();
}

void TIndexFreeThread::Execute() {
    for (auto& release : objects_)
        release();
    objects_.clear();
}

void TIndexFreeThread::Start(std::unique_ptr<TIndexFreeThread> thread) {
    if (!thread)
        return;
    TRunningThreads& running = Running();
    running.Begin();
    TIndexFreeThread* const self = thread.release();
    try {
        std::thread([self, &running] {
            // Nothing may escape a worker thread; freeing does not raise.
            delete self;
            running.End();
        }).detach();
    } catch (const std::system_error&) {
        delete self;
        running.End();
    }
}

void TIndexFreeThread::WaitForAll() {
    Running().Wait();
}

} // namespace vm
