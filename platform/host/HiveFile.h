// Binary registry hives ("regf": the files of a Windows installation's System32\config
// folder and of its profiles), read through libhivex into the store's key trees, and the
// one entry point that reads any registry file this host knows.
//
// Hives are only ever read: the library opens them without write access, and a hive read
// from a binary file has no text form to be saved in, so changes to it stay in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/RegFile.h"

namespace vm::host {

// Bounds of what one hive may bring into memory: a larger file, value, or a total of value
// data beyond the bound (values pointing at shared data can add up past the file size)
// is refused or cut short with a warning.
inline constexpr std::uint64_t kMaxHiveFileSize = 2ull << 30;
inline constexpr std::size_t kMaxHiveValueSize = 64u << 20;
inline constexpr std::uint64_t kMinHiveValueBudget = 256ull << 20;

// True when the file begins with the "regf" signature of a binary hive.
bool IsHiveFile(const std::string& hostFile);

// What reading a binary hive found besides its keys.
struct HiveReadResult {
    bool dirty = false;   // the base block's sequence numbers differ: a log was not applied
    bool damaged = false; // parts were unreadable and left out (each one reported)
    std::uint64_t keys = 0;
    std::uint64_t values = 0;
};

// Reads a binary hive into `root` (the hive's root key; its own name in the file is not
// used). Unreadable keys and values are left out, each reported through `diagnostics`
// ("<file>: ..."), as is a dirty hive. A hive cut short is read up to its last whole bin,
// with the keys there that no surviving list names placed by their parent links. Throws
// RegFileFormatError when the file is no hive or the library cannot open it at all,
// EWideOSError when it cannot be read.
HiveReadResult ReadHiveFile(const std::string& hostFile, RegKey& root,
                            const RegDiagnostics& diagnostics);

// Reads any registry file into `root`: a binary hive, a Wine registry file or a regedit
// export, told apart by content. A binary hive gives format RegFileFormat::None: it has
// no text form, and is never written back.
RegFileInfo LoadRegistryFile(const std::string& hostFile, RegKey& root,
                             const RegDiagnostics& diagnostics);

} // namespace vm::host
