// Bounded, thread-safe buckets of objects handed from one thread to another.
//
// Ownership: Add hands an object to the bucket; Take hands it back to the caller, who
// owns what it returns. Entries still inside at destruction are freed when OwnsItems is
// set, and only let go otherwise (for callers that keep every object alive elsewhere).
// A null entry is a legal item (the enumerators use it as their end marker).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace vm {

// Timeout value of Add and Take: wait without limit.
inline constexpr int kWaitInfinite = -1;

// The base of everything a bucket carries.
class TBucketObject {
public:
    TBucketObject() = default;
    virtual ~TBucketObject() = default;
    TBucketObject(const TBucketObject&) = delete;
    TBucketObject& operator=(const TBucketObject&) = delete;
};

// What Take returns when its wait timed out.
class TTimeoutItem : public TBucketObject {};

inline bool IsTimeoutItem(const TBucketObject* item) {
    return dynamic_cast<const TTimeoutItem*>(item) != nullptr;
}

class TCustomBucket {
public:
    // At most capacity items wait at once. Raises WideException "Failed to create max
    // item count semaphore. Error: ..." for a capacity below 1.
    explicit TCustomBucket(std::int32_t capacity);
    virtual ~TCustomBucket();
    TCustomBucket(const TCustomBucket&) = delete;
    TCustomBucket& operator=(const TCustomBucket&) = delete;

    // Waits up to timeoutMs (kWaitInfinite: no limit) for a free slot. On success the
    // bucket holds the item (item is left empty) and the result is true; on timeout the
    // result is false and item stays with the caller.
    virtual bool Add(std::unique_ptr<TBucketObject>&& item, int timeoutMs);
    // Waits up to timeoutMs for an item and returns it (possibly null); a TTimeoutItem
    // when the wait timed out.
    virtual std::unique_ptr<TBucketObject> Take(int timeoutMs);

    std::int32_t Count() const;
    bool IsEmpty() const { return Count() == 0; }
    std::int32_t Capacity() const { return capacity_; }
    // First-in first-out when set, last-in first-out otherwise (the default).
    bool Fifo() const;
    void SetFifo(bool value);
    bool OwnsItems() const { return ownsItems_; }
    void SetOwnsItems(bool value) { ownsItems_ = value; }

private:
    // Wakes a producer waiting for a slot once enough slots are free (see Take).
    void SlotsFreed();

    mutable std::mutex lock_;
    std::condition_variable itemAvailable_;
    std::condition_variable slotAvailable_;
    // New items go to the front; a FIFO bucket takes from the back, a LIFO one from the
    // front.
    std::deque<TBucketObject*> items_;
    bool fifo_ = false;
    std::int32_t capacity_ = 0;
    bool ownsItems_ = false;
    // Threads waiting in Add and in Take: the other side signals only when someone waits.
    int waitingAdders_ = 0;
    int waitingTakers_ = 0;
};

} // namespace vm
