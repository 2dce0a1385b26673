// Sweeps run through the engine with stand-in stages: stage order and switches, event
// kinds, the spy list, the process-wide sweep lock, cancels and the file stage's folders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "defstore/DefFile.h"
#include "engine/KXEngine.h"
#include "engine/SweepThread.h"
#include "platform/CSIDLList.h"
#include "platform/CSIDLs.h"
#include "platform/Errors.h"
#include "platform/Unicode.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// An XP target (the sweep lock belongs to the NT family) and a loaded engine whose
// stages follow scripts and log when they start.
class SweepTest : public ::testing::Test {
protected:
    // The definitions must be written before MakeEngine loads them. Their two records supply the
    // ids 1 and 2 that scripts return and the labels SER-1 and SER-2 seen in the spy events.
    void SetUp() override {
        test::WriteDefinitions(dir_.Path(), {{1, u"SER-1"}, {2, u"SER-2"}});
        engine_ = MakeEngine(log_);
    }

    // The callbacks hold the log by reference, so it must outlive the engine. Tests therefore
    // declare the log first and the engine after it. Each event becomes one line of text starting
    // with its type, then the sweep kind and numbers, which lets tests pick out events by prefix.
    std::unique_ptr<TKXEngine> MakeEngine(test::EventLog& log) {
        auto engine = std::make_unique<TKXEngine>();
        engine->MasterFileName = FromUtf8(dir_ / "masters.mst");
        EXPECT_EQ(engine->LoadDefinitions(), 0) << U8(engine->LoadError);
        engine->OnStatus = [&log](TSweepKind kind, TStatusInfo* info) {
            log.Add("status " + std::to_string(kind) + " " + std::to_string(info->Position));
        };
        engine->OnStageComplete = [&log](TSweepKind kind, std::int32_t* count) {
            log.Add("count " + std::to_string(kind) + " " + std::to_string(*count));
        };
        engine->OnFoundTrace = [&log](TSweepKind kind, TFoundTraceItem* item, TFoundInfo* info) {
            log.Add("found " + std::to_string(kind) + " " + std::to_string(info->Position) +
                    " spy " + std::to_string(item->SpyId));
        };
        engine->OnSpyFound = [&log](std::uint32_t id, const std::u16string& label) {
            log.Add("spy " + std::to_string(id) + " " + U8(label));
        };
        // A null sender gives plain "complete", the line the tests compare with; any other sender
        // changes the text and makes those comparisons fail.
        engine->OnSweepComplete = [&log](void* sender) {
            log.Add(sender ? "complete with sender" : "complete");
        };
        // Called when a stage starts, so the log line records the start even if the stage examines
        // nothing. A stage without a script gets a default one, because operator[] inserts an
        // empty entry; that insertion is a further reason to hold scriptLock_.
        engine->IdentifyObjFactory = [this, &log](TIdentifyThread& thread) {
            log.Add(std::string("stage ") + StageName(thread.Stage()));
            std::lock_guard guard(scriptLock_);
            return std::make_unique<test::ScriptedObj>(thread, scripts_[thread.Stage()]);
        };
        return engine;
    }

    void SetScript(TStage stage, test::StageScript script) {
        std::lock_guard guard(scriptLock_);
        scripts_[stage] = std::move(script);
    }

    // The completion event can arrive while the sweep is still winding down, so WaitForSweep
    // follows before results are read. A timeout in the ASSERT leaves just this helper, and the
    // calling test goes on to its own checks.
    void Sweep(TKXEngine& engine, test::EventLog& log) {
        engine.StartSweep();
        ASSERT_TRUE(log.WaitFor("complete", 30s));
        engine.WaitForSweep();
    }

    test::SyntheticTarget target_;
    test::ScratchDir dir_;
    test::EventLog log_;
    std::mutex scriptLock_;
    std::map<TStage, test::StageScript> scripts_;
    // Declared last and so destroyed first: its callbacks and factory use log_, scriptLock_ and
    // scripts_, which must still exist while it shuts down.
    std::unique_ptr<TKXEngine> engine_;
};

