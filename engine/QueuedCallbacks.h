// Client callbacks packed for delivery on the callback thread: found-trace and count
// callbacks wait in a queue, statuses wait in one slot per handler where each new one
// replaces the undelivered one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineTypes.h"

namespace vm {

class TCallbackMgrThread;

class TEncapsulatedCallback {
public:
    virtual ~TEncapsulatedCallback() = default;
    virtual void Execute() = 0;
    virtual std::uintptr_t Key() const { return 1; }
};

class TQueuedCallback : public TEncapsulatedCallback {
public:
    TQueuedCallback() = default;
    TQueuedCallback(const TQueuedCallback&) = delete;
    TQueuedCallback& operator=(const TQueuedCallback&) = delete;

    // Calls the one handler that is set, found before count before status.
    void Execute() override;
    std::uintptr_t Key() const override { return KeyValue; }
    // Copies the status and owns the copy of its text.
    void SetStatus(const TStatusInfo& info);

    // The identity of the handler the callback calls; statuses of one key share a slot.
    std::uintptr_t KeyValue = 0;
    TFoundTraceEvent FoundHandler;
    TStageCompleteEvent CountHandler;
    TStatusEvent StatusHandler;
    TFoundTraceItem* Item = nullptr; // owned by its found list
    TFoundInfo* InfoRef = &FoundInfoCopy;
    std::int32_t Count = 0;
    TStatusInfo Status;
    TSweepKind Kind = 0;
    TFoundInfo FoundInfoCopy;

private:
    std::u16string text_;
};

// The newest undelivered status of one handler.
class TLastStatusItem {
public:
    using TClock = std::chrono::steady_clock;

    explicit TLastStatusItem(std::uintptr_t key) : KeyValue(key) {}

    // Whether the slot may deliver at now: never delivered, or more than interval ago.
    bool Due(TClock::time_point now, std::chrono::milliseconds interval) const {
        return LastDelivery == TClock::time_point{} || LastDelivery + interval < now;
    }

    std::uintptr_t KeyValue;
    std::unique_ptr<TQueuedCallback> Pending;
    TClock::time_point LastDelivery{};
    std::mutex Lock;
};

class TLastStatusCollection {
public:
    void LockList() { lock_.lock(); }
    void UnlockList() { lock_.unlock(); }
    // The caller holds the list lock for these.
    TLastStatusItem& Add(std::uintptr_t key);
    int Count() const { return static_cast<int>(items_.size()); }
    TLastStatusItem& Items(int index) { return *items_.at(static_cast<std::size_t>(index)); }
    int IndexOfKey(std::uintptr_t key) const;

    std::mutex& Lock() { return lock_; }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<TLastStatusItem>> items_;
};

// The producers' side, called on identify threads. The handler's address is its key, so
// one handler object gives one status slot whatever the kind. Found and count callbacks
// deliver the pending statuses first, on the calling thread.
void QueueFound(TCallbackMgrThread& manager, TSweepKind kind, const TFoundInfo& info,
                TFoundTraceItem* item, const TFoundTraceEvent& handler);
void QueueCount(TCallbackMgrThread& manager, TSweepKind kind, std::int32_t count,
                const TStageCompleteEvent& handler);
void QueueStatus(TCallbackMgrThread& manager, TSweepKind kind, const TStatusInfo& info,
                 const TStatusEvent& handler);

} // namespace vm
