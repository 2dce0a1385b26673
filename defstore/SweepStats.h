// What one sweep found and examined: the four found-trace lists, the spies they belong
// to and the number of items each stage examined. The engine resets it at the start of
// a sweep; its client reads it afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "defstore/FoundSpyList.h"
#include "defstore/FoundTraceList.h"

namespace vm {

class TSweepStats {
public:
    TSweepStats() { Reset(); }
    TSweepStats(const TSweepStats&) = delete;
    TSweepStats& operator=(const TSweepStats&) = delete;

    // Every list empty (their items freed) and every counter 0.
    void Reset();

    TFoundTraceFileList FileTraces;
    // The memory and LSP stages add here.
    TFoundTraceMemList MemoryTraces;
    TFoundTraceRegList RegistryTraces;
    TFoundTraceCookieList CookieTraces;
    TFoundSpyList Spies;
    // Written by the engine's callbacks while stages run on other threads.
    std::atomic<std::int32_t> CookiesExamined{0};
    std::atomic<std::int32_t> FilesExamined{0};
    std::atomic<std::int32_t> RegistryExamined{0};
    std::atomic<std::int32_t> MemoryExamined{0};
};

} // namespace vm
