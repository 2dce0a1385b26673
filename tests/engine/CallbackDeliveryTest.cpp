// Callback delivery: order of found and count callbacks, the status slot and its
// interval, and what the manager does with its queue when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "defstore/FoundTraceFileItem.h"
#include "engine/CallbackMgr.h"
#include "engine/IdentifyClasses.h"
#include "platform/Errors.h"
#include "platform/Unicode.h"
#include "tests/engine/EngineTestSupport.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CallbackDelivery, BurstOfStatusesIsDeliveredAboutOncePerIntervalAndNewest) {
    TCallbackMgrThread manager;
    manager.SetInterval(1000);
    std::atomic<int> latest{0};
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, int>> delivered;
    std::vector<int> latestAtDelivery;
    const TStatusEvent handler = [&](TSweepKind, TStatusInfo* info) {
        std::lock_guard guard(lock);
        delivered.emplace_back(Clock::now(), info->Position);
        latestAtDelivery.push_back(latest.load());
        EXPECT_EQ(U8(info->Text), "item " + std::to_string(info->Position));
    };
    const auto start = Clock::now();
    while (Clock::now() - start < 2600ms) {
        const int position = ++latest;
        const std::u16string text = u"item " + FromUtf8(std::to_string(position));
        QueueStatus(manager, skFile, TStatusInfo{position, text.c_str()}, handler);
        std::this_thread::sleep_for(1ms);
    }
    manager.Stop();
    manager.WaitFor();
    std::lock_guard guard(lock);
    // Due at once, then after one and two seconds (the last may fall after the burst).
    ASSERT_GE(delivered.size(), 2u);
    EXPECT_LE(delivered.size(), 4u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        // The producer may be between counting a status and storing it.
        EXPECT_GE(delivered[i].second, latestAtDelivery[i] - 1) << "delivery " << i;
        if (i > 0) {
            EXPECT_GT(delivered[i].second, delivered[i - 1].second);
            EXPECT_GE(delivered[i].first - delivered[i - 1].first, 900ms) << "delivery " << i;
        }
    }
}

// A status followed by a found trace or a count: the status comes first, delivered on
// the producing thread; the other callback follows on the manager's thread.
TEST(CallbackDelivery, PendingStatusIsFlushedBeforeFoundAndCount) {
    for (const bool found : {true, false}) {
        SCOPED_TRACE(found ? "found" : "count");
        TCallbackMgrThread manager;
        manager.SetInterval(60000);
        test::EventLog log;
        const auto self = std::this_thread::get_id();
        const auto where = [self] {
            return std::this_thread::get_id() == self ? "producer" : "manager";
        };
        const TStatusEvent onStatus = [&](TSweepKind kind, TStatusInfo* info) {
            log.Add("status " + std::to_string(kind) + " " + std::to_string(info->Position) + " " +
                    where());
        };
        const TFoundTraceEvent onFound = [&](TSweepKind kind, TFoundTraceItem*, TFoundInfo* info) {
            log.Add("found " + std::to_string(kind) + " " + std::to_string(info->Position) + " " +
                    std::to_string(info->FoundCount) + " " + where());
        };
        const TStageCompleteEvent onCount = [&](TSweepKind kind, std::int32_t* count) {
            log.Add("count " + std::to_string(kind) + " " + std::to_string(*count) + " " + where());
        };
        // The slot's first status is due at once; after it the slot waits a minute.
        QueueStatus(manager, skMemory, TStatusInfo{1, u"a"}, onStatus);
        ASSERT_TRUE(log.WaitFor("status 2 1 manager", 10s));
        QueueStatus(manager, skMemory, TStatusInfo{2, u"b"}, onStatus);
        QueueStatus(manager, skMemory, TStatusInfo{3, u"c"}, onStatus);
        TFoundTraceFileItem item;
        if (found)
            QueueFound(manager, skMemory, TFoundInfo{3, 1}, &item, onFound);
        else
            QueueCount(manager, skMemory, 3, onCount);
        const std::string last = found ? "found 2 3 1 manager" : "count 2 3 manager";
        ASSERT_TRUE(log.WaitFor(last, 10s));
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::string>{"status 2 1 manager", "status 2 3 producer", last}));
    }
}

