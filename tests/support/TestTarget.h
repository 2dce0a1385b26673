// Synthetic targets for tests: a small Wine-prefix layout made from a few lines of
// registry text and a list of files, selected for the lifetime of the object.
#pragma once

#include <string>
#include <vector>

namespace vm::test {

// The Windows XP machine hive every synthetic target starts from; the caller's lines
// are appended after it (a later value of the same key wins).
extern const char* const kXpSystemReg;

class SyntheticTarget {
public:
    // systemReg / userReg: bodies of Wine registry files (sections and values, keys
    // relative to the hive). files: Windows paths on drive C; a trailing backslash makes
    // a folder, "path=content" gives a file its content. select: make it the platform's
    // target now (the previous one is restored on destruction).
    explicit SyntheticTarget(const std::string& systemReg = {}, const std::string& userReg = {},
                             const std::vector<std::string>& files = {}, bool select = true);
    ~SyntheticTarget();
    SyntheticTarget(const SyntheticTarget&) = delete;
    SyntheticTarget& operator=(const SyntheticTarget&) = delete;

    // The prefix folder.
    const std::string& Root() const { return root_; }
    // The host path of a Windows path on drive C (exact spelling, not looked up).
    std::string HostPath(const std::string& windowsPath) const;
    // Adds a file (or folder, with a trailing backslash) after construction.
    void AddFile(const std::string& windowsPath, const std::string& content = {}) const;

private:
    std::string root_;
    bool selected_ = false;
};

// A fresh private scratch folder removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes a file (creating its folders).
void WriteFile(const std::string& hostPath, const std::string& content);
std::string ReadFile(const std::string& hostPath);
// The fresh Wine prefix wineboot made for this run (the CTest fixture wine_prefix, which
// the tests named *WinePrefix* wait for; VM_WINE_PREFIX names it). Real registry files
// written by Wine, never changed: copy them before writing. Throws when the prefix is not
// there, so that a test needing it fails with the reason instead of passing unseen.
std::string WinePrefixFixture();

} // namespace vm::test