TEST_F(SweepTest, SwitchesChooseTheStagesInTheirOrder) {
    struct Case {
        const char* name;
        bool files, registry, memory, cookies;
        Lines expected; // stage starts and counts, in order
        bool lspWithMemory = false;
    };
    // In the count lines the first number is the kind: 0 files, 1 cookies, 2 memory, 3 registry.
    // The second is 0 throughout, as no stage has a script. The file-reference stage follows the
    // registry switch, and the LSP stage follows the file switch unless LspWithMemory ties it to
    // memory. Hence files alone with that option starts no LSP stage.
    const std::vector<Case> cases = {
        {"all off", false, false, false, false, {"complete"}},
        {"files alone",
         true,
         false,
         false,
         false,
         {"stage lsp", "stage file", "count 0 0", "complete"}},
        {"registry alone",
         false,
         true,
         false,
         false,
         {"stage file-reference", "stage registry", "count 3 0", "complete"}},
        {"memory alone", false, false, true, false, {"stage memory", "count 2 0", "complete"}},
        {"cookies alone", false, false, false, true, {"stage cookie", "count 1 0", "complete"}},
        {"all on",
         true,
         true,
         true,
         true,
         {"stage lsp", "stage file-reference", "stage memory", "count 2 0", "stage registry",
          "count 3 0", "stage cookie", "count 1 0", "stage file", "count 0 0", "complete"}},
        // The LSP stage tied to the memory stage keeps its place first.
        {"files alone, LSP with memory",
         true,
         false,
         false,
         false,
         {"stage file", "count 0 0", "complete"},
         true},
        {"memory alone, LSP with memory",
         false,
         false,
         true,
         false,
         {"stage lsp", "stage memory", "count 2 0", "complete"},
         true},
        {"all on, LSP with memory",
         true,
         true,
         true,
         true,
         {"stage lsp", "stage file-reference", "stage memory", "count 2 0", "stage registry",
          "count 3 0", "stage cookie", "count 1 0", "stage file", "count 0 0", "complete"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EventLog log;
        auto engine = MakeEngine(log);
        engine->Options.SweepFiles = c.files;
        engine->Options.SweepRegistry = c.registry;
        engine->Options.SweepMemory = c.memory;
        engine->Options.SweepCookies = c.cookies;
        engine->Options.LspWithMemory = c.lspWithMemory;
        // Left over from an earlier sweep: the new sweep clears it.
        engine->Stats.FilesExamined = 99;
        engine->Stats.Spies.Add(std::make_unique<TFoundSpyItem>(5, u"old"));
        Sweep(*engine, log);
        // Stage starts are logged on the sweep thread, counts arrive through the delivery
        // thread: each stream keeps its order, their interleaving is up to the scheduler.
        auto split = [](const Lines& lines, bool stages) {
            Lines part;
            for (const auto& line : lines)
                if ((line.rfind("stage ", 0) == 0) == stages)
                    part.push_back(line);
            return part;
        };
        EXPECT_EQ(split(log.Lines(), true), split(c.expected, true));
        EXPECT_EQ(split(log.Lines(), false), split(c.expected, false));
        EXPECT_EQ(engine->Stats.FilesExamined.load(), 0);
        EXPECT_EQ(engine->Stats.Spies.Count(), 0);
        EXPECT_FALSE(engine->SweepRunning());
    }
}

TEST_F(SweepTest, FoundTracesCarryTheirStageKindAndCountsFollowThem) {
    struct Case {
        TStage stage;
        Lines expected;
    };
    // LSP and file-reference stages have no status or count callbacks of their own.
    const std::vector<Case> cases = {
        {TStage::LSP, {"spy 2 SER-2", "found 2 2 spy 2"}},
        {TStage::FileRef, {"spy 2 SER-2", "found 0 2 spy 2"}},
        {TStage::Memory, {"spy 2 SER-2", "found 2 2 spy 2", "count 2 3"}},
        {TStage::Registry, {"spy 2 SER-2", "found 3 2 spy 2", "count 3 3"}},
        {TStage::Cookie, {"spy 2 SER-2", "found 1 2 spy 2", "count 1 3"}},
        {TStage::File, {"spy 2 SER-2", "found 0 2 spy 2", "count 0 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(StageName(c.stage));
        // Needs no scriptLock_: the engine of the previous round is destroyed at the end of its
        // loop body, and the fixture's own engine is not started in this test.
        scripts_.clear();
        // Three positions with a find at position 2 that belongs to spy 2. For the registry stage
        // this gives "found 3 2 spy 2" and then "count 3 3".
        SetScript(c.stage, {3, {2}, [](int) { return 2u; }});
        test::EventLog log;
        auto engine = MakeEngine(log);
        Sweep(*engine, log);
        // The other stages examine nothing; their counts end in " 0".
        Lines got;
        // Dropping counts by their last character works because the script's count is 3; a script
        // of 10 positions would end in 0 and be dropped too.
        for (const auto& line : log.Lines())
            if (line.rfind("spy", 0) == 0 || line.rfind("found", 0) == 0 ||
                (line.rfind("count", 0) == 0 && line.back() != '0'))
                got.push_back(line);
        EXPECT_EQ(got, c.expected);
        ASSERT_EQ(engine->Stats.Spies.Count(), 1);
        EXPECT_EQ(U8(engine->Stats.Spies.Items(0)->SpyLabel), "SER-2");
    }
}

TEST_F(SweepTest, TwoTracesOfOneSpyGiveTwoSpyEventsAndOneSpyEntry) {
    // Positions 2 and 4 belong to spy 2 and position 5 to spy 1. That makes three spy events and
    // three file traces, but two entries in the spy list.
    SetScript(TStage::File, {6, {2, 4, 5}, [](int position) { return position == 5 ? 1u : 2u; }});
    Sweep(*engine_, log_);
    EXPECT_EQ(log_.Lines("spy"), (Lines{"spy 2 SER-2", "spy 2 SER-2", "spy 1 SER-1"}));
    EXPECT_EQ(log_.Lines("found"),
              (Lines{"found 0 2 spy 2", "found 0 4 spy 2", "found 0 5 spy 1"}));
    ASSERT_EQ(engine_->Stats.Spies.Count(), 2);
    EXPECT_EQ(engine_->Stats.FileTraces.Count(), 3);
    // IndexOfSpy is compared with 0 as the lowest index, so the test leaves the order of the two
    // entries open.
    EXPECT_GE(engine_->Stats.Spies.IndexOfSpy(1), 0);
    EXPECT_GE(engine_->Stats.Spies.IndexOfSpy(2), 0);
    EXPECT_EQ(engine_->Stats.FilesExamined.load(), 6);
}

TEST_F(SweepTest, NoStatusOlderThanAFoundTraceArrivesAfterIt) {
    SetScript(TStage::Registry, {400, {50, 170, 333}, [](int) { return 1u; }});
    Sweep(*engine_, log_);
    // Holds the position of the latest found event. A later status may repeat that position but
    // not fall behind it: after "found 3 170 spy 1", a "status 3 169" would fail.
    int lastFound = 0;
    for (const auto& line : log_.Lines()) {
        if (line.rfind("found 3 ", 0) == 0) {
            // The prefix "found 3 " is 8 characters long, and stoi stops at the space after the
            // number, so "found 3 50 spy 1" gives 50. The status prefix is one character longer.
            lastFound = std::stoi(line.substr(8));
        } else if (line.rfind("status 3 ", 0) == 0) {
            EXPECT_GE(std::stoi(line.substr(9)), lastFound) << line;
        }
    }
    // Shows that the found events did arrive; without any of them the comparisons in the loop
    // would pass against 0.
    EXPECT_EQ(lastFound, 333);
    EXPECT_EQ(engine_->Stats.RegistryExamined.load(), 400);
}

TEST_F(SweepTest, UnknownFoundItemTypeEndsOnlyThatStage) {
    // Derived straight from the base item, so it is none of the item types that have a list of
    // their own.
    struct Strange : TFoundTraceItem {};
    struct Finder : TIdentifyObj {
        using TIdentifyObj::TIdentifyObj;
        void Identify(TTraceProvider*, TFoundTraceList*) override {
            Strange item;
            // The counter is set to 1 before the report and to 2 after it. The count line tells
            // how far the stage came: "count 2 1" means that the report ended Identify.
            TFoundInfo info{1, 1};
            *CounterRef = 1;
            FoundTrace(&item, &info);
            *CounterRef = 2; // never reached
        }
        bool Verify(TFoundTraceItem*, TTraceProvider*) override { return false; }
    };
    std::vector<std::string> errors;
    std::mutex lock;
    static const char kTag = 0;
    ErrorCallback recorder(&kTag, [&](ErrorLevel, const std::u16string&, const std::u16string& m) {
        // The message may come from the sweep's thread, so the vector is locked here and again
        // when the test reads it.
        std::lock_guard guard(lock);
        errors.push_back(U8(m));
    });
    GeneralError().Subscribe(recorder, MakeLevelSet({elError}));
    // A copy taken before the factory is replaced, so that the new one can pass the other stages
    // on; calling the member from inside itself would never end.
    const auto scripted = engine_->IdentifyObjFactory;
    engine_->IdentifyObjFactory = [&](TIdentifyThread& thread) -> std::unique_ptr<TIdentifyObj> {
        if (thread.Stage() == TStage::Memory)
            return std::make_unique<Finder>(&thread);
        return scripted(thread);
    };
    Sweep(*engine_, log_);
    // The recorder and the vector it fills are locals, so the subscription must end before the
    // test returns. A timeout inside Sweep still reaches this line.
    GeneralError().Unsubscribe(recorder);
    EXPECT_EQ(log_.Lines("count 2"), Lines{"count 2 1"});
    // The filter goes by prefix, which is why "stage file-reference" shows up as well. The last
    // line is the one that matters: the file stage comes after the memory stage and still started.
    EXPECT_EQ(log_.Lines("stage file"), (Lines{"stage file-reference", "stage file"}));
    std::lock_guard guard(lock);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("Unknown found trace item type"), std::string::npos) << errors[0];
}

// A second engine's sweep waits for the first one's lock in 500 ms steps and runs after
// it, or ends without running a stage when it is cancelled meanwhile.
TEST_F(SweepTest, SecondEngineWaitsForTheSweepLock) {
    for (const bool cancelSecond : {false, true}) {
        SCOPED_TRACE(cancelSecond ? "cancelled while waiting" : "runs after the first");
        std::atomic<bool> releaseFirst{false};
        test::EventLog firstLog;
        auto first = MakeEngine(firstLog);
        first->Options.SweepFiles = first->Options.SweepRegistry = first->Options.SweepCookies =
            false;
        // Replaces the scripted factory with a stage that stays in Identify until releaseFirst is
        // set, so the first sweep holds the lock for as long as the test wants. The flag is passed
        // by reference and is declared before the engine, so it outlives the stage.
        first->IdentifyObjFactory = [&](TIdentifyThread& thread) {
            struct Holder : TIdentifyObj {
                Holder(TIdentifyThread& t, std::atomic<bool>& r) : TIdentifyObj(&t), release(r) {}
                void Identify(TTraceProvider*, TFoundTraceList*) override {
                    while (!release.load())
                        std::this_thread::sleep_for(1ms);
                }
                bool Verify(TFoundTraceItem*, TTraceProvider*) override { return false; }
                std::atomic<bool>& release;
            };
            firstLog.Add("stage memory");
            return std::make_unique<Holder>(thread, releaseFirst);
        };
        first->StartSweep();
        // Once its memory stage has started, the first sweep owns the lock. Starting the second
        // engine earlier would leave open which of them gets it.
        ASSERT_TRUE(firstLog.WaitFor("stage memory", 10s));

        test::EventLog secondLog;
        auto second = MakeEngine(secondLog);
        second->Options.SweepFiles = second->Options.SweepRegistry = second->Options.SweepCookies =
            false;
        second->StartSweep();
        std::this_thread::sleep_for(1200ms); // more than two polls
        EXPECT_EQ(secondLog.Lines(), Lines{}) << "the second sweep must wait";
        EXPECT_TRUE(second->SweepRunning());
        if (cancelSecond) {
            second->CancelSweep();
            // The first sweep is still blocked here, so this completion can come from the cancel
            // alone and not from a freed lock. The log must hold nothing but "complete": no stage
            // and no count.
            ASSERT_TRUE(secondLog.WaitFor("complete", 10s));
            EXPECT_EQ(secondLog.Lines(), Lines{"complete"});
            EXPECT_TRUE(first->SweepRunning());
            releaseFirst.store(true);
            ASSERT_TRUE(firstLog.WaitFor("complete", 10s));
        } else {
            // Read before the release, so the measured time covers the end of the first sweep, the
            // wait for the next poll and the whole second sweep.
            const auto released = std::chrono::steady_clock::now();
            releaseFirst.store(true);
            ASSERT_TRUE(firstLog.WaitFor("complete", 10s));
            ASSERT_TRUE(secondLog.WaitFor("complete", 10s));
            // It got the lock at its next poll at the latest (generous for a loaded machine).
            EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
            EXPECT_EQ(secondLog.Lines(), (Lines{"stage memory", "count 2 0", "complete"}));
        }
    }
}

TEST_F(SweepTest, CancelDuringMemoryStageSkipsTheLaterStages) {
    // At 1 ms for each of 100000 positions the stage would take at least 100 seconds, so the
    // cancel 50 ms after its start lands well inside it.
    SetScript(TStage::Memory, {100000, {}, nullptr, 1ms});
    engine_->StartSweep();
    ASSERT_TRUE(log_.WaitFor("stage memory", 10s));
    std::this_thread::sleep_for(50ms);
    engine_->CancelSweep();
    ASSERT_TRUE(log_.WaitFor("complete", 30s));
    engine_->WaitForSweep();
    const Lines stages = log_.Lines("stage");
    EXPECT_EQ(stages, (Lines{"stage lsp", "stage file-reference", "stage memory"}));
    const auto counts = log_.Lines("count");
    // A cancelled stage still delivers its count, and the skipped ones deliver none. Fatal,
    // because the next line reads counts[0].
    ASSERT_EQ(counts.size(), 1u);
    // Skips the 8 characters of "count 2 ". A number above 0 and below 100000 shows that the stage
    // had begun its work and was cut short.
    const int examined = std::stoi(counts[0].substr(8));
    EXPECT_GT(examined, 0);
    EXPECT_LT(examined, 100000);
}

// Cancels and engine destruction at random moments: every found trace that reached a
// list is delivered once, the engine ends idle, and nothing is left running.
TEST_F(SweepTest, CancelAtRandomPointsLeavesAConsistentResult) {
    // The fixed seed repeats the same series of delays in each run; where a cancel lands still
    // depends on the scheduler.
    std::mt19937 random(12345);
    for (const TStage stage : {TStage::LSP, TStage::FileRef, TStage::Memory, TStage::Registry,
                               TStage::Cookie, TStage::File})
        SetScript(stage, {40, {3, 10, 25, 39}, [](int p) { return p % 2 ? 1u : 2u; }, 200us});
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::EventLog log;
        auto engine = MakeEngine(log);
        // Rounds 0, 3, 6 and so on run with an interval of 0, the others with 20, so cancels meet
        // both settings.
        engine->CallbackInterval = static_cast<std::uint16_t>(round % 3 == 0 ? 0 : 20);
        engine->StartSweep();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        // Rounds 4, 9 and so on up to 29 destroy the engine in mid-sweep without a CancelSweep
        // call. There is no engine left to inspect afterwards, so these rounds pass if the
        // destructor returns cleanly.
        if (round % 5 == 4) {
            engine.reset(); // cancels and waits
            continue;
        }
        engine->CancelSweep();
        ASSERT_TRUE(log.WaitFor("complete", 30s));
        engine->WaitForSweep();
        EXPECT_FALSE(engine->SweepRunning());
        // Four lists are enough for six stages, because LSP and file-reference finds are reported
        // under the memory and file kinds. The sum must equal the found events delivered, however
        // early the cancel came.
        const int listed = engine->Stats.FileTraces.Count() + engine->Stats.MemoryTraces.Count() +
                           engine->Stats.RegistryTraces.Count() +
                           engine->Stats.CookieTraces.Count();
        EXPECT_EQ(static_cast<int>(log.Lines("found").size()), listed);
        EXPECT_EQ(log.Lines("spy").size(), log.Lines("found").size());
        // The scripts return two ids, so two entries are the most possible; an early cancel may
        // leave one or none.
        EXPECT_LE(engine->Stats.Spies.Count(), 2);
        EXPECT_EQ(log.Lines("complete").size(), 1u);
    }
}

TEST(SweepFolders, SuspectFoldersExpandPerProfileInRecordOrder) {
    test::ScratchDir dir;
    // Each folder record gives an id, the name parts, the folder id they lie under and the flags.
    // The three cover a folder id with two paths, one with a single path and one with none.
    test::WriteDefinitions(
        dir.Path(), {{1, u"SER-1"}},
        {{10, {u"Velvet", u"cache"}, 26, 1}, {11, {u"Amber"}, -2, 0}, {12, {u"Ghost"}, 40, 1}});
    // A fixed folder table: Acquire hands out the same member each time, and Release and Rebuild
    // have nothing to do.
    struct Folders : TCSIDLsAbstract {
        TCSIDLList table;
        TCSIDLList& Acquire() override { return table; }
        void Release() override {}
        void Rebuild() override {}
    } folders;
    folders.table.Folder(26).Add(u"c:\\users\\ann\\application data\\");
    folders.table.Folder(26).Add(u"c:\\users\\bob\\application data\\");
    folders.table.Folder(-2).Add(u"c:\\windows\\");
    TDefFile file;
    file.SetFolderTable(&folders);
    file.Open(FromUtf8(dir / "masters.mst"), u"unknown");
    // Path and flags are compared as pairs and in order. Record 10 yields one result for each of
    // the two profile paths, its parts joined with backslashes and closed by one, before record 11
    // follows.
    std::vector<std::pair<std::string, int>> got;
    for (const auto& f : TSweepThread::SuspectFolders(file))
        got.emplace_back(U8(f.Path), f.Flags);
    // Folder id 40 has no paths in this table.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"c:\\users\\ann\\application data\\Velvet\\cache\\", 1},
                       {"c:\\users\\bob\\application data\\Velvet\\cache\\", 1},
                       {"c:\\windows\\Amber\\", 0}}));
    // Takes back the pointer to the local table before both objects go out of scope.
    file.SetFolderTable(nullptr);
}

} // namespace
} // namespace vm
