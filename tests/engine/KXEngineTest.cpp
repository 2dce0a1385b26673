// The engine facade: finding and loading the master file, the drive default, starting,
// cancelling and ending sweeps, spy lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "defstore/TraceSpy.h"
#include "engine/KXEngine.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/host/Target.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The Windows path that MasterFileName must show when the file comes from the common files folder.
// The test writes to the host folder behind the same path, so the two have to be changed together.
const char16_t kCommonMaster[] =
    u"C:\\Program Files\\Common Files\\Velmora\\Kestrelix\\masters.mst";

// The folder of the running test program, read from Linux's link to the executable, so it does not
// depend on the current directory.
std::string ProgramFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// WriteDefinitions writes two files, so both are removed. The error code overload keeps a file
// that is not there from raising an exception, which matters since a destructor calls this.
void RemoveProgramFolderFiles() {
    std::error_code ec;
    fs::remove(ProgramFolder() + "/masters.mst", ec);
    fs::remove(ProgramFolder() + "/Masters.const", ec);
}

// Removes the master file written beside the test program, however the test ends.
struct ProgramFolderFiles {
    ~ProgramFolderFiles() { RemoveProgramFolderFiles(); }
};

// A stage that runs until its sweep is cancelled, and says when its object is gone.
struct UntilCancelled : TIdentifyObj {
    // Keeps references to the two flags, which therefore must outlive the sweep.
    UntilCancelled(TIdentifyThread& t, std::atomic<bool>& started, std::atomic<bool>& freed)
        : TIdentifyObj(&t), started_(started), freed_(freed) {}
    ~UntilCancelled() override { freed_.store(true); }
    void Identify(TTraceProvider*, TFoundTraceList*) override {
        // The flag goes up before the loop, so a test that has seen it knows that the stage is
        // running. Nothing but a cancel ends the loop, so a test that starts this stage has to
        // cancel the sweep or destroy the engine.
        started_.store(true);
        while (!Cancelled())
            std::this_thread::sleep_for(1ms);
    }
    bool Verify(TFoundTraceItem*, TTraceProvider*) override { return false; }
    std::atomic<bool>& started_;
    std::atomic<bool>& freed_;
};

TEST(KXEngine, LocatesTheMasterFileInItsThreePlaces) {
    struct Case {
        const char* name;
        bool given, common, program, damagedGiven;
        std::uint8_t result;
        std::string where; // "given", "common" or "program": the path MasterFileName ends with
    };
    // The places are tried in the order given path, common files folder, program folder, and a
    // damaged file counts like a missing one. If none can be loaded the result is 2 and
    // MasterFileName is left at the last place tried.
    const std::vector<Case> cases = {
        {"given path", true, true, true, false, 0, "given"},
        {"common files folder", false, true, true, false, 0, "common"},
        {"program folder", false, false, true, false, 0, "program"},
        {"damaged given file, next place", false, true, false, true, 0, "common"},
        {"nowhere", false, false, false, false, 2, "program"},
        {"damaged given file only", false, false, false, true, 2, "program"},
    };
    ProgramFolderFiles cleanup;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SyntheticTarget target;
        test::ScratchDir given;
        // Each place gets its own version number, 11, 22 or 33, so the version that was loaded
        // tells which file was used.
        if (c.given)
            test::WriteDefinitions(given.Path(), {{1, u"SER-1"}}, {}, 11);
        if (c.damagedGiven)
            test::WriteFile(given / "masters.mst", "not a master file");
        const std::string common =
            target.HostPath("C:\\Program Files\\Common Files\\Velmora\\Kestrelix\\");
        if (c.common) {
            fs::create_directories(common);
            test::WriteDefinitions(common, {{1, u"SER-1"}}, {}, 22);
        }
        // Unlike the other two places, the program folder is a real one shared by all cases. What
        // an earlier case wrote there must go, or it would be found where nothing is expected.
        if (c.program)
            test::WriteDefinitions(ProgramFolder(), {{1, u"SER-1"}}, {}, 33);
        else
            RemoveProgramFolderFiles();

        TKXEngine engine;
        engine.MasterFileName = FromUtf8(given / "masters.mst");
        EXPECT_EQ(engine.LoadDefinitions(), c.result) << U8(engine.LoadError);
        EXPECT_EQ(engine.DefinitionsLoaded, c.result == 0);
        if (c.where == "given") {
            EXPECT_EQ(U8(engine.MasterFileName), given / "masters.mst");
            EXPECT_EQ(engine.DefinitionsVersion(), 11);
        } else if (c.where == "common") {
            EXPECT_EQ(engine.MasterFileName, kCommonMaster);
            EXPECT_EQ(engine.DefinitionsVersion(), 22);
        } else {
            EXPECT_EQ(U8(engine.MasterFileName), ProgramFolder() + "/masters.mst");
            if (c.result == 0)
                EXPECT_EQ(engine.DefinitionsVersion(), 33);
            else
                EXPECT_FALSE(engine.LoadError.empty());
        }
    }
}

