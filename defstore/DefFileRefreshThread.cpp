#include "defstore/DefFileRefreshThread.h"

namespace vm {

void TAutoResetEvent::Set() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        set_ = true;
    }
    changed_.notify_one();
}

void TAutoResetEvent::Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return set_; });
    set_ = false;
}

TDefFileRefreshThread::TDefFileRefreshThread(TRefreshEvent onRefresh)
    : onRefresh_(std::move(onRefresh)), state_(std::make_shared<State>()),
      thread_(&TDefFileRefreshThread::Execute, this, state_) {}

TDefFileRefreshThread::~TDefFileRefreshThread() {
    Stop();
    if (thread_.joinable()) {
        // A callback that destroys its own store runs on this thread: it cannot wait
        // for itself; the thread sees the terminated flag in the shared state and ends
        // once the callback returns, without touching this object again.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void TDefFileRefreshThread::Stop() {
    state_->terminated.store(true);
    state_->signal.Set();
}

void TDefFileRefreshThread::DoRefresh() {
    if (!onRefresh_)
        return;
    try {
        onRefresh_(*this);
    } catch (...) {
        // A failed reload leaves the store as the loader left it; the next signal tries
        // again.
    }
}

void TDefFileRefreshThread::Execute(TDefFileRefreshThread* self, std::shared_ptr<State> state) {
    while (!state->terminated.load()) {
        state->signal.Wait();
        if (!state->terminated.load())
            self->DoRefresh();
    }
}

} // namespace vm
