/*
 * Sweeps browser helper objects, running processes and their modules, and reports the images that
 * match a record. Identify prepares the providers and the offset matcher, then runs BHOPass and
 * ProcessPass, which calls ModulePass for each process it tests. Every pass builds a candidate,
 * lets IdentifyCandidate fill it from a file record or an offset pattern, and gives hits to
 * ReportMemory, which adds them to the found list. Examined is shared by the passes as the running
 * position. Gentle mode leaves out the browser launch and the offset patterns and sleeps between
 * items.
 */
#include "engine/IdentifyMemObj.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "defstore/FoundTraceList.h"
#include "defstore/FoundTraceMemItem.h"
#include "engine/BHOList.h"
#include "engine/IdentifyFileObj.h"
#include "engine/LSPChain.h"
#include "engine/OffsetMatcher.h"
#include "engine/ProcessList.h"
#include "engine/WinStartupScanner.h"
#include "platform/BaseRegistry.h"
#include "platform/BaseWindows.h"
#include "platform/CSIDLs.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/KernelHandles.h"
#include "platform/MapAllUsers.h"
#include "platform/ProcessMemory.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// One memory sweep at a time in the process, whichever engine runs it.
std::mutex& MemorySweepLock() {
    // The mutex is created on first use and is not recursive, so a sweep started from within a
    // sweep on the same thread would block forever.
    static std::mutex lock;
    return lock;
}

constexpr auto kGentlePause = std::chrono::milliseconds(2);
constexpr DWORD kBrowserEndWait = 5000;
constexpr int kProgramFilesFolder = 0x26;

std::u16string ExceptionText(const std::exception& e) {
    const auto* wide = dynamic_cast<const WideException*>(&e);
    return wide ? wide->Message() : FromUtf8(e.what());
}

std::u16string Number(std::uint64_t value) {
    return FromUtf8(std::to_string(value));
}

} // namespace

// Splits a path into the form IdentifyCandidate expects: C:\dir\a.dll gives the Name a.dll and the
// folder as Location. The two are later joined without adding a separator, so Location has to end
// in one.
std::unique_ptr<TFoundTraceMemItem> MemoryCandidate(const std::u16string& path) {
    auto candidate = std::make_unique<TFoundTraceMemItem>();
    candidate->Name = WideExtractFileName(path);
    candidate->Location = NormalizePath(WideExtractFilePath(path));
    return candidate;
}

TIdentifyMemObj::TIdentifyMemObj(TIdentifyThread* thread) : TIdentifyObj(thread) {}

TIdentifyMemObj::~TIdentifyMemObj() = default;

void TIdentifyMemObj::Pause() const {
    if (Gentle)
        std::this_thread::sleep_for(kGentlePause);
}

void TIdentifyMemObj::ReportStatus(const std::u16string& text) {
    // The status carries only a pointer into text, so it must not be used after text is gone.
    TStatusInfo status{Examined, text.c_str()};
    Status(&status);
}

void TIdentifyMemObj::Identify(TTraceProvider* section, TFoundTraceList* list) {
    std::lock_guard guard(MemorySweepLock());
    // A null section, or a list of another type, leaves the earlier FileProvider or FoundList in
    // place.
    if (section)
        FileProvider = section;
    if (auto* memList = dynamic_cast<TFoundTraceMemList*>(list))
        FoundList = memList;
    Examined = 0;
    if (!Gentle && OffsetProvider) {
        try {
            // Building the matcher up front turns unreadable patterns into a warning, and the
            // sweep still goes on to the file records.
            matcher_ = std::make_unique<TOffsetMatcher>(*OffsetProvider);
        } catch (const std::exception& e) {
            ReportWarning(u"Memory sweep cannot read the offset patterns.  " + ExceptionText(e), 0);
        }
    }
    BHOPass();
    ProcessPass();
    // Cancelled passes return normally, so the counter is also written after a cancel.
    if (CounterRef)
        *CounterRef = Examined;
}

