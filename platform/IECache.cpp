/*
 * Reads URL cache index files, lists and looks up their entries, and removes single entries.
 * ParseCacheIndex checks the header, then follows the chain of hash tables to the records and
 * collects damage as warnings. DeleteCacheRecord builds a changed copy of the bytes and refuses an
 * index that has damage. TIECache puts files around these two: Enumerate reads each index afresh
 * and hands matching entries to OnEntry, ReadEntry searches the loaded copies, and DeleteEntry
 * reads again, writes the changed bytes and drops the loaded copy. The entry last filled is shared
 * state in entry_.
 */
#include "platform/IECache.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/ByteReader.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/FileReader.h"
#include "platform/SafeFile.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

constexpr std::string_view kSignature = "Client UrlCache MMF Ver ";
constexpr std::size_t kHeaderSize = kCacheBitmapOffset;
constexpr std::size_t kMaxDirectories = 32;
// The smallest length accepted for a URL record. The fixed fields ReadRecord takes end at 0x58, so
// they lie inside any record that passes this limit.
constexpr std::size_t kUrlRecordSize = 0x68;
constexpr std::uint32_t kHashDeleted = 0x00000001; // the key of a deleted entry
constexpr std::uint32_t kHashFree = 0x00000003;    // the offset of a free entry
constexpr std::uint32_t kFreePattern = 0x0BADF00D; // what freed blocks are filled with

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A zero-terminated string inside the record; nothing when the offset or the end lies
// outside it.
bool RecordString(const TByteReader& record, std::uint32_t offset, std::string& out) {
    out.clear();
    // Offset 0 means that the record has no such text, which is a success with an empty string and
    // not damage.
    if (offset == 0)
        return true;
    if (offset >= record.Size())
        return false;
    const auto bytes = record.Bytes().subspan(offset);
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    if (end == bytes.end())
        return false;
    out.assign(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::size_t>(end - bytes.begin()));
    return true;
}

// The 64-bit value is split into the two halves of a FILETIME, the low 32 bits first.
FILETIME ReadFileTime(const TByteReader& record, std::size_t offset, std::string_view field) {
    const std::uint64_t value = record.U64(offset, field);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

// The hash entry kinds the index keeps in the low bits of the key.
enum class THashKind { Unused, Url, Redirect };
// A key equal to its offset is tested first because an entry of two zeros would otherwise count as
// a URL, its low four bits being 0. A deleted entry has key 1, whose low bits match no case, and
// so comes out as Unused.
THashKind KindOfHash(std::uint32_t key, std::uint32_t offset) {
    if (key == offset || key == 0x0BADF00D || key == 0xDEADBEEF)
        return THashKind::Unused;
    switch (key & 0xF) {
    case 0x0:
    case 0x2: // locked
        return THashKind::Url;
    case 0x5:
        return THashKind::Redirect;
    default:
        return THashKind::Unused;
    }
}

// The entry's own position is kept beside its contents so that DeleteCacheRecord can overwrite the
// entry in its copy of the file.
struct THashEntry {
    std::size_t at; // file offset of the hash entry
    std::uint32_t key;
    std::uint32_t offset;
};

// Walks the hash table chain, calling visit for every entry in use; damage is recorded
// in warnings and ends the walk.
using TRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// When tables is given, it receives the file range of each table walked as start and end, the end
// not included; ParseCacheIndex uses these for its overlap check.
template <class Visit>
void WalkHashTables(const TByteReader& file, std::vector<std::string>& warnings, Visit visit,
                    TRanges* tables = nullptr) {
    std::uint32_t table = file.U32(0x20, "hash table offset");
    std::set<std::uint32_t> seen;
    while (table != 0) {
        // A table must start on a block boundary in the block area and have its 16 header bytes
        // inside the file; the reads of the signature, block count and next offset below rely on
        // that.
        if (table % kCacheBlockSize != 0 || table < kCacheBlocksStart || !file.Has(table, 16)) {
            warnings.push_back("hash table at offset " + Hex(table) + " lies outside the file");
            return;
        }
        // Each table is walked once. Without this set, a next offset that leads back to an earlier
        // table would keep the walk going for ever.
        if (!seen.insert(table).second) {
            warnings.push_back("the hash table chain loops back to offset " + Hex(table));
            return;
        }
        if (file.Chars(table, 4, "hash table signature") != "HASH") {
            warnings.push_back("no hash table at offset " + Hex(table));
            return;
        }
        // The block count is widened to 64 bits before the multiplication, so a huge count cannot
        // wrap to a small size that passes the range check.
        const std::uint64_t size =
            std::uint64_t{file.U32(table + 4, "hash table blocks")} * kCacheBlockSize;
        std::uint64_t usable = size;
        if (size < 16 || !file.Has(table, size)) {
            warnings.push_back("the hash table at offset " + Hex(table) +
                               " runs past the end of the file");
            usable = std::min<std::uint64_t>(size, file.Available(table));
        }
        if (tables)
            tables->emplace_back(table, table + usable);
        // The entries of 8 bytes follow the 16-byte header: 4096 usable bytes give (4096 - 16) / 8
        // = 510 entries. A table cut off by the end of the file still yields the entries that fit
        // whole.
        const std::uint64_t entries = usable < 16 ? 0 : (usable - 16) / 8;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::size_t at = table + 16 + static_cast<std::size_t>(i) * 8;
            const THashEntry entry{at, file.U32(at, "hash key"), file.U32(at + 4, "hash offset")};
            if (KindOfHash(entry.key, entry.offset) != THashKind::Unused)
                visit(entry);
        }
        // The table ran past the end of the file, so its next offset is not followed.
        if (usable < size)
            return;
        table = file.U32(table + 8, "next hash table offset");
    }
}