TEST(CallbackDelivery, StoppingDeliversEveryQueuedCallbackInOrderAndDropsPendingStatuses) {
    std::vector<int> delivered;
    std::atomic<bool> release{false};
    std::atomic<int> statuses{0};
    {
        TCallbackMgrThread manager;
        manager.SetInterval(60000);
        const TStatusEvent onStatus = [&](TSweepKind, TStatusInfo*) { ++statuses; };
        QueueStatus(manager, skFile, TStatusInfo{1, u"first"}, onStatus);
        while (statuses.load() == 0)
            std::this_thread::sleep_for(1ms);
        // Undelivered: the slot delivered a moment ago and its interval is a minute. Queued
        // before the first callback holds the manager, and with it the status list.
        QueueStatus(manager, skFile, TStatusInfo{2, u"second"}, onStatus);
        const TStageCompleteEvent onCount = [&](TSweepKind, std::int32_t* count) {
            // The first callback holds the manager until the rest is queued and it is stopped.
            while (*count == 0 && !release.load())
                std::this_thread::sleep_for(1ms);
            delivered.push_back(*count);
        };
        for (int i = 0; i < 50; ++i)
            manager.Enqueue([&] {
                auto callback = std::make_unique<TQueuedCallback>();
                callback->CountHandler = onCount;
                callback->Count = i;
                return callback;
            }());
        manager.Stop();
        release.store(true);
    }
    ASSERT_EQ(delivered.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(delivered[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(statuses.load(), 1);
}

TEST(CallbackDelivery, HandlerThatRaisesCostsOnlyItsPass) {
    test::EventLog log;
    {
        TCallbackMgrThread manager;
        manager.SetInterval(0);
        const TStageCompleteEvent onCount = [&](TSweepKind, std::int32_t* count) {
            if (*count == 1)
                throw std::runtime_error("client failure");
            log.Add(std::to_string(*count));
        };
        for (int i = 0; i < 4; ++i)
            QueueCount(manager, skCookie, i, onCount);
        ASSERT_TRUE(log.WaitFor("3", 10s));
    }
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"0", "2", "3"}));
}

// The identify thread reports its count when it ends, whatever the object did.
TEST(IdentifyThread, ReportsItsCountWhenItEnds) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<TIdentifyObj>(TIdentifyThread&)> factory;
        std::int32_t count;
    };
    struct Raising : TIdentifyObj {
        using TIdentifyObj::TIdentifyObj;
        void Identify(TTraceProvider*, TFoundTraceList*) override {
            *CounterRef = 4;
            throw std::runtime_error("stage failure");
        }
        bool Verify(TFoundTraceItem*, TTraceProvider*) override { return false; }
    };
    const std::vector<Case> cases = {
        {"built-in empty stage", nullptr, 0},
        {"scripted stage that finds nothing",
         [](TIdentifyThread& t) {
             return std::make_unique<test::ScriptedObj>(t, test::StageScript{5});
         },
         5},
        {"stage that raises", [](TIdentifyThread& t) { return std::make_unique<Raising>(&t); }, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIdentifyRegThread thread;
        thread.ObjectFactory = c.factory;
        std::vector<std::int32_t> counts;
        int statuses = 0;
        thread.Start(
            {}, [&](TStatusInfo*) { ++statuses; },
            [&](std::int32_t* count) { counts.push_back(*count); },
            [](TFoundTraceItem*, TFoundInfo*) {});
        thread.WaitFor();
        EXPECT_EQ(counts, std::vector<std::int32_t>{c.count});
    }
}

TEST(IdentifyThread, ThreadFreedWithoutStartDoesNoWork) {
    std::atomic<int> made{0};
    {
        TIdentifyMemThread thread;
        thread.ObjectFactory = [&](TIdentifyThread& t) {
            ++made;
            return std::make_unique<TEmptyIdentifyObj>(&t);
        };
    }
    EXPECT_EQ(made.load(), 0);
}

} // namespace
} // namespace vm
