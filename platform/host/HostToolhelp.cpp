#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/BaseTlHelp32.h"
#include "platform/PEImage.h"
#include "platform/ProcessMemory.h"
#include "platform/Unicode.h"
#include "platform/host/ProcText.h"
#include "platform/host/Snapshot.h"
#include "platform/host/Target.h"

namespace vm {

namespace {

template <std::size_t N> void CopyName(WCHAR (&dst)[N], std::u16string_view text) {
    const std::size_t n = std::min(N - 1, text.size());
    std::copy_n(text.data(), n, dst);
    dst[n] = 0;
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::u16string BaseName(const std::u16string& path) {
    const auto cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

bool LooksLikeWindowsPath(const std::string& s) {
    return s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
           s[2] == '\\';
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string ExeLink(const std::string& pidDir) {
    char buf[4096];
    const ssize_t n = ::readlink((pidDir + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string HostBaseName(const std::string& path) {
    const auto cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Which processes belong to the target: all of the host's for the empty environment
// (the machine itself), those Wine runs for a prefix, none for a Windows installation
// that is not running, and for a description what its "processes" line says (none).
enum class ProcessScope { Host, WinePrefix, None };

ProcessScope ScopeOf(const host::Target& target) {
    switch (target.Kind()) {
    case host::TargetKind::None:
        return ProcessScope::Host;
    case host::TargetKind::WinePrefix:
        return ProcessScope::WinePrefix;
    case host::TargetKind::Description:
        return target.HostProcesses() ? ProcessScope::Host : ProcessScope::None;
    default:
        return ProcessScope::None;
    }
}

// Wine's loader runs every Windows program of a prefix; wineserver is not one of them.
bool IsWineLoader(const std::string& exe) {
    const std::string name = HostBaseName(exe);
    return name.rfind("wine", 0) == 0 && name.rfind("wineserver", 0) != 0;
}

// The prefix a Wine process runs in: WINEPREFIX of its environment, else ~/.wine.
std::string WinePrefixOf(const std::string& pidDir) {
    const std::string env = ReadFileText(pidDir + "/environ");
    std::string home;
    std::size_t start = 0;
    while (start < env.size()) {
        std::size_t end = env.find('\0', start);
        if (end == std::string::npos)
            end = env.size();
        const std::string_view entry(env.data() + start, end - start);
        if (entry.starts_with("WINEPREFIX=") && entry.size() > 11)
            return RealPath(std::string(entry.substr(11)));
        if (entry.starts_with("HOME="))
            home = std::string(entry.substr(5));
        start = end + 1;
    }
    return home.empty() ? std::string() : RealPath(home + "/.wine");
}

// Whether the process is one of the target's and, for a Wine process, its Windows image
// name as Wine gives it (argv[0]: a full Windows path or the bare file name).
struct ProcessOwner {
    bool belongs = false;
    bool wine = false;
};

ProcessOwner OwnerOf(const std::string& pidDir, ProcessScope scope, const std::string& prefix) {
    if (scope == ProcessScope::Host)
        return {true, false};
    if (scope == ProcessScope::None || prefix.empty())
        return {};
    const std::string exe = ExeLink(pidDir);
    if (exe.empty())
        return {};
    // A program started from inside the prefix's own folders belongs to it too.
    if (exe.size() > prefix.size() && exe.compare(0, prefix.size(), prefix) == 0 &&
        exe[prefix.size()] == '/')
        return {true, false};
    if (IsWineLoader(exe) && WinePrefixOf(pidDir) == prefix)
        return {true, true};
    return {};
}

// The executable a process runs: a Windows program under Wine names itself in argv[0].
// Empty when it cannot be read (kernel threads, other users' processes).
std::u16string ProcessImage(const std::string& pidDir, const host::Target& target, bool wine) {
    const std::string cmdline = ReadFileText(pidDir + "/cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (LooksLikeWindowsPath(argv0) || (wine && !argv0.empty()))
        return FromUtf8(argv0);
    const std::string exe = ExeLink(pidDir);
    return exe.empty() ? std::u16string() : target.ToWindowsPath(exe);
}

// Wine's own DLLs and programs lie in its windows folders on the host; a program sees
// them in the system folder (syswow64 for 32-bit ones in a 64-bit prefix).
std::u16string WineModulePath(const std::string& hostPath, const host::Target& target) {
    for (const auto& [folder, system] :
         {std::pair{"/x86_64-windows/", u"system32"}, std::pair{"/i386-windows/", u"?"}}) {
        const auto at = hostPath.find(folder);
        if (at == std::string::npos || hostPath.rfind("/wine", at) == std::string::npos)
            continue;
        std::u16string systemFolder = system;
        if (systemFolder == u"?") {
            const std::string wow = target.ToHostPath(target.WindowsDirectory() + u"\\syswow64");
            struct stat st {};
            systemFolder = !wow.empty() && ::stat(wow.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                               ? u"syswow64"
                               : u"system32";
        }
        return target.WindowsDirectory() + u"\\" + systemFolder + u"\\" +
               FromUtf8(hostPath.substr(at + std::char_traits<char>::length(folder)));
    }
    return target.ToWindowsPath(hostPath);
}

// A Windows module is a PE image: its file starts with "MZ".
bool IsExecutableImage(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// The size of a PE image Wine loaded at base: its SizeOfImage, as the headers in the
// process give it, within the mappings. Wine maps only the header page from the file when
// the file alignment is below the page size and copies the sections into anonymous
// memory, so the file's own mappings may cover a single page. 0 when the headers cannot
// be read.
std::uint64_t WineImageSize(DWORD pid, std::uintptr_t base,
                            const std::vector<host::MapRegion>& regions) {
    std::vector<std::uint8_t> header(4096);
    const std::size_t got = ReadProcessMemory(pid, base, header.data(), header.size());
    header.resize(got);
    TPEImage image;
    std::string error;
    if (got == 0 || !ParsePEImage(header, image, error))
        return 0;
    return host::LoadedImageSize(regions, base, image.SizeOfImage);
}

// Kernel threads (flag PF_KTHREAD in /proc/<pid>/stat) run no program: no image, no
// modules, nothing to list.
bool IsKernelThread(const std::string& stat) {
    const auto close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    char* end = nullptr;
    const unsigned long flags = std::strtoul(field.c_str(), &end, 10);
    return end != field.c_str() && (flags & 0x00200000UL) != 0;
}

} // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    auto snap = std::make_shared<host::SnapshotObject>();
    const auto target = host::CurrentTarget();
    const ProcessScope scope = ScopeOf(*target);
    const std::string prefix =
        scope == ProcessScope::WinePrefix ? RealPath(target->Path()) : std::string();
    if (flags & TH32CS_SNAPPROCESS) {
        DIR* proc = ::opendir("/proc");
        if (!proc) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        while (dirent* e = ::readdir(proc)) {
            const std::string name = e->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
                name.size() > 9)
                continue;
            const std::string dir = "/proc/" + name;
            const ProcessOwner owner = OwnerOf(dir, scope, prefix);
            if (!owner.belongs)
                continue;
            const std::string stat = ReadFileText(dir + "/stat");
            if (stat.rfind(')') == std::string::npos)
                continue; // gone meanwhile
            if (IsKernelThread(stat))
                continue;
            PROCESSENTRY32W entry;
            entry.th32ProcessID = static_cast<DWORD>(std::stoul(name));
            entry.th32ParentProcessID = host::StatParentId(stat).value_or(0);
            entry.pcPriClassBase = 8;
            std::size_t threads = 0;
            if (DIR* task = ::opendir((dir + "/task").c_str())) {
                while (dirent* t = ::readdir(task))
                    threads += t->d_name[0] != '.';
                ::closedir(task);
            }
            entry.cntThreads = static_cast<DWORD>(threads);
            CopyName(entry.szExeFile, BaseName(ProcessImage(dir, *target, owner.wine)));
            snap->processes.push_back(entry);
        }
        ::closedir(proc);
        std::sort(snap->processes.begin(), snap->processes.end(),
                  [](const auto& a, const auto& b) { return a.th32ProcessID < b.th32ProcessID; });
    }
    if (flags & TH32CS_SNAPMODULE) {
        const DWORD pid = processId ? processId : static_cast<DWORD>(::getpid());
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        if (!maps) {
            // Windows answers a process id that no longer exists with "invalid
            // parameter"; only a living process of another account is denied.
            struct stat st {};
            const bool gone = ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
            SetLastError(gone ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // Base = the lowest mapping of a file, size = the extent of all its mappings (a
        // Windows image's own size under Wine).
        const std::string text{std::istreambuf_iterator<char>(maps), {}};
        // A Windows program's modules are the PE images Wine mapped, not Wine's own
        // host libraries.
        const bool wine = OwnerOf("/proc/" + std::to_string(pid), scope, prefix).wine;
        const auto regions = wine ? host::MapRegions(text) : std::vector<host::MapRegion>();
        for (const auto& [path, lo, hi] : host::MappedFiles(text)) {
            if (wine && !IsExecutableImage(path))
                continue;
            std::uint64_t size = wine ? WineImageSize(pid, lo, regions) : 0;
            if (size == 0)
                size = hi - lo;
            MODULEENTRY32W m;
            m.th32ModuleID = 1;
            m.th32ProcessID = pid;
            m.GlblcntUsage = m.ProccntUsage = 0xFFFF;
            m.modBaseAddr = lo;
            m.modBaseSize = static_cast<DWORD>(std::min<std::uint64_t>(size, 0xFFFFFFFFu));
            m.hModule = static_cast<HMODULE>(lo);
            const std::u16string winPath =
                wine ? WineModulePath(path, *target) : target->ToWindowsPath(path);
            CopyName(m.szModule, BaseName(winPath));
            CopyName(m.szExePath, winPath);
            snap->modules.push_back(m);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return host::AddHandle(snap);
}

} // namespace vm
