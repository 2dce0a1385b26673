// Files, folders, finds and volumes of the target on the host file system.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/Unicode.h"
#include "platform/host/Handles.h"
#include "platform/host/Host.h"
#include "platform/host/HostNames.h"
#include "platform/host/Target.h"

namespace vm::host {

namespace {

// Provides Windows file calls (opening, reading, moving, copying, searching, volume facts, time
// conversion) on top of Linux system calls. A name first becomes a host path through HostPathOf
// and the current target, the system call runs on that path, and a failing errno is turned into a
// last-error code. Open files and searches live as shared objects behind handles, so calls on a
// handle look the object up first. A search gathers its whole result in the first call, and later
// calls step through it. Helpers that fail through errno must keep it intact until their caller
// translates it.
constexpr std::int64_t kEpochDifference = 11644473600LL; // 1601-01-01 to 1970-01-01, seconds

// Counts 100-nanosecond ticks since 1601 and splits them into two 32-bit halves. The Unix epoch (0
// seconds) gives 11644473600 * 10000000 = 116444736000000000, which is 0x019DB1DED53E8000: high
// 0x019DB1DE, low 0xD53E8000.
FILETIME ToFileTime(const timespec& ts) {
    const std::uint64_t v = static_cast<std::uint64_t>(ts.tv_sec + kEpochDifference) * 10000000ULL +
                            static_cast<std::uint64_t>(ts.tv_nsec / 100);
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

FILETIME ToFileTime(const struct statx_timestamp& ts) {
    return ToFileTime(timespec{static_cast<time_t>(ts.tv_sec), static_cast<long>(ts.tv_nsec)});
}

// The status of an entry with its birth time where the file system records it. Without
// statx (old kernels, some sandboxes) plain stat stands in, which knows no birth time.
bool StatEntry(int folder, const char* relPath, int flags, struct statx& sx) {
    // The same flags serve statx and the fallback fstatat below, so AT_SYMLINK_NOFOLLOW and
    // AT_EMPTY_PATH mean the same on both routes. On failure errno comes from the last call made,
    // and GetFileTime reports it.
    if (::statx(folder, relPath, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0)
        return true;
    // Other errors concern the entry itself, such as a missing name, and plain stat would not
    // change the answer.
    if (errno != ENOSYS && errno != EPERM)
        return false;
    struct stat st {};
    if (::fstatat(folder, relPath, &st, flags) != 0)
        return false;
    auto stamp = [](const timespec& t) {
        return statx_timestamp{t.tv_sec, static_cast<std::uint32_t>(t.tv_nsec), 0};
    };
    sx = {};
    // STATX_BTIME stays out of the mask, which is how CreationTime learns that it has to take the
    // status change time instead.
    sx.stx_mask = STATX_BASIC_STATS;
    sx.stx_mode = static_cast<std::uint16_t>(st.st_mode);
    sx.stx_size = static_cast<std::uint64_t>(st.st_size);
    sx.stx_atime = stamp(st.st_atim);
    sx.stx_mtime = stamp(st.st_mtim);
    sx.stx_ctime = stamp(st.st_ctim);
    return true;
}

// Windows' creation time: the birth time, else the last status change.
FILETIME CreationTime(const struct statx& sx) {
    return ToFileTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
}

// Inverse of the split in ToFileTime. The high half is widened before the shift, since shifting a
// 32-bit value by 32 is undefined.
std::uint64_t FileTimeValue(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Owns the descriptor: it is closed when the last shared pointer goes. A call that has looked the
// object up therefore keeps the descriptor open until it returns, even if the handle is removed
// meanwhile.
class FileObject : public KernelObject {
public:
    FileObject(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileObject() override { ::close(fd_); }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_;
    // The host spelling that was opened, not the Windows name the caller passed. It is not updated
    // when the file is later renamed.
    std::string path_;
};

struct FindEntry {
    WIN32_FIND_DATAW data;
};

// The snapshot of one search. FindFirstFile fills the entries and hands out the first one itself,
// so next is the index of the entry that FindNextFile returns, and the search is over when it
// reaches the size.
class FindObject : public KernelObject {
public:
    std::vector<WIN32_FIND_DATAW> entries;
    std::size_t next = 0;
};

// An empty result means failure, with the reason in error. Some callers replace a zero reason by
// ERROR_PATH_NOT_FOUND.
std::string HostPathOf(const std::u16string& name, DWORD& error) {
    return CurrentTarget()->ToHostPath(name, &error);
}

bool IsHostPath(std::u16string_view name) {
    return !name.empty() && name[0] == u'/';
}

// Matches exactly six characters, as in "\\.\C:". With a trailing backslash the name has seven and
// is taken as a path on the drive instead of the volume.
bool IsRawVolumeName(std::u16string_view name) {
    return name.size() == 6 && name.substr(0, 4) == u"\\\\.\\" && name[5] == u':';
}

// Attributes of a host file: those an ntfs-3g mount keeps, else derived as Wine does.
// readNtfs false skips the look-up on file systems that cannot keep them.
DWORD AttributesOf(const std::string& path, const struct stat& st, bool readNtfs = true) {
    std::uint8_t be[4];
    // The attribute holds four bytes, most significant first: 00 00 00 20 becomes 0x20, the
    // archive bit. Any other length, or a missing attribute, falls through to the derived values.
    if (readNtfs && ::getxattr(path.c_str(), "system.ntfs_attrib_be", be, sizeof be) == 4) {
        const DWORD a = (DWORD(be[0]) << 24) | (DWORD(be[1]) << 16) | (DWORD(be[2]) << 8) | be[3];
        // Windows reports a file without attributes as FILE_ATTRIBUTE_NORMAL, never as 0.
        return a ? a : FILE_ATTRIBUTE_NORMAL;
    }
    DWORD attrs = 0;
    if (S_ISDIR(st.st_mode))
        attrs |= FILE_ATTRIBUTE_DIRECTORY;
    else
        attrs |= FILE_ATTRIBUTE_ARCHIVE;
    // Read-only means that nobody has write permission, whoever the caller is. A file ".x" with
    // mode 0444 thus gets archive 0x20, read-only 0x01 and hidden 0x02, together 0x23.
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        attrs |= FILE_ATTRIBUTE_READONLY;
    const std::string_view whole(path);
    const auto slash = whole.rfind('/');
    const std::string_view base = slash == whole.npos ? whole : whole.substr(slash + 1);
    // The dot entries "." and ".." name folders, not hidden files, so they are left out of the
    // rule.
    if (base.size() > 1 && base[0] == '.' && base != "..")
        attrs |= FILE_ATTRIBUTE_HIDDEN;
    return attrs;
}

// File systems that may keep Windows attributes (ntfs-3g through FUSE, the kernel's NTFS
// drivers). Elsewhere the look-up would only cost a failing call per entry.
bool MayKeepNtfsAttributes(int folder) {
    struct statfs fs {};
    // When the file system cannot be told, the answer is yes: a needless look-up costs time, a
    // skipped one would lose stored attributes.
    if (::fstatfs(folder, &fs) != 0)
        return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x65735546: // FUSE
    case 0x5346544E: // NTFS
    case 0x7366746E: // ntfs3
        return true;
    default:
        return false;
    }
}

// The entry relPath (relative to the folder descriptor, or a whole path with AT_FDCWD).
// A symbolic link is described by what it points to and marked as a reparse point, as
// Windows marks junctions and links; FIFOs, sockets and devices (which may block when
// opened) carry FILE_ATTRIBUTE_DEVICE.
void FillFindData(WIN32_FIND_DATAW& data, int folder, const char* relPath,
                  const std::string& hostPath, const std::u16string& name, bool readNtfs) {
    // Cleared first because an empty cFileName is the sign of failure: there is no return value,
    // and FindFirstFile drops entries whose name stayed empty. The name must therefore be filled
    // in after the status has been read.
    data = WIN32_FIND_DATAW{};
    struct statx sx {};
    if (!StatEntry(folder, relPath, AT_SYMLINK_NOFOLLOW, sx))
        return;
    const bool link = S_ISLNK(sx.stx_mode);
    if (link) {
        struct statx target {};
        // A link whose target cannot be read keeps the status of the link itself, so it still
        // shows up in listings.
        if (StatEntry(folder, relPath, 0, target))
            sx = target;
    }
    struct stat st {};
    // AttributesOf looks at the mode and nothing else in this structure, so the other fields can
    // stay zero.
    st.st_mode = sx.stx_mode;
    data.dwFileAttributes = AttributesOf(hostPath, st, readNtfs);
    if (link)
        data.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    // This tests the mode after links were followed. A link without a reachable target is neither
    // folder nor regular file and gets the bit too, which keeps callers that honour it from
    // opening it.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        data.dwFileAttributes |= FILE_ATTRIBUTE_DEVICE;
    data.ftCreationTime = CreationTime(sx);
    data.ftLastAccessTime = ToFileTime(sx.stx_atime);
    data.ftLastWriteTime = ToFileTime(sx.stx_mtime);
    if (!S_ISDIR(st.st_mode)) {
        // A file of 5 GiB is 0x140000000 bytes, giving a high half of 1 and a low half of
        // 0x40000000. Folders keep size 0.
        const auto size = static_cast<std::uint64_t>(sx.stx_size);
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
    }
    // Leaves room for the terminating zero: a name of MAX_PATH (260) characters or more is cut to
    // 259.
    const std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
    std::copy_n(name.data(), n, data.cFileName);
    data.cFileName[n] = 0;
}

// Windows wildcard match, case-insensitive: '*' any run, '?' one character; a
// trailing ".*" also matches a name without an extension ("*.*" matches all).
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
    // The pattern gets shorter by two characters with each recursion, so this ends. "a.*" against
    // "A" becomes "a" against "A" and matches.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
        name.find(u'.') == std::u16string_view::npos)
        return WildcardMatch(pattern.substr(0, pattern.size() - 2), name);
    // The star and mark positions remember the last '*' and where its run ends in the name, so one
    // pass with backtracking replaces recursion.
    std::size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == u'?' || UpperChar(pattern[p]) == UpperChar(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = n;
        } else if (star != std::u16string_view::npos) {
            // On a mismatch the last '*' swallows one more character and matching resumes behind
            // it. With "a*c" and "abcc", the star first takes nothing, then "b"; the first "c"
            // matches but leaves a character over, so it takes "bc" and the last "c" ends the
            // match.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // The name is used up, so what remains of the pattern may match the empty run: stars do,
    // anything else fails.
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// The drive root folder of a Windows path, to tell whether "." and ".." are listed.
bool IsDriveRootFolder(std::u16string_view folder) {
    if (folder.size() >= 4 && folder.substr(0, 4) == u"\\\\?\\")
        folder.remove_prefix(4);
    return folder.size() <= 3 && folder.size() >= 2 && folder[1] == u':';
}

} // namespace

// Gives -1 for a handle that is unknown or belongs to another kind of object. The descriptor is
// lent, not duplicated: it lasts as long as the file object, so the handle has to stay open while
// it is used.
int FileDescriptor(HANDLE file) {
    auto f = std::dynamic_pointer_cast<FileObject>(LookupHandle(file));
    return f ? f->fd() : -1;
}

std::string HandlePath(HANDLE file) {
    auto f = std::dynamic_pointer_cast<FileObject>(LookupHandle(file));
    return f ? f->path() : std::string();
}

namespace {

// Opening an existing file to read it is the directory walk's hot path: the name as
// written is tried first (one path look-up), the case-blind look-up only when that
// spelling does not exist. The open does not block on a FIFO.
HANDLE OpenExistingForReading(const std::u16string& name, DWORD flags) {
    DWORD error = 0;
    std::string path = CurrentTarget()->ToHostPath(name, &error, false);
    if (path.empty()) {
        SetLastError(error ? error : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), kFlags);
    // Saved at once, because the second path look-up makes calls of its own that can change errno.
    int err = errno;
    if (fd < 0 && (err == ENOENT || err == ENOTDIR)) {
        const std::string found = HostPathOf(name, error);
        // A second open is worth it just when the case-blind look-up finds another spelling.
        // Otherwise the error of the first attempt stands.
        if (!found.empty() && found != path) {
            path = found;
            fd = ::open(path.c_str(), kFlags);
            err = errno;
        }
    }
    if (fd < 0) {
        SetLastError(ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    // Backup semantics let folders open too: nothing to check then, which spares the
    // walk a call per file (a character device then stays non-blocking as well).
    struct stat st {};
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) && ::fstat(fd, &st) == 0) {
        // Folders open only for backup semantics.
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            // The descriptor is closed by hand on this way out, as no FileObject owns it yet.
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // Reads of files and volumes ignore the mode; a character device keeps its usual
        // blocking reads.
        if (S_ISCHR(st.st_mode))
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    // Uses the spelling that really opened. The data stays readable through the descriptor until
    // the handle is closed.
    if (flags & FILE_FLAG_DELETE_ON_CLOSE)
        ::unlink(path.c_str());
    const HANDLE h = AddHandle(std::make_shared<FileObject>(fd, path));
    SetLastError(ERROR_SUCCESS);
    return h;
}

} // namespace

HANDLE CreateFile(const std::u16string& name, DWORD access, DWORD /*share*/, DWORD disposition,
                  DWORD flags) {
    // Read-only opens of existing files leave here. Below, the call either wants to write or uses
    // a disposition other than OPEN_EXISTING.
    if (disposition == OPEN_EXISTING && !(access & GENERIC_WRITE))
        return OpenExistingForReading(name, flags);
    DWORD error = 0;
    const std::string path = HostPathOf(name, error);
    if (path.empty()) {
        SetLastError(error ? error : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool wantRead = access & GENERIC_READ;
    const bool wantWrite = access & GENERIC_WRITE;
    // The sweep only reads volumes: writes to a raw volume are refused.
    if (IsRawVolumeName(name) && (wantWrite || disposition != OPEN_EXISTING)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int oflags = O_CLOEXEC;
    oflags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
    case CREATE_NEW:
        // With O_EXCL the kernel tests and creates in one step and answers EEXIST for a name that
        // is taken, which is turned into ERROR_FILE_EXISTS below. GetTempFileName depends on that
        // code to try its next number.
        oflags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        oflags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        oflags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        // Refused before the open, since truncating without write access has no defined result
        // under POSIX.
        if (!wantWrite) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        oflags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat before {};
    // Taken before the open, which may create the file: afterwards it could no longer be told
    // whether the file was there, and the final ERROR_ALREADY_EXISTS depends on it.
    const bool existed = ::stat(path.c_str(), &before) == 0;
    if (existed && S_ISDIR(before.st_mode)) {
        // Folders open only for backup semantics, and only to read.
        if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // Replaces the flags altogether: open refuses a folder when asked to create or truncate.
        oflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    }
    // Opening a FIFO for reading waits for a writer: never let that hang the caller.
    if (existed && S_ISFIFO(before.st_mode))
        oflags |= O_NONBLOCK;
    const int fd = ::open(path.c_str(), oflags, 0666);
    if (fd < 0) {
        const int err = errno;
        // When a disposition may create the file, ENOENT on a file that was not there cannot mean
        // the file itself, so its parent folder is missing and the caller gets
        // ERROR_PATH_NOT_FOUND.
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS
                     : err == ENOENT && !existed && disposition != OPEN_EXISTING &&
                             disposition != TRUNCATE_EXISTING
                         ? ERROR_PATH_NOT_FOUND
                         : ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
        // Unlinked at once: the file is gone even if this process dies.
        ::unlink(path.c_str());
    }
    const HANDLE h = AddHandle(std::make_shared<FileObject>(fd, path));
    // The last error carries news on success too: opening "a.txt" with OPEN_ALWAYS gives a valid
    // handle either way, and ERROR_ALREADY_EXISTS tells that the file was there before.
    SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return h;
}

// Reads on until count bytes have arrived, the file ends or an error occurs. The end of the file
// is a success with a smaller count: asking for 100 bytes with 30 left returns 1 and sets *read to
// 30.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read) {
    if (read)
        *read = 0;
    auto f = LookupHandleAs<FileObject>(file);
    if (!f)
        return 0;
    DWORD total = 0;
    auto* p = static_cast<char*>(buffer);
    while (total < count) {
        const ssize_t n = ::read(f->fd(), p + total, count - total);
        if (n < 0) {
            // A signal interrupted the call before it transferred anything, so it is simply
            // repeated.
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            // Bytes read before the error are reported even though the call fails; the file
            // position has moved past them.
            if (read)
                *read = total;
            return 0;
        }
        if (n == 0)
            break;
        total += static_cast<DWORD>(n);
    }
    if (read)
        *read = total;
    return 1;
}

// Mirror of ReadFile: a short write continues behind the bytes already taken, and a failure still
// tells how many went out.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* written) {
    if (written)
        *written = 0;
    auto f = LookupHandleAs<FileObject>(file);
    if (!f)
        return 0;
    DWORD total = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (total < count) {
        const ssize_t n = ::write(f->fd(), p + total, count - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            if (written)
                *written = total;
            return 0;
        }
        total += static_cast<DWORD>(n);
    }
    if (written)
        *written = total;
    return 1;
}

BOOL SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* newPosition, DWORD method) {
    auto f = LookupHandleAs<FileObject>(file);
    if (!f)
        return 0;
    // Any value other than the first two picks SEEK_END here, even an invalid one. The check below
    // turns methods above FILE_END away before the seek, so a method of 3 never moves the
    // position.
    const int whence = method == FILE_BEGIN     ? SEEK_SET
                       : method == FILE_CURRENT ? SEEK_CUR
                                                : SEEK_END;
    if (method > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Reading and writing share this position, as both work on the same descriptor. Seeking past
    // the end is allowed and does not change the size.
    const off_t r = ::lseek(f->fd(), distance, whence);
    if (r < 0) {
        SetLastError(errno == EINVAL ? 131 /* ERROR_NEGATIVE_SEEK */ : ErrorFromErrno(errno));
        return 0;
    }
    if (newPosition)
        *newPosition = r;
    return 1;
}

BOOL GetFileSizeEx(HANDLE file, std::int64_t* size) {
    auto f = LookupHandleAs<FileObject>(file);
    if (!f)
        return 0;
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    // A block device has st_size 0, so its length must be asked of the driver. This is what gives
    // raw volumes a size.
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(f->fd(), BLKGETSIZE64, &bytes) != 0) {
            SetLastError(ErrorFromErrno(errno));
            return 0;
        }
        *size = static_cast<std::int64_t>(bytes);
        return 1;
    }
    *size = st.st_size;
    return 1;
}

BOOL SetEndOfFile(HANDLE file) {
    auto f = LookupHandleAs<FileObject>(file);
    if (!f)
        return 0;
    // A seek by 0 from the current position moves nothing and returns where the file stands.
    // Truncating there cuts the file, or extends it with zeros if the position lies past the end.
    const off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f->fd(), pos) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    return 1;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = LookupHandleAs<FileObject>(file);
    if (!f)
        return 0;
    // The kernel answers EINVAL for descriptors that cannot be synchronized, such as pipes. There
    // is nothing to flush then, so it counts as success.
    if (::fsync(f->fd()) != 0 && errno != EINVAL) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    return 1;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write) {
    auto f = LookupHandleAs<FileObject>(file);
    if (!f)
        return 0;
    struct statx sx {};
    // An empty path with AT_EMPTY_PATH describes the descriptor itself, so this still works after
    // the file was renamed or unlinked.
    if (!StatEntry(f->fd(), "", AT_EMPTY_PATH, sx)) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    if (creation)
        *creation = CreationTime(sx);
    if (access)
        *access = ToFileTime(sx.stx_atime);
    if (write)
        *write = ToFileTime(sx.stx_mtime);
    return 1;
}

DWORD GetFileAttributes(const std::u16string& name) {
    DWORD error = 0;
    const std::string path = HostPathOf(name, error);
    struct stat st {};
    // The lstat is the second try for a link whose target is gone: the link itself exists, so it
    // still gets attributes.
    if (path.empty() || (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0)) {
        SetLastError(path.empty() ? error : ErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(path, st);
}

BOOL SetFileAttributes(const std::u16string& name, DWORD attributes) {
    DWORD error = 0;
    const std::string path = HostPathOf(name, error);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        SetLastError(path.empty() ? error : ErrorFromErrno(errno));
        return 0;
    }
    // Only the read-only bit has a host counterpart: the write permissions.
    mode_t mode = st.st_mode & 07777;
    // Setting the bit turns 0664 into 0444; clearing it gives 0644, as write permission comes back
    // for the owner alone.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    // Without a change chmod is skipped, so asking for the state a file already has succeeds even
    // for a user who does not own it.
    if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    return 1;
}

namespace {

// Common frame for calls that take one path. The callable follows the system call convention: 0
// for success, anything else with the reason in errno. It does not run when the name has no host
// path.
template <typename F> BOOL PathCall(const std::u16string& name, F&& call) {
    DWORD error = 0;
    const std::string path = HostPathOf(name, error);
    if (path.empty()) {
        SetLastError(error);
        return 0;
    }
    if (call(path) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    return 1;
}

} // namespace

BOOL CreateDirectory(const std::u16string& name) {
    return PathCall(name, [](const std::string& p) {
        // The process umask still narrows the 0777.
        if (::mkdir(p.c_str(), 0777) == 0)
            return 0;
        if (errno == ENOENT)
            errno = ENOTDIR; // the parent is missing: ERROR_PATH_NOT_FOUND
        return -1;
    });
}

BOOL RemoveDirectory(const std::u16string& name) {
    return PathCall(name, [](const std::string& p) { return ::rmdir(p.c_str()); });
}

BOOL DeleteFile(const std::u16string& name) {
    return PathCall(name, [](const std::string& p) {
        struct stat st {};
        // The lstat looks at the entry itself, so a link to a folder is not taken for a folder and
        // unlink removes the link. Real folders are left to RemoveDirectory.
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EACCES;
            return -1;
        }
        return ::unlink(p.c_str());
    });
}

namespace {

// Copies content, permission bits and the access and write times. On failure it returns false with
// the reason in errno, which both callers translate into a last-error code.
bool CopyHostFile(const std::string& from, const std::string& to, bool failIfExists) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    ::fstat(in, &st);
    const int out =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0),
               st.st_mode & 0777);
    if (out < 0) {
        // Closing the source could change errno, so the reason of the failed open is put back
        // afterwards. CopyFile tells EEXIST from other errors by it.
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A result of 0 is the end of the source and a negative one an error, so this one test
            // covers both.
            ok = n == 0;
            break;
        }
        ssize_t done = 0;
        // A write may take less than it was given. If 40000 of 65536 bytes go out, the next round
        // writes the remaining 25536 from offset 40000.
        while (done < n) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // Kept before the cleanup calls below, which can change errno.
    const int e = errno;
    // Set after the last write, as each write would move the modification time to the present
    // again.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    ::close(in);
    // Closing can report a write that failed late, on network file systems for instance, so the
    // copy does not count as done until this succeeds.
    if (::close(out) != 0)
        ok = false;
    if (!ok) {
        ::unlink(to.c_str());
        errno = e;
    }
    return ok;
}

} // namespace

BOOL MoveFileEx(const std::u16string& from, const std::u16string& to, DWORD flags) {
    DWORD e1 = 0, e2 = 0;
    const std::string src = HostPathOf(from, e1);
    const std::string dst = HostPathOf(to, e2);
    if (src.empty() || dst.empty()) {
        SetLastError(src.empty() ? e1 : e2);
        return 0;
    }
    struct stat st {};
    // Needed because rename silently replaces an existing target. The lstat also notices a link
    // that points nowhere.
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::lstat(dst.c_str(), &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return 0;
    }
    if (::rename(src.c_str(), dst.c_str()) == 0)
        return 1;
    // A rename cannot cross file systems and fails with EXDEV. With the caller's leave the move
    // becomes a copy, and the source is removed only after the copy succeeded. Replacing is
    // allowed in the copy, since the check above has already dealt with an existing target.
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
        if (CopyHostFile(src, dst, false) && ::unlink(src.c_str()) == 0)
            return 1;
    }
    SetLastError(ErrorFromErrno(errno));
    return 0;
}

