// The hand-over queue between an enumerator thread and its consumer, and its entry: a
// found item with a copy of the first bytes of its file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "diskenum/Queue.h"

namespace vm {

class TDiskItem;

// One found item. The entry does not own Item (the enumerator's item list does); it owns
// its copy of the data. A null Item is a heartbeat.
class TDiskQueueItem : public TBucketObject {
public:
    TDiskQueueItem() = default;
    // Refers to item and copies length bytes from data.
    TDiskQueueItem(TDiskItem* item, const void* data, std::int32_t length);

    TDiskItem* Item() const { return item_; }
    void SetItem(TDiskItem* item) { item_ = item; }
    // The copy of the file head; nullptr when there is none.
    const std::uint8_t* Data() const { return data_ ? data_.get() : nullptr; }
    std::int32_t Length() const { return length_; }
    // Drops any previous copy and keeps a copy of length bytes from data (none for 0).
    // Raises WideException for a negative length or a null data with a positive length.
    void SetData(const void* data, std::int32_t length);

private:
    TDiskItem* item_ = nullptr;
    std::unique_ptr<std::uint8_t[]> data_;
    std::int32_t length_ = 0;
};

class TDiskQueue : public TQueue {
public:
    explicit TDiskQueue(std::int32_t capacity);

    using TQueue::Add;
    // Waits without limit for a free slot, then holds the entry (which may be null).
    void Add(std::unique_ptr<TBucketObject> item);
};

} // namespace vm
