/*
 * Exercises a bounds-checked little-endian reader and the Append functions that write what it
 * reads. Tests of values and ranges share a sixteen-byte buffer in which each byte equals its
 * offset, so an expected value shows which bytes were taken. A read must succeed up to the last
 * byte; one step further it must raise EByteReadError, or come back empty in its Try form.
 * Sub-views count from their own start, but errors count from the start of the outermost buffer.
 */
#include "platform/ByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace vm {
namespace {

// Adding 2 or more to this wraps a size_t past zero, which gives the range test ends that look
// small and valid.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// Bytes 0x00, 0x01, ... 0x0F.
const std::vector<std::uint8_t>& Counting() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(16);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<std::uint8_t>(i);
        return b;
    }();
    return bytes;
}

// The message and place of the error read raises; fails the test when it raises none.
template <class Read> EByteReadError ErrorOf(Read&& read) {
    try {
        read();
    } catch (const EByteReadError& e) {
        return e;
    }
    // ADD_FAILURE records the failure and carries on; the ASSERT macros return without a value and
    // would not compile here.
    ADD_FAILURE() << "no error";
    return EByteReadError("", "", 0, "");
}

// Each offset plus its width comes to 16, the size of the buffer, so a bounds check that is off by
// one fails here.
TEST(ByteReader, ReadsLittleEndianValuesUpToTheLastByte) {
    const TByteReader r(Counting());
    EXPECT_EQ(r.U8(15, "f"), 0x0F);
    EXPECT_EQ(r.U16(14, "f"), 0x0F0E);
    EXPECT_EQ(r.U32(12, "f"), 0x0F0E0D0Cu);
    EXPECT_EQ(r.U64(8, "f"), 0x0F0E0D0C0B0A0908u);
    EXPECT_EQ(r.UIntN(13, 3, "f"), 0x0F0E0Du);
    EXPECT_EQ(r.UIntN(16, 0, "f"), 0u);

    const std::vector<std::uint8_t> high = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
    const TByteReader s(high);
    EXPECT_EQ(s.I8(0, "f"), -2);
    EXPECT_EQ(s.I16(0, "f"), -2);
    EXPECT_EQ(s.I32(0, "f"), -2);
    // Little-endian, the eight bytes are 0x80FFFFFFFFFFFFFE: the last one sets only the sign bit,
    // so the value is the minimum plus the lower 56 bits.
    EXPECT_EQ(s.I64(0, "f"), std::numeric_limits<std::int64_t>::min() + 0x00FFFFFFFFFFFFFE);

    // One byte further, each read is refused and the Try form gives nothing.
    EXPECT_THROW(r.U8(16, "f"), EByteReadError);
    EXPECT_THROW(r.U16(15, "f"), EByteReadError);
    EXPECT_THROW(r.U32(13, "f"), EByteReadError);
    EXPECT_THROW(r.U64(9, "f"), EByteReadError);
    EXPECT_THROW(r.UIntN(14, 3, "f"), EByteReadError);
    EXPECT_EQ(r.TryU32(12), 0x0F0E0D0Cu);
    EXPECT_FALSE(r.TryU8(16));
    EXPECT_FALSE(r.TryU16(15));
    EXPECT_FALSE(r.TryU32(13));
    EXPECT_FALSE(r.TryU64(9));
    EXPECT_FALSE(TByteReader().TryU8(0));
}

TEST(ByteReader, RangesThatWouldWrapAroundAreRefused) {
    const TByteReader r(Counting());
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint64_t length;
    };
    // Added as size_t, 4 plus the largest size wraps to 3 and the largest size plus 2 wraps to 1,
    // so a check on the sum alone would accept both. Offset 17 is refused even for zero bytes,
    // because it lies beyond the end.
    const Case cases[] = {
        {"offset past the end", 17, 0},
        {"length to the top", 4, kHuge},
        {"offset at the top", kHuge, 2},
        {"both large", kHuge - 1, kHuge - 1},
        {"64-bit length", 0, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(r.Has(c.offset, c.length));
        EXPECT_THROW(r.Need(c.offset, c.length, "f"), EByteReadError);
        // Where size_t has 32 bits, the cast would cut the 64-bit length down, so the calls that
        // take a size_t are skipped.
        if (c.length <= kHuge) {
            const auto length = static_cast<std::size_t>(c.length);
            EXPECT_THROW(r.Slice(c.offset, length, "f"), EByteReadError);
            EXPECT_FALSE(r.TrySlice(c.offset, length));
            EXPECT_THROW(r.Span(c.offset, length, "f"), EByteReadError);
            EXPECT_THROW(r.Chars(c.offset, length, "f"), EByteReadError);
        }
        // Twice the count of units would wrap to 0.
        EXPECT_THROW(r.Utf16(c.offset, kHuge / 2 + 1, "f"), EByteReadError);
    }
    // The end itself is a place: nothing can be read there, but an empty range is fine.
    EXPECT_TRUE(r.Has(16, 0));
    EXPECT_TRUE(r.Slice(16, 0, "f").Empty());
    EXPECT_TRUE(r.Tail(16, "f").Empty());
    EXPECT_THROW(r.Tail(17, "f"), EByteReadError);
    EXPECT_THROW(r.U32(kHuge - 1, "f"), EByteReadError);
    // Nine bytes are there, but they do not fit a 64-bit result, so the width itself is refused.
    EXPECT_THROW(r.UIntN(0, 9, "f"), EByteReadError);
}

