/*
 * Answers Windows API calls on a host that is not Windows, mostly by passing them to the host
 * layer and shaping the outcome into a return value, output parameters and a last-error code.
 * Calls with no counterpart here, such as version resources, window search and library loading,
 * fail with a fixed code. Resource strings take their own path: RegisterResourceString fills a
 * table in this process and LoadString reads it, both under one mutex.
 */
#include "platform/WideWindows.h"

#include <map>
#include <mutex>

#include "platform/BaseSystem.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "platform/host/Target.h"

namespace vm {

namespace {

// Cuts a result to a fixed-size buffer of the API, as the call would.
DWORD FitBuffer(std::u16string& text, std::size_t capacity) {
    // The capacity includes the NUL and must be at least 1, or the subtraction below would wrap.
    // With 260, a path of 259 units passes unchanged, while one of 260 is cut to 259.
    if (text.size() >= capacity) {
        text.resize(capacity - 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
    // A cut text still returns a non-zero length, and an uncut one leaves the last error as it
    // was. To detect a cut, a caller has to clear the last error beforehand.
    return static_cast<DWORD>(text.size());
}

std::mutex gResourceMutex;
// The table is built on the first call, so static initializers in other source files can register
// strings whatever order they run in. Callers must already hold gResourceMutex.
std::map<UINT, std::u16string>& Resources() {
    static std::map<UINT, std::u16string> table;
    return table;
}

} // namespace

void RegisterResourceString(UINT id, std::u16string text) {
    std::lock_guard lock(gResourceMutex);
    // Registering an id again replaces its earlier text.
    Resources()[id] = std::move(text);
}

std::u16string TWideWindows::GetCommandLine() {
    return host::GetCommandLine();
}

DWORD TWideWindows::GetEnvironmentVariable(const std::u16string& name, std::u16string& value) {
    return host::GetEnvironmentVariable(name, value);
}

DWORD TWideWindows::GetModuleFileName(HMODULE module, std::u16string& path) {
    if (!host::GetModuleFileName(module, path))
        return 0;
    return FitBuffer(path, MAX_PATH);
}

DWORD TWideWindows::GetModuleFileNameEx(HANDLE process, HMODULE module, std::u16string& path) {
    // Both 0 and -1 stand for this process; -1 is also the pseudo handle that Windows uses for the
    // current process.
    if (process != 0 && process != INVALID_HANDLE_VALUE) {
        // Other processes' modules come from the Tool Help snapshots on this host.
        path.clear();
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    // This call is virtual, so a subclass that overrides GetModuleFileName changes this result
    // too.
    return GetModuleFileName(module, path);
}

HMODULE TWideWindows::GetModuleHandle(const std::u16string& name) {
    return host::GetModuleHandle(name);
}

// Version resources exist only in Windows executables, which this host does not load.
DWORD TWideWindows::GetFileVersionInfoSize(const std::u16string&, DWORD& handle) {
    handle = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

BOOL TWideWindows::GetFileVersionInfo(const std::u16string&, DWORD, std::vector<BYTE>& data) {
    data.clear();
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

BOOL TWideWindows::VerQueryValue(const std::vector<BYTE>&, const std::u16string&,
                                 std::vector<BYTE>& value) {
    value.clear();
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

HANDLE TWideWindows::FindFirstChangeNotification(const std::u16string&, BOOL, DWORD) {
    // Failure is reported as INVALID_HANDLE_VALUE, not as 0 like in the event and mutex calls, so
    // a test for 0 would miss it.
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}

DWORD TWideWindows::ExpandEnvironmentStrings(const std::u16string& text, std::u16string& result) {
    return host::ExpandEnvironmentStrings(text, result);
}

HANDLE TWideWindows::CreateEvent(void*, BOOL manualReset, BOOL initialState,
                                 const std::u16string& name) {
    return host::CreateEvent(manualReset, initialState, name);
}

HANDLE TWideWindows::CreateMutex(void*, BOOL initialOwner, const std::u16string& name) {
    return host::CreateMutex(initialOwner, name);
}

BOOL TWideWindows::LookupAccountSid(const std::u16string& system, const std::vector<BYTE>& sid,
                                    std::u16string& name, std::u16string& domain, DWORD& use) {
    // Only the target's current user is known by name.
    if (!system.empty() || sid.empty() || sid != host::CurrentUserSid()) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    // The SID is now known to be the current user's own, so that user's name is the answer.
    if (!host::GetUserName(name))
        return 0;
    // The computer name serves as the domain of a local account. If the variable is not set, the
    // domain is empty and the lookup still succeeds.
    domain = host::CurrentTarget()->Environment(u"COMPUTERNAME").value_or(u"");
    use = 1; // SidTypeUser
    return 1;
}

BOOL TWideWindows::GetUserName(std::u16string& name) {
    if (!host::GetUserName(name))
        return 0;
    // A name of up to 511 units passes. A longer one is dropped whole with a 0 result, where
    // FitBuffer would have kept the first part.
    if (name.size() >= 512) {
        name.clear();
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return 1;
}

BOOL TWideWindows::CreateProcess(const std::u16string& application,
                                 const std::u16string& commandLine,
                                 const std::u16string& currentDirectory,
                                 PROCESS_INFORMATION& info) {
    // The command line goes through a writable buffer of 260 characters and its NUL;
    // longer command lines are refused rather than cut.
    if (commandLine.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    std::vector<std::string> args;
    for (int i = 1;; ++i) {
        // Reading starts at index 1 to pass over the "x" put in front, so the first word of
        // commandLine becomes args[0]. For "tool -v" the list is "tool", "-v". The first empty
        // result ends it.
        const std::u16string p = CommandLineParam(u"x " + commandLine, i);
        if (p.empty())
            break;
        args.push_back(ToUtf8(p));
    }
    // Without an application name, the first word of the command line names the program. If both
    // are empty, the call fails just below.
    std::u16string program = application.empty() && !args.empty() ? FromUtf8(args[0]) : application;
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    DWORD error = 0;
    const std::string hostProgram = host::CurrentTarget()->ToHostPath(program, &error);
    // Checked before the spawn so that a missing program gives a Windows error code. The reason
    // from the path conversion wins; if it left none, the code is ERROR_FILE_NOT_FOUND.
    if (!host::IsRegularFile(hostProgram)) {
        SetLastError(error ? error : ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const auto target = host::CurrentTarget();
    host::HostProcessRequest request;
    request.program = hostProgram;
    request.arguments = args;
    // The list includes the program's own name as its first entry. An empty command line therefore
    // gets one here, which the Wine branch below also relies on.
    if (request.arguments.empty())
        request.arguments.push_back(hostProgram);
    // Windows programs of a Wine prefix run under Wine, in that prefix.
    const bool windowsProgram = SameText(
        std::u16string_view(program).substr(program.size() >= 4 ? program.size() - 4 : 0), u".exe");
    // Names shorter than four units were compared whole above, which keeps the substr start from
    // wrapping. An .exe needs a Wine prefix as its target; other kinds are refused with
    // ERROR_BAD_FORMAT.
    if (windowsProgram) {
        if (target->Kind() != host::TargetKind::WinePrefix) {
            SetLastError(ERROR_BAD_FORMAT);
            return 0;
        }
        request.program = "wine";
        request.searchPath = true;
        // Inserting "wine" moves the old first argument to index 1, where the program's name then
        // replaces it. An application of C:\a.exe with the command line "a -v" becomes: wine
        // C:\a.exe -v.
        request.arguments.insert(request.arguments.begin(), "wine");
        request.arguments[1] = ToUtf8(program);
        request.environment.emplace_back("WINEPREFIX", target->Path());
    }
    if (!currentDirectory.empty())
        request.directory = target->ToHostPath(currentDirectory);
    DWORD pid = 0;
    const HANDLE process = host::SpawnProcess(request, &pid);
    if (process == 0)
        return 0;
    // The record is written only after a successful spawn, so a failed call leaves the caller's
    // values alone.
    info.hProcess = process;
    // There is no thread handle to give out. The thread id below repeats the process id, so it
    // does not identify a separate object.
    info.hThread = 0;
    info.dwProcessId = pid;
    info.dwThreadId = pid;
    return 1;
}

BOOL TWideWindows::CreateProcessAsUser(HANDLE token, const std::u16string& application,
                                       const std::u16string& commandLine,
                                       const std::u16string& currentDirectory,
                                       PROCESS_INFORMATION& info) {
    // Only the current user's own token exists on this host.
    if (token != 0) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return 0;
    }
    return CreateProcess(application, commandLine, currentDirectory, info);
}

DWORD TWideWindows::FormatMessage(DWORD, DWORD messageId, DWORD, std::u16string& text) {
    // Flags and language are ignored; the text depends on the message id alone.
    text = host::SystemMessage(messageId);
    if (text.empty()) {
        SetLastError(317); // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    return static_cast<DWORD>(text.size());
}

BOOL TWideWindows::LookupPrivilegeValue(const std::u16string& system, const std::u16string& name,
                                        LUID& luid) {
    // The privilege numbers Windows gives the names the system asks for.
    static const std::pair<const char16_t*, DWORD> kPrivileges[] = {
        {u"SeBackupPrivilege", 17},       {u"SeRestorePrivilege", 18},
        {u"SeDebugPrivilege", 20},        {u"SeSecurityPrivilege", 8},
        {u"SeTakeOwnershipPrivilege", 9}, {u"SeImpersonatePrivilege", 29},
    };
    // Only the local system, given as an empty name, is served.
    if (!system.empty()) {
        SetLastError(53);
        return 0;
    }
    for (const auto& [n, v] : kPrivileges)
        if (SameText(name, n)) {
            luid.LowPart = v;
            luid.HighPart = 0;
            return 1;
        }
    // An unlisted name leaves luid untouched, so its content means something only after a result
    // of 1.
    SetLastError(ERROR_NONE_MAPPED);
    return 0;
}

HMODULE TWideWindows::LoadLibrary(const std::u16string&) {
    // No Windows libraries load into this host process.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
}

int TWideWindows::LoadString(HMODULE module, UINT id, std::u16string& text) {
    text.clear();
    // The strings belong to the program itself, so only 0 or the program's own module handle is
    // accepted.
    if (module != 0 && module != host::GetModuleHandle(u"")) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::lock_guard lock(gResourceMutex);
    auto it = Resources().find(id);
    if (it == Resources().end()) {
        SetLastError(1814); // ERROR_RESOURCE_NAME_NOT_FOUND
        return 0;
    }
    text = it->second;
    return static_cast<int>(text.size());
}

WORD TWideWindows::GlobalFindAtom(const std::u16string&) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

HANDLE TWideWindows::FindWindow(const std::u16string&, const std::u16string&) {
    // Windows of other programs are not visible from this host.
    SetLastError(1400); // ERROR_INVALID_WINDOW_HANDLE
    return 0;
}

BOOL TWideWindows::SetVolumeLabel(const std::u16string&, const std::u16string&) {
    // The audit never relabels volumes; target drives stay untouched.
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}

int TWideWindows::MessageBox(HANDLE, const std::u16string& text, const std::u16string& caption,
                             UINT) {
    // No dialog is shown. The message goes to standard error as "caption: text" and the call
    // returns at once with the same answer, whatever buttons the type asks for.
    const std::string line = ToUtf8(caption) + ": " + ToUtf8(text) + "\n";
    if (!host::WriteStandardError(line))
        return 0;
    return 1; // IDOK
}

BOOL TWideWindows::CharToOemBuff(const std::u16string& text, std::string& oem) {
    // Both conversions use the host's OEM code page and report success whatever the text holds, so
    // the result gives no hint about characters the page lacks.
    oem = ToCodePage(text, host::GetOEMCP());
    return 1;
}

BOOL TWideWindows::OemToCharBuff(const std::string& oem, std::u16string& text) {
    text = FromCodePage(oem, host::GetOEMCP());
    return 1;
}

DWORD TWideWindows::SearchPath(const std::u16string& path, const std::u16string& file,
                               const std::u16string& extension, std::u16string& found) {
    found.clear();
    std::u16string name = file;
    // The extension is added only when the name has no dot: "tool" with ".exe" becomes "tool.exe",
    // while "tool.com" stays as it is.
    if (!extension.empty() && name.find(u'.') == std::u16string::npos)
        name += extension;
    auto tryIn = [&](const std::u16string& folder) {
        if (folder.empty())
            return false;
        // A leading slash marks a host path, joined with a slash; other folders are joined with a
        // backslash. This local does not hide the host namespace, because a name before :: is
        // looked up only among namespaces and types.
        const bool host = folder[0] == u'/';
        std::u16string candidate = folder;
        if (candidate.back() != u'\\' && candidate.back() != u'/')
            candidate += host ? u'/' : u'\\';
        candidate += name;
        const DWORD attrs = host::GetFileAttributes(candidate);
        // A folder with the wanted name is no match, so the search goes on to the next place.
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return false;
        host::GetFullPathName(candidate, found);
        return true;
    };
    // A name with a folder part is looked up as it is.
    if (name.find_first_of(u"\\/:") != std::u16string::npos) {
        const DWORD attrs = host::GetFileAttributes(name);
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            host::GetFullPathName(name, found);
            return static_cast<DWORD>(found.size());
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::vector<std::u16string> folders;
    // An explicit path replaces the default order completely; PATH is then not consulted.
    if (!path.empty()) {
        std::size_t start = 0;
        // With <=, a path ending in a semicolon yields one last empty entry, which tryIn skips.
        // For "a;b" the starts are 0 and 2, and 4 ends the loop.
        while (start <= path.size()) {
            auto end = path.find(u';', start);
            if (end == std::u16string::npos)
                end = path.size();
            folders.push_back(path.substr(start, end - start));
            start = end + 1;
        }
    } else {
        // Windows' order: the program's folder, the current folder, the system and
        // Windows folders, then PATH.
        std::u16string program;
        host::GetModuleFileName(0, program);
        folders.push_back(program.substr(0, program.find_last_of(u"/\\")));
        std::u16string cwd;
        host::GetCurrentDirectory(cwd);
        folders.push_back(cwd);
        std::u16string sys, win;
        host::GetSystemDirectory(sys);
        host::GetWindowsDirectory(win);
        folders.push_back(sys);
        folders.push_back(win);
        std::u16string envPath;
        host::GetEnvironmentVariable(u"PATH", envPath);
        std::size_t start = 0;
        while (start < envPath.size()) {
            auto end = envPath.find(u';', start);
            if (end == std::u16string::npos)
                end = envPath.size();
            folders.push_back(envPath.substr(start, end - start));
            start = end + 1;
        }
    }
    // The first match wins, so the order in which folders were added is their priority.
    for (const auto& folder : folders)
        if (tryIn(folder))
            return static_cast<DWORD>(found.size());
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

} // namespace vm