// The record a hash entry points at, or a warning.
bool ReadRecord(const TByteReader& file, const THashEntry& entry, TCacheRecord& record,
                std::string& warning) {
    // Failure is reported through warning, and record may then be partly filled, so the caller
    // must drop it.
    const std::uint32_t at = entry.offset;
    if (at % kCacheBlockSize != 0 || at < kCacheBlocksStart || !file.Has(at, 8)) {
        warning =
            "hash entry at offset " + Hex(entry.at) + " points outside the file (" + Hex(at) + ")";
        return false;
    }
    const std::string_view signature = file.Chars(at, 4, "record signature");
    const std::uint64_t length = std::uint64_t{file.U32(at + 4, "record blocks")} * kCacheBlockSize;
    // The kind given by the hash key decides which signature is expected; a redirect key that
    // points at a URL record is refused, and the reverse too.
    const bool redirect = KindOfHash(entry.key, entry.offset) == THashKind::Redirect;
    if (signature != (redirect ? "REDR" : "URL ")) {
        warning =
            "no " + std::string(redirect ? "redirect" : "URL") + " record at offset " + Hex(at);
        return false;
    }
    if (length == 0 || !file.Has(at, length) || (!redirect && length < kUrlRecordSize)) {
        warning = "the record at offset " + Hex(at) + " runs past the end of the file";
        return false;
    }
    // From here on offsets count from the start of the record, and the slice ends with the record,
    // so a text offset cannot reach into a neighbour.
    const TByteReader data = file.Slice(at, static_cast<std::size_t>(length), "record");
    record.Offset = at;
    record.Blocks = static_cast<std::uint32_t>(length / kCacheBlockSize);
    record.Redirect = redirect;
    // A redirect record gives only its URL, at the fixed offset 0x10; the other fields of record
    // keep their initial values.
    if (redirect) {
        if (!RecordString(data, 0x10, record.Url)) {
            warning = "the redirect record at offset " + Hex(at) + " has no end";
            return false;
        }
        return true;
    }
    record.LastModified = ReadFileTime(data, 0x08, "last modified");
    record.LastAccess = ReadFileTime(data, 0x10, "last access");
    record.Expire = data.U32(0x18, "expiry time");
    // The size is stored as two 32-bit halves: low 0x10 and high 1 give 4294967312 bytes.
    record.Size =
        data.U32(0x20, "file size") + (std::uint64_t{data.U32(0x24, "file size high")} << 32);
    record.ExemptDelta = data.U32(0x2C, "exempt delta");
    record.Flags = data.U32(0x40, "entry flags");
    record.LastSync = data.U32(0x50, "last sync time");
    record.Hits = data.U32(0x54, "hits");
    const std::uint32_t headersSize = data.U32(0x48, "headers size");
    const bool texts = RecordString(data, data.U32(0x34, "URL offset"), record.Url) &&
                       RecordString(data, data.U32(0x3C, "file name offset"), record.FileName) &&
                       RecordString(data, data.U32(0x4C, "extension offset"), record.Extension);
    const std::uint32_t headersAt = data.U32(0x44, "headers offset");
    // The size of the headers counts only when they have an offset; offset 0 means none, whatever
    // size is given.
    if (!texts || (headersAt != 0 && !data.Has(headersAt, headersSize))) {
        warning = "a text of the record at offset " + Hex(at) + " lies outside it";
        return false;
    }
    if (headersAt != 0) {
        // The headers are stored with a length, but the text ends at the first zero byte if there
        // is one.
        record.Headers.assign(data.Chars(headersAt, headersSize, "headers"));
        if (const auto zero = record.Headers.find('\0'); zero != std::string::npos)
            record.Headers.resize(zero);
    }
    // The index is taken over unchecked and may exceed the directory list; ParseCacheIndex and
    // DeleteCacheRecord compare it with the list before they use it.
    record.DirectoryIndex = data.U8(0x38, "cache directory");
    return true;
}

} // namespace

