// What the engine hands its client with each event: the stage kind, the item being
// examined and where a found trace went.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vm {

class TFoundTraceItem;

// The stage an event comes from.
using TSweepKind = std::uint8_t;
inline constexpr TSweepKind skFile =
    0; // the file stage; files of the registry file-reference stage
inline constexpr TSweepKind skCookie = 1;   // the cookie stage
inline constexpr TSweepKind skMemory = 2;   // the memory and LSP stages
inline constexpr TSweepKind skRegistry = 3; // the registry stage; values and start-up entries

// Valid only during the call that passes it.
struct TStatusInfo {
    std::int32_t Position = 0;      // running number of the item being examined
    const char16_t* Text = nullptr; // that item: a path, key, cookie file or module
};

// Valid only during the call that passes it.
struct TFoundInfo {
    std::int32_t Position = 0;   // running item number, or the record index (registry stages)
    std::int32_t FoundCount = 0; // entries of the receiving found list after the addition
};

// The client's events.
using TStageCompleteEvent = std::function<void(TSweepKind kind, std::int32_t* count)>;
using TFoundTraceEvent =
    std::function<void(TSweepKind kind, TFoundTraceItem* item, TFoundInfo* info)>;
using TStatusEvent = std::function<void(TSweepKind kind, TStatusInfo* info)>;
using TSpyFoundEvent = std::function<void(std::uint32_t spyId, const std::u16string& label)>;
using TEngineNotifyEvent = std::function<void(void* sender)>;

// The identify threads' own callbacks (the kind is the adapter's).
using TIdentifyFoundCallback = std::function<void(TFoundTraceItem* item, TFoundInfo* info)>;
using TIdentifyCountCallback = std::function<void(std::int32_t* count)>;
using TIdentifyStatusCallback = std::function<void(TStatusInfo* info)>;

} // namespace vm
