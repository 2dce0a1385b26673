/*
 * Reads the MZ, PE, optional and section headers out of a byte span into a TPEImage, and maps
 * relative addresses to file positions with what it read. RvaToFileOffset depends on SizeOfHeaders
 * and Sections, so it needs an image that ParsePEImage has filled. Header reads go through
 * TByteReader, whose EByteReadError becomes a false return with a message. The section name test
 * stands apart and looks at the text alone.
 */
#include "platform/PEImage.h"

#include <algorithm>
#include <cctype>

#include "platform/ByteReader.h"

namespace vm {

namespace {

constexpr std::uint16_t kDosMagic = 0x5A4D;    // "MZ"
constexpr std::uint32_t kPeSignature = 0x4550; // "PE\0\0"
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;

} // namespace

std::optional<std::uint64_t> TPEImage::RvaToFileOffset(std::uint64_t rva) const {
    if (rva < SizeOfHeaders)
        return rva;
    for (const auto& s : Sections) {
        if (rva < s.VirtualAddress)
            continue;
        const std::uint64_t delta = rva - s.VirtualAddress;
        // The bound is RawSize, as only those bytes exist in the file. With VirtualAddress 0x1000,
        // RawSize 0x200 and RawOffset 0x400, address 0x1010 gives 0x410, while 0x1300 has no file
        // position here and the search goes on.
        if (delta < s.RawSize)
            return std::uint64_t{s.RawOffset} + delta;
    }
    return std::nullopt;
}

bool ParsePEImage(std::span<const std::uint8_t> bytes, TPEImage& image, std::string& error) {
    image = TPEImage{};
    try {
        const TByteReader r(bytes, "PE image");
        if (r.U16(0, "e_magic") != kDosMagic) {
            error = "not an executable image (no MZ header)";
            return false;
        }
        const std::uint32_t nt = r.U32(0x3C, "e_lfanew");
        if (r.U32(nt, "Signature") != kPeSignature) {
            error = "no PE signature at offset " + std::to_string(nt);
            return false;
        }
        image.NtHeadersOffset = nt;
        const std::size_t fileHeader = std::size_t{nt} + 4;
        image.Machine = r.U16(fileHeader, "Machine");
        const std::uint16_t sectionCount = r.U16(fileHeader + 2, "NumberOfSections");
        const std::uint16_t optionalSize = r.U16(fileHeader + 16, "SizeOfOptionalHeader");
        const std::size_t optional = fileHeader + kFileHeaderSize;
        const std::uint16_t magic = r.U16(optional, "Magic");
        if (magic != kPe32Magic && magic != kPe32PlusMagic) {
            error = "unknown optional header magic " + std::to_string(magic);
            return false;
        }
        image.Is64 = magic == kPe32PlusMagic;
        image.EntryPoint = r.U32(optional + 16, "AddressOfEntryPoint");
        // PE32 has a 4-byte ImageBase at 28, PE32+ an 8-byte one at 24. Both end at 32, so the
        // offsets 56 and 60 below serve either format.
        image.ImageBase =
            image.Is64 ? r.U64(optional + 24, "ImageBase") : r.U32(optional + 28, "ImageBase");
        image.SizeOfImage = r.U32(optional + 56, "SizeOfImage");
        image.SizeOfHeaders = r.U32(optional + 60, "SizeOfHeaders");
        if (sectionCount > kMaxPESections) {
            error = std::to_string(sectionCount) + " sections is more than an image may have";
            return false;
        }
        // The table starts where the file says the optional header ends, not at a fixed distance.
        // With nt 0x80 and optionalSize 0xE0, optional is 0x98 and the table 0x178.
        const std::size_t table = optional + optionalSize;
        for (std::size_t i = 0; i < sectionCount; ++i) {
            const TByteReader h =
                r.Slice(table + i * kSectionHeaderSize, kSectionHeaderSize, "section header");
            TPESection s;
            const auto name = h.Bytes().first(8);
            // A name of eight characters has no closing zero; find then returns the end and all
            // eight are kept.
            s.Name.assign(name.begin(), std::find(name.begin(), name.end(), std::uint8_t{0}));
            s.VirtualSize = h.U32(8, "VirtualSize");
            s.VirtualAddress = h.U32(12, "VirtualAddress");
            s.RawSize = h.U32(16, "SizeOfRawData");
            s.RawOffset = h.U32(20, "PointerToRawData");
            image.Sections.push_back(std::move(s));
        }
        return true;
    } catch (const EByteReadError& e) {
        error = e.what();
        image = TPEImage{};
        return false;
    }
}

bool IsPackerSectionName(const std::string& name) {
    std::string lower = name;
    // The cast to unsigned char matters because tolower is undefined for negative values, and
    // names may hold bytes above 0x7F.
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the upx test ignores case and matches anywhere; WIN must be capitals at the very start.
    if (lower.find("upx") != std::string::npos || name.rfind("WIN", 0) == 0)
        return true;
    if (name == "EPa" || name == "EPb" || name == "EPd")
        return true;
    // The length test comes first and guards the indexing. "ABC1" passes, "ABC0" and "AbC1" do
    // not.
    return name.size() == 4 &&
           std::all_of(name.begin(), name.begin() + 3,
                       [](char c) { return c >= 'A' && c <= 'Z'; }) &&
           name[3] >= '1' && name[3] <= '9';
}

} // namespace vm
