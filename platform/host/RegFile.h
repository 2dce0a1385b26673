// The in-memory tree of a registry hive and its two text forms: Wine's registry files
// ("WINE REGISTRY Version 2") and regedit exports ("Windows Registry Editor Version 5.00",
// "REGEDIT4"). Reading, writing, and the atomic file replacement used to save a hive.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/WinTypes.h"

namespace vm::host {

// Receives one message per damaged line ("<file>:<line>: <reason>") or failed save.
using RegDiagnostics = std::function<void(const std::string&)>;

// Key names are limited to 255 characters, paths to 512 levels, as in Windows.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// FILETIME ticks (100 ns since 1601) of the Unix epoch.
inline constexpr ULONGLONG kTicksTo1970 = 116444736000000000ull;
inline constexpr ULONGLONG kTicksPerSecond = 10000000ull;

struct Hive;

struct RegValue {
    std::u16string name; // empty: the key's default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data; // exactly the bytes a value query returns (strings: UTF-16LE + NUL)
};

// The order and equality of key names: case-insensitive, through the lower-case mapping.
// Wine keeps (and enumerates, and saves) subkeys in this order, so "_x" comes before "A".
int CompareKeyNames(std::u16string_view a, std::u16string_view b);

// One key. Subkeys are kept sorted by CompareKeyNames (the order in which they are
// enumerated); values keep their insertion order. Names compare case-insensitively and
// keep their original spelling.
struct RegKey {
    RegKey(std::u16string keyName, RegKey* parentKey, Hive* ownerHive)
        : name(std::move(keyName)), parent(parentKey), hive(ownerHive) {}

    std::u16string name;
    RegKey* parent = nullptr; // not owning; only meaningful while !deleted
    Hive* hive = nullptr;     // nullptr: a virtual key of the store's name space
    std::vector<std::shared_ptr<RegKey>> subkeys;
    std::vector<RegValue> values;
    ULONGLONG lastWrite = 0; // FILETIME ticks
    std::u16string className;
    bool isLink = false;     // a symbolic link: its SymbolicLinkValue names the target
    bool isVolatile = false; // never written to the hive's file
    bool deleted = false;    // removed from the tree while still referenced by a handle

    std::shared_ptr<RegKey> FindChild(std::u16string_view childName) const;
    // The child of that name, created (in this key's hive) when missing.
    RegKey& AddChild(std::u16string_view childName, bool* created = nullptr);
    // Inserts a subtree under this key; false when a child of that name exists.
    bool AttachChild(std::shared_ptr<RegKey> child);
    std::shared_ptr<RegKey> DetachChild(std::u16string_view childName);

    const RegValue* FindValue(std::u16string_view valueName) const;
    // Replaces the value of that name in place, or appends a new one.
    void SetValue(std::u16string_view valueName, DWORD type, std::vector<BYTE> data);
    bool DeleteValue(std::u16string_view valueName);
    void ClearValues();

private:
    std::size_t LowerBound(std::u16string_view childName) const;
    // The position of a value, npos when missing.
    std::size_t ValuePosition(std::u16string_view valueName) const;

    // Upper-cased value name -> position, kept once a key holds many values so that a key
    // of thousands of values loads in linear time. It is rebuilt whenever it does not
    // cover exactly the values there are.
    mutable std::unordered_map<std::u16string, std::size_t> valueIndex_;
};

// Fills a tree with keys in any order in linear time: a key listed before its sorted
// place is appended and found again through a hash of its name, and each key that got
// such children is sorted once by Finish (or when the builder goes).
class RegTreeBuilder {
public:
    RegTreeBuilder() = default;
    ~RegTreeBuilder() { Finish(); }
    RegTreeBuilder(const RegTreeBuilder&) = delete;
    RegTreeBuilder& operator=(const RegTreeBuilder&) = delete;

    // The child of that name, created (in the parent's hive) when missing.
    RegKey& Child(RegKey& parent, std::u16string_view childName, bool* created = nullptr);
    // Puts every key touched in enumeration order; lookups through the keys themselves
    // (FindChild, DetachChild) are right again only after this.
    void Finish();

private:
    struct Pending {
        std::size_t sorted = 0; // the children before this count are in order
        std::unordered_map<std::u16string, RegKey*> added; // lower-cased name -> child
    };
    std::unordered_map<RegKey*, Pending> pending_;
};

enum class RegFileFormat { None, Wine, Regedit };

// What a registry file said about itself, kept so that saving writes the same form back.
struct RegFileInfo {
    RegFileFormat format = RegFileFormat::None;
    std::string relativeTo;    // Wine: the text after ";; All keys relative to ", as in the file
    std::string arch;          // Wine: the "#arch=" value ("win64"), empty when absent
    std::u16string exportRoot; // regedit: the first section's key, the hive's root
    bool regedit4 = false;     // regedit: an ANSI "REGEDIT4" file
};

// A file whose content is no registry format this reader knows.
class RegFileFormatError : public WideException {
public:
    using WideException::WideException;
    const char* ClassName() const noexcept override { return "RegFileFormatError"; }
};

// Parses the content of `fileName` into `root` (the hive's root key, whose hive pointer new
// keys inherit). Damaged lines are reported through `diagnostics` and skipped. Throws
// RegFileFormatError when the header is not a known one.
RegFileInfo ParseRegFile(std::string_view bytes, const std::string& fileName, RegKey& root,
                         const RegDiagnostics& diagnostics);

// Reads a whole host file. Throws EWideOSError (code ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED, ...) naming the file.
std::string ReadHostFile(const std::string& path);

// Wine's text form of the hive below `root`, written as Wine writes it. Subtrees of other
// hives (mounted below this one) and volatile keys are left out.
std::string FormatWineRegistry(const RegKey& root, const RegFileInfo& info);

// A regedit export (UTF-16LE with BOM, CRLF lines) of the tree below `root`, whose full
// name is `rootPath` ("HKEY_LOCAL_MACHINE\Software\Foo"). With `sameHiveOnly`, subtrees of
// other hives are left out. A key or value whose name holds a line break cannot be written
// in this form (no escape stands for one): it is left out and named through `leftOut`.
std::string FormatRegeditExport(const RegKey& root, std::u16string_view rootPath, bool sameHiveOnly,
                                const RegDiagnostics& leftOut = {});

// Replaces `path` with `bytes`: a temporary file in the same folder, fsync, rename. The
// original is untouched on failure. Throws EWideOSError naming the file.
void SaveFileAtomic(const std::string& path, std::string_view bytes);

// The FILETIME ticks of the current time.
ULONGLONG NowFileTime();

} // namespace vm::host
