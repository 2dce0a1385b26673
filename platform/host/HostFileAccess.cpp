/*
 * Reads, writes and resizes host files through their handles, and checks what a host path names
 * before it is opened for reading. The handle functions first turn the handle into a descriptor,
 * then report failures through the last error. The path functions work on host paths directly and
 * report through errno and text instead. No state is kept between calls.
 */
#include "platform/host/HostFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    // One pread may return less than asked. With count 100 and a first read of 60, the next asks
    // for 40 bytes at offset + 60.
    while (total < count) {
        const ssize_t n = ::pread(fd, out + total, count - total,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(total)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            // An error after some progress still gives -1, though the buffer already holds the
            // earlier bytes.
            return -1;
        }
        // End of file: the caller gets the shorter total, which is 0 when offset lies at or past
        // the end.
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
            // Parts written before the error stay in the file; -1 does not mean it is unchanged.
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

namespace {

const char* KindOfMode(mode_t mode) {
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no file or folder";
}

} // namespace

std::string HostPathKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return KindOfMode(st.st_mode);
    // Empty covers every other failure, with errno left as stat set it.
    return errno == ELOOP ? "a symbolic link loop" : "";
}

int OpenRegularFileForReading(const std::string& path, std::string& problem) {
    const auto refuse = [&](mode_t mode) {
        problem = std::string("is ") + KindOfMode(mode) + ", not a regular file";
        // Set after the text is built, since the allocation there could change errno.
        errno = S_ISDIR(mode) ? EISDIR : EINVAL;
        return -1;
    };
    // Devices and FIFOs are refused before any open; the open is non-blocking all the same
    // and the mode checked again on the descriptor, so that a swap in between changes nothing.
    struct stat st {};
    // A failing stat is not reported here: the open below fails in its turn and supplies the
    // reason, or succeeds if the file has appeared since.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return refuse(st.st_mode);
    // O_NOCTTY keeps a terminal swapped in here from becoming the process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        problem = err == ELOOP ? "is a symbolic link loop" : std::strerror(err);
        errno = err;
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        problem = std::strerror(err);
        errno = err;
        return -1;
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        return refuse(opened.st_mode);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The caller owns the descriptor and must close it; reads on it block normally again.
    return fd;
}

} // namespace vm::host