TEST(ByteReader, TheMessageNamesTheFieldAndItsOffsetInTheWhole) {
    const std::vector<std::uint8_t> bytes(30);
    const TByteReader file(bytes, "master file");
    struct Case {
        const char* name;
        std::function<void()> read;
        const char* message;
        std::uint64_t offset;
    };
    // Offsets in nested slices add up: 0x14 + 2 + 4 gives 0x1A. Text is counted in units but
    // reported in bytes, so 4 units need 8.
    const Case cases[] = {
        {"read at the end", [&] { file.U32(0x1C, "section count"); },
         "master file: field \"section count\" at offset 0x1C needs 4 bytes, 2 available", 0x1C},
        {"read past the end", [&] { file.U8(40, "flags"); },
         "master file: field \"flags\" at offset 0x28 needs 1 byte, 0 available", 40},
        // A sub-view counts from its own start, its messages from the start of the whole.
        {"through a slice", [&] { file.Slice(0x14, 10, "body").Slice(2, 8, "x").U64(4, "size"); },
         "master file: field \"size\" at offset 0x1A needs 8 bytes, 4 available", 0x1A},
        {"slice too long", [&] { file.Slice(0x14, 11, "body"); },
         "master file: field \"body\" at offset 0x14 needs 11 bytes, 10 available", 0x14},
        {"text", [&] { file.Utf16(24, 4, "name"); },
         "master file: field \"name\" at offset 0x18 needs 8 bytes, 6 available", 24},
        {"a value refused", [&] { file.Refuse(3, "version", "is \"x\", not four digits"); },
         "master file: field \"version\" at offset 0x3 is \"x\", not four digits", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EByteReadError e = ErrorOf(c.read);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.Offset(), c.offset);
    }
    // Existing handlers of the system's exceptions catch it.
    EXPECT_THROW(TByteReader(bytes).U8(30, "f"), WideException);
    EXPECT_STREQ(ErrorOf([&] { TByteReader(bytes).U8(30, "f"); }).what(),
                 "field \"f\" at offset 0x1E needs 1 byte, 0 available");
}

TEST(ByteReader, SubViewsCopiesAndTextsSeeTheirOwnBytes) {
    const TByteReader r(Counting());
    const TByteReader middle = r.Slice(4, 8, "middle");
    EXPECT_EQ(middle.Size(), 8u);
    EXPECT_EQ(middle.Base(), 4u);
    EXPECT_EQ(middle.U32(0, "f"), 0x07060504u);
    EXPECT_THROW(middle.U8(8, "f"), EByteReadError); // byte 12 of the whole is outside it
    EXPECT_EQ(middle.Tail(6, "f").U16(0, "f"), 0x0B0Au);
    EXPECT_EQ(r.Chars(1, 2, "f"), std::string_view("\x01\x02", 2));

    std::uint8_t copy[3] = {};
    middle.Copy(5, copy, 3, "f");
    EXPECT_EQ(copy[0], 9);
    EXPECT_EQ(copy[2], 11);

    // The length is given because the text holds NUL bytes, at which a plain literal would end.
    // Its units are 0041, 20AC, D83D and DE00, the last two one surrogate pair.
    const std::string text("A\0\xAC\x20\x3D\xD8\x00\xDE!", 9);
    const TByteReader t(text);
    EXPECT_EQ(t.Utf16(0, 4, "f"), std::u16string(u"A\u20AC\U0001F600"));
    EXPECT_EQ(t.Utf16(0, 0, "f"), u"");
    EXPECT_THROW(t.Utf16(0, 5, "f"), EByteReadError); // the ninth byte is half a unit
}

// Instantiated for a string and for a byte vector: both must give the same 1 + 2 + 4 + 8 = 15
// bytes, low byte first.
template <class Out> Out Appended() {
    Out out;
    AppendU8(out, 0xAB);
    AppendU16(out, 0xBEEF);
    AppendU32(out, 0xDEADBEEFu);
    AppendU64(out, 0x0123456789ABCDEFu);
    return out;
}

TEST(ByteReader, AppendedValuesReadBack) {
    const auto s = Appended<std::string>();
    const auto v = Appended<std::vector<std::uint8_t>>();
    ASSERT_EQ(s.size(), 15u);
    EXPECT_EQ(s.substr(0, 3), "\xAB\xEF\xBE");
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.end()), v);
    const TByteReader r(s);
    EXPECT_EQ(r.U8(0, "f"), 0xAB);
    EXPECT_EQ(r.U16(1, "f"), 0xBEEF);
    EXPECT_EQ(r.U32(3, "f"), 0xDEADBEEFu);
    EXPECT_EQ(r.U64(7, "f"), 0x0123456789ABCDEFu);
}

} // namespace
} // namespace vm
