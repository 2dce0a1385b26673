/*
 * Tests executable images against signature records, each a set of byte patterns with places to
 * look and a number of hits needed. The constructor copies the records out of the provider. The
 * file side and the memory side each supply a test for a single entry, and OffsetRecordAccepted
 * counts the hits. MatchImageFile loads and parses a file for MatchFileBytes, while
 * MatchProcessImage and MatchModule work out an address range for MatchMemory. The first accepted
 * record wins, so the order of Records matters. The pointer returned points into Records and is
 * valid only while that vector is unchanged.
 */
#include "engine/OffsetMatcher.h"

#include <algorithm>
#include <functional>

#include "defstore/TraceOffsetMaster.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/FileReader.h"
#include "platform/ProcessMemory.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Enough for the DOS header, the NT headers and a section table of a usual image.
constexpr std::size_t kHeaderRead = 4096;
// Process memory is searched in pieces this large, overlapping by a pattern's length.
constexpr std::size_t kScanPiece = 1 << 20;

// Looks for the whole needle, not just its first kOffsetCompareLimit bytes. Callers come through
// OffsetRecordAccepted, which has already dropped empty patterns.
bool Contains(std::span<const std::uint8_t> haystack, const std::vector<std::uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(),
                       std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
           haystack.end();
}

// For entries tested at a fixed address, a 300-byte pattern is compared on its first 256 bytes and
// the rest is ignored.
std::size_t CompareLength(const TOffsetEntry& e) {
    return std::min(kOffsetCompareLimit, e.Pattern.size());
}

} // namespace

bool OffsetRecordAccepted(const TOffsetRecord& record,
                          const std::function<bool(const TOffsetEntry&)>& test) {
    // A record asking for no hits would accept every image.
    const std::uint32_t required = std::max<std::uint32_t>(record.Required, 1);
    std::uint32_t hits = 0;
    for (const auto& entry : record.Entries) {
        // An empty pattern would compare equal at any readable place, so it must not count as a
        // hit.
        if (entry.Pattern.empty() || !test(entry))
            continue;
        // Counting stops at the deciding hit: with Required 2 and hits on the first two of five
        // entries, the other three are not tested, which can spare long memory scans.
        if (++hits >= required)
            return true;
    }
    return false;
}

TOffsetMatcher::TOffsetMatcher(TTraceProvider& offsetProvider) {
    // The record fields read below exist only on this provider type, so another section is refused
    // before anything is read.
    auto* details = dynamic_cast<TTraceOffsetMasterProvider*>(&offsetProvider);
    if (!details)
        throw WideException(u"TOffsetMatcher: not an OffsetDetail section");
    for (int i = 0; i < details->Count(); ++i) {
        const auto detail = details->NewItem(i);
        TOffsetRecord record;
        record.Id = detail->GetCardinal(fields::OffsetDetail::Id);
        record.SpyId = detail->GetCardinal(fields::OffsetDetail::Number);
        record.Required = detail->GetByte(fields::OffsetDetail::Byte8);
        for (const auto& match : detail->Matches()) {
            TOffsetEntry entry;
            entry.Offset = match->GetCardinal(fields::OffsetMatch::Offset);
            entry.Pattern = match->Pattern();
            entry.Kind = match->Mode();
            entry.Reference = match->Flag5();
            record.Entries.push_back(std::move(entry));
        }
        Records.push_back(std::move(record));
    }
}

const TOffsetRecord* TOffsetMatcher::MatchFileBytes(std::span<const std::uint8_t> file,
                                                    const TPEImage& image) {
    const auto test = [&](const TOffsetEntry& e) {
        if (e.Kind == okAnywhere)
            return Contains(file, e.Pattern);
        // An entry of an unknown kind is a miss, not an error; the record can still be accepted
        // through its other entries.
        if (e.Kind != okAfter && e.Kind != okBefore)
            return false;
        // Addresses here are relative to the image base, so that reference is simply 0.
        const std::uint64_t reference =
            e.Reference == kOffsetFromImageBase ? 0 : std::uint64_t{image.EntryPoint};
        // With the entry point at 0x1000 and an offset of 0x20, okAfter gives 0x1020 and okBefore
        // 0xFE0. An okBefore offset beyond the reference gives 0 rather than wrapping to a huge
        // address.
        const std::uint64_t rva = e.Kind == okAfter
                                      ? reference + e.Offset
                                      : (e.Offset > reference ? 0 : reference - e.Offset);
        const auto pos = image.RvaToFileOffset(rva);
        // The position is checked first so that the subtraction cannot wrap. The whole pattern has
        // to fit in the file even when only part of it is compared: at position 990 of a 1000-byte
        // file, 10 bytes fit and 11 do not.
        if (!pos || *pos > file.size() || e.Pattern.size() > file.size() - *pos)
            return false;
        const std::size_t n = CompareLength(e);
        return std::equal(e.Pattern.begin(), e.Pattern.begin() + static_cast<std::ptrdiff_t>(n),
                          file.begin() + static_cast<std::ptrdiff_t>(*pos));
    };
    for (const auto& record : Records)
        if (OffsetRecordAccepted(record, test))
            return &record;
    return nullptr;
}

