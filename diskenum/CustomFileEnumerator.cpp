#include "diskenum/CustomFileEnumerator.h"

#include <chrono>
#include <typeinfo>

#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

std::u16string Quoted(const std::u16string& text) {
    return u"\"" + text + u"\"";
}

// Run's naps on an empty queue before it waits on it.
constexpr int kNapsBeforeWaiting = 20;
constexpr auto kNap = std::chrono::microseconds(100);
// The queue carries TDiskQueueItem entries; the exact-type check spares the cast's
// hierarchy walk on every entry.
const TDiskQueueItem* AsQueueItem(const TBucketObject* entry) {
    if (entry == nullptr)
        return nullptr;
    if (typeid(*entry) == typeid(TDiskQueueItem))
        return static_cast<const TDiskQueueItem*>(entry);
    return dynamic_cast<const TDiskQueueItem*>(entry);
}

// The object of a recursive entry of Directories.
void* const kRecursive = reinterpret_cast<void*>(std::uintptr_t{1});

char16_t UpperLetter(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

} // namespace

// ---- the pause switch -----------------------------------------------------------------

void TCustomFileEnumerator::TPauseEvent::Set() {
    {
        std::lock_guard guard(lock_);
        signalled_ = true;
    }
    changed_.notify_all();
}

void TCustomFileEnumerator::TPauseEvent::Reset() {
    std::lock_guard guard(lock_);
    signalled_ = false;
}

void TCustomFileEnumerator::TPauseEvent::Wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return signalled_; });
}

// ---- construction -----------------------------------------------------------------------

TCustomFileEnumerator::TCustomFileEnumerator(char16_t drive)
    : Drive(static_cast<char>(UpperLetter(drive) <= 0xFF ? UpperLetter(drive) : u'?')) {
    const char16_t letter = UpperLetter(drive);
    const std::u16string root = {letter, u':', u'\\'};
    if (letter < u'A' || letter > u'Z' || !WideDirectoryExists(root))
        throw WideException(u"Failed to access drive " + std::u16string(1, letter) + u":");
    Directories.SetSorted(true);
    Directories.SetDuplicates(dupIgnore);
    ExcludedPaths.SetSorted(true);
    ExcludedPaths.SetDuplicates(dupIgnore);
    Queue.SetOwnsItems(true);
}

TCustomFileEnumerator::~TCustomFileEnumerator() {
    Shutdown();
}

void TCustomFileEnumerator::Shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    StopEnumeration();
    if (!thread_.joinable())
        return;
    // The last owner may be the thread itself, ending after it was left behind.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

// ---- directories and exclusions -----------------------------------------------------------

std::u16string TCustomFileEnumerator::Normalize(const std::u16string& path) const {
    std::u16string full = WideExpandFileName(path);
    if (full.empty())
        full = path;
    return WideLowerCase(WideExcludeTrailingBackslash(WideExpandLongPath(full)));
}

void TCustomFileEnumerator::CheckDrive(const std::u16string& normalized,
                                       const std::u16string& invalidMessage) const {
    // A UNC path has no drive letter and is refused with the rest.
    if (normalized.size() < 2 || normalized[1] != u':')
        throw WideException(invalidMessage);
    const char16_t letter = UpperLetter(normalized[0]);
    if (letter != static_cast<unsigned char>(Drive))
        throw WideException(
            u"This instance of TCustomFileEnumerator can only handle files and directories "
            u"located on drive \"" +
            std::u16string(1, static_cast<char16_t>(static_cast<unsigned char>(Drive))) +
            u":\" but not drive \"" + std::u16string(1, letter) + u":\"");
}

void TCustomFileEnumerator::AddDirectory(const std::u16string& path, bool recursive) {
    const std::u16string given = path.size() == 2 && path[1] == u':' ? path + u"\\" : path;
    const std::u16string normalized = Normalize(given);
    CheckDrive(normalized, Quoted(normalized) +
                               u" does not seem to contain a valid drive and was not added to "
                               u"the list of directories to be preocessed.");
    if (!WideDirectoryExists(normalized))
        throw WideException(u"Cannot find directory " + Quoted(normalized) +
                            u". This directory was not added to the list of paths to be "
                            u"scanned.");
    Directories.AddObject(normalized, recursive ? kRecursive : nullptr);
}

void TCustomFileEnumerator::AddExclusion(const std::u16string& path) {
    if (path.size() <= 3)
        throw WideException(u"Cannot exclude entire drives (" + Quoted(path) + u") from search.");
    const std::u16string normalized = Normalize(path);
    CheckDrive(normalized, Quoted(normalized) +
                               u" does not seem to contain a valid drive to be excluded "
                               u"from the search.");
    ExcludedPaths.Add(normalized);
}

// ---- the producer side ------------------------------------------------------------------

void TCustomFileEnumerator::ThreadMain(TCustomFileEnumerator* self,
                                       std::shared_ptr<TThreadShare> share) {
    self->Execute();
    self->DoTerminate();
    std::shared_ptr<TCustomFileEnumerator> keptAlive;
    {
        std::lock_guard guard(share->lock);
        share->finished = true;
        keptAlive = std::move(share->keepAlive);
    }
    share->ended.notify_all();
    // A thread that was left behind may hold the last reference: the enumerator then
    // goes here, on its own thread.
    keptAlive.reset();
}

