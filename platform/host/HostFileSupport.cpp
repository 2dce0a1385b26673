// File mappings and facts about host paths.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/host/Host.h"

namespace vm::host {

// Maps open files into memory and answers questions about host paths. A mapping starts from a
// handle, whose descriptor is looked up first, and must later be released with the same size.
void* MapFileReadOnly(HANDLE file, std::uint64_t size) {
    const int fd = FileDescriptor(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The mapping starts at offset 0 and outlives the descriptor. A zero size makes mmap fail with
    // EINVAL.
    void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    return view;
}

void UnmapFile(void* view, std::uint64_t size) {
    if (view != nullptr)
        ::munmap(view, static_cast<std::size_t>(size));
}

// Resolving links and dots makes "/usr/.." count as the root; an unresolvable path is compared as
// text.
bool IsHostRootFolder(const std::string& hostPath) {
    char resolved[PATH_MAX];
    if (!::realpath(hostPath.c_str(), resolved))
        return hostPath == "/";
    return std::string(resolved) == "/";
}

std::string AbsoluteHostPath(const std::string& hostPath) {
    if (hostPath.starts_with('/'))
        return hostPath;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        return hostPath;
    const std::string folder = cwd;
    return folder.ends_with('/') ? folder + hostPath : folder + "/" + hostPath;
}

} // namespace vm::host
