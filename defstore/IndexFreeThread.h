// Frees objects on a thread of its own, so that destroying a large index does not hold
// up its owner. The thread frees the objects one by one and then itself.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace vm {

class TIndexFreeThread {
public:
    TIndexFreeThread() = default;
    ~TIndexFreeThread();
    TIndexFreeThread(const TIndexFreeThread&) = delete;
    TIndexFreeThread& operator=(const TIndexFreeThread&) = delete;

    // Nothing runs until Start.
    template <class T> void Add(std::unique_ptr<T> object) {
        if (object)
            objects_.emplace_back(
                [o = std::shared_ptr<T>(std::move(object))]() mutable { o.reset(); });
    }
    std::size_t Count() const { return objects_.size(); }

    // Runs the thread, which owns the object from now on. Where no thread can be
    // started the objects are freed on the caller's thread.
    static void Start(std::unique_ptr<TIndexFreeThread> thread);
    // Waits until every started thread has ended (the process waits at exit as well, so
    // that no temporary file outlives it half-closed).
    static void WaitForAll();

private:
    void Execute();

    std::vector<std::function<void()>> objects_;
};

} // namespace vm