void TIdentifyMemObj::BHOPass() {
    const TBHOList bhos;
    for (const auto& path : bhos.Paths) {
        if (Cancelled())
            return;
        ++Examined;
        // The try sits inside the loop so that one failing helper object is reported and the next
        // is still examined.
        try {
            ReportStatus(path);
            auto candidate = MemoryCandidate(path);
            candidate->InModule = true;
            // The candidate is marked as a module, but the reported item is not: with inModule
            // false, ReportMemory skips the LSP lookup and records process 0 and base 0.
            if (IdentifyCandidate(*candidate))
                ReportMemory(*candidate, path, false, Examined, false, 0, 0);
        } catch (const std::exception& e) {
            ReportError(u"Memory sweep: " + path + u": " + ExceptionText(e), 0);
        }
        Pause();
    }
}

void TIdentifyMemObj::ProcessPass() {
    // The browser has to start before the process list is read, or it and its modules would be
    // missing from the list. An id of 0 means none was started.
    browserProcess_ = Gentle ? 0 : LaunchBrowser();
    auto processes = std::make_unique<TProcessList>();
    if (LoadProcesses)
        LoadProcesses(*processes);
    else
        processes->Refresh();
    for (int i = 0; i < processes->Count(); ++i) {
        // This must be a break and not a return: the code after the loop ends the launched browser
        // and closes its handle.
        if (Cancelled())
            break;
        TProcess& process = processes->Items(i);
        ++Examined;
        if (process.Path.empty()) {
            // Takes back the increment, so a process without a path leaves no gap in the
            // positions: 10 becomes 11 and then 10 again. The idle process below is skipped but
            // stays counted.
            --Examined;
            continue;
        }
        if (SameText(process.Path, u"System Idle Process"))
            continue;
        try {
            ReportStatus(process.Path);
            auto candidate = MemoryCandidate(process.Path);
            candidate->ProcessId = process.ProcessId;
            candidate->ModuleAddress = process.ImageBase;
            candidate->ModuleSize = process.LowestModuleBase;
            candidate->ModuleBase = 0;
            // With InModule false, IdentifyCandidate calls MatchProcessImage, which is given
            // ModuleAddress instead of ModuleBase.
            candidate->InModule = false;
            if (IdentifyCandidate(*candidate))
                ReportMemory(*candidate, process.Path, false, Examined, false, 0,
                             process.ProcessId);
            // Shares the try with the process image, so an exception from one module drops the
            // remaining modules of this process and the loop goes on with the next process.
            ModulePass(process);
        } catch (const std::exception& e) {
            ReportError(u"Memory sweep: process " + Number(process.ProcessId) + u": " +
                            ExceptionText(e),
                        0);
        }
        Pause();
    }
    processes.reset();
    if (browserProcess_ != 0) {
        EndProcess(browserProcess_, kBrowserEndWait);
        browserProcess_ = 0;
    }
    // The handle is separate from the process id and must be closed even though the process has
    // been ended.
    if (browserHandle_ != 0) {
        CloseHandle(browserHandle_);
        browserHandle_ = 0;
    }
}

void TIdentifyMemObj::ModulePass(TProcess& process) {
    const std::u16string shell = WideIncludeTrailingBackslash(GetWindowsWinDir()) + u"explorer.exe";
    // The whole path is compared, so an explorer.exe outside the Windows folder does not count as
    // the shell.
    const bool inShell = SameText(process.Path, shell);
    // Every module of every process is examined: the same DLL in two processes may be
    // patched in one of them only, and the found list keeps one item per trace and path.
    for (const auto& module : process.Modules) {
        if (Cancelled())
            return;
        ++Examined;
        ReportStatus(module->Path);
        auto candidate = MemoryCandidate(module->Path);
        candidate->ProcessId = process.ProcessId;
        candidate->InModule = true;
        // Both fields get the base: ModuleAddress decides whether memory is tested at all, and
        // ModuleBase is what MatchModule receives.
        candidate->ModuleBase = module->Base;
        candidate->ModuleAddress = module->Base;
        candidate->ModuleSize = module->Size;
        candidate->InShell = inShell;
        if (IdentifyCandidate(*candidate))
            ReportMemory(*candidate, module->Path, inShell, Examined, true, module->Base,
                         process.ProcessId);
        Pause();
    }
}