void TCustomFileEnumerator::Execute() {
    // The thread keeps the normal priority: raising it needs privileges on this host, and
    // the walk waits on the file system far more than on the processor.
    CurrentIndex = 0;
    try {
        if (Directories.Count() > 0) {
            const std::u16string root = {static_cast<char16_t>(static_cast<unsigned char>(Drive)),
                                         u':'};
            PartialSweep = Directories.IndexOf(root) < 0;
            Enumerate();
        }
    } catch (...) {
        Incomplete = true;
        ReportError(u"", 0);
    }
    // The end marker. A cancelled walk may find the queue full; nobody takes from it
    // then, and the consumer has left on the terminated flag anyway.
    Queue.Add(std::unique_ptr<TBucketObject>(), IsTerminated() ? 0 : kWaitInfinite);
}

void TCustomFileEnumerator::WaitWhilePaused() {
    if (Paused.load())
        pauseEvent_.Wait();
}

void TCustomFileEnumerator::Enqueue(TDiskItem* item, const void* data, std::int32_t length) {
    std::unique_ptr<TBucketObject> entry = std::make_unique<TDiskQueueItem>(item, data, length);
    Queue.Add(std::move(entry), IsTerminated() ? 0 : kWaitInfinite);
}

// ---- the consumer side ------------------------------------------------------------------

void TCustomFileEnumerator::DoCheckpoint() {
    if (!OnCheckpoint)
        return;
    try {
        OnCheckpoint(*this);
    } catch (...) {
        ReportError(u"", 0);
    }
}

void TCustomFileEnumerator::DoFileFound(TDiskItem* item, const void* data, std::int32_t length) {
    if (!OnFileFound)
        return;
    try {
        OnFileFound(*this, item, data, length);
    } catch (...) {
        ReportError(u"", 0);
    }
}

void TCustomFileEnumerator::DoDirectoryFound(TDiskItem* item) {
    if (!OnDirectoryFound)
        return;
    try {
        OnDirectoryFound(*this, item);
    } catch (...) {
        ReportError(u"", 0);
    }
}

void TCustomFileEnumerator::PauseEnumeration() {
    Paused = true;
    pauseEvent_.Reset();
}

void TCustomFileEnumerator::ContinueEnumeration() {
    pauseEvent_.Set();
    Paused = false;
}

void TCustomFileEnumerator::StopEnumeration() {
    terminated_ = true;
    ContinueEnumeration();
    // The consumer is the only one to take, so an entry seen here is there to take.
    if (!Queue.IsEmpty())
        Queue.Take(0);
}

bool TCustomFileEnumerator::Run() {
    if (weak_from_this().expired())
        throw WideException(
            u"TCustomFileEnumerator.Run: the enumerator must be owned by a shared pointer");
    if (started_)
        throw WideException(u"TCustomFileEnumerator.Run: an enumerator runs only once");
    started_ = true;
    thread_ = std::thread(&TCustomFileEnumerator::ThreadMain, this, share_);
    bool result = true;
    bool leftBehind = false;
    for (;;) {
        // When the producer is the slow side the queue is mostly empty, and a wait on it
        // would cost a sleep and a wake-up per entry: short naps first let entries gather.
        for (int nap = 0; nap < kNapsBeforeWaiting && Queue.IsEmpty(); ++nap)
            std::this_thread::sleep_for(kNap);
        // One entry at a time: an entry counts in the queue until the consumer is at it.
        std::unique_ptr<TBucketObject> entry = Queue.Take(StuckTimeoutMs);
        if (!entry || IsTerminated())
            break;
        const TDiskQueueItem* found = AsQueueItem(entry.get());
        if (found == nullptr && IsTimeoutItem(entry.get())) {
            if (Paused.load())
                continue; // the consumer holds the producer itself
            ReportStuck();
            leftBehind = Abandon();
            StopEnumeration();
            result = false;
            break;
        }
        if (found != nullptr) {
            TDiskItem* item = found->Item();
            if (item == nullptr)
                DoCheckpoint();
            else if (item->IsDirectory())
                DoDirectoryFound(item);
            else
                DoFileFound(item, found->Data(), found->Length());
        }
        entry.reset();
        if (IsTerminated())
            break;
    }
    // After the end marker the thread ends at once; after a stop it ends at its next
    // check. One that does not (a call into the file system that never returns) is left
    // behind, so that destruction never waits for it.
    if (!leftBehind && !WaitForThread(StuckTimeoutMs))
        Abandon();
    return result;
}

void TCustomFileEnumerator::ReportStuck() {
    TErrorHandlerAbstract& handler = GeneralError().GetHandler();
    const ErrorLevel level = handler.GetReportLevel();
    // Level 1: this warning gets a bug report, with the exception as its context.
    handler.SetReportLevel(elWarning);
    try {
        throw WideException(u"The file sweep got stuck and had to be terminated and restarted "
                            u"in \"safe\" (slow) mode.");
    } catch (const WideException& e) {
        ReportWarning(e.Message());
    }
    handler.SetReportLevel(level);
}

bool TCustomFileEnumerator::Abandon() {
    {
        std::lock_guard guard(share_->lock);
        if (!share_->finished) {
            share_->keepAlive = shared_from_this();
            thread_.detach();
            return true;
        }
    }
    thread_.join();
    return false;
}

bool TCustomFileEnumerator::WaitForThread(int timeoutMs) {
    std::unique_lock guard(share_->lock);
    const bool ended = share_->ended.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                              [this] { return share_->finished; });
    return ended;
}

} // namespace vm
