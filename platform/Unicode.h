// UTF-16 text primitives shared by every layer: conversions to and from UTF-8 and
// ANSI code pages, case mapping of single code units, and the two comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vm {

// UTF-16 <-> UTF-8. Unpaired surrogates and malformed UTF-8 become U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

// The pieces of those conversions, for the conversions that treat malformed text their
// own way. DecodeUtf8 reads the sequence at text[i]: its length (1 for a bad lead byte)
// and code point; valid is false for a bad lead byte, a cut sequence, an overlong form, a
// surrogate or a value beyond U+10FFFF.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp, bool& valid);
void AppendUtf8(std::string& out, char32_t cp);
// Appends one code point as UTF-16 (a surrogate pair above U+FFFF).
void AppendUtf16(std::u16string& out, char32_t cp);
// Reads the code point at text[i]: a surrogate pair gives one code point and length 2;
// an unpaired surrogate comes back as it is, with length 1.
std::size_t DecodeUtf16(std::u16string_view text, std::size_t i, char32_t& cp);

// Case mapping of one UTF-16 code unit through the C library's wide case tables
// (a UTF-8 locale); surrogates and unmapped units stay as they are.
char16_t UpperChar(char16_t c);
char16_t LowerChar(char16_t c);
std::u16string UpperText(std::u16string_view text);
std::u16string LowerText(std::u16string_view text);
// ASCII-only mapping, as the ANSI (9x) family does it.
std::u16string UpperAscii(std::u16string_view text);
std::u16string LowerAscii(std::u16string_view text);

// Ordinal: first differing code unit, then length. Result <0, 0, >0.
int CompareOrdinal(std::u16string_view a, std::u16string_view b);
// Case-insensitive: both sides upper-cased, then ordinal.
int CompareText(std::u16string_view a, std::u16string_view b);
bool SameText(std::u16string_view a, std::u16string_view b);
bool StartsWithText(std::u16string_view prefix, std::u16string_view text);

// ANSI code page conversions (Windows code page numbers such as 1252 or 932).
// Characters the code page cannot hold become '?', as WideCharToMultiByte does.
std::string ToCodePage(std::u16string_view text, unsigned codePage);
std::u16string FromCodePage(std::string_view bytes, unsigned codePage);

// Short conversions for tests and tools.
inline std::u16string W(std::string_view utf8) {
    return FromUtf8(utf8);
}
inline std::string U8(std::u16string_view text) {
    return ToUtf8(text);
}

} // namespace vm