BOOL CopyFile(const std::u16string& from, const std::u16string& to, BOOL failIfExists) {
    DWORD e1 = 0, e2 = 0;
    const std::string src = HostPathOf(from, e1);
    const std::string dst = HostPathOf(to, e2);
    if (src.empty() || dst.empty()) {
        SetLastError(src.empty() ? e1 : e2);
        return 0;
    }
    if (!CopyHostFile(src, dst, failIfExists != 0)) {
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(errno));
        return 0;
    }
    return 1;
}

// Names with a drive or a leading slash are built here; relative and rooted ones are completed
// with the current folder and passed through once more. Returns the length without a terminator, 0
// on failure.
DWORD GetFullPathName(const std::u16string& name, std::u16string& full) {
    full.clear();
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string prefix;
    std::u16string rest;
    char16_t sep = u'\\';
    if (name.size() >= 4 && (name.substr(0, 4) == u"\\\\?\\" || name.substr(0, 4) == u"\\\\.\\")) {
        full = name; // device and verbatim paths are left alone
        return static_cast<DWORD>(full.size());
    } else if (IsHostPath(name)) {
        prefix = u"/";
        rest = name.substr(1);
        sep = u'/';
    } else if (name.size() >= 2 && name[1] == u':') {
        prefix = {UpperChar(name[0]) >= u'A' && UpperChar(name[0]) <= u'Z' ? name[0] : name[0],
                  u':', u'\\'};
        // What follows the colon is split into components, so "C:\file" and "C:file" both end up
        // as "C:\file".
        rest = name.substr(2);
        if (!rest.empty() && rest[0] != u'\\' && rest[0] != u'/') {
            // "C:file" is relative to the current folder of drive C; we keep one folder,
            // so it counts from the drive root.
        }
    } else if (name.size() >= 2 && name[0] == u'\\' && name[1] == u'\\') {
        full = name; // UNC paths stay as given
        return static_cast<DWORD>(full.size());
    } else {
        std::u16string cwd;
        GetCurrentDirectory(cwd);
        // UNC names also begin with a backslash and were handled above, so a single separator is
        // left here. With the current folder "C:\dir", "\x" becomes "C:\x"; with a host folder it
        // becomes "/x".
        if (name[0] == u'\\' || name[0] == u'/') {
            // Rooted on the current drive.
            if (cwd.size() >= 2 && cwd[1] == u':')
                return GetFullPathName(cwd.substr(0, 2) + name, full);
            return GetFullPathName(u"/" + name.substr(1), full);
        }
        // The separator follows the style of the current folder: "a.txt" becomes "C:\dir\a.txt" or
        // "/dir/a.txt".
        const char16_t cwdSep = IsHostPath(cwd) ? u'/' : u'\\';
        return GetFullPathName(cwd + cwdSep + name, full);
    }
    const bool trailing = !rest.empty() && (rest.back() == u'\\' || rest.back() == u'/');
    const auto parts = PathComponents(rest);
    full = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            full += sep;
        full += parts[i];
    }
    // A trailing separator of the input is kept, so "C:\dir\" stays as it is. Without components
    // the prefix already ends in one, and "C:\" must not become "C:\\".
    if (trailing && !parts.empty())
        full += sep;
    return static_cast<DWORD>(full.size());
}

