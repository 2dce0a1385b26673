// The enumerator framework with a scripted producer: the checks of AddDirectory and
// AddExclusion, Run's end marker, the watchdog for a stuck producer (and its patience
// with a paused one), cancelling a producer blocked on a full queue, and misuse.
#include "diskenum/CustomFileEnumerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diskenum/FATFileEnumerator.h"
#include "diskenum/FileEnumerator.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// Warnings and errors reported while it lives.
class ReportRecorder {
public:
    ReportRecorder() {
        // The object's own address is the key of the subscription, so several recorders could
        // listen side by side.
        GeneralError().Subscribe(
            ErrorCallback(this,
                          [this](ErrorLevel level, const std::u16string&, const std::u16string& m) {
                              // Reports may arrive from the enumerator thread while the test's
                              // thread reads them.
                              std::lock_guard guard(lock_);
                              reports_.push_back({level, U8(m)});
                          }),
            MakeLevelSet({elWarning, elError}));
    }
    // The key alone finds the subscription, so no handler is needed here. It has to go before the
    // members do, since the handler writes to them.
    ~ReportRecorder() { GeneralError().Unsubscribe(ErrorCallback(this, nullptr)); }
    // Returns a copy made under the lock, so the caller can go through it while further reports
    // come in.
    std::vector<std::pair<ErrorLevel, std::string>> Reports() {
        std::lock_guard guard(lock_);
        return reports_;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<ErrorLevel, std::string>> reports_;
};

// Opens once; waiters block until then.
class Gate {
public:
    // The flag changes under the lock, so a waiter cannot miss it between its check and its sleep.
    // Notifying after the unlock spares the woken thread a wait for the mutex.
    void Open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock guard(lock_);
        // The predicate covers spurious wake-ups and a gate that was opened before anyone waited.
        changed_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A producer whose walk is a script run on the enumerator thread.
class TScriptedEnumerator : public TCustomFileEnumerator {
public:
    using Script = std::function<void(TScriptedEnumerator& self)>;

    // The flag destroyed is optional and shared, because a test reads it after the enumerator, and
    // with it this copy of the pointer, is gone.
    TScriptedEnumerator(Script script, std::shared_ptr<std::atomic<bool>> destroyed = {})
        : TCustomFileEnumerator(u'C'), script_(std::move(script)),
          destroyed_(std::move(destroyed)) {}
    ~TScriptedEnumerator() override {
        // Called here and not left to the base destructor, which runs when script_, items_ and the
        // Enumerate override no longer exist although the producer thread may need them. The flag
        // is set after it, so a true value means that Shutdown has returned.
        Shutdown();
        if (destroyed_)
            *destroyed_ = true;
    }

