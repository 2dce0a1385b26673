#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "platform/BaseTlHelp32.h"
#include "platform/Unicode.h"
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

// The executable a process runs: a Windows program under Wine names itself in argv[0].
std::u16string ProcessImage(const std::string& pidDir, const host::Target& target) {
    const std::string cmdline = ReadFileText(pidDir + "/cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (LooksLikeWindowsPath(argv0))
        return FromUtf8(argv0);
    char buf[4096];
    const ssize_t n = ::readlink((pidDir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0)
        return target.ToWindowsPath(std::string(buf, static_cast<std::size_t>(n)));
    // Kernel threads and processes we may not inspect: their short name.
    std::string comm = ReadFileText(pidDir + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return FromUtf8(comm);
}

} // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    auto snap = std::make_shared<host::SnapshotObject>();
    const auto target = host::CurrentTarget();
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
            const std::string stat = ReadFileText(dir + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue; // gone meanwhile
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            long ppid = 0;
            fields >> state >> ppid;
            PROCESSENTRY32W entry;
            entry.th32ProcessID = static_cast<DWORD>(std::stoul(name));
            entry.th32ParentProcessID = static_cast<DWORD>(ppid);
            entry.pcPriClassBase = 8;
            std::size_t threads = 0;
            if (DIR* task = ::opendir((dir + "/task").c_str())) {
                while (dirent* t = ::readdir(task))
                    threads += t->d_name[0] != '.';
                ::closedir(task);
            }
            entry.cntThreads = static_cast<DWORD>(threads);
            CopyName(entry.szExeFile, BaseName(ProcessImage(dir, *target)));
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
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // Base = the lowest mapping of a file, size = the extent of all its mappings.
        std::map<std::string, std::pair<std::uintptr_t, std::uintptr_t>> extents;
        std::vector<std::string> order;
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream ls(line);
            std::string range, perms, offset, dev, inode, path;
            ls >> range >> perms >> offset >> dev >> inode;
            std::getline(ls, path);
            const auto start = path.find_first_not_of(' ');
            if (start == std::string::npos)
                continue;
            path = path.substr(start);
            if (path.empty() || path[0] != '/' || inode == "0")
                continue;
            if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0)
                continue;
            const auto dash = range.find('-');
            if (dash == std::string::npos)
                continue;
            const std::uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
            const std::uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
            auto [it, inserted] = extents.try_emplace(path, lo, hi);
            if (inserted)
                order.push_back(path);
            it->second.first = std::min(it->second.first, lo);
            it->second.second = std::max(it->second.second, hi);
        }
        for (const auto& path : order) {
            const auto [lo, hi] = extents[path];
            MODULEENTRY32W m;
            m.th32ModuleID = 1;
            m.th32ProcessID = pid;
            m.GlblcntUsage = m.ProccntUsage = 0xFFFF;
            m.modBaseAddr = lo;
            m.modBaseSize = static_cast<DWORD>(std::min<std::uintptr_t>(hi - lo, 0xFFFFFFFFu));
            m.hModule = static_cast<HMODULE>(lo);
            const std::u16string winPath = target->ToWindowsPath(path);
            CopyName(m.szModule, BaseName(winPath));
            CopyName(m.szExePath, winPath);
            snap->modules.push_back(m);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return host::AddHandle(snap);
}

} // namespace vm
