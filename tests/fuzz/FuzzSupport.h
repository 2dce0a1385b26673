// Helpers the fuzz targets share: a failed property ends the run with a message (libFuzzer
// then keeps the input), inputs as files where a parser only reads files, and the
// registry tree comparison of the round-trip targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vm::host {
struct RegKey;
}

namespace vm::fuzz {

// Prints what broke and aborts: the fuzzer reports the input as a crash.
[[noreturn]] void Fail(const std::string& what);
inline void Check(bool ok, const std::string& what) {
    if (!ok)
        Fail(what);
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const std::uint8_t> Bytes(const std::uint8_t* data, std::size_t size) {
    return {data, size};
}

// A file holding the input in a private folder of this process, removed again at the
// end of the scope.
class TempFile {
public:
    TempFile(std::string_view bytes, const std::string& name = "input");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Selects the audited target ("none", a description file, ...) for the whole run.
void UseTarget(const std::string& setting);

// The private folder of this process (created on first use).
const std::string& ScratchFolder();

struct TreeCompare {
    bool times = true;      // compare last-write times of the keys a writer records
    bool classNames = true; // compare class names and link flags
};

// The first difference between two registry trees (names, values in order, subkeys),
// empty when they are equal.
std::string TreeDiff(const host::RegKey& a, const host::RegKey& b, const TreeCompare& how);

} // namespace vm::fuzz