    // A new file item named name, queued with its name as the head.
    void Produce(const std::u16string& name) {
        auto item = std::make_unique<TFATFileItem>();
        item->SetName(name);
        TDiskItem* raw = item.get();
        // The list takes ownership and keeps the item until the enumerator goes; the queue gets
        // only the raw pointer, taken before the move.
        items_.Add(std::move(item));
        const std::string head = U8(name);
        // Blocks while the queue is full, which the test of Stop relies on.
        Enqueue(raw, head.data(), static_cast<std::int32_t>(head.size()));
    }
    using TCustomFileEnumerator::IsTerminated;
    using TCustomFileEnumerator::WaitWhilePaused;

protected:
    // Called on the enumerator thread, and only if at least one directory was added.
    void Enumerate() override { script_(*this); }

private:
    Script script_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
    TDiskItemList items_;
};

class Enumerator : public ::testing::Test {
protected:
    // The trailing backslash asks for a folder instead of a file. These folders exist so that
    // AddDirectory, which checks for existence, can accept them.
    test::SyntheticTarget target_{"", "", {"C:\\windows\\temp\\", "C:\\Program Files\\Sample\\"}};
};

TEST_F(Enumerator, RefusedDirectoriesAndExclusionsRaiseTheirMessageAndAddNothing) {
    struct Case {
        bool exclusion;
        const char16_t* path;
        const char* message;
    };
    const char* const otherDrive = "This instance of TCustomFileEnumerator can only handle files "
                                   "and directories located on drive \"C:\" but not drive \"D:\"";
    // The messages are compared whole, spelling included. Most quote the path in lower case, but
    // the refusal to exclude a drive quotes it as given, and the refusal of another drive names
    // only the two drives, in upper case.
    const std::vector<Case> cases = {
        {false, u"D:\\data", otherDrive},
        {false, u"d:", otherDrive},
        {false, u"C:\\Missing",
         "Cannot find directory \"c:\\missing\". This directory was not added to the list of "
         "paths to be scanned."},
        {false, u"C:\\WINDOWS\\Missing",
         "Cannot find directory \"c:\\windows\\missing\". This directory was not added to the "
         "list of paths to be scanned."},
        {false, u"\\\\Server\\Share\\Dir",
         "\"\\\\server\\share\\dir\" does not seem to contain a valid drive and was not added to "
         "the list of directories to be preocessed."},
        {true, u"C:\\", "Cannot exclude entire drives (\"C:\\\") from search."},
        {true, u"C:", "Cannot exclude entire drives (\"C:\") from search."},
        {true, u"\\\\Server\\Share\\Dir",
         "\"\\\\server\\share\\dir\" does not seem to contain a valid drive to be excluded from "
         "the search."},
        {true, u"D:\\Data", otherDrive},
    };
    // A lower-case letter is accepted and stored in upper case.
    TFATFileEnumerator enumerator(u'c');
    EXPECT_EQ(enumerator.Drive, 'C');
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.path));
        try {
            if (c.exclusion)
                enumerator.AddExclusion(c.path);
            else
                enumerator.AddDirectory(c.path, true);
            // Reached only if the call did not raise. It records a failure and lets the loop go on
            // to the next case.
            ADD_FAILURE() << "accepted";
        } catch (const WideException& e) {
            EXPECT_EQ(e.what(), std::string(c.message));
        }
    }
    // Checked once after all the cases: a single refused path left in either list would show here.
    EXPECT_EQ(enumerator.Directories.Count(), 0);
    EXPECT_EQ(enumerator.ExcludedPaths.Count(), 0);
}

TEST_F(Enumerator, AcceptedPathsAreStoredNormalised) {
    TFATFileEnumerator enumerator(u'C');
    enumerator.AddDirectory(u"C:", true);
    enumerator.AddDirectory(u"C:\\PROGRAM FILES\\sample\\", false);
    // The ".." is resolved before the path is stored, so this becomes c:\windows, and the next
    // call is a duplicate of it.
    enumerator.AddDirectory(u"c:\\windows\\..\\Windows", true);
    enumerator.AddDirectory(u"C:\\WINDOWS", false); // a duplicate keeps the first entry
    // Unlike a directory to be scanned, an excluded path need not exist.
    enumerator.AddExclusion(u"C:\\Not\\There\\");
    // The entries come out sorted, not in the order of the calls, and the indexes below depend on
    // that.
    ASSERT_EQ(U8(enumerator.Directories.Text()),
              "c:\r\nc:\\program files\\sample\r\nc:\\windows\r\n");
    // The object slot carries the recursive flag: non-null for recursive, null for not. Entry 2
    // stays non-null although the duplicate asked for non-recursive.
    EXPECT_NE(enumerator.Directories.Objects(0), nullptr);
    EXPECT_EQ(enumerator.Directories.Objects(1), nullptr);
    EXPECT_NE(enumerator.Directories.Objects(2), nullptr);
    EXPECT_EQ(U8(enumerator.ExcludedPaths.Text()), "c:\\not\\there\r\n");
}

