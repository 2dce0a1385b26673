/*
 * Fills queue entries with their own copy of a file head, so the producer can reuse its buffer at
 * once, and adds entries to the queue with an unlimited wait.
 */
#include "diskenum/DiskQueue.h"

#include <cstring>
#include <string>

#include "platform/Exceptions.h"

namespace vm {

TDiskQueueItem::TDiskQueueItem(TDiskItem* item, const void* data, std::int32_t length)
    : item_(item) {
    SetData(data, length);
}

void TDiskQueueItem::SetData(const void* data, std::int32_t length) {
    // Both checks come before the old copy is dropped, so a rejected call leaves the entry
    // unchanged.
    if (length < 0)
        throw WideException("TDiskQueueItem.SetData: negative length " + std::to_string(length));
    if (data == nullptr && length > 0)
        throw WideException("TDiskQueueItem.SetData: no data for " + std::to_string(length) +
                            " bytes");
    // data must not point into this entry's own copy, which is freed here.
    data_.reset();
    length_ = 0;
    if (length == 0)
        return;
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(length));
    std::memcpy(data_.get(), data, static_cast<std::size_t>(length));
    length_ = length;
}

TDiskQueue::TDiskQueue(std::int32_t capacity) : TQueue(capacity) {}

void TDiskQueue::Add(std::unique_ptr<TBucketObject> item) {
    TQueue::Add(std::move(item), kWaitInfinite);
}

} // namespace vm