// A wrong header stops the parse through Need or Refuse, whereas damage further in only adds a
// warning, so the records that can still be read are returned.
TCacheIndex ParseCacheIndex(std::span<const std::uint8_t> bytes) {
    const TByteReader file(bytes, "URL cache index");
    file.Need(0, kHeaderSize, "header");
    if (file.Chars(0, kSignature.size(), "signature") != kSignature)
        file.Refuse(0, "signature", "is not that of a URL cache index");
    // The length 4 is given explicitly because the version includes its zero byte. Built from the
    // literal alone, the view would end before the zero and never equal four characters.
    if (file.Chars(kSignature.size(), 4, "version") != std::string_view("5.2\0", 4))
        file.Refuse(kSignature.size(), "version", "is not 5.2, the one version read");
    TCacheIndex index;
    index.FileSize = file.U32(0x1C, "file size");
    if (index.FileSize > bytes.size())
        index.Warnings.push_back("the file is truncated: its header gives " +
                                 std::to_string(index.FileSize) + " bytes, " +
                                 std::to_string(bytes.size()) + " are there");
    std::uint32_t directories = file.U32(0x48, "directory count");
    if (directories > kMaxDirectories) {
        index.Warnings.push_back("the header gives " + std::to_string(directories) +
                                 " cache directories, at most 32 are read");
        directories = kMaxDirectories;
    }
    // A directory entry takes 12 bytes, a file count of 4 and then a name of 8. The name of entry
    // 2 thus starts at 0x4C + 24 + 4 = 0x68. A name that fills all 8 bytes has no zero.
    for (std::uint32_t i = 0; i < directories; ++i) {
        std::string name(file.Chars(0x4C + i * 12 + 4, 8, "directory name"));
        if (const auto zero = name.find('\0'); zero != std::string::npos)
            name.resize(zero);
        index.Directories.push_back(name);
    }
    std::set<std::uint32_t> records;
    TRanges ranges;
    WalkHashTables(
        file, index.Warnings,
        [&](const THashEntry& entry) {
            TCacheRecord record;
            std::string warning;
            if (!ReadRecord(file, entry, record, warning)) {
                index.Warnings.push_back(warning);
                return;
            }
            // Several hash entries may lead to one record. Listing it once also keeps the overlap
            // check below from seeing the record collide with itself.
            if (!records.insert(record.Offset).second)
                return; // a second hash entry of the same record
            // With an index beyond the list Directory stays empty, and Fill then places the file
            // directly in the folder of the index file.
            if (!record.Redirect && record.DirectoryIndex < index.Directories.size())
                record.Directory = index.Directories[record.DirectoryIndex];
            index.Records.push_back(std::move(record));
        },
        &ranges);
    // Records that share blocks with each other or with a hash table cannot be freed
    // without destroying the other.
    for (const TCacheRecord& record : index.Records)
        ranges.emplace_back(record.Offset,
                            record.Offset + std::uint64_t{record.Blocks} * kCacheBlockSize);
    // Once sorted by start, comparing neighbours is enough: if any two ranges overlap, some
    // neighbouring pair does too. A range ending at 0x5180 and the next starting at 0x5100
    // overlap, while a start at 0x5180 would only touch. The first pair found ends the search.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second) {
            index.Warnings.push_back("the records at offsets " + Hex(ranges[i - 1].first) +
                                     " and " + Hex(ranges[i].first) + " overlap");
            break;
        }
    return index;
}

