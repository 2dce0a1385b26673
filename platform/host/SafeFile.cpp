// The safe writer on Linux: mkostemp beside the target, fchmod/fchown to the replaced
// file's mode and owner, fsync of the file and its folder, rename into place.
#include "platform/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "platform/host/Target.h"

namespace vm {

struct TSafeFileWriter::State {
    std::u16string given;
    // The path with symbolic links resolved where the file exists, so that the rename replaces the
    // file a link points to.
    std::string target; // host path written in the end
    // Not empty while a file of this name is ours to unlink; Commit clears it after the rename, so
    // that Drop then has nothing to remove.
    std::string temporary;
    int fd = -1;
    std::string error;
    DWORD code = 0;

    // The first failure is kept until Open clears it: a later one is often a consequence and would
    // hide the cause.
    void Fail(const char* what, int err) {
        if (!error.empty())
            return;
        error = ToUtf8(given) + ": " + what + ": " + std::strerror(err);
        code = host::ErrorFromErrno(err);
    }
    // Safe to repeat, as both fields are reset. It ends a failed or abandoned write and leaves the
    // target untouched.
    void Drop() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        temporary.clear();
    }
};

TSafeFileWriter::TSafeFileWriter(std::u16string path) : state_(std::make_unique<State>()) {
    state_->given = std::move(path);
}

TSafeFileWriter::~TSafeFileWriter() {
    state_->Drop();
}

const std::string& TSafeFileWriter::Error() const {
    return state_->error;
}

unsigned long TSafeFileWriter::ErrorCode() const {
    return state_->code;
}

bool TSafeFileWriter::Open() {
    State& s = *state_;
    // Opening again discards an unfinished write; the old error must go too, or Fail would keep it
    // in place of a new one.
    s.Drop();
    s.error.clear();
    s.code = 0;
    std::string path = host::CurrentTarget()->ToHostPath(s.given, &s.code);
    if (path.empty()) {
        s.error = ToUtf8(s.given) + ": lies on no drive of the target";
        if (s.code == 0)
            s.code = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // A symbolic link is kept: its target is the file replaced.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    s.target = path;
    // Lying in the same folder, the temporary file is on the same file system, which rename needs.
    // mkostemp overwrites the six X in the string itself.
    s.temporary = path + ".tmp-XXXXXX";
    s.fd = ::mkostemp(s.temporary.data(), O_CLOEXEC);
    if (s.fd < 0) {
        const int err = errno;
        // No file was made, so there must be no name left for Drop to unlink.
        s.temporary.clear();
        s.Fail("cannot create a temporary file beside it", err);
        return false;
    }
    // Keep the original's permissions and owner (mkostemp makes 0600 files); a new file
    // gets the usual 0644 less the process umask.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        (void)::fchmod(s.fd, st.st_mode & 07777);
        if (::fchown(s.fd, st.st_uid, st.st_gid) != 0) {
            // Not our file to give away: the new file stays ours.
        }
    } else {
        // The umask can only be read by setting it, so the second call puts it back. With a mask
        // of 077 the file gets 0644 & ~077 = 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(s.fd, 0644 & ~mask);
    }
    return true;
}

bool TSafeFileWriter::Write(const void* data, std::size_t size) {
    State& s = *state_;
    if (s.fd < 0) {
        if (s.error.empty())
            s.error = ToUtf8(s.given) + ": not open for writing";
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(s.fd, p, size);
        // Interrupted before a byte was taken: the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            s.Fail("cannot write", errno);
            s.Drop();
            return false;
        }
        // write may take fewer bytes than asked for; the loop goes on with the rest.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TSafeFileWriter::Commit() {
    State& s = *state_;
    if (s.fd < 0) {
        if (s.error.empty())
            s.error = ToUtf8(s.given) + ": not open for writing";
        return false;
    }
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    if (::fsync(s.fd) != 0) {
        s.Fail("cannot write", errno);
        s.Drop();
        return false;
    }
    // Forgotten before the close, because Linux releases the descriptor even when close fails and
    // Drop must not close the number again.
    const int fd = s.fd;
    s.fd = -1;
    if (::close(fd) != 0) {
        s.Fail("cannot write", errno);
        s.Drop();
        return false;
    }
    if (::rename(s.temporary.c_str(), s.target.c_str()) != 0) {
        s.Fail("cannot replace the file", errno);
        s.Drop();
        return false;
    }
    s.temporary.clear();
    // The folder to sync: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
    const std::size_t slash = s.target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : s.target.substr(0, slash);
    // Syncing the folder makes the rename itself durable. A failure is ignored, since the file has
    // already been replaced.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

void TSafeFileWriter::Abandon() {
    state_->Drop();
}

// Returns an empty string on success. On failure the writer's destructor clears away what is left
// of the temporary file.
std::string WriteFileSafely(const std::u16string& path, std::string_view bytes) {
    TSafeFileWriter writer(path);
    if (writer.Open() && writer.Write(bytes) && writer.Commit())
        return {};
    return writer.Error();
}

} // namespace vm
