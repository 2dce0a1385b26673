/*
 * Builds the list of running processes and their modules by walking Toolhelp snapshots. Refresh
 * makes two passes over the processes, the second adding just the ids not yet stored; each entry
 * becomes a TProcess whose ReadModules hands the modules it finds to AddModule. Processes that
 * deny access are counted along the way, so that one warning at the end covers them together.
 * Lookup by id sorts the list if something was added since the last sort, so an index holds only
 * until the next addition and lookup.
 */
#include "engine/ProcessList.h"

#include <algorithm>

#include "platform/BaseTlHelp32.h"
#include "platform/Errors.h"
#include "platform/KernelHandles.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

std::u16string FileNameOf(const std::u16string& path) {
    const auto cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

} // namespace

TProcess::TProcess(std::uint32_t processId, std::u16string path)
    : TProcess(processId, std::move(path), false) {
    LoadModules();
}

TProcess::TProcess(std::uint32_t processId, std::u16string path, bool)
    : ProcessId(processId), Path(std::move(path)) {}

void TProcess::AddModule(std::uintptr_t base, const std::u16string& path, std::uint32_t size) {
    // Path may still be the bare name from the process snapshot, so only file names are compared:
    // notepad.exe matches C:\Windows\notepad.exe, which then replaces it. The image itself goes
    // into neither Modules nor LowestModuleBase.
    if (SameText(FileNameOf(path), FileNameOf(Path))) {
        ImageBase = base;
        Path = path;
        return;
    }
    Modules.push_back(std::make_unique<TModule>(base, path, size));
    LowestModuleBase = std::min(LowestModuleBase, base);
}

void TProcess::LoadModules() {
    const DWORD code = ReadModules();
    if (code != ERROR_SUCCESS && code != ERROR_INVALID_PARAMETER)
        ReportModuleFailure(ProcessId, 0, code);
}

DWORD TProcess::ReadModules() {
    // For Toolhelp, id 0 in a module snapshot means the calling process, so without this check the
    // entry with id 0 would receive this program's own modules.
    if (ProcessId == 0)
        return ERROR_SUCCESS;
    TToolhelpSnapshot snapshot(TH32CS_SNAPMODULE, ProcessId);
    if (!snapshot.Valid())
        return GetLastError();
    MODULEENTRY32W entry;
    for (BOOL more = BaseTlHelp32().Module32First(snapshot.Handle(), entry); more;
         more = BaseTlHelp32().Module32Next(snapshot.Handle(), entry))
        AddModule(entry.modBaseAddr, WideExpandLongPath(std::u16string(entry.szExePath)),
                  entry.modBaseSize);
    return ERROR_SUCCESS;
}

void ReportModuleFailure(std::uint32_t processId, int others, DWORD code) {
    std::u16string text = u"CreateToolhelp32Snapshot: PID = " + FromUtf8(std::to_string(processId));
    if (others > 0)
        text += u" and " + FromUtf8(std::to_string(others)) + u" other processes";
    text += u" - " + WideSysErrorMessage(code);
    // Processes of other accounts: say how many and what would include them.
    if (code == ERROR_ACCESS_DENIED) {
        // Id 412 with others = 2 gives "3 processes could not be read", then the hint for an
        // ordinary user, then the text built above in brackets, naming PID 412 and 2 other
        // processes.
        const int count = others + 1;
        std::u16string summary = FromUtf8(std::to_string(count)) +
                                 (count == 1 ? u" process" : u" processes") + u" could not be read";
        if (!IsHostAdministrator())
            summary += u"; run as root to include them";
        text = summary + u" (" + text + u")";
    }
    ReportWarning(text, 0);
}

void TProcessList::Refresh() {
    Clear();
    denied_ = 0;
    AddFromSnapshot(false);
    // Processes that started while the first listing ran, or that it missed.
    AddFromSnapshot(true);
    if (denied_ > 0 && ReportProblems)
        ReportModuleFailure(firstDenied_, denied_ - 1, ERROR_ACCESS_DENIED);
}

void TProcessList::AddFromSnapshot(bool onlyMissing) {
    TToolhelpSnapshot snapshot(TH32CS_SNAPPROCESS, 0);
    if (!snapshot.Valid()) {
        if (ReportProblems)
            ReportWarning(u"CreateToolhelp32Snapshot: " + WideSysErrorMessage(GetLastError()), 0);
        return;
    }
    PROCESSENTRY32W entry;
    for (BOOL more = BaseTlHelp32().Process32First(snapshot.Handle(), entry); more;
         more = BaseTlHelp32().Process32Next(snapshot.Handle(), entry)) {
        if (onlyMissing && IndexOfProcessId(entry.th32ProcessID) >= 0)
            continue;
        // This constructor loads nothing, so ReadModules can be called here and its error code
        // sorted into denied, ended or other.
        auto process =
            std::make_unique<TProcess>(entry.th32ProcessID, std::u16string(entry.szExeFile), false);
        const DWORD code = process->ReadModules();
        if (code == ERROR_ACCESS_DENIED) {
            // Processes of other accounts: one warning for all of them.
            if (denied_++ == 0)
                firstDenied_ = entry.th32ProcessID;
        } else if (code == ERROR_INVALID_PARAMETER) {
            continue; // it ended meanwhile: nothing to list
        } else if (code != ERROR_SUCCESS && ReportProblems) {
            ReportModuleFailure(entry.th32ProcessID, 0, code);
        }
        // A denied process is added too, with its name but no modules. The second pass therefore
        // finds its id and does not count it in denied_ again.
        Add(std::move(process));
    }
}

int TProcessList::IndexOfProcessId(std::uint32_t processId) {
    if (changed_) {
        std::stable_sort(items_.begin(), items_.end(),
                         [](const auto& a, const auto& b) { return a->ProcessId < b->ProcessId; });
        changed_ = false;
    }
    int lo = 0;
    int hi = Count() - 1;
    // With ids 4, 8 and 15, a search for 15 tries index 1 (8, too small), then index 2. An empty
    // list starts with hi = -1 and skips the loop.
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const std::uint32_t id = items_[static_cast<std::size_t>(mid)]->ProcessId;
        if (id == processId)
            return mid;
        if (id < processId)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

void TProcessList::Add(std::unique_ptr<TProcess> process) {
    items_.push_back(std::move(process));
    changed_ = true;
}

void TProcessList::Clear() {
    items_.clear();
    changed_ = false;
}

} // namespace vm