// The input bytes stay as they are and the result is a changed copy of equal length. Values are
// read from the input throughout, so the order in which the copy is overwritten does not affect
// them.
std::vector<std::uint8_t> DeleteCacheRecord(std::span<const std::uint8_t> bytes,
                                            std::uint32_t recordOffset) {
    const TCacheIndex index = ParseCacheIndex(bytes);
    // Damage can mean shared blocks or a hash chain that was not walked to its end. Freeing a
    // record then could destroy another one or leave an entry that still points at it.
    if (index.Damaged())
        throw WideException(u"DeleteCacheRecord: the index is damaged (" +
                            FromUtf8(index.Warnings.front()) + u"); it is left as it is");
    const auto record =
        std::find_if(index.Records.begin(), index.Records.end(),
                     [&](const TCacheRecord& r) { return r.Offset == recordOffset; });
    if (record == index.Records.end())
        throw WideException(u"DeleteCacheRecord: no record at offset " +
                            FromUtf8(Hex(recordOffset)));
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    const TByteReader file(bytes, "URL cache index");
    // Writes the value low byte first, so 0x0BADF00D becomes the bytes 0D F0 AD 0B.
    const auto put = [&out](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // The parse above walked the same bytes, so the warnings of this second walk tell nothing new.
    std::vector<std::string> ignored;
    WalkHashTables(file, ignored, [&](const THashEntry& entry) {
        // The walk goes on after a match, as every entry that points at the record has to go; one
        // left behind would lead into freed blocks.
        if (entry.offset == recordOffset) {
            put(entry.at, kHashDeleted);
            put(entry.at + 4, kHashFree);
        }
    });
    const std::size_t length = std::size_t{record->Blocks} * kCacheBlockSize;
    // The pattern covers all blocks of the record, its signature included, so nothing there can be
    // taken for a record again.
    for (std::size_t at = recordOffset; at + 4 <= recordOffset + length; at += 4)
        put(at, kFreePattern);
    // Blocks are numbered from kCacheBlocksStart. ReadRecord accepted no offset below it, so the
    // subtraction cannot wrap.
    const std::size_t first = (recordOffset - kCacheBlocksStart) / kCacheBlockSize;
    for (std::size_t block = first; block < first + record->Blocks; ++block) {
        // The bitmap holds one bit a block, lowest bit first: block 10 is bit 2 of byte 1.
        const std::size_t at = kCacheBitmapOffset + block / 8;
        // The bitmap ends where the blocks start. A block number beyond its last bit is skipped,
        // as clearing it would change the contents of a block.
        if (at < kCacheBlocksStart)
            out[at] = static_cast<std::uint8_t>(out[at] & ~(1u << (block % 8)));
    }
    const std::uint32_t allocated = file.U32(0x28, "allocated blocks");
    // The count stops at 0, since an unsigned subtraction below that would wrap to a huge number
    // of allocated blocks.
    put(0x28, allocated >= record->Blocks ? allocated - record->Blocks : 0);
    if (!record->Redirect && record->DirectoryIndex < index.Directories.size()) {
        // The cached file no longer counts towards its directory and the cache size.
        const std::uint64_t cacheSize = file.U64(0x38, "cache size");
        // This total stops at 0 too and is written back as two 32-bit halves, the low one first.
        const std::uint64_t left = cacheSize >= record->Size ? cacheSize - record->Size : 0;
        put(0x38, static_cast<std::uint32_t>(left));
        put(0x3C, static_cast<std::uint32_t>(left >> 32));
        // The file count fills the first 4 bytes of the directory entry, in front of the name that
        // ParseCacheIndex reads.
        const std::size_t at = 0x4C + std::size_t{record->DirectoryIndex} * 12;
        const std::uint32_t files = file.U32(at, "directory file count");
        if (files > 0)
            put(at, files - 1);
    }
    return out;
}

// An empty folder name leaves its index out. The cookie index lies directly in its folder, the
// other two in a subfolder. The order of the result is the order in which TIECache searches when
// it is given this list.
std::vector<std::u16string> CacheIndexFiles(const std::u16string& cookies,
                                            const std::u16string& history,
                                            const std::u16string& content) {
    std::vector<std::u16string> files;
    if (!cookies.empty())
        files.push_back(WideIncludeTrailingBackslash(cookies) + u"index.dat");
    if (!history.empty())
        files.push_back(WideIncludeTrailingBackslash(history) + u"History.IE5\\index.dat");
    if (!content.empty())
        files.push_back(WideIncludeTrailingBackslash(content) + u"Content.IE5\\index.dat");
    return files;
}

namespace {

// The entry flags of the nine type-set bits.
constexpr DWORD kTypeFlags[9] = {0x00000001, 0x00000002, 0x00000004, 0x00100000, 0x00200000,
                                 0x00000010, 0x00000020, 0x00010000, 0x00020000};

// Converts a packed DOS date and time to 100-nanosecond ticks since 1601. No time zone is applied.
FILETIME FromDosDateTime(std::uint32_t value) {
    FILETIME time;
    if (value == 0)
        return time;
    // The date in the low word, the time in the high one.
    const std::uint32_t date = value & 0xFFFF, clock = value >> 16;
    // The date holds the years since 1980 in its top 7 bits, then 4 bits of month and 5 of day:
    // 0x5A21 gives 45, 1 and 1, which is 2025-01-01.
    const int year = 1980 + static_cast<int>(date >> 9);
    const unsigned month = (date >> 5) & 0xF, day = date & 0x1F;
    // Seconds are stored in steps of two, so a stored 29 means 58.
    const unsigned hour = (clock >> 11) & 0x1F, minute = (clock >> 5) & 0x3F,
                   second = (clock & 0x1F) * 2;
    if (month < 1 || month > 12 || day < 1)
        return time;
    // Days from 1601-01-01 (civil-from-days arithmetic).
    const int y = year - (month <= 2);
    // Years are counted from March, which puts the leap day last, and grouped into eras of 400
    // years with 146097 days each. For 2025-01-01, y is 2024, era 5, yoe 24, doy 306 and doe 9072,
    // which makes 20089 days since 1970-01-01.
    const int era = y / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days1970 = era * 146097LL + doe - 719468;
    // There are 134774 days between 1601-01-01 and 1970-01-01. A second has 10000000 ticks.
    const long long seconds = (days1970 + 134774) * 86400LL + hour * 3600 + minute * 60 + second;
    const unsigned long long ticks = static_cast<unsigned long long>(seconds) * 10000000ULL;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// The texts of the index are bytes in the system's ANSI code page; they are converted here before
// they are compared or shown.
std::u16string Ansi(const std::string& text) {
    return FromCodePage(text, WideAnsiCodePage());
}

} // namespace

TIECache::TIECache(std::vector<std::u16string> indexFiles) : indexFiles_(std::move(indexFiles)) {
    SetTypeSet(125);
}

// Bits above the ninth are dropped. The flags are distinct bits, so adding them equals combining
// them: the constructor's 125 sets bits 0, 2, 3, 4, 5 and 6, which gives the mask 0x300035.
void TIECache::SetTypeSet(std::uint16_t typeSet) {
    typeSet_ = typeSet & 0x1FF;
    typeMask_ = 0;
    for (int bit = 0; bit < 9; ++bit)
        if (typeSet_ & (1u << bit))
            typeMask_ += kTypeFlags[bit];
}

// True means that the index was parsed, even if with warnings. A file that does not exist is no
// reason to warn. Lookups and deletions pass warn as false, so only Enumerate reports damage.
bool TIECache::Load(const std::u16string& file, TLoaded& loaded, bool warn) {
    loaded = TLoaded();
    if (!WideFileExists(file))
        return false;
    try {
        loaded.bytes = TFileReader(file).ReadAllBytes();
        loaded.index = ParseCacheIndex(loaded.bytes);
    } catch (const WideException& e) {
        if (warn)
            ReportWarning(u"URL cache index \"" + file + u"\" cannot be read: " +
                          FromUtf8(e.what()));
        return false;
    }
    if (warn)
        for (const std::string& warning : loaded.index.Warnings)
            ReportWarning(u"URL cache index \"" + file + u"\": " + FromUtf8(warning));
    // Set last, so that ok stays false for a file that could not be read or parsed.
    loaded.ok = true;
    return true;
}

// A record passes when it shares at least one flag with the type mask; one without flags never
// does. Cookie and history searches also demand their URL prefix.
bool TIECache::Wanted(const TCacheRecord& record) const {
    if (record.Redirect || (record.Flags & typeMask_) == 0)
        return false;
    const std::u16string url = Ansi(record.Url);
    switch (SearchKind) {
    case skCookies:
        return StartsWithText(u"Cookie:", url);
    case skHistory:
        return StartsWithText(u"Visited:", url);
    default:
        return true;
    }
}

// Starts from an empty entry, so nothing of the previous record remains in fields that this one
// leaves out.
void TIECache::Fill(const std::u16string& file, const TCacheIndex&, const TCacheRecord& record) {
    entry_ = TEntryInfo();
    entry_.IndexFile = file;
    entry_.SourceUrl = Ansi(record.Url);
    if (!record.FileName.empty()) {
        // The directory is appended without a separator, so the extracted path has to end in its
        // backslash. A record without a file name leaves LocalFileName empty.
        std::u16string path = WideExtractFilePath(file);
        if (!record.Directory.empty())
            path += Ansi(record.Directory) + u"\\";
        entry_.LocalFileName = path + Ansi(record.FileName);
    }
    entry_.EntryType = record.Flags;
    entry_.UseCount = 0;
    entry_.HitRate = record.Hits;
    entry_.Size = static_cast<DWORD>(record.Size) + static_cast<DWORD>(record.Size >> 32);
    entry_.LastModified = record.LastModified;
    entry_.LastAccess = record.LastAccess;
    // The expiry and last sync times are stored in DOS form and need converting, while the two
    // times above are already FILETIMEs.
    entry_.Expire = FromDosDateTime(record.Expire);
    entry_.LastSync = FromDosDateTime(record.LastSync);
    entry_.HeaderInfo = Ansi(record.Headers);
    entry_.FileExtension = Ansi(record.Extension);
    entry_.ExemptDelta = record.ExemptDelta;
}

const TIECache::TLoaded& TIECache::Cached(const std::u16string& file) {
    if (const auto it = loaded_.find(file); it != loaded_.end())
        return it->second;
    // The slot is made before loading, so a failed load is remembered as well: the file is not
    // tried again until Enumerate reloads it or DeleteEntry drops the slot.
    TLoaded& loaded = loaded_[file];
    Load(file, loaded, false);
    return loaded;
}

void TIECache::Enumerate(std::uint32_t) {
    // Cleared here so that a stop asked for in an earlier run does not end this one at its first
    // entry.
    StopFlag = false;
    for (const std::u16string& file : indexFiles_) {
        // The slot is loaded anew even if it is filled, which also refreshes what ReadEntry sees
        // afterwards.
        TLoaded& loaded = loaded_[file];
        if (!Load(file, loaded, true))
            continue;
        for (const TCacheRecord& record : loaded.index.Records) {
            if (!Wanted(record))
                continue;
            Fill(file, loaded.index, record);
            if (OnEntry)
                OnEntry(*this, StopFlag);
            if (StopFlag)
                return;
        }
    }
}

// Finds the first record with exactly this URL, letter case included, in the order of the index
// files. The type set and SearchKind play no part. If nothing matches, entry_ keeps what it held.
DWORD TIECache::ReadEntry(const std::u16string& url) {
    lastError_.clear();
    for (const std::u16string& file : indexFiles_) {
        const TLoaded& loaded = Cached(file);
        if (!loaded.ok)
            continue;
        for (const TCacheRecord& record : loaded.index.Records) {
            if (!record.Redirect && Ansi(record.Url) == url) {
                Fill(file, loaded.index, record);
                return ERROR_SUCCESS;
            }
        }
    }
    lastError_ = "no cache entry for \"" + ToUtf8(url) + "\"";
    return ERROR_FILE_NOT_FOUND;
}

// Removes the record from the first index that has the URL and leaves later indexes alone. Only
// the index file is changed; the cached file it names is not touched here.
DWORD TIECache::DeleteEntry(const std::u16string& url) {
    entry_ = TEntryInfo();
    lastError_.clear();
    for (const std::u16string& file : indexFiles_) {
        // The index is read from disk and not taken from loaded_, because the whole file is
        // written back and an older copy would undo changes made since.
        TLoaded loaded;
        if (!Load(file, loaded, false))
            continue;
        const auto record =
            std::find_if(loaded.index.Records.begin(), loaded.index.Records.end(),
                         [&](const TCacheRecord& r) { return !r.Redirect && Ansi(r.Url) == url; });
        if (record == loaded.index.Records.end())
            continue;
        const std::string where = "cannot change the URL cache index \"" + ToUtf8(file) + "\": ";
        // The blocker is asked only once a record is found, so an unknown URL gives
        // ERROR_FILE_NOT_FOUND even while writing is blocked. An empty reason lets the write go
        // ahead.
        if (WriteBlocker) {
            if (const std::string reason = WriteBlocker(); !reason.empty()) {
                lastError_ = where + reason;
                return ERROR_ACCESS_DENIED;
            }
        }
        std::vector<std::uint8_t> changed;
        // A damaged index raises here, before anything is written, so the file stays as it was.
        try {
            changed = DeleteCacheRecord(loaded.bytes, record->Offset);
        } catch (const WideException& e) {
            lastError_ = where + e.what();
            return ERROR_INVALID_DATA;
        }
        const std::string error = WriteFileSafely(
            file, std::string_view(reinterpret_cast<const char*>(changed.data()), changed.size()));
        if (!error.empty()) {
            lastError_ = where + error;
            return ERROR_CANTWRITE;
        }
        // The loaded copy still has the deleted record; without it the next ReadEntry reads the
        // new file.
        loaded_.erase(file);
        return ERROR_SUCCESS;
    }
    lastError_ = "no cache entry for \"" + ToUtf8(url) + "\"";
    return ERROR_FILE_NOT_FOUND;
}

} // namespace vm