// Tests the file records first and the offset patterns only when those give nothing. A pattern hit
// writes the record's ids, label and kind into the candidate; the result is false when neither
// source matches.
bool TIdentifyMemObj::IdentifyCandidate(TFoundTraceMemItem& candidate) {
    {
        TIdentifyFileObj files(Thread);
        files.NameMatchedOnly = false;
        files.StartupScanner = StartupScanner;
        if (FileProvider && files.Verify(&candidate, FileProvider))
            return true;
    }
    if (Gentle || !OffsetProvider)
        return false;
    // Verify can get here without a sweep having built the matcher, and Identify may have failed
    // to build it.
    if (!matcher_)
        matcher_ = std::make_unique<TOffsetMatcher>(*OffsetProvider);
    const std::u16string path = candidate.Location + candidate.Name;
    const TOffsetRecord* record = nullptr;
    // Without a process id or an address there is no memory to read, so the file on disk is
    // tested.
    if (candidate.ProcessId == 0 || candidate.ModuleAddress == 0) {
        record = matcher_->MatchImageFile(path);
    } else {
        record = candidate.InModule
                     ? matcher_->MatchModule(candidate.ProcessId, path, candidate.ModuleSize,
                                             candidate.ModuleBase)
                     : matcher_->MatchProcessImage(candidate.ProcessId, path, candidate.ModuleSize,
                                                   candidate.ModuleAddress);
        if (matcher_->NoAccess) {
            // Without permission to read a process, its files on disk stand in for it.
            if (!memoryWarned_) {
                // Limits this to one warning, which names the first process that refused access;
                // later refusals go to the disk test silently.
                memoryWarned_ = true;
                ReportWarning(u"Memory sweep cannot read the memory of process " +
                                  Number(candidate.ProcessId) +
                                  u" (no permission); images are tested on disk instead.",
                              ERROR_ACCESS_DENIED);
            }
            record = matcher_->MatchImageFile(path);
        }
    }
    if (!record)
        return false;
    candidate.SpyLabel = FileProvider ? LookupSpyLabel(record->SpyId, *FileProvider)
                                      : LookupSpyLabel(record->SpyId, *OffsetProvider);
    candidate.SpyId = record->SpyId;
    candidate.TraceId = record->Id;
    // This kind stays on the candidate that the start-up scanner gets; ReportMemory sets another
    // one on the listed item.
    candidate.Kind = 7;
    candidate.FixedLocation = false;
    candidate.IsLsp = false;
    candidate.Disposition = 2;
    return true;
}

// Compares file names only, so a module in any folder counts when its name equals that of a
// provider file. The names are loaded on the first call and kept.
bool TIdentifyMemObj::IsLSPModule(const std::u16string& path) {
    if (!lspNames_) {
        // The list is created before the lookup that may throw. After a failure it exists but is
        // empty, so the catalog is not asked again and modules count as not LSP.
        lspNames_.emplace();
        try {
            const auto files = LSPFiles ? LSPFiles() : TLSPChain().Files;
            for (const auto& file : files)
                lspNames_->push_back(WideExtractFileName(file));
        } catch (const std::exception& e) {
            // Asked once per sweep: the catalog does not change while it runs.
            ReportWarning(u"Memory sweep unable to determine if module trace is LSP.  " +
                              ExceptionText(e),
                          0);
        }
    }
    const std::u16string name = WideExtractFileName(path);
    for (const auto& lsp : *lspNames_)
        if (SameText(lsp, name))
            return true;
    return false;
}

