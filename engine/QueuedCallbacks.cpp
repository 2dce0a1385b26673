/*
 * Packs client callbacks into TQueuedCallback objects and hands them to the callback manager.
 * Found traces and counts are enqueued one by one after a flush of the statuses, while a status
 * goes to SetLastStatus under its handler's key. Each object holds copies of the handler and the
 * data, so the producer need not keep its info alive until delivery.
 */
#include "engine/QueuedCallbacks.h"

#include "engine/CallbackMgr.h"

namespace vm {

void TQueuedCallback::Execute() {
    if (FoundHandler)
        FoundHandler(Kind, Item, InfoRef);
    else if (CountHandler)
        CountHandler(Kind, &Count);
    else if (StatusHandler)
        StatusHandler(Kind, &Status);
}

void TQueuedCallback::SetStatus(const TStatusInfo& info) {
    text_ = info.Text ? std::u16string(info.Text) : std::u16string();
    Status.Position = info.Position;
    // Points into this object's own text_, so it must be set after text_ is assigned; a null text
    // arrives as an empty string.
    Status.Text = text_.c_str();
}

TLastStatusItem& TLastStatusCollection::Add(std::uintptr_t key) {
    items_.push_back(std::make_unique<TLastStatusItem>(key));
    return *items_.back();
}

int TLastStatusCollection::IndexOfKey(std::uintptr_t key) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->KeyValue == key)
            return static_cast<int>(i);
    return -1;
}

namespace {

std::uintptr_t KeyOf(const void* handler) {
    return reinterpret_cast<std::uintptr_t>(handler);
}

} // namespace

void QueueFound(TCallbackMgrThread& manager, TSweepKind kind, const TFoundInfo& info,
                TFoundTraceItem* item, const TFoundTraceEvent& handler) {
    auto callback = std::make_unique<TQueuedCallback>();
    callback->FoundHandler = handler;
    callback->KeyValue = KeyOf(&handler);
    callback->Item = item;
    callback->FoundInfoCopy = info;
    callback->Kind = kind;
    // Flushing comes before Enqueue so that statuses stored earlier are not left to arrive after
    // this trace.
    manager.FlushStatuses();
    manager.Enqueue(std::move(callback));
}

void QueueCount(TCallbackMgrThread& manager, TSweepKind kind, std::int32_t count,
                const TStageCompleteEvent& handler) {
    auto callback = std::make_unique<TQueuedCallback>();
    callback->CountHandler = handler;
    callback->KeyValue = KeyOf(&handler);
    callback->Count = count;
    callback->Kind = kind;
    manager.FlushStatuses();
    manager.Enqueue(std::move(callback));
}

void QueueStatus(TCallbackMgrThread& manager, TSweepKind kind, const TStatusInfo& info,
                 const TStatusEvent& handler) {
    auto callback = std::make_unique<TQueuedCallback>();
    callback->StatusHandler = handler;
    // The key is the address of the caller's handler, not of the copy just made, whose address
    // differs from callback to callback and would break the sharing of one slot.
    callback->KeyValue = KeyOf(&handler);
    callback->SetStatus(info);
    callback->Kind = kind;
    manager.SetLastStatus(std::move(callback));
}

} // namespace vm
