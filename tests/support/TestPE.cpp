/*
 * Builds small PE images byte by byte in a string. Both builders first work out a file position
 * for each section and pass the positions to Headers; one then places the data by file position,
 * the other by rva. The section table is the same in both forms, so the mapped form still names
 * file positions.
 */
#include "tests/support/TestPE.h"

#include <algorithm>

namespace vm::test {

namespace {

// Both the size of the header area and the step to which section data is aligned in the file.
constexpr std::uint32_t kHeaders = 0x200;
constexpr std::uint32_t kNtAt = 0x40;

void Put(std::string& s, std::size_t at, std::uint64_t value, int bytes) {
    if (s.size() < at + static_cast<std::size_t>(bytes))
        s.resize(at + static_cast<std::size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rounds up to a multiple of a: 0x201 with 0x200 gives 0x400, and an exact multiple stays as it
// is.
std::uint32_t Align(std::uint32_t v, std::uint32_t a) {
    return (v + a - 1) / a * a;
}

// The headers, with each section's file position given by rawAt.
std::string Headers(const PESpec& spec, const std::vector<std::uint32_t>& rawAt) {
    std::string h(kHeaders, '\0');
    h[0] = 'M';
    h[1] = 'Z';
    Put(h, 0x3C, kNtAt, 4);
    Put(h, kNtAt, 0x4550, 4);
    const std::size_t file = kNtAt + 4;
    Put(h, file, spec.pe64 ? 0x8664 : 0x14C, 2);
    Put(h, file + 2, spec.sections.size(), 2);
    // Fixed fields plus 16 data directories of 8 bytes: 112 + 128 or 96 + 128. The directories
    // stay zero.
    const std::uint16_t optionalSize = spec.pe64 ? 240 : 224;
    Put(h, file + 16, optionalSize, 2);
    const std::size_t opt = file + 20;
    Put(h, opt, spec.pe64 ? 0x20B : 0x10B, 2);
    Put(h, opt + 16, spec.entryPoint, 4);
    if (spec.pe64)
        Put(h, opt + 24, 0x140000000ull, 8);
    else
        Put(h, opt + 28, 0x400000, 4);
    // The image size covers the section that reaches farthest, in whole 0x1000 pages: 5 bytes at
    // rva 0x1000 give 0x2000. With no sections it is one page for the headers.
    std::uint32_t imageEnd = 0x1000;
    for (const auto& s : spec.sections)
        imageEnd =
            std::max(imageEnd, Align(s.rva + static_cast<std::uint32_t>(s.data.size()), 0x1000));
    Put(h, opt + 56, imageEnd, 4);
    Put(h, opt + 60, kHeaders, 4);
    // The table must fit in the 0x200 header bytes. It starts at 328 for pe64, with room for four
    // 40-byte entries, and at 312 otherwise, with room for five.
    std::size_t at = opt + optionalSize;
    for (std::size_t i = 0; i < spec.sections.size(); ++i, at += 40) {
        const auto& s = spec.sections[i];
        for (std::size_t c = 0; c < std::min<std::size_t>(8, s.name.size()); ++c)
            h[at + c] = s.name[c];
        Put(h, at + 8, s.data.size(), 4);
        Put(h, at + 12, s.rva, 4);
        Put(h, at + 16, s.data.size(), 4);
        Put(h, at + 20, rawAt[i], 4);
    }
    return h;
}

} // namespace

std::string MakePEFile(const PESpec& spec) {
    std::vector<std::uint32_t> rawAt;
    std::uint32_t at = kHeaders;
    for (const auto& s : spec.sections) {
        rawAt.push_back(at);
        at = Align(at + static_cast<std::uint32_t>(s.data.size()), kHeaders);
    }
    std::string file = Headers(spec, rawAt);
    for (std::size_t i = 0; i < spec.sections.size(); ++i) {
        // Zeros fill the gap up to this section's position; nothing pads the end of the last one.
        file.resize(rawAt[i], '\0');
        file += spec.sections[i].data;
    }
    return file;
}

std::string MakePEImage(const PESpec& spec) {
    std::vector<std::uint32_t> rawAt;
    std::uint32_t at = kHeaders;
    for (const auto& s : spec.sections) {
        rawAt.push_back(at);
        at = Align(at + static_cast<std::uint32_t>(s.data.size()), kHeaders);
    }
    std::string image = Headers(spec, rawAt);
    for (const auto& s : spec.sections) {
        // Growing only when needed lets the sections come in any order of rva.
        if (image.size() < s.rva + s.data.size())
            image.resize(s.rva + s.data.size(), '\0');
        std::copy(s.data.begin(), s.data.end(), image.begin() + s.rva);
    }
    image.resize(Align(static_cast<std::uint32_t>(image.size()), 0x1000), '\0');
    return image;
}

} // namespace vm::test
