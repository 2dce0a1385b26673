#include "diskenum/CustomBucket.h"

#include <chrono>

#include "platform/Exceptions.h"

namespace vm {

namespace {

// Waits on cv until ready holds, at most timeoutMs (kWaitInfinite or any negative value:
// no limit). True when ready holds.
template <typename Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int timeoutMs,
             Ready ready) {
    if (timeoutMs < 0) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

} // namespace

TCustomBucket::TCustomBucket(std::int32_t capacity) : capacity_(capacity) {
    if (capacity < 1)
        throw WideException("Failed to create max item count semaphore. Error: the capacity " +
                            std::to_string(capacity) + " is not a positive number of items");
}

TCustomBucket::~TCustomBucket() {
    std::lock_guard guard(lock_);
    for (TBucketObject* item : items_) {
        if (ownsItems_)
            delete item; // destructors do not raise: they are noexcept
    }
    items_.clear();
}

bool TCustomBucket::Add(std::unique_ptr<TBucketObject>&& item, int timeoutMs) {
    std::unique_lock guard(lock_);
    if (!WaitFor(slotAvailable_, guard, timeoutMs,
                 [this] { return static_cast<std::int32_t>(items_.size()) < capacity_; }))
        return false;
    items_.push_front(item.get());
    item.release();
    guard.unlock();
    itemAvailable_.notify_one();
    return true;
}

std::unique_ptr<TBucketObject> TCustomBucket::Take(int timeoutMs) {
    std::unique_lock guard(lock_);
    if (!WaitFor(itemAvailable_, guard, timeoutMs, [this] { return !items_.empty(); }))
        return std::make_unique<TTimeoutItem>();
    std::unique_ptr<TBucketObject> item;
    if (fifo_) {
        item.reset(items_.back());
        items_.pop_back();
    } else {
        item.reset(items_.front());
        items_.pop_front();
    }
    guard.unlock();
    slotAvailable_.notify_one();
    return item;
}

std::int32_t TCustomBucket::Count() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int32_t>(items_.size());
}

bool TCustomBucket::Fifo() const {
    std::lock_guard guard(lock_);
    return fifo_;
}

void TCustomBucket::SetFifo(bool value) {
    std::lock_guard guard(lock_);
    fifo_ = value;
}

} // namespace vm
