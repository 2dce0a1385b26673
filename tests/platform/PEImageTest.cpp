// PE headers read from generated images: both widths, the relative-address mapping, the
// packer names, and damaged images that must give a reason instead of a crash.
#include <gtest/gtest.h>

#include <functional>

#include "platform/PEImage.h"
#include "tests/support/TestPE.h"

namespace vm {
namespace {

// A view, not a copy: the string must outlive the span, so callers pass named strings.
std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The entry point lies 0x10 bytes into .text. The .data section has only four raw bytes, which
// puts the end of its file data within easy reach of the mapping checks.
const test::PESpec kSpec{
    0x1010, {{".text", 0x1000, std::string(0x300, '\x90')}, {".data", 0x3000, "DATA"}}};

TEST(PEImage, ReadsHeadersSectionsAndMapsRelativeAddressesToTheFile) {
    for (const bool pe64 : {false, true}) {
        // A copy, because the shared spec is constant and only the width differs between the two
        // rounds.
        test::PESpec spec = kSpec;
        spec.pe64 = pe64;
        const std::string file = test::MakePEFile(spec);
        TPEImage image;
        std::string error;
        ASSERT_TRUE(ParsePEImage(Bytes(file), image, error)) << error;
        EXPECT_EQ(image.Is64, pe64);
        EXPECT_EQ(image.EntryPoint, 0x1010u);
        EXPECT_EQ(image.ImageBase, pe64 ? 0x140000000ull : 0x400000ull);
        // The last section starts at 0x3000 and its few bytes round up to one page of 0x1000.
        EXPECT_EQ(image.SizeOfImage, 0x4000u);
        ASSERT_EQ(image.Sections.size(), 2u);
        EXPECT_EQ(image.Sections[1].Name, ".data");
        // Headers map to themselves; .text's raw data starts at 0x200, .data's at 0x600.
        EXPECT_EQ(image.RvaToFileOffset(0x10), 0x10u);
        // 0x1010 lies 0x10 into .text, so the offset is 0x200 + 0x10.
        EXPECT_EQ(image.RvaToFileOffset(0x1010), 0x210u);
        // The last raw byte of "DATA"; one address further there is nothing in the file to map to.
        EXPECT_EQ(image.RvaToFileOffset(0x3003), 0x603u);
        EXPECT_FALSE(image.RvaToFileOffset(0x3004)); // past .data's raw bytes
        EXPECT_FALSE(image.RvaToFileOffset(0x2000)); // between sections
    }
}

TEST(PEImage, DamagedImagesGiveAReason) {
    const std::string good = test::MakePEFile(kSpec);
    // Overwrites as many bytes as it is given, so the length of the file and all later offsets
    // stay the same and only the named field is damaged.
    const auto with = [&](std::size_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    // The PE signature of the generated file is at 0x40, which puts the section count at 0x46, the
    // optional header's size at 0x54 and its magic at 0x58. Values holding zero bytes need the
    // explicit length, or the string would end at the first zero.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"no MZ", with(0, "ZM")},
        {"cut in the DOS header", good.substr(0, 0x30)},
        {"e_lfanew far outside", with(0x3C, std::string("\xF0\xFF\xFF\xFF", 4))},
        {"e_lfanew at the very end", with(0x3C, std::string("\xFE\x01\x00\x00", 4))},
        {"no PE signature", with(0x40, "PX")},
        {"cut in the optional header", good.substr(0, 0x60)},
        {"unknown magic", with(0x58, std::string("\x07\x01", 2))},
        {"more sections than allowed", with(0x46, std::string("\xFF\x00", 2))},
        {"section table cut short", good.substr(0, 0x160)},
        {"optional header size past the end", with(0x54, std::string("\xFF\xFF", 2))},
    };
    for (const auto& [name, bytes] : cases) {
        TPEImage image;
        std::string error;
        EXPECT_FALSE(ParsePEImage(Bytes(bytes), image, error)) << name;
        EXPECT_FALSE(error.empty()) << name;
        // Holds also where the parse fails late, as in a section table cut short: no partly read
        // sections are left behind.
        EXPECT_TRUE(image.Sections.empty()) << name;
    }
}

TEST(PEImage, PackerSectionNames) {
    // UPX counts in any case and inside a longer name, as in xUpX1. The other patterns are strict:
    // ABC1 matches, while ABC0, AbC1 and ABCD1 do not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"UPX0", true},  {".upx", true},  {"xUpX1", true},  {"WINLICE", true}, {"EPa", true},
        {"EPd", true},   {"ABC1", true},  {"XYZ9", true},   {".text", false},  {"EPc", false},
        {"ABC0", false}, {"AbC1", false}, {"ABCD1", false}, {"win32", false},  {"", false},
    };
    for (const auto& [name, packed] : cases)
        EXPECT_EQ(IsPackerSectionName(name), packed) << name;
}

} // namespace
} // namespace vm
