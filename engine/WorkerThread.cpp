#include "engine/WorkerThread.h"

#include "platform/Errors.h"

namespace vm {

void TThreadLatch::Set() {
    {
        std::lock_guard guard(lock_);
        set_ = true;
    }
    changed_.notify_all();
}

void TThreadLatch::Wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return set_; });
}

bool TThreadLatch::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [this] { return set_; });
}

bool TThreadLatch::IsSet() {
    std::lock_guard guard(lock_);
    return set_;
}

TWorkerThread::TWorkerThread() = default;

TWorkerThread::~TWorkerThread() {
    // Normally joined by the subclass already; a running thread must not outlive its object.
    std::lock_guard guard(startLock_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void TWorkerThread::Resume() {
    std::lock_guard guard(startLock_);
    if (started_.exchange(true))
        return;
    thread_ = std::thread([this] { Run(); });
    id_.store(thread_.get_id());
}

bool TWorkerThread::IsCurrentThread() const {
    return started_.load() && id_.load() == std::this_thread::get_id();
}

void TWorkerThread::WaitFor() {
    if (!started_.load() || FreeOnTerminate || IsCurrentThread())
        return;
    finished_->Wait();
    // The thread only returns after the latch; joining it now is quick.
    std::lock_guard guard(startLock_);
    if (thread_.joinable())
        thread_.join();
}

void TWorkerThread::Shutdown() {
    Terminate();
    Resume();
    WaitFor();
}

void TWorkerThread::DoTerminate() {
    if (OnTerminate)
        OnTerminate(*this);
}

void TWorkerThread::Run() {
    {
        // Resume has stored the handle before the thread goes on.
        std::lock_guard guard(startLock_);
    }
    // No exception leaves a worker thread: what escapes is reported.
    try {
        Execute();
    } catch (...) {
        ReportError(u"", 0);
    }
    try {
        DoTerminate();
    } catch (...) {
        ReportError(u"", 0);
    }
    const std::shared_ptr<TThreadLatch> finished = finished_;
    if (FreeOnTerminate) {
        {
            std::lock_guard guard(startLock_);
            thread_.detach();
        }
        delete this;
    }
    finished->Set();
}

} // namespace vm
