/*
 * Runs a sweep as a fixed sequence of stages, each on an identify thread that is waited for before
 * the next begins. Execute waits for the process-wide lock, creates the callback manager and calls
 * RunStages, which fills the inputs for each wanted stage and passes them to RunStage. The stages
 * report through the adapters, which update the counters at once and queue the client's callbacks.
 * Found traces take a further step: DeliverFound runs from the queue, records the spy and then
 * tells the client. The callback manager must exist before the first stage starts and is stopped
 * only after the last has ended.
 */
#include "engine/SweepThread.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "defstore/DefFile.h"
#include "defstore/FoundTraceList.h"
#include "defstore/SweepStats.h"
#include "defstore/TraceItem.h"
#include "defstore/TraceSuspectFolder.h"
#include "engine/WinStartupScanner.h"
#include "platform/CSIDLList.h"
#include "platform/CSIDLs.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/OSVersion.h"
#include "platform/WideCacheStringList.h"

namespace vm {

namespace {

// Keeps two sweeps of the process from overlapping, whichever engines run them.
std::mutex& SweepLock() {
    static std::mutex lock;
    return lock;
}

// Also the longest a waiting sweep sleeps before it looks at the cancel flag again.
constexpr auto kSweepLockPoll = std::chrono::milliseconds(500);

// Holds the providers of a stage's sections (each a read lock of the master file).
class TSectionLocks {
public:
    explicit TSectionLocks(TDefFile& file) : file_(file) {}
    ~TSectionLocks() {
        // UnlockProvider takes no section type, so it is enough to know how many locks were taken.
        for (std::size_t i = 0; i < held_; ++i)
            file_.UnlockProvider();
    }
    TSectionLocks(const TSectionLocks&) = delete;
    TSectionLocks& operator=(const TSectionLocks&) = delete;
    TTraceProvider* Lock(int type) {
        TTraceProvider& provider = file_.LockProvider(type);
        // Counted only after LockProvider has returned; if that throws, the destructor does not
        // release a lock that was never taken.
        ++held_;
        return &provider;
    }

private:
    TDefFile& file_;
    std::size_t held_ = 0;
};

} // namespace

TSweepThread::TSweepThread(TDefFile& defFile, TSweepStats& stats, const TKXEOptions& options)
    : Options(options), defFile_(defFile), stats_(stats),
      fileRefThread_(std::make_unique<TIdentify2700Thread>()),
      lspThread_(std::make_unique<TIdentifyLSPThread>()),
      memThread_(std::make_unique<TIdentifyMemThread>()),
      regThread_(std::make_unique<TIdentifyRegThread>()),
      cookieThread_(std::make_unique<TIdentifyCookieThread>()),
      fileThread_(std::make_unique<TIdentifyFileThread>()),
      startupScanner_(std::make_unique<TWinStartupScanner>(true)) {
    startupScanner_->Stats = &stats_;
    // Kept in a member so that its address, which serves as the callback key, stays the same for
    // the whole sweep.
    deliverFound_ = [this](TSweepKind kind, TFoundTraceItem* item, TFoundInfo* info) {
        DeliverFound(kind, item, info);
    };
}

TSweepThread::~TSweepThread() {
    // A sweep thread that does not free itself is ended before its stages go; one that
    // never ran ends at once. The stages then end at once too when they never ran.
    if (!FreeOnTerminate)
        Shutdown();
    // Left to the members' own destruction, the stages would go in reverse order and after
    // startupScanner_, to which the memory and file stages were given a plain pointer.
    fileRefThread_.reset();
    lspThread_.reset();
    memThread_.reset();
    regThread_.reset();
    cookieThread_.reset();
    fileThread_.reset();
}

void TSweepThread::Cancel() {
    // This flag ends the wait for the sweep lock and keeps further stages from starting; the flags
    // below are for a stage that is already running. Nothing here waits for the sweep to end.
    cancelled_.store(true);
    fileThread_->Cancel.store(true);
    memThread_->Cancel.store(true);
    regThread_->Cancel.store(true);
    cookieThread_->Cancel.store(true);
}

std::vector<TSweepFolder> TSweepThread::SuspectFolders(TDefFile& defFile) {
    std::vector<TSweepFolder> folders;
    TDefFile::TProviderLock section(defFile, ttSuspectFolder);
    TCSIDLsLock table(defFile.FolderTable());
    auto& provider = static_cast<TTraceSuspectFolderProvider&>(*section);
    for (int i = 0; i < provider.Count(); ++i) {
        const auto record = provider.NewItem(i);
        const TWideCacheStringList* paths =
            FolderPaths(table.Table(), record->GetFolderId(fields::SuspectFolder::FolderId));
        // A folder id without known paths contributes no folders, and the remaining records are
        // still read.
        if (!paths)
            continue;
        const std::u16string tail = record->Text(fields::SuspectFolder::Path);
        const std::uint8_t flags = record->GetSuspectFlags(fields::SuspectFolder::Flags);
        // The tail is appended as it stands, so it must bring its own separator: the paths
        // C:\Users\a and C:\Users\b with the tail \Temp give C:\Users\a\Temp and C:\Users\b\Temp,
        // both with the record's flags.
        for (int p = 0; p < paths->GetCount(); ++p)
            folders.push_back({paths->Get(p) + tail, flags});
    }
    return folders;
}

void TSweepThread::Execute() {
    if (Terminated())
        return;
    const bool takeLock = OSVersion().IsNT();
    std::unique_lock<std::mutex> sweepLock(SweepLock(), std::defer_lock);
    if (takeLock) {
        // Polls because a plain lock() could not be interrupted by Cancel. A sweep cancelled here
        // returns before it has reset the statistics or created the callback manager.
        while (!sweepLock.try_lock()) {
            if (Cancelled())
                return;
            std::this_thread::sleep_for(kSweepLockPoll);
        }
    }
    callbackMgr_ = std::make_unique<TCallbackMgrThread>();
    callbackMgr_->SetInterval(CallbackInterval);
    try {
        stats_.Reset();
        RunStages();
    } catch (...) {
        // An exception skips the remaining stages but goes no further, so the callback manager
        // below is still stopped in the normal way.
        ReportError(u"", 0);
    }
    // Everything queued reaches the client before the sweep counts as ended.
    callbackMgr_->Stop();
    // If the sweep lock was taken it is still held here, so this sweep's callbacks are finished
    // before another sweep can start.
    callbackMgr_.reset();
}

void TSweepThread::RunStages() {
    const auto wanted = [this](bool on) { return on && !Cancelled(); };
    // LspWithMemory only decides which option switches this stage on; its traces go to
    // MemoryTraces either way.
    if (wanted(Options.LspWithMemory ? Options.SweepMemory : Options.SweepFiles)) {
        TStageInputs in;
        in.FoundList = &stats_.MemoryTraces;
        // No count is passed on, since the memory stage reports the one for skMemory; otherwise a
        // sweep with both stages would announce that kind as complete twice.
        RunStage(*lspThread_, {ttLSP}, std::move(in), skMemory, true, skMemory, false);
    }
    if (wanted(Options.SweepRegistry)) {
        TStageInputs in;
        in.FoundList = &stats_.FileTraces;
        in.SecondFoundList = &stats_.RegistryTraces;
        in.AllUserProfiles = Options.AllUserProfiles;
        // Runs with the registry sweep but fills both the file and the registry list. With status
        // and count switched off, the two skFile arguments have no effect.
        RunStage(*fileRefThread_, {tt2700}, std::move(in), skFile, false, skFile, false);
    }
    if (wanted(Options.SweepMemory)) {
        TStageInputs in;
        in.FoundList = &stats_.MemoryTraces;
        in.Stats = &stats_;
        in.StartupScanner = startupScanner_.get();
        in.ImpersonateProcessId = ImpersonateProcessId;
        in.GentleMode = !Options.ThoroughMemorySweep;
        RunStage(*memThread_, {ttFile, ttOffsetDetail}, std::move(in), skMemory, true, skMemory,
                 true);
    }
    if (wanted(Options.SweepRegistry)) {
        TStageInputs in;
        in.FoundList = &stats_.RegistryTraces;
        in.AllUserProfiles = Options.AllUserProfiles;
        RunStage(*regThread_, {ttRegistry}, std::move(in), skRegistry, true, skRegistry, true);
    }
    if (wanted(Options.SweepCookies)) {
        TStageInputs in;
        in.FoundList = &stats_.CookieTraces;
        in.AllUserProfiles = Options.AllUserProfiles;
        in.UserSid = UserSid;
        in.Drives = Options.Drives;
        in.Exclusions = Options.Exclusions;
        in.AnyDriveCookies = Options.AnyDriveCookies;
        RunStage(*cookieThread_, {ttCookie}, std::move(in), skCookie, true, skCookie, true);
    }
    if (wanted(Options.SweepFiles)) {
        TStageInputs in;
        // SuspectFolders releases its own locks before it returns, so they are not held while
        // RunStage locks the file section.
        in.Folders = SuspectFolders(defFile_);
        in.FoundList = &stats_.FileTraces;
        in.Stats = &stats_;
        in.NameMatchedOnly = !Options.HashAllFiles;
        in.TargetedFileSweep = Options.TargetedFileSweep;
        in.Drives = Options.Drives;
        in.Exclusions = Options.Exclusions;
        in.NoRawDiskAccess = Options.NoRawDiskAccess;
        in.StartupScanner = startupScanner_.get();
        RunStage(*fileThread_, {ttFile}, std::move(in), skFile, true, skFile, true);
    }
}

void TSweepThread::RunStage(TIdentifyThread& thread, std::initializer_list<int> sections,
                            TStageInputs inputs, TSweepKind statusKind, bool withStatus,
                            TSweepKind countKind, bool withCount) {
    // Declared first so that the sections stay locked until WaitFor has returned, and are released
    // as well if Start throws.
    TSectionLocks locks(defFile_);
    auto it = sections.begin();
    inputs.Definitions = &defFile_;
    // The list needs at least one section, as the first is read unchecked; a second becomes
    // DetailSection and further ones would be ignored.
    inputs.Section = locks.Lock(*it);
    if (++it != sections.end())
        inputs.DetailSection = locks.Lock(*it);
    // Empty callbacks stand in for reports that are switched off, so the thread always gets
    // something callable. Such a stage leaves its counter alone too, because the adapters are what
    // store it.
    TIdentifyStatusCallback onStatus = [](TStatusInfo*) {};
    if (withStatus)
        onStatus = [this, statusKind](TStatusInfo* info) { StatusAdapter(statusKind, info); };
    TIdentifyCountCallback onCount = [](std::int32_t*) {};
    if (withCount)
        onCount = [this, countKind](std::int32_t* count) { CountAdapter(countKind, count); };
    thread.ObjectFactory = ObjectFactory;
    thread.Start(std::move(inputs), std::move(onStatus), std::move(onCount),
                 [this](TFoundTraceItem* item, TFoundInfo* info) { FoundAdapter(item, info); });
    // The callbacks use this object and its callback manager, so the stage must have ended before
    // RunStage returns.
    thread.WaitFor();
}

std::atomic<std::int32_t>& TSweepThread::Counter(TSweepKind kind) {
    switch (kind) {
    case skFile:
        return stats_.FilesExamined;
    case skCookie:
        return stats_.CookiesExamined;
    case skMemory:
        return stats_.MemoryExamined;
    default:
        return stats_.RegistryExamined;
    }
}

void TSweepThread::StatusAdapter(TSweepKind kind, TStatusInfo* info) {
    // The position replaces the counter rather than adding to it. The LSP and memory stages share
    // MemoryExamined: if the first ends at 12 and the second then reports 1, the counter reads 1.
    Counter(kind).store(info->Position);
    if (OnStatus)
        QueueStatus(*callbackMgr_, kind, *info, OnStatus);
}

void TSweepThread::CountAdapter(TSweepKind kind, std::int32_t* count) {
    // Stored even when the client has set no handler, so the statistics do not depend on
    // OnStageComplete.
    Counter(kind).store(*count);
    if (OnStageComplete)
        QueueCount(*callbackMgr_, kind, *count, OnStageComplete);
}

void TSweepThread::FoundAdapter(TFoundTraceItem* item, TFoundInfo* info) {
    // A memory item is also a file item, so it is tested first.
    TSweepKind kind;
    if (dynamic_cast<TFoundTraceCookieItem*>(item))
        kind = skCookie;
    else if (dynamic_cast<TFoundTraceMemItem*>(item))
        kind = skMemory;
    else if (dynamic_cast<TFoundTraceFileItem*>(item))
        kind = skFile;
    else if (dynamic_cast<TFoundTraceRegItem*>(item))
        kind = skRegistry;
    else
        throw WideException(u"Unknown found trace item type");
    // Queued whether or not OnFoundTrace is set, because DeliverFound also maintains the list of
    // spies.
    QueueFound(*callbackMgr_, kind, *info, item, deliverFound_);
}

void TSweepThread::DeliverFound(TSweepKind kind, TFoundTraceItem* item, TFoundInfo* info) {
    // Called for each trace, before the check for known spies: three traces of one spy give three
    // calls here but a single entry in Spies.
    if (OnSpyFound)
        OnSpyFound(item->SpyId, TIdentifyObj::LookupSpyLabel(item->SpyId, defFile_));
    // Only this thread adds spies, so the lookup and the addition cannot interleave.
    if (stats_.Spies.IndexOfSpy(item->SpyId) < 0)
        stats_.Spies.Add(std::make_unique<TFoundSpyItem>(item->SpyId, item->SpyLabel));
    // Comes last, so the client finds the trace's spy already in the statistics.
    if (OnFoundTrace)
        OnFoundTrace(kind, item, info);
}

} // namespace vm
