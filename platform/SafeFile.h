// Writing a file whole or not at all. Every writer of the program's own files (downloads,
// unpacked definitions, the constant part, the bug report, registry files) goes through
// here, so that a crash or a full disk never leaves a half-written file behind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vm {

// The bytes go to a unique temporary file beside the target; Commit keeps the
// permissions of the file it replaces (a symbolic link keeps pointing where it did),
// syncs the file and its folder and renames it into place. A writer destroyed or
// abandoned before Commit removes its temporary file and leaves the target untouched.
class TSafeFileWriter {
public:
    // path: a host path (starting with '/') or a Windows path of the target.
    explicit TSafeFileWriter(std::u16string path);
    ~TSafeFileWriter();
    TSafeFileWriter(const TSafeFileWriter&) = delete;
    TSafeFileWriter& operator=(const TSafeFileWriter&) = delete;

    // Creates the temporary file; false when it cannot (Error() tells why).
    bool Open();
    bool Write(const void* data, std::size_t size);
    bool Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
    // Moves the written file onto the target; false (the target untouched) on failure.
    bool Commit();
    // Drops what was written.
    void Abandon();
    // What went wrong, naming the file: empty while all is well.
    const std::string& Error() const;
    // The Windows error code of the failure (0 while all is well).
    unsigned long ErrorCode() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The whole file in one call: empty on success, else what went wrong.
std::string WriteFileSafely(const std::u16string& path, std::string_view bytes);

} // namespace vm
