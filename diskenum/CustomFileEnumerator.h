// The file enumerator framework: a worker thread walks one drive and hands every
// directory and file it finds, with the first bytes of each file, to a consumer through a
// bounded queue. The consumer feeds it the drive's directories and exclusions, calls Run
// on its own thread (where all events fire) and destroys it afterwards.
//
// Enumerators are shared-owned (std::make_shared, or TFileEnumerator::CreateEnumerator):
// a producer thread that gets stuck cannot be killed safely on this host, so Run leaves
// it behind and the enumerator, with every item it handed out, stays alive for as long
// as that thread might still touch it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "diskenum/DiskItem.h"
#include "diskenum/DiskQueue.h"
#include "platform/WideClasses.h"

namespace vm {

class TCustomFileEnumerator;

using TEnumeratorEvent = std::function<void(TCustomFileEnumerator& sender)>;
// data holds length bytes of the file's head (none when heads are not read).
using TFileFoundEvent = std::function<void(TCustomFileEnumerator& sender, TDiskItem* item,
                                           const void* data, std::int32_t length)>;
using TDirectoryFoundEvent = std::function<void(TCustomFileEnumerator& sender, TDiskItem* item)>;

class TCustomFileEnumerator : public std::enable_shared_from_this<TCustomFileEnumerator> {
public:
    static constexpr std::int32_t kQueueCapacity = 4096;
    // Bytes of each file's head handed to the consumer.
    static constexpr std::int32_t kHeadSize = 500;
    // Run's wait for the next entry before it calls the sweep stuck.
    static constexpr int kStuckTimeoutMs = 120000;

    // Raises "Failed to access drive %s:" when the drive's root is not a directory.
    explicit TCustomFileEnumerator(char16_t drive);
    virtual ~TCustomFileEnumerator();
    TCustomFileEnumerator(const TCustomFileEnumerator&) = delete;
    TCustomFileEnumerator& operator=(const TCustomFileEnumerator&) = delete;

    // A directory to sweep ("C:" alone is the whole drive); raises on a path that has no
    // drive letter, lies on another drive or is not an existing directory.
    void AddDirectory(const std::u16string& path, bool recursive);
    // A path whose subtree is skipped; need not exist. Raises for a whole drive and for a
    // path without this drive's letter.
    void AddExclusion(const std::u16string& path);

    // Called once, on the consumer's thread: starts the walk and delivers its entries
    // to the events until the end. True when it ended normally or was stopped, false when
    // no entry came for StuckTimeoutMs while not paused (the caller repeats the drive
    // with the directory walk). Raises for an enumerator that is not shared-owned or
    // that already ran.
    bool Run();

    // The consumer holds the producer around long work of its own, so that the watchdog
    // does not blame the walk for the consumer's slowness.
    void PauseEnumeration();
    void ContinueEnumeration();
    // Cancels the walk (forwards to StopEnumeration).
    void Stop() { StopEnumeration(); }

    // Upper case.
    const char Drive;
    // Read the first kHeadSize bytes of every file; false passes files with no data.
    bool ReadFileHeads = true;
    TEnumeratorEvent OnCheckpoint;
    TFileFoundEvent OnFileFound;
    TDirectoryFoundEvent OnDirectoryFound;
    // Files whose head could not be read.
    std::atomic<std::int32_t> UnreadCount{0};
    std::atomic<std::int32_t> ItemCount{0};
    // The walk ended on an error, or parts of the drive could not be read (it says how
    // much with a warning): what was handed over is not all the drive holds.
    std::atomic<bool> Incomplete{false};
    // The drive root is not among Directories: only the listed subtrees are swept.
    std::atomic<bool> PartialSweep{false};
    // The item being worked on, for progress.
    std::atomic<std::int32_t> CurrentIndex{0};
    // Normalised paths (lower case, no trailing backslash), sorted, case-insensitive; the
    // object of an entry is its recursive flag (null or not).
    TWideStringList Directories;
    TWideStringList ExcludedPaths;
    std::atomic<bool> Paused{false};
    // Run's wait for an entry; tests shorten it.
    int StuckTimeoutMs = kStuckTimeoutMs;
    // The hand-over queue; owns the entries it holds.
    TDiskQueue Queue{kQueueCapacity};

protected:
    // The end-of-thread hook and the thread body.
    virtual void DoTerminate() {}
    virtual void Execute();

    virtual bool IsTerminated() const { return terminated_.load(); }
    virtual void DoCheckpoint();
    virtual void DoFileFound(TDiskItem* item, const void* data, std::int32_t length);
    virtual void DoDirectoryFound(TDiskItem* item);
    // Hands an item (not owned) and a copy of length bytes at data to the consumer,
    // waiting for a free slot; once the walk is cancelled a full queue drops it instead.
    virtual void Enqueue(TDiskItem* item, const void* data, std::int32_t length);
    // Sets the terminated flag, releases a paused producer and frees one queue slot for
    // a producer blocked on a full queue.
    virtual void StopEnumeration();
    // The walk of the concrete enumerator.
    virtual void Enumerate() = 0;

    // Producers wait here before the next item while the consumer holds them.
    void WaitWhilePaused();
    // Stops the walk and waits for the thread. Concrete enumerators call it first in their
    // destructors, before their own members go; later calls do nothing.
    void Shutdown();

private:
    // What the thread shares with the enumerator: whether it has ended, and the
    // enumerator itself once the thread is left behind.
    struct TThreadShare {
        std::mutex lock;
        std::condition_variable ended;
        bool finished = false;
        std::shared_ptr<TCustomFileEnumerator> keepAlive;
    };

    // The pause switch: open unless the consumer holds the producer.
    class TPauseEvent {
    public:
        void Set();
        void Reset();
        void Wait();

    private:
        std::mutex lock_;
        std::condition_variable changed_;
        bool signalled_ = true;
    };

    static void ThreadMain(TCustomFileEnumerator* self, std::shared_ptr<TThreadShare> share);
    std::u16string Normalize(const std::u16string& path) const;
    // The drive letter of a normalised path; raises invalidMessage for none.
    void CheckDrive(const std::u16string& normalized, const std::u16string& invalidMessage) const;
    void ReportStuck();
    // Leaves the thread behind: never joined, and this object kept alive while it runs.
    // False when it has ended meanwhile (it is then joined).
    bool Abandon();
    // True when the thread ended within timeoutMs.
    bool WaitForThread(int timeoutMs);

    std::atomic<bool> terminated_{false};
    TPauseEvent pauseEvent_;
    std::thread thread_;
    bool started_ = false;
    bool shutDown_ = false;
    std::shared_ptr<TThreadShare> share_ = std::make_shared<TThreadShare>();
};

} // namespace vm
