/*
 * Picks facts out of the text the kernel gives under /proc. The public functions walk their text
 * line by line (StatParentId takes a single one), cut it with Fields, and turn numbers and address
 * ranges into values with Number and AddressRange. They keep no state, and a line that does not
 * parse is passed over, so one odd line does not spoil the rest.
 */
#include "platform/host/ProcText.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

namespace vm::host {

namespace {

// Runs of blanks and tabs count as one separator, so no field is empty. The fields are views into
// the line, which MappedFiles uses to find where a path starts.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// The whole text must be the number: "12x", an empty text and a value too large for T all give
// nothing.
template <class T> std::optional<T> Number(std::string_view text, int base) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The kernel writes blanks, tabs, newlines and backslashes in mount paths as \ooo.
std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs three more characters, so one cut off by the end stays as written, and
        // so does \777, which is 511 and no byte. "a\040b" becomes "a b".
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto code = Number<unsigned>(text.substr(i + 1, 3), 8);
            if (code && *code < 256) {
                out += static_cast<char>(*code);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A maps line's "lo-hi" range (hexadecimal); nothing when it is malformed or reversed.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> AddressRange(std::string_view field) {
    const std::size_t dash = field.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto lo = Number<std::uintptr_t>(field.substr(0, dash), 16);
    const auto hi = Number<std::uintptr_t>(field.substr(dash + 1), 16);
    if (!lo || !hi || *hi < *lo)
        return std::nullopt;
    return std::pair{*lo, *hi};
}

} // namespace

std::optional<std::uint32_t> StatParentId(std::string_view stat) {
    // The name may itself hold ')', so the last one ends it: "12 (a) b) S 7" leaves "S 7", and the
    // second field is the parent, 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    const auto fields = Fields(stat.substr(close + 1));
    if (fields.size() < 2)
        return std::nullopt;
    return Number<std::uint32_t>(fields[1], 10);
}

std::vector<MappedFile> MappedFiles(std::string_view maps) {
    std::vector<MappedFile> files;
    std::unordered_map<std::string, std::size_t> index;
    std::size_t at = 0;
    while (at < maps.size()) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string_view::npos)
            end = maps.size();
        const std::string_view line = maps.substr(at, end - at);
        at = end + 1;
        // range perms offset dev inode path (the path may hold blanks)
        const auto fields = Fields(line);
        // Inode 0 marks a mapping with no file behind it.
        if (fields.size() < 6 || fields[4] == "0")
            continue;
        // The path is taken from its first character to the end of the line, as Fields would have
        // cut it at a blank.
        const std::size_t pathStart = static_cast<std::size_t>(fields[5].data() - line.data());
        std::string path(line.substr(pathStart));
        if (path.empty() || path[0] != '/')
            continue;
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() &&
            std::string_view(path).substr(path.size() - kDeleted.size()) == kDeleted)
            continue;
        const auto range = AddressRange(fields[0]);
        if (!range)
            continue;
        const auto [lo, hi] = *range;
        // The index holds positions in the result, so a file mapped again widens its first entry
        // and the order of first appearance stays.
        const auto [it, inserted] = index.try_emplace(path, files.size());
        if (inserted) {
            files.push_back({std::move(path), lo, hi});
            continue;
        }
        MappedFile& file = files[it->second];
        file.base = std::min(file.base, lo);
        file.end = std::max(file.end, hi);
    }
    return files;
}

std::vector<MapRegion> MapRegions(std::string_view maps) {
    std::vector<MapRegion> regions;
    std::size_t at = 0;
    while (at < maps.size()) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string_view::npos)
            end = maps.size();
        const auto fields = Fields(maps.substr(at, end - at));
        at = end + 1;
        if (fields.size() < 2)
            continue;
        const auto range = AddressRange(fields[0]);
        if (!range || range->second == range->first)
            continue;
        regions.push_back({range->first, range->second, fields[1].starts_with('r')});
    }
    return regions;
}

std::uint64_t LoadedImageSize(const std::vector<MapRegion>& regions, std::uintptr_t base,
                              std::uint64_t sizeOfImage) {
    // The end saturates at the highest address, as a damaged header could otherwise make the sum
    // wrap round.
    const std::uint64_t limit = sizeOfImage > ~std::uint64_t(0) - base
                                    ? ~std::uint64_t(0)
                                    : std::uint64_t{base} + sizeOfImage;
    auto it = std::find_if(regions.begin(), regions.end(),
                           [&](const MapRegion& r) { return r.base <= base && base < r.end; });
    if (it == regions.end() || !it->readable)
        return 0;
    std::uint64_t readableEnd = base;
    // Walks mappings that touch each other. With base 0x10000, readable mappings at
    // 0x10000-0x11000 and 0x13000-0x14000, an unreadable one between them and a header size of
    // 0x3800, the limit is 0x13800 and the result 0x3800. Were the middle one absent, the gap
    // would stop the walk and give 0x1000.
    for (std::uint64_t next = it->base; it != regions.end() && it->base == next && next < limit;
         ++it) {
        if (it->readable)
            readableEnd = it->end;
        next = it->end;
    }
    return std::min(readableEnd, limit) - base;
}

std::string MountSourceIn(std::string_view mountinfo, const std::string& mountPoint) {
    std::size_t at = 0;
    while (at < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', at);
        if (end == std::string_view::npos)
            end = mountinfo.size();
        const std::string_view line = mountinfo.substr(at, end - at);
        at = end + 1;
        // id parent major:minor root mountpoint options ... - fstype source superopts
        const auto fields = Fields(line);
        if (fields.size() < 5 || Unescape(fields[4]) != mountPoint)
            continue;
        // The number of optional fields before the dash varies, so the type and source are counted
        // from the dash.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos)
            continue;
        const auto rest = Fields(line.substr(dash + 3));
        if (rest.size() < 2)
            continue;
        std::string source = Unescape(rest[1]);
        if (!source.empty() && source[0] == '/')
            return source;
    }
    return {};
}

} // namespace vm::host
