#include "platform/host/HostFileAccess.h"

#include <cerrno>
#include <unistd.h>

#include "platform/host/Host.h"

namespace vm::host {

std::int64_t ReadFileAt(HANDLE file, std::int64_t offset, void* buffer, std::size_t count) {
    const int fd = FileDescriptor(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    auto* out = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const ssize_t n = ::pread(fd, out + total, count - total,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(total)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            return -1;
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(total);
}

std::int64_t WriteFileAt(HANDLE file, std::int64_t offset, const void* buffer, std::size_t count) {
    const int fd = FileDescriptor(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    const auto* in = static_cast<const char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const ssize_t n = ::pwrite(fd, in + total, count - total,
                                   static_cast<off_t>(offset + static_cast<std::int64_t>(total)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            return -1;
        }
        total += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(total);
}

bool SetFileLength(HANDLE file, std::int64_t length) {
    const int fd = FileDescriptor(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

} // namespace vm::host