const TOffsetRecord* TOffsetMatcher::MatchImageFile(const std::u16string& path) {
    if (Records.empty() || !WideFileExists(path))
        return nullptr;
    try {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = TFileReader(path).ReadAllBytes();
        } catch (const WideException& e) {
            // Raised again with the path added; the outer handler turns it into a warning, so the
            // caller just gets null.
            throw WideException(u"Failed to load image: " + path + u" (" + e.Message() + u")");
        }
        const std::span<const std::uint8_t> file(bytes);
        TPEImage image;
        std::string error;
        if (!ParsePEImage(file, image, error))
            throw WideException(u"Failed to load image: " + path + u" (" + FromUtf8(error) + u")");
        // One packer section is enough to give up, before any pattern is tried and without a
        // warning.
        for (const auto& section : image.Sections)
            if (IsPackerSectionName(section.Name))
                return nullptr;
        return MatchFileBytes(file, image);
    } catch (const WideException& e) {
        ReportWarning(e.Message(), 0);
    } catch (const std::exception& e) {
        ReportWarning(u"Failed to load image: " + path + u" (" + FromUtf8(e.what()) + u")", 0);
    }
    return nullptr;
}

const TOffsetRecord* TOffsetMatcher::MatchProcessImage(DWORD processId, const std::u16string& path,
                                                       std::uint64_t searchLimit,
                                                       std::uint64_t imageBase) {
    if (processId == CurrentProcessId())
        return nullptr;
    // The base is passed twice: once as the place of the headers, once as the lower bound for
    // pattern addresses.
    return MatchMemory(processId, path, imageBase, imageBase, searchLimit, true);
}

const TOffsetRecord* TOffsetMatcher::MatchModule(DWORD processId, const std::u16string& path,
                                                 std::uint64_t moduleSize,
                                                 std::uint64_t moduleBase) {
    // The end stops at the highest 64-bit address when base plus size would wrap. The test
    // subtracts instead of adding so that it cannot overflow itself.
    const std::uint64_t end =
        moduleSize > ~std::uint64_t(0) - moduleBase ? ~std::uint64_t(0) : moduleBase + moduleSize;
    return MatchMemory(processId, path, moduleBase, moduleBase, end, false);
}

