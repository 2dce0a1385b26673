// Code-page conversions of long texts: the conversion goes through iconv in pieces, so
// characters cut at a piece's end and runs of unconvertible characters must come out as
// they do one character at a time.
#include <gtest/gtest.h>

#include <string>

#include "platform/Unicode.h"

namespace vm {
namespace {

TEST(CodePages, LongTextsConvertAsEachCharacterDoes) {
    // ASCII, a two-byte character of each code page, and characters neither holds
    // (U+0100, U+4E00 for 1252), in runs long enough to cross every piece size.
    const std::u16string alphabet = u"ab\u00e9\u3042\u4e00\u0100z";
    for (unsigned cp : {1252u, 932u, 437u, 20127u}) {
        SCOPED_TRACE(cp);
        std::string one[8];     // each character alone, in the code page
        std::u16string back[8]; // and read back
        for (std::size_t a = 0; a < alphabet.size(); ++a) {
            one[a] = ToCodePage(alphabet.substr(a, 1), cp);
            back[a] = FromCodePage(one[a], cp);
        }
        std::u16string text, expectedBack;
        std::string expected;
        for (std::size_t i = 0; text.size() < 70000; ++i) {
            const std::size_t a = (i * 7 + i / 3) % alphabet.size();
            for (std::size_t k = i % 5 == 0 ? 3000 : 1 + i % 3; k > 0; --k) {
                text.push_back(alphabet[a]);
                expected += one[a];
                expectedBack += back[a];
            }
        }
        const std::string bytes = ToCodePage(text, cp);
        ASSERT_EQ(bytes, expected);
        EXPECT_EQ(FromCodePage(bytes, cp), expectedBack);
    }
    // Bytes no code page character starts with, among two-byte characters.
    std::string sjis;
    for (int i = 0; i < 30000; ++i)
        sjis += i % 4 == 0 ? "\xff" : "\x82\xa0";
    const std::u16string decoded = FromCodePage(sjis, 932);
    ASSERT_EQ(decoded.size(), 30000u);
    for (std::size_t i = 0; i < decoded.size(); ++i)
        ASSERT_EQ(decoded[i], i % 4 == 0 ? u'?' : u'\u3042') << i;
}

} // namespace
} // namespace vm