TEST_F(Enumerator, MissingDriveAndMisuseRaise) {
    try {
        // The constructor itself looks for the drive, so the line after it is reached only if no
        // exception came.
        TFATFileEnumerator enumerator(u'Q');
        ADD_FAILURE() << "created";
    } catch (const WideException& e) {
        EXPECT_STREQ(e.what(), "Failed to access drive Q:");
    }
    // Run needs shared ownership, so that a stuck producer can be left behind safely.
    TFATFileEnumerator onStack(u'C');
    EXPECT_THROW(onStack.Run(), WideException);
    // With false as its second argument the factory gives the directory-walking enumerator.
    auto shared = TFileEnumerator::CreateEnumerator(u'C', false);
    ASSERT_NE(dynamic_cast<TFATFileEnumerator*>(shared.get()), nullptr);
    EXPECT_TRUE(shared->Run());
    // An enumerator serves for a single Run; the second call raises even though the first one
    // ended well.
    EXPECT_THROW(shared->Run(), WideException);
}

TEST_F(Enumerator, WithoutDirectoriesTheEndMarkerComesAtOnce) {
    std::atomic<int> scripts{0};
    auto enumerator =
        std::make_shared<TScriptedEnumerator>([&](TScriptedEnumerator&) { ++scripts; });
    int events = 0;
    enumerator->OnFileFound = [&](TCustomFileEnumerator&, TDiskItem*, const void*, std::int32_t) {
        ++events;
    };
    enumerator->StuckTimeoutMs = 5000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(enumerator->Run());
    // Well below the watchdog's 5 seconds, so the end marker has to have come by itself and not
    // after a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(scripts.load(), 0);
    EXPECT_EQ(events, 0);
}