const TOffsetRecord* TOffsetMatcher::MatchMemory(DWORD processId, const std::u16string& path,
                                                 std::uint64_t base, std::uint64_t rangeStart,
                                                 std::uint64_t rangeEnd, bool useImageExtent) {
    // Cleared first, so that after this call the flag does not still speak of an earlier process.
    NoAccess = false;
    if (Records.empty() || !WideFileExists(path))
        return nullptr;
    std::vector<std::uint8_t> header(kHeaderRead);
    const std::size_t got = ReadProcessMemory(processId, base, header.data(), header.size());
    if (got == 0) {
        // A process that has ended meanwhile is no problem worth a report.
        NoAccess = GetLastError() == ERROR_ACCESS_DENIED;
        // Denied access is left to the caller through NoAccess and gives no warning. An invalid
        // parameter is what Windows reports for a process id that no longer exists.
        if (!NoAccess && GetLastError() != ERROR_INVALID_PARAMETER)
            ReportWarning(u"Cannot read the image of " + path + u" in process " +
                              FromUtf8(std::to_string(processId)),
                          GetLastError());
        return nullptr;
    }
    // A short read is accepted, but the parser must see only the bytes that arrived, not the zero
    // filling behind them.
    header.resize(got);
    // Not a Windows image at all (a host library of a host process): nothing to match,
    // and nothing damaged either.
    if (got < 2 || header[0] != 'M' || header[1] != 'Z')
        return nullptr;
    TPEImage image;
    std::string error;
    if (!ParsePEImage(header, image, error)) {
        ReportWarning(u"Image of " + path + u" in process " + FromUtf8(std::to_string(processId)) +
                          u" is damaged: " + FromUtf8(error),
                      0);
        return nullptr;
    }
    // The entry point comes from the image's own header, so the sum is checked for wrapping before
    // it is used as a reference.
    if (image.EntryPoint > ~std::uint64_t(0) - base)
        return nullptr;
    const std::uint64_t entry = base + image.EntryPoint;
    // A 64-bit process loads its DLLs below its own image as well as above it, so a process
    // image's search range is its own extent, widened to the limit when that lies above.
    if (useImageExtent) {
        const std::uint64_t imageEnd = base + image.SizeOfImage;
        // With base 0x400000 and an image size of 0x10000, a limit of 0x300000 lies below the base
        // and gives the end 0x410000, while a limit of 0x10000000 becomes the end itself.
        rangeEnd = rangeEnd > base ? std::max(rangeEnd, imageEnd) : imageEnd;
    }
    std::vector<TMemoryRegion> regions;
    bool regionsListed = false;
    const auto test = [&](const TOffsetEntry& e) {
        const std::uint64_t reference = e.Reference == kOffsetFromImageBase ? base : entry;
        const std::size_t n = CompareLength(e);
        std::uint64_t address = 0;
        if (e.Kind == okAfter) {
            if (e.Offset > ~std::uint64_t(0) - reference)
                return false;
            address = reference + e.Offset;
            if (address >= rangeEnd)
                return false;
        } else if (e.Kind == okBefore) {
            // An offset larger than the reference gives address 0, which the check below rejects
            // for any range that starts above 0.
            address = e.Offset > reference ? 0 : reference - e.Offset;
            if (address < rangeStart)
                return false;
        } else if (e.Kind == okAnywhere) {
            // The region list is fetched at the first okAnywhere entry and then shared by all
            // records of this call, so signatures without such entries never pay for it.
            if (!regionsListed) {
                regionsListed = true;
                ProcessMemoryRegions(processId, regions);
            }
            // The limit applies to each entry separately, and bytes read twice through the overlap
            // count twice.
            std::uint64_t scanned = 0;
            std::vector<std::uint8_t> piece;
            for (const auto& region : regions) {
                if (!region.Readable)
                    continue;
                // The region is clipped to the search range; one that lies wholly outside gives
                // from >= to, and the loop does not run.
                const std::uint64_t from = std::max(region.Base, rangeStart);
                const std::uint64_t to = std::min(region.Base + region.Size, rangeEnd);
                for (std::uint64_t at = from; at < to && scanned < kOffsetScanLimit;) {
                    const std::size_t want = static_cast<std::size_t>(
                        std::min<std::uint64_t>({kScanPiece, to - at, kOffsetScanLimit - scanned}));
                    piece.resize(want);
                    const std::size_t read = ReadProcessMemory(processId, at, piece.data(), want);
                    // An unreadable place ends only this region; the search goes on with the next
                    // one.
                    if (read == 0)
                        break;
                    piece.resize(read);
                    if (Contains(piece, e.Pattern))
                        return true;
                    scanned += read;
                    // Step back so that a pattern across two pieces is still seen.
                    const std::uint64_t step =
                        read > e.Pattern.size() ? read - e.Pattern.size() + 1 : read;
                    // A full piece of 1048576 bytes and a 16-byte pattern give a step of 1048561,
                    // so the next piece repeats the last 15 bytes. A read no longer than the
                    // pattern is stepped over whole, so the address always moves forward.
                    at += step;
                }
                if (scanned >= kOffsetScanLimit)
                    break;
            }
            return false;
        } else {
            return false;
        }
        std::vector<std::uint8_t> bytes(n);
        // A partial read is a miss, since the missing bytes would otherwise be compared as zeros.
        if (ReadProcessMemory(processId, address, bytes.data(), n) != n)
            return false;
        // The length comes from bytes, which holds at most 256, so the tail of a longer pattern is
        // left out.
        return std::equal(bytes.begin(), bytes.end(), e.Pattern.begin());
    };
    for (const auto& record : Records)
        if (OffsetRecordAccepted(record, test))
            return &record;
    return nullptr;
}

} // namespace vm
