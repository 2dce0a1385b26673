/*
 * Checks the hex helpers at three levels: single digits, pairs of digits forming a byte, and whole
 * numbers read from a position in a text. Digits are tried exhaustively for the low 256 codes in
 * each character width, the other two by chosen examples. Bad digits are expected as -1, bad
 * numbers as a false return.
 */
#include "platform/Hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vm {
namespace {

TEST(Hex, DigitValuesOfEveryCharacterWidth) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (unsigned c = 0; c < 0x100; ++c) {
        const std::size_t at = digits.find(static_cast<char>(c));
        // Positions 0 to 15 are the values themselves. The capitals follow from 16, so 'A' at 16
        // gives 10 and 'F' at 21 gives 15.
        const int expected = at == std::string::npos ? -1 : static_cast<int>(at < 16 ? at : at - 6);
        // Plain char is signed here: bytes above 0x7F must not index past the digits.
        ASSERT_EQ(HexDigitValue(static_cast<char>(c)), expected) << c;
        ASSERT_EQ(HexDigitValue(static_cast<char16_t>(c)), expected) << c;
        ASSERT_EQ(HexDigitValue(static_cast<char32_t>(c)), expected) << c;
        // Wider units whose low byte is a digit are no digits.
        ASSERT_EQ(HexDigitValue(static_cast<char16_t>(0x100 | c)), -1) << c;
        // For c = 0x30 this is 0x10030, which would pass for '0' if cut to 16 bits.
        ASSERT_EQ(HexDigitValue(static_cast<char32_t>(0x10000 | c)), -1) << c;
    }

    EXPECT_EQ(HexByteValue('F', 'e'), 0xFE);
    EXPECT_EQ(HexByteValue(u'0', u'9'), 0x09);
    EXPECT_EQ(HexByteValue('g', '0'), -1);
    EXPECT_EQ(HexByteValue('0', ' '), -1);
}

TEST(Hex, ReadHexNumberStopsAtTheFirstOtherCharacter) {
    struct Case {
        const char* text;
        std::size_t maxDigits;
        bool ok;
        std::uint64_t value;
        std::size_t end;
    };
    // More digits than maxDigits make the read fail; it does not stop after the allowed count.
    const Case cases[] = {
        {"1f,", 8, true, 0x1F, 2},
        {"FFFFFFFFFFFFFFFF", 16, true, 0xFFFFFFFFFFFFFFFFu, 16},
        {"00000000000000001", 32, false, 0, 0}, // 17 digits: more than 64 bits hold
        {"12345", 4, false, 0, 0},
        {"x1", 8, false, 0, 0},
        {"", 8, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t pos = 0;
        std::uint64_t value = 99;
        EXPECT_EQ(ReadHexNumber(std::string_view(c.text), pos, c.maxDigits, value), c.ok);
        // After a failure neither the value nor the position is checked.
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(pos, c.end);
        }
    }
    std::size_t pos = 2;
    std::uint64_t value = 0;
    EXPECT_TRUE(ReadHexNumber(std::u16string_view(u"x=aB"), pos, 4, value));
    EXPECT_EQ(value, 0xABu);
    // The position counts from the start of the text, not from where reading began.
    EXPECT_EQ(pos, 4u);
}

} // namespace
} // namespace vm