TEST_F(Enumerator, AStuckProducerIsReportedLeftBehindAndRunFails) {
    ReportRecorder reports;
    // The gate and the flag are shared because the script goes on using them on its thread after
    // Run has given up.
    auto gate = std::make_shared<Gate>();
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto enumerator = std::make_shared<TScriptedEnumerator>(
        [gate](TScriptedEnumerator& self) {
            self.Produce(u"first");
            // Blocks past the 50 ms watchdog. The second Produce runs only once the test opens the
            // gate, long after Run has returned, so its name must not reach the handler.
            gate->Wait(); // a file-system call that does not come back
            self.Produce(u"after the watchdog");
        },
        destroyed);
    enumerator->AddDirectory(u"C:", true);
    enumerator->StuckTimeoutMs = 50;
    std::vector<std::string> names;
    enumerator->OnFileFound = [&](TCustomFileEnumerator&, TDiskItem* item, const void*,
                                  std::int32_t) { names.push_back(U8(item->GetName())); };
    // Remembered because Run has to leave the report level as it found it, even when the watchdog
    // steps in.
    const ErrorLevel level = GeneralError().GetHandler().GetReportLevel();

    EXPECT_FALSE(enumerator->Run());

    EXPECT_EQ(names, std::vector<std::string>{"first"});
    EXPECT_EQ(GeneralError().GetHandler().GetReportLevel(), level);
    const auto recorded = reports.Reports();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first, elWarning);
    EXPECT_EQ(recorded[0].second, "The file sweep got stuck and had to be terminated and "
                                  "restarted in \"safe\" (slow) mode.");
    // Letting go of the enumerator does not wait for the stuck thread; the enumerator
    // lives on for it and goes when the thread ends.
    const auto start = std::chrono::steady_clock::now();
    enumerator.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The test's own reference is gone, yet the object still exists: the stuck thread keeps it
    // alive.
    EXPECT_FALSE(destroyed->load());
    gate->Open();
    // Polls for at least 5 seconds at most, since the thread ends at a moment of its own choosing.
    for (int i = 0; i < 5000 && !destroyed->load(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(destroyed->load());
}

TEST_F(Enumerator, APausedProducerIsNotCalledStuck) {
    ReportRecorder reports;
    auto enumerator = std::make_shared<TScriptedEnumerator>([](TScriptedEnumerator& self) {
        for (const char16_t* name : {u"one", u"two", u"three"}) {
            // A producer has to ask for the pause itself; PauseEnumeration does not halt a script
            // that never calls this.
            self.WaitWhilePaused();
            self.Produce(name);
        }
    });
    enumerator->AddDirectory(u"C:", true);
    enumerator->StuckTimeoutMs = 30;
    std::vector<std::string> names;
    std::thread resumer;
    enumerator->OnFileFound = [&](TCustomFileEnumerator& sender, TDiskItem* item, const void*,
                                  std::int32_t) {
        names.push_back(U8(item->GetName()));
        if (names.size() == 1) {
            // Held for ten watchdog periods, released from elsewhere.
            sender.PauseEnumeration();
            // The resuming has to happen on another thread, so that the handler can return and Run
            // can wait through the pause with its watchdog running. The reference to sender stays
            // valid because the thread is joined before the enumerator goes.
            resumer = std::thread([&sender] {
                std::this_thread::sleep_for(300ms);
                sender.ContinueEnumeration();
            });
        }
    };
    EXPECT_TRUE(enumerator->Run());
    resumer.join();
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(Enumerator, StopFreesASlotOfAFullQueueAndTheProducerEnds) {
    std::atomic<int> attempts{0};
    std::atomic<bool> ended{false};
    auto enumerator = std::make_shared<TScriptedEnumerator>([&](TScriptedEnumerator& self) {
        for (int i = 0; i < 10000 && !self.IsTerminated(); ++i) {
            // Counted before Produce, so the attempt that blocks on the full queue is included.
            ++attempts;
            self.Produce(u"f" + FromUtf8(std::to_string(i)));
        }
        ended = true;
    });
    enumerator->AddDirectory(u"C:", true);
    int events = 0;
    bool sawFullQueue = false;
    enumerator->OnFileFound = [&](TCustomFileEnumerator& sender, TDiskItem*, const void*,
                                  std::int32_t) {
        ++events;
        // The first entry is out; the producer fills every slot and blocks on the next.
        for (int i = 0; i < 10000 && attempts.load() < 4098; ++i)
            std::this_thread::sleep_for(1ms);
        // Time for a producer that did not block to show itself by going past 4098, which is 1
        // entry delivered, 4096 in the queue and 1 waiting for a slot.
        std::this_thread::sleep_for(20ms);
        sawFullQueue = sender.Queue.Count() == TCustomFileEnumerator::kQueueCapacity &&
                       attempts.load() == 4098 && !ended.load();
        // The freed slot lets the blocked Produce return; the loop then sees IsTerminated and
        // ends, so attempts stays at 4098.
        sender.Stop();
    };
    // Stopping on request is not a failure, so Run still returns true.
    EXPECT_TRUE(enumerator->Run());
    EXPECT_TRUE(sawFullQueue);
    // The entries left in the queue are not delivered after Stop.
    EXPECT_EQ(events, 1);
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(attempts.load(), 4098);
}

TEST_F(Enumerator, ExceptionsOfTheWalkAreReportedAndTheEndMarkerStillComes) {
    ReportRecorder reports;
    auto enumerator = std::make_shared<TScriptedEnumerator>([](TScriptedEnumerator& self) {
        // Queued ahead of the exception, to show that what was found before the failure is still
        // delivered.
        self.Produce(u"before");
        throw WideException("the walk broke");
    });
    enumerator->AddDirectory(u"C:", true);
    enumerator->StuckTimeoutMs = 5000;
    int files = 0;
    enumerator->OnFileFound = [&](TCustomFileEnumerator&, TDiskItem*, const void*, std::int32_t) {
        ++files;
    };
    EXPECT_TRUE(enumerator->Run());
    EXPECT_EQ(files, 1);
    const auto recorded = reports.Reports();
    ASSERT_EQ(recorded.size(), 1u);
    // A broken walk is reported as an error, while the watchdog reports a stuck one as a warning.
    EXPECT_EQ(recorded[0].first, elError);
    EXPECT_EQ(recorded[0].second, "the walk broke");
}

} // namespace
} // namespace vm