DWORD GetShortPathName(const std::u16string& name, std::u16string& shortName) {
    // Host file systems keep no 8.3 names: the long name is the short one.
    if (GetFileAttributes(name) == INVALID_FILE_ATTRIBUTES) {
        shortName.clear();
        return 0;
    }
    shortName = name;
    return static_cast<DWORD>(shortName.size());
}

DWORD GetCurrentDirectory(std::u16string& path) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) {
        SetLastError(ErrorFromErrno(errno));
        path.clear();
        return 0;
    }
    path = CurrentTarget()->ToWindowsPath(buf);
    return static_cast<DWORD>(path.size());
}

BOOL SetCurrentDirectory(const std::u16string& path) {
    // Changes the folder of the whole process, so relative names in other threads are affected
    // too.
    return PathCall(path, [](const std::string& p) { return ::chdir(p.c_str()); });
}

HANDLE FindFirstFile(const std::u16string& pattern, WIN32_FIND_DATAW& data) {
    const bool host = IsHostPath(pattern);
    // Host patterns may use either separator, Windows patterns are cut at the backslash.
    std::size_t cut = pattern.find_last_of(host ? u"\\/" : u"\\");
    if (cut == std::u16string::npos && pattern.size() >= 2 && pattern[1] == u':')
        cut = 1; // "C:*.txt"
    const std::u16string folder = cut == std::u16string::npos
                                      ? u"."
                                      : pattern.substr(0, cut + (cut == 1 || cut == 0 ? 1 : 0));
    const std::u16string spec = cut == std::u16string::npos ? pattern : pattern.substr(cut + 1);
    if (spec.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = 0;
    // A bare "C:" gets its backslash back here, so the look-up is given the root folder of the
    // drive.
    std::string hostFolder =
        HostPathOf(folder.size() == 2 && folder[1] == u':' ? folder + u"\\" : folder, error);
    if (hostFolder.empty()) {
        SetLastError(error ? error : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    if (spec.find_first_of(u"*?") == std::u16string::npos) {
        // A plain name: the entry itself, with its stored spelling.
        const std::string full = HostPathOf(pattern, error);
        struct stat st {};
        // The lstat lets a link without a target be found, as it would be in a wildcard listing.
        if (full.empty() || ::lstat(full.c_str(), &st) != 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        const auto slash = full.rfind('/');
        WIN32_FIND_DATAW d;
        FillFindData(d, AT_FDCWD, full.c_str(), full,
                     HostNameToWide(slash == std::string::npos ? full : full.substr(slash + 1)),
                     true);
        find->entries.push_back(d);
    } else {
        DIR* dir = ::opendir(hostFolder.c_str());
        if (!dir) {
            SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                             : ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        const bool root = host ? hostFolder == "/" : IsDriveRootFolder(folder);
        // Listed in the order of the upper-case names, as Windows lists them.
        struct Name {
            std::u16string key; // upper case
            std::u16string wide;
            std::string host;
        };
        std::vector<Name> names;
        // Spares the matcher for the two patterns that accept every name.
        const bool all = spec == u"*" || spec == u"*.*";
        while (dirent* e = ::readdir(dir)) {
            const std::string n = e->d_name;
            if (root && (n == "." || n == ".."))
                continue;
            std::u16string wn = HostNameToWide(n);
            // Longer names do not fit into cFileName; a name cut short could not be used to open
            // the file, so the entry is left out.
            if (wn.size() >= MAX_PATH || (!all && !WildcardMatch(spec, wn)))
                continue;
            // The key is computed once per name, so the sort does not convert again at each
            // comparison.
            std::u16string key = UpperText(wn);
            names.push_back({std::move(key), std::move(wn), n});
        }
        std::sort(names.begin(), names.end(),
                  [](const Name& a, const Name& b) { return a.key < b.key; });
        // The descriptor belongs to the open folder and ends with closedir, so all entries must be
        // filled in before that call. Names are looked up relative to it, without walking the
        // whole path each time.
        const int fd = ::dirfd(dir);
        const bool readNtfs = MayKeepNtfsAttributes(fd);
        const std::string prefix = hostFolder + (hostFolder.back() == '/' ? "" : "/");
        find->entries.reserve(names.size());
        for (const auto& name : names) {
            WIN32_FIND_DATAW& d = find->entries.emplace_back();
            // The whole path only serves the attribute look-up; the name tells the rest.
            FillFindData(d, fd, name.host.c_str(), readNtfs ? prefix + name.host : name.host,
                         name.wide, readNtfs);
            if (d.cFileName[0] == 0)
                find->entries.pop_back(); // vanished meanwhile
        }
        ::closedir(dir);
        if (find->entries.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }
    // At least one entry exists here: the plain name has added its own, and an empty listing has
    // returned above.
    data = find->entries[0];
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return AddHandle(find);
}

BOOL FindNextFile(HANDLE handle, WIN32_FIND_DATAW& data) {
    auto find = LookupHandleAs<FindObject>(handle);
    if (!find)
        return 0;
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return 0;
    }
    data = find->entries[find->next++];
    return 1;
}

BOOL FindClose(HANDLE handle) {
    // The type is checked before the handle is removed, so a handle to an open file is not closed
    // by this call.
    auto find = LookupHandleAs<FindObject>(handle);
    if (!find)
        return 0;
    RemoveHandle(handle);
    return 1;
}

BOOL GetTempPath(std::u16string& path) {
    const std::string folder = PrivateFolder();
    if (folder.empty()) {
        path.clear();
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // Ends in a separator, so a file name can be appended directly and GetTempFileName adds no
    // second one.
    path = FromUtf8(folder + "/");
    return 1;
}

UINT GetTempFileName(const std::u16string& path, const std::u16string& prefix, UINT unique,
                     std::u16string& name) {
    // Shared by all threads and counted atomically, so concurrent calls draw different numbers.
    // Starting from the process id makes clashes between processes rarer.
    static std::atomic<UINT> counter{static_cast<UINT>(::getpid())};
    const std::u16string folder = path.empty() || path.back() == u'\\' || path.back() == u'/'
                                      ? path
                                      : path + (IsHostPath(path) ? u"/" : u"\\");
    for (int attempt = 0; attempt < 65535; ++attempt) {
        // A number given by the caller is used as it is; otherwise 16 bits of the counter are
        // taken, so it wraps after 65536 values.
        const UINT number = unique ? unique : (counter++ & 0xFFFF);
        // Zero is the failure value of this function, so it is never drawn as a number.
        if (!unique && number == 0)
            continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", number & 0xFFFF);
        // At most three characters of the prefix are used. Folder "/tmp/", prefix "data" and
        // number 0x1A2B give "/tmp/dat1A2B.tmp".
        name = folder + prefix.substr(0, 3) + FromUtf8(hex) + u".tmp";
        // With a number of the caller's own the name is just composed: no file is created and it
        // may already exist.
        if (unique)
            return unique;
        // Creating the empty file reserves the name. CREATE_NEW fails for a taken one, and the
        // loop goes on with the next number; any other error ends the search, as it would come
        // back with each name.
        const HANDLE h = CreateFile(name, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return number;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            return 0;
    }
    return 0;
}

BOOL GetWindowsDirectory(std::u16string& path) {
    path = CurrentTarget()->WindowsDirectory();
    return 1;
}

BOOL GetSystemDirectory(std::u16string& path) {
    OSVERSIONINFOEXW v;
    v.dwOSVersionInfoSize = OSVERSIONINFOW_SIZE;
    // If the version query fails, the NT folder name system32 is used.
    const bool nine = GetVersionEx(v) && v.dwPlatformId != VER_PLATFORM_WIN32_NT;
    path = CurrentTarget()->WindowsDirectory() + (nine ? u"\\SYSTEM" : u"\\system32");
    return 1;
}

UINT GetDriveType(const std::u16string& root) {
    std::u16string r = root;
    if (r.empty()) {
        GetCurrentDirectory(r);
    }
    if (IsHostPath(r))
        return DRIVE_FIXED;
    // Accepts "C:" and "C:\" as roots; a longer path such as "C:\dir" or the spelling "C:/" gives
    // DRIVE_NO_ROOT_DIR.
    if (r.size() < 2 || r[1] != u':' || (r.size() > 3) || (r.size() == 3 && r[2] != u'\\'))
        return DRIVE_NO_ROOT_DIR;
    const DriveInfo* d = CurrentTarget()->Drive(r[0]);
    return d ? d->type : DRIVE_NO_ROOT_DIR;
}

BOOL GetDiskFreeSpaceEx(const std::u16string& root, ULONGLONG& freeToCaller, ULONGLONG& total,
                        ULONGLONG& totalFree) {
    DWORD error = 0;
    const std::string path = HostPathOf(root.empty() ? u"." : root, error);
    struct statvfs sv {};
    if (path.empty() || ::statvfs(path.c_str(), &sv) != 0) {
        SetLastError(path.empty() ? error : ErrorFromErrno(errno));
        return 0;
    }
    // The blocks open to ordinary users can be fewer than those counted by f_bfree, which includes
    // the reserve for root. The cast comes before the product: 2000000 blocks of 4096 bytes are
    // 8192000000, more than 32 bits hold.
    freeToCaller = static_cast<ULONGLONG>(sv.f_bavail) * sv.f_frsize;
    total = static_cast<ULONGLONG>(sv.f_blocks) * sv.f_frsize;
    totalFree = static_cast<ULONGLONG>(sv.f_bfree) * sv.f_frsize;
    return 1;
}

BOOL GetVolumeInformation(const std::u16string& root, std::u16string& volumeName,
                          DWORD& serialNumber, DWORD& maxComponentLength, DWORD& fileSystemFlags,
                          std::u16string& fileSystemName) {
    if (root.size() < 2 || root[1] != u':') {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    const DriveInfo* d = CurrentTarget()->Drive(root[0]);
    if (!d) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    // Wine keeps a folder drive's label and serial in two files of its root.
    volumeName.clear();
    // Stays 0 when the file is missing or does not start with a hexadecimal number.
    serialNumber = 0;
    if (std::ifstream in(d->hostRoot + "/.windows-label"); in) {
        std::string label;
        std::getline(in, label);
        volumeName = FromUtf8(label);
    }
    if (std::ifstream in(d->hostRoot + "/.windows-serial"); in) {
        std::string serial;
        std::getline(in, serial);
        serialNumber = static_cast<DWORD>(std::strtoul(serial.c_str(), nullptr, 16));
    }
    // The default for folder drives, and also for a raw volume that cannot be read or has none of
    // the marks tested below.
    fileSystemName = u"NTFS";
    if (!d->rawVolume.empty()) {
        // The boot sector names the file system.
        char boot[90] = {};
        const int fd = ::open(d->rawVolume.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // A short read is ignored. The 90 bytes reach past the farthest mark tested, which
            // ends at offset 82 + 5 = 87.
            if (::pread(fd, boot, sizeof boot, 0) == static_cast<ssize_t>(sizeof boot)) {
                if (std::string(boot + 3, 8) == "NTFS    ")
                    fileSystemName = u"NTFS";
                else if (std::string(boot + 82, 5) == "FAT32")
                    fileSystemName = u"FAT32";
                else if (std::string(boot + 54, 3) == "FAT")
                    fileSystemName = u"FAT";
            }
            ::close(fd);
        }
    }
    maxComponentLength = 255;
    fileSystemFlags = 0x7; // case-sensitive search, case preserved, Unicode names
    return 1;
}

BOOL QueryStreamNames(const std::u16string& name, std::vector<std::u16string>& streams) {
    streams.clear();
    DWORD error = 0;
    const std::string path = HostPathOf(name, error);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        SetLastError(path.empty() ? error : ErrorFromErrno(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        streams.push_back(u"::$DATA");
    // ntfs-3g shows named data streams as "user." extended attributes.
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    // The first call asks for the size, the second fetches the names. If the list has grown in
    // between, the second call fails with a negative result and no named streams are added.
    if (size > 0 && size < (1 << 20)) {
        std::string names(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::listxattr(path.c_str(), names.data(), names.size());
        // The buffer holds names that each end in a zero byte. From "user.a", "security.x" the
        // first gives ":a:$DATA", the second is skipped for its prefix, and the bare name "user."
        // is skipped for having nothing behind it.
        for (std::size_t pos = 0; got > 0 && pos < static_cast<std::size_t>(got);) {
            const std::size_t end = names.find('\0', pos);
            const std::string attr =
                names.substr(pos, (end == std::string::npos ? names.size() : end) - pos);
            if (attr.rfind("user.", 0) == 0 && attr.size() > 5)
                streams.push_back(u":" + FromUtf8(attr.substr(5)) + u":$DATA");
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
    }
    return 1;
}

BOOL FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local) {
    const std::uint64_t v = FileTimeValue(utc);
    // Negative for times before 1970, which localtime_r accepts.
    const time_t secs = static_cast<time_t>(v / 10000000ULL) - kEpochDifference;
    tm parts{};
    if (!::localtime_r(&secs, &parts)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The offset is the one in force at that moment, daylight saving included. It is added to the
    // ticks and not to the whole seconds, so fractions survive: one hour east adds 3600 * 10000000
    // = 36000000000.
    const std::int64_t shifted =
        static_cast<std::int64_t>(v) + static_cast<std::int64_t>(parts.tm_gmtoff) * 10000000LL;
    // Reached close to 1601 in zones west of Greenwich, where the local time would fall before the
    // first representable moment.
    if (shifted < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    local.dwLowDateTime = static_cast<DWORD>(shifted);
    local.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(shifted) >> 32);
    return 1;
}

BOOL FileTimeToDosDateTime(const FILETIME& time, WORD& date, WORD& dosTime) {
    const std::uint64_t v = FileTimeValue(time);
    const time_t secs = static_cast<time_t>(v / 10000000ULL) - kEpochDifference;
    tm parts{};
    // The year has seven bits counted from 1980, so 1980 to 2107 fit (80 to 207 in tm_year). The
    // fields are taken without a zone shift: for local time, pass a value from
    // FileTimeToLocalFileTime.
    if (!::gmtime_r(&secs, &parts) || parts.tm_year < 80 || parts.tm_year > 207) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Year, month and day take 7, 4 and 5 bits; tm_mon counts from 0, hence the 1. 15 March 2024
    // gives 44 << 9 | 3 << 5 | 15 = 0x586F.
    date =
        static_cast<WORD>(((parts.tm_year - 80) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
    // Seconds are kept in steps of two to fit five bits. 13:45:31 gives 13 << 11 | 45 << 5 | 15 =
    // 0x6DAF, which reads back as 13:45:30.
    dosTime = static_cast<WORD>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
    return 1;
}

} // namespace vm::host
