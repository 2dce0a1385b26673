/*
 * Turns a broken property into a process abort and gives parsers that need a path a real file to
 * read. The scratch folder is made once per process, and each TempFile writes its bytes there and
 * deletes them when it leaves scope. TreeDiff walks two registry trees in step and returns text
 * for the first mismatch, leaving it to the caller to fail the run.
 */
#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/host/RegFile.h"

namespace vm::fuzz {

void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what.c_str());
    std::fflush(stderr);
    // abort() runs no destructors, so the scratch folder and a live TempFile stay on disk after a
    // failure.
    std::abort();
}

void UseTarget(const std::string& setting) {
    InitializePlatformForTarget(setting);
}

namespace {

// Removed again when the process ends normally.
struct TScratch {
    std::string path;
    TScratch() {
        std::random_device random;
        const auto folder = std::filesystem::temp_directory_path() /
                            ("vm-fuzz-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        path = folder.string();
    }
    ~TScratch() {
        // The error_code overload reports failure without throwing, which matters because an
        // exception leaving a destructor would terminate the process.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

const std::string& ScratchFolder() {
    // Built on the first call and kept until static destruction, so the returned reference stays
    // valid between inputs.
    static const TScratch scratch;
    return scratch.path;
}

// The name alone decides the path: two live objects with the same name share one file, and the
// first destroyed removes it for both.
TempFile::TempFile(std::string_view bytes, const std::string& name)
    : path_(ScratchFolder() + "/" + name) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Check(static_cast<bool>(out), "cannot write the scratch file " + path_);
}

TempFile::~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

namespace {

std::string Name(const std::u16string& text) {
    return "\"" + ToUtf8(text) + "\"";
}

// The writers record a key's time only where they write the key itself: keys with
// values, a class or a link, and leaves. Other keys are implied by their subkeys' paths.
bool Recorded(const host::RegKey& key) {
    return !key.values.empty() || key.subkeys.empty() || !key.className.empty() || key.isLink;
}

} // namespace

std::string TreeDiff(const host::RegKey& a, const host::RegKey& b, const TreeCompare& how) {
    const std::string at = "key " + Name(a.name);
    if (a.name != b.name)
        return at + " is named " + Name(b.name) + " after the round trip";
    if (how.classNames && (a.className != b.className || a.isLink != b.isLink))
        return at + ": class or link flag changed";
    // A key with one subkey and no values, class or link may change its time unnoticed; give it
    // one value and the times must match.
    if (how.times && Recorded(a) && a.lastWrite != b.lastWrite)
        return at + ": time " + std::to_string(a.lastWrite) + " became " +
               std::to_string(b.lastWrite);
    // Equal counts must be settled first, since the loop indexes b.values by a's size.
    if (a.values.size() != b.values.size())
        return at + ": " + std::to_string(a.values.size()) + " values became " +
               std::to_string(b.values.size());
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const auto& va = a.values[i];
        const auto& vb = b.values[i];
        if (va.name != vb.name || va.type != vb.type || va.data != vb.data)
            return at + ": value " + Name(va.name) + " (type " + std::to_string(va.type) + ", " +
                   std::to_string(va.data.size()) + " bytes) became " + Name(vb.name) + " (type " +
                   std::to_string(vb.type) + ", " + std::to_string(vb.data.size()) + " bytes)";
    }
    if (a.subkeys.size() != b.subkeys.size())
        return at + ": " + std::to_string(a.subkeys.size()) + " subkeys became " +
               std::to_string(b.subkeys.size());
    // Subkeys are paired by position, so the same keys in another order count as a difference.
    for (std::size_t i = 0; i < a.subkeys.size(); ++i) {
        std::string diff = TreeDiff(*a.subkeys[i], *b.subkeys[i], how);
        if (!diff.empty())
            return diff;
    }
    return {};
}

} // namespace vm::fuzz
