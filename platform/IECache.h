// The browser's URL cache: the index files ("index.dat", format "Client UrlCache MMF
// Ver 5.2") of the cookie, history and content containers, read and changed by our own
// code. The parser and the deletion are pure functions of the bytes, so that damaged or
// hostile files can be tried without touching a disk; TIECache puts them over a set of
// index files of the target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

// ---- The index format ----------------------------------------------------------------

inline constexpr std::uint32_t kCacheBlockSize = 128;
inline constexpr std::uint32_t kCacheBlocksStart = 0x4000; // offset of block 0
inline constexpr std::uint32_t kCacheBitmapOffset = 0x250;
// A cache-directory index at or above the directory count: the entry's file lies in the
// index file's own folder (cookies).
inline constexpr std::uint8_t kCacheNoDirectory = 0xFE;

// Entry flags (the cache-entry types of a URL record).
inline constexpr DWORD kNormalCacheEntry = 0x00000001;
inline constexpr DWORD kStickyCacheEntry = 0x00000004;
inline constexpr DWORD kCookieCacheEntry = 0x00100000;
inline constexpr DWORD kUrlHistoryCacheEntry = 0x00200000;

// One URL record (or redirect) as the index holds it; texts in the target's ANSI code page.
struct TCacheRecord {
    std::uint32_t Offset = 0; // of the record in the file
    std::uint32_t Blocks = 0;
    bool Redirect = false; // a REDR record: only Url is set
    std::string Url;
    std::string FileName;
    std::uint8_t DirectoryIndex = kCacheNoDirectory;
    std::string Directory; // the cache directory's name; empty for none
    std::string Headers;
    std::string Extension;
    DWORD Flags = 0;
    std::uint64_t Size = 0;
    FILETIME LastModified;
    FILETIME LastAccess;
    std::uint32_t Expire = 0;   // DOS date (low word) and time (high word)
    std::uint32_t LastSync = 0; // likewise
    std::uint32_t Hits = 0;
    std::uint32_t ExemptDelta = 0;
};

// What a parse found: the records the hash table chain reaches, in chain order, and a
// warning for every part that could not be read (the rest is still listed).
struct TCacheIndex {
    std::uint32_t FileSize = 0; // as the header gives it
    std::vector<std::string> Directories;
    std::vector<TCacheRecord> Records;
    std::vector<std::string> Warnings;
    bool Damaged() const { return !Warnings.empty(); }
};

// Reads an index. A file that is not an index at all (no signature, no room for the
// header) raises EByteReadError; damage further in gives warnings.
TCacheIndex ParseCacheIndex(std::span<const std::uint8_t> bytes);

// The bytes of the index without the record at recordOffset, changed as the browser
// does it: the hash entry marked deleted, the record's blocks filled with the free
// pattern and cleared in the allocation bitmap, the header's counts lowered. Raises
// WideException naming the problem when the index is damaged or holds no such record;
// the input is never changed.
std::vector<std::uint8_t> DeleteCacheRecord(std::span<const std::uint8_t> bytes,
                                            std::uint32_t recordOffset);

// ---- The cache of the target -----------------------------------------------------------

// The current entry, in the form the browser's cache interface gives it.
struct TEntryInfo {
    std::u16string SourceUrl;
    std::u16string LocalFileName; // Windows path of the cached file
    DWORD EntryType = 0;
    DWORD UseCount = 0;
    DWORD HitRate = 0;
    DWORD Size = 0; // low and high size words added
    FILETIME LastModified;
    FILETIME Expire;
    FILETIME LastAccess;
    FILETIME LastSync;
    std::u16string HeaderInfo;
    std::u16string FileExtension;
    DWORD ExemptDelta = 0;
    std::u16string IndexFile; // the index that holds the entry
};

// Why changes to the target's cache indexes must be refused now (a Windows
// installation, which is only read; a Wine prefix whose wineserver runs); empty when
// they may be made.
std::string TargetCacheWriteBlocker();

// The index files of one profile's containers (cookies, history, content), as far as
// the folders are known; whether the files exist is not checked.
std::vector<std::u16string> CacheIndexFiles(const std::u16string& cookies,
                                            const std::u16string& history,
                                            const std::u16string& content);

class TIECache {
public:
    // Search kinds: every entry, cookies ("Cookie:"), history ("Visited:").
    enum : std::uint8_t { skAll = 0, skCookies = 1, skHistory = 2 };
    using TOnEntry = std::function<void(TIECache& cache, bool& stop)>;

    // Over the given index files (Windows paths or host paths); TypeSet 125.
    explicit TIECache(std::vector<std::u16string> indexFiles);

    // Lists the entries of the search kind whose flags meet TypeMask, calling OnEntry
    // with each as the current entry until it sets the stop flag. Damaged indexes are
    // reported as warnings and listed as far as they can be read.
    void Enumerate(std::uint32_t groupId = 0);
    // Makes the entry of the URL the current one: 0, or ERROR_FILE_NOT_FOUND.
    DWORD ReadEntry(const std::u16string& url);
    // Removes the URL's entry from its index: 0, or ERROR_FILE_NOT_FOUND, or
    // ERROR_ACCESS_DENIED (changes refused now) or ERROR_INVALID_DATA (a damaged index)
    // or the write error; LastError tells why. The current entry is cleared.
    DWORD DeleteEntry(const std::u16string& url);

    void SetTypeSet(std::uint16_t typeSet);
    std::uint16_t TypeSet() const { return typeSet_; }
    DWORD TypeMask() const { return typeMask_; }
    const TEntryInfo& Entry() const { return entry_; }
    const std::vector<std::u16string>& IndexFiles() const { return indexFiles_; }
    const std::string& LastError() const { return lastError_; }

    std::uint8_t SearchKind = skAll;
    TOnEntry OnEntry;
    bool StopFlag = false;
    // Asked before every change; a non-empty answer refuses it. The target's rule by
    // default.
    std::function<std::string()> WriteBlocker = TargetCacheWriteBlocker;

private:
    struct TLoaded {
        std::vector<std::uint8_t> bytes;
        TCacheIndex index;
        bool ok = false;
    };
    // Reads and parses one index; false when it does not exist or is no index (warned).
    bool Load(const std::u16string& file, TLoaded& loaded, bool warn);
    // The index as last read (read now when it was not): the stage looks entries up
    // many times between changes.
    const TLoaded& Cached(const std::u16string& file);
    void Fill(const std::u16string& file, const TCacheIndex& index, const TCacheRecord& record);
    bool Wanted(const TCacheRecord& record) const;

    std::vector<std::u16string> indexFiles_;
    std::uint16_t typeSet_ = 0;
    DWORD typeMask_ = 0;
    TEntryInfo entry_;
    std::string lastError_;
    std::map<std::u16string, TLoaded> loaded_;
};

} // namespace vm