TEST(KXEngine, SecondLoadDoesNotTouchTheFile) {
    test::ScratchDir dir;
    test::WriteDefinitions(dir.Path(), {{1, u"SER-1"}});
    TKXEngine engine;
    engine.MasterFileName = FromUtf8(dir / "masters.mst");
    ASSERT_EQ(engine.LoadDefinitions(), 0);
    // With the files gone and the name pointing nowhere, a result of 0 can only come from the
    // definitions already loaded. The new name is left as it was set, not put back to the loaded
    // file.
    fs::remove(dir / "masters.mst");
    fs::remove(dir / "Masters.const");
    engine.MasterFileName = u"/nowhere/masters.mst";
    EXPECT_EQ(engine.LoadDefinitions(), 0);
    EXPECT_EQ(U8(engine.MasterFileName), "/nowhere/masters.mst");
    EXPECT_EQ(engine.EngineVersion(), u"Unknown");
}

TEST(KXEngine, DrivesDefaultListsFixedDrivesButNeverTheHostRoot) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // dosdevices name -> target
        std::string wineDrives;                                 // Software\Wine\Drives lines
        const char16_t* expected;
    };
    // In the last case E: is left out because the registry text declares it a CD-ROM, and Z:
    // because it leads to the host's root, which leaves C:\,D:\. Without a target the list is
    // empty.
    const std::vector<Case> cases = {
        {"no target", {}, "", u""},
        {"drive C", {{"c:", ""}}, "", u"C:\\"},
        {"C, D, a CD-ROM and Z: on the host root",
         {{"c:", ""}, {"d:", "data"}, {"e:", "cdrom"}, {"z:", "/"}},
         "[Software\\\\Wine\\\\Drives]\n\"e:\"=\"cdrom\"\n",
         u"C:\\,D:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test::SyntheticTarget> target;
        if (!c.links.empty()) {
            target.emplace(c.wineDrives, "", std::vector<std::string>{}, false);
            for (const auto& [name, to] : c.links) {
                if (name == "c:")
                    continue;
                // A folder of the target is linked relative to dosdevices, so data becomes
                // ../data, while / stays absolute and really leads to the host's root. C: is
                // skipped above because the target brings its own.
                std::string dest = to;
                if (to != "/") {
                    fs::create_directories(target->Root() + "/" + to);
                    dest = "../" + to;
                }
                fs::create_directory_symlink(dest, target->Root() + "/dosdevices/" + name);
            }
            InitializePlatform(host::Target::Open(target->Root()));
        } else {
            InitializePlatform(host::Target::Empty());
        }
        EXPECT_EQ(U8(TKXEOptions().Drives), U8(c.expected));
        EXPECT_EQ(U8(TKXEngine().Options.Drives), U8(c.expected));
        // The target is destroyed at the end of the round, so the platform has to let go of it
        // first.
        InitializePlatform(host::Target::Empty());
    }
}

class KXEngineSweep : public ::testing::Test {
protected:
    void SetUp() override {
        test::WriteDefinitions(dir_.Path(), {{1, u"SER-1"}, {4, u"SER-4"}});
        engine_ = std::make_unique<TKXEngine>();
        engine_->MasterFileName = FromUtf8(dir_ / "masters.mst");
        ASSERT_EQ(engine_->LoadDefinitions(), 0);
        // Memory is the one stage left on, and the factory below gives it an object that runs
        // until it is cancelled. A test that wants a sweep to end by itself turns memory off too.
        engine_->Options.SweepFiles = engine_->Options.SweepRegistry =
            engine_->Options.SweepCookies = false;
        engine_->OnSweepComplete = [this](void*) { log_.Add("complete"); };
        engine_->IdentifyObjFactory = [this](TIdentifyThread& t) {
            return std::make_unique<UntilCancelled>(t, started_, freed_);
        };
    }

    // Members are destroyed in reverse order, so engine_ goes first and ends its sweep while the
    // log and the flags that the sweep uses still exist.
    test::SyntheticTarget target_;
    test::ScratchDir dir_;
    test::EventLog log_;
    std::atomic<bool> started_{false};
    std::atomic<bool> freed_{false};
    std::unique_ptr<TKXEngine> engine_;
};

