#include "diskenum/CustomBucket.h"

#include <algorithm>
#include <chrono>

#include "platform/Exceptions.h"

namespace vm {

namespace {

// How often a producer waiting for a slot looks again without being woken.
constexpr auto kRecheck = std::chrono::milliseconds(2);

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
    if (static_cast<std::int32_t>(items_.size()) >= capacity_) {
        // A taker wakes a waiting producer only once a good share of the slots is free
        // (a wake-up per freed slot would cost a context switch per item), so the wait
        // also looks again every few milliseconds for a single freed slot.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        ++waitingAdders_;
        while (static_cast<std::int32_t>(items_.size()) >= capacity_) {
            auto until = std::chrono::steady_clock::now() + kRecheck;
            if (timeoutMs >= 0) {
                if (std::chrono::steady_clock::now() >= deadline)
                    break;
                until = std::min(until, deadline);
            }
            slotAvailable_.wait_until(guard, until);
        }
        --waitingAdders_;
        if (static_cast<std::int32_t>(items_.size()) >= capacity_)
            return false;
    }
    items_.push_front(item.get());
    item.release();
    const bool wake = waitingTakers_ > 0;
    guard.unlock();
    if (wake)
        itemAvailable_.notify_one();
    return true;
}

void TCustomBucket::SlotsFreed() {
    // Called with the lock held. Small buckets wake at once; large ones once an eighth
    // is free, so that the producer then fills many slots per wake-up.
    const std::int32_t free = capacity_ - static_cast<std::int32_t>(items_.size());
    if (waitingAdders_ > 0 && (free >= capacity_ / 8 || items_.empty()))
        slotAvailable_.notify_all();
}

std::unique_ptr<TBucketObject> TCustomBucket::Take(int timeoutMs) {
    std::unique_lock guard(lock_);
    ++waitingTakers_;
    const bool ready =
        WaitFor(itemAvailable_, guard, timeoutMs, [this] { return !items_.empty(); });
    --waitingTakers_;
    if (!ready)
        return std::make_unique<TTimeoutItem>();
    std::unique_ptr<TBucketObject> item;
    if (fifo_) {
        item.reset(items_.back());
        items_.pop_back();
    } else {
        item.reset(items_.front());
        items_.pop_front();
    }
    SlotsFreed();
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
