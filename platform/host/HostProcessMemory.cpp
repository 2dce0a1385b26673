// Another process's memory through process_vm_readv, its regions from /proc/PID/maps.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/ProcessMemory.h"
#include "platform/host/Host.h"

namespace vm {

// Reads the environment without connecting to a display; a variable that is set but empty counts
// as absent.
bool GraphicalDisplayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// SIGTERM can be handled or ignored, so false may mean that the process is still running after the
// wait, or that the signal could not be sent.
bool EndProcess(DWORD processId, DWORD waitMilliseconds) {
    const pid_t pid = static_cast<pid_t>(processId);
    // kill treats 0 and negative ids as process groups or broadcasts, and a large DWORD turns
    // negative in the cast; neither may reach it.
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
        return false;
    // A child that has ended stays as a zombie until its handle reaps it; its state says so.
    const std::string stat = "/proc/" + std::to_string(processId) + "/stat";
    for (DWORD waited = 0; waited <= waitMilliseconds; waited += 10) {
        std::ifstream in(stat);
        std::string text;
        std::getline(in, text);
        const auto close = text.rfind(')');
        // The name in parentheses may itself contain ')', so the state is read after the last one.
        // A failed read means the process is gone.
        if (!in || close == std::string::npos || text.compare(close, 4, ") Z ") == 0)
            return true;
        ::usleep(10000);
    }
    return false;
}

// May return less than size when the range runs into unreadable memory. That still sets
// ERROR_SUCCESS, so callers must compare the count.
std::size_t ReadProcessMemory(DWORD processId, std::uint64_t address, void* buffer,
                              std::size_t size) {
    if (size == 0) {
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    const ssize_t n = ::process_vm_readv(static_cast<pid_t>(processId), &local, 1, &remote, 1, 0);
    if (n > 0) {
        SetLastError(ERROR_SUCCESS);
        return static_cast<std::size_t>(n);
    }
    // A result of 0 sets no errno, so it is treated as an unreadable address.
    switch (n == 0 ? EFAULT : errno) {
    case EPERM:
    case EACCES:
        SetLastError(ERROR_ACCESS_DENIED);
        break;
    case ESRCH:
        SetLastError(ERROR_INVALID_PARAMETER);
        break;
    default:
        SetLastError(ERROR_NOACCESS);
        break;
    }
    return 0;
}

// A line starting "00400000-00452000 r-xp" gives base 0x400000, size 0x52000 and readable. The end
// address is exclusive, and lines that do not parse are skipped.
bool ProcessMemoryRegions(DWORD processId, std::vector<TMemoryRegion>& regions) {
    regions.clear();
    std::ifstream maps("/proc/" + std::to_string(processId) + "/maps");
    if (!maps) {
        SetLastError(host::ErrorFromErrno(errno));
        return false;
    }
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const auto dash = range.find('-');
        if (dash == std::string::npos || perms.empty())
            continue;
        try {
            const std::uint64_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
            const std::uint64_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
            if (hi > lo)
                regions.push_back({lo, hi - lo, perms[0] == 'r'});
        } catch (const std::exception&) {
            continue;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace vm