TEST_F(KXEngineSweep, OneSweepAtATimeAndAFreshOneAfterIt) {
    engine_->CancelSweep(); // nothing runs: nothing happens
    EXPECT_FALSE(engine_->SweepRunning());
    engine_->StartSweep();
    EXPECT_TRUE(engine_->SweepRunning());
    try {
        engine_->StartSweep();
        ADD_FAILURE() << "a second StartSweep must raise";
    } catch (const WideException& e) {
        EXPECT_EQ(U8(e.Message()), "Sweep already in progress");
    }
    // A timeout of zero only looks: the refused second start must not have ended the sweep that is
    // running.
    ASSERT_TRUE(log_.WaitFor("complete", 0ms) == false);
    engine_->CancelSweep();
    ASSERT_TRUE(log_.WaitFor("complete", 30s));
    engine_->WaitForSweep();
    EXPECT_FALSE(engine_->SweepRunning());
    engine_->CancelSweep(); // after the end: nothing happens

    // The next sweep starts with cleared statistics.
    engine_->Stats.MemoryExamined = 12;
    engine_->Options.SweepMemory = false;
    engine_->StartSweep();
    engine_->WaitForSweep();
    EXPECT_EQ(log_.Lines("complete").size(), 2u);
    EXPECT_EQ(engine_->Stats.MemoryExamined.load(), 0);
}

TEST_F(KXEngineSweep, DestroyingTheEngineCancelsAndWaitsForTheSweep) {
    engine_->StartSweep();
    // Without this wait the engine could be destroyed before the stage object exists, and the test
    // would not show that a running stage is stopped.
    while (!started_.load())
        std::this_thread::sleep_for(1ms);
    engine_.reset();
    // Checked without any waiting: the destructor may return only after the sweep has freed its
    // object.
    EXPECT_TRUE(freed_.load());
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"complete"});
}

TEST_F(KXEngineSweep, SweepStartedFromTheCompletionEventIsKept) {
    std::atomic<int> completions{0};
    engine_->Options.SweepMemory = false;
    // Replaces the handler of the fixture, so nothing is logged here. The counter keeps the end of
    // the second sweep from starting a third.
    engine_->OnSweepComplete = [this, &completions](void*) {
        // The first sweep's end starts a second one, which must still be cancellable.
        if (++completions == 1) {
            engine_->Options.SweepMemory = true;
            engine_->StartSweep();
        }
    };
    engine_->StartSweep();
    // The first sweep has no stage, so only the second can raise this flag. From here on the
    // engine must answer for the second sweep: if the end of the first had dropped it, it would
    // neither show as running nor be cancelled.
    while (!started_.load())
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(engine_->SweepRunning());
    engine_->CancelSweep();
    engine_->WaitForSweep();
    EXPECT_EQ(completions.load(), 2);
    EXPECT_FALSE(engine_->SweepRunning());
}

TEST_F(KXEngineSweep, GetSpyFindsKnownIdsAndWarnsAboutOthers) {
    std::vector<std::string> warnings;
    static const char kTag = 0;
    ErrorCallback recorder(&kTag, [&](ErrorLevel, const std::u16string&, const std::u16string& m) {
        warnings.push_back(U8(m));
    });
    GeneralError().Subscribe(recorder, MakeLevelSet({elWarning}));
    const auto four = engine_->GetSpy(4);
    const auto missing = engine_->GetSpy(99);
    // Unsubscribed before the checks, since a failing ASSERT leaves the function, and the callback
    // refers to the local warnings.
    GeneralError().Unsubscribe(recorder);
    ASSERT_TRUE(four);
    EXPECT_EQ(U8(four->Text(fields::Spy::SerialId)), "SER-4");
    EXPECT_FALSE(missing);
    EXPECT_EQ(warnings, std::vector<std::string>{"Could not find a spy with ID \"99\""});
}

TEST_F(KXEngineSweep, ReloadOfTheDefinitionsIsForwarded) {
    std::atomic<void*> sender{nullptr};
    engine_->OnDefinitionsChanged = [&](void* s) { sender.store(s); };
    // A store's first load only registers it; its next one has the others reload.
    TDefFile other;
    other.Open(engine_->MasterFileName, u"unknown");
    other.Open(engine_->MasterFileName, u"unknown");
    // The event may come from another thread, so the test polls the atomic pointer, about three
    // seconds at the least, before it gives up.
    for (int i = 0; i < 3000 && !sender.load(); ++i)
        std::this_thread::sleep_for(1ms);
    // The sender passed on is the engine's definition store, not the engine itself.
    EXPECT_EQ(sender.load(), static_cast<void*>(&engine_->DefFile));
}

} // namespace
} // namespace vm