void TIdentifyMemObj::ReportMemory(TFoundTraceMemItem& candidate, const std::u16string& path,
                                   bool inShell, std::int32_t position, bool inModule,
                                   std::uint64_t base, std::uint32_t processId) {
    // A trace is listed once per path: when x.dll matches the same record in processes 100 and
    // 200, only the item for 100 is added. The return also skips the start-up check for the
    // repeat.
    if (!FoundList || FoundList->IndexOfModule(candidate.TraceId, path) >= 0)
        return;
    auto item = std::make_unique<TFoundTraceMemItem>();
    item->Assign(candidate);
    if (FileProvider)
        item->SpyLabel = LookupSpyLabel(candidate.SpyId, *FileProvider);
    // Falls back to the label IdentifyCandidate stored, which may come from the offset section
    // when there is no file section.
    if (item->SpyLabel.empty())
        item->SpyLabel = candidate.SpyLabel;
    item->FixedLocation = false;
    // The listed item holds the full path in Name, whereas a candidate built by MemoryCandidate
    // holds just the file name.
    item->Name = path;
    item->Location = NormalizePath(WideExtractFilePath(path));
    item->Kind = 2;
    item->ProcessId = processId;
    item->ModuleBase = base;
    item->InModule = inModule;
    item->Disposition = candidate.Disposition;
    item->InShell = inShell;
    item->IsLsp = inModule && IsLSPModule(path);
    // Taken before the move, since the list owns the item from then on.
    TFoundTraceMemItem* added = item.get();
    const std::int32_t count = FoundList->Add(std::move(item));
    TFoundInfo info{position, count};
    FoundTrace(added, &info);
    if (StartupScanner)
        StartupScanner->CheckFile(candidate, position, *this);
}

// Returns the id of the started browser, or 0 when the folder or program is not found, there is no
// display or the start fails. On success the process handle stays in browserHandle_ for
// ProcessPass to close.
std::uint32_t TIdentifyMemObj::LaunchBrowser() {
    std::u16string folder = SpecialFolderPath(kProgramFilesFolder);
    if (folder.empty()) {
        auto registry = CreateRegistry(KEY_READ);
        registry->SetRootKey(HKEY_LOCAL_MACHINE);
        if (registry->OpenKeyReadOnly(u"Software\\Microsoft\\Windows\\CurrentVersion"))
            try {
                folder = registry->ReadString(u"ProgramFilesDir");
            } catch (const std::exception&) {
                // An unreadable value is treated like a missing one, so the sweep runs without a
                // browser.
                folder.clear();
            }
    }
    if (folder.empty())
        return 0;
    const std::u16string browser =
        WideIncludeTrailingBackslash(folder) + u"Internet Explorer\\iexplore.exe";
    // A browser needs a screen to draw on; without one the pass runs without it.
    if (!WideFileExists(browser) || !GraphicalDisplayAvailable())
        return 0;
    PROCESS_INFORMATION info;
    // The quotes keep a path with spaces, such as one under Program Files, together as a single
    // argument.
    if (!BaseWindows().CreateProcess(u"", u"\"" + browser + u"\" about:blank", u"", info))
        return 0;
    // The thread handle is not needed. The process handle is kept, and while it is open Windows
    // does not give the process id to another process, so ProcessPass ends the right one.
    if (info.hThread)
        CloseHandle(info.hThread);
    browserHandle_ = info.hProcess;
    return info.dwProcessId;
}

bool TIdentifyMemObj::Verify(TFoundTraceItem* item, TTraceProvider* section) {
    auto* mem = dynamic_cast<TFoundTraceMemItem*>(item);
    if (!mem)
        return false;
    // Replaces the provider even when section is null; then only the offset patterns can match.
    // The item itself serves as the candidate, so a hit updates it in place.
    FileProvider = section;
    return IdentifyCandidate(*mem);
}

} // namespace vm
