/*
 * Converts between UTF-8 and UTF-16 one code point at a time and compares UTF-16 texts by code
 * unit. ToUtf8 and FromUtf8 walk their input with a Decode function that reports how many units it
 * used and hand the code point to an Append function, replacing what is malformed on the way. The
 * comparisons share one scheme: the first difference decides, otherwise the shorter text comes
 * first. Nothing here keeps state between calls.
 */
#include "platform/Unicode.h"

#include <algorithm>

namespace vm {

// The caller must pass i below text.size(); only the continuation bytes are checked against the
// end. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC and length 3. If the last byte is cut off,
// only E2 is consumed and decoding resumes at 82, which is a bad lead byte itself.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp, bool& valid) {
    const auto n = text.size();
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto cont = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
    const unsigned char c = byte(i);
    valid = true;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0 && cont(i + 1)) {
        cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
        // C1 81 would decode to 0x41, a value that fits in one byte, so this overlong form is
        // marked invalid but still consumed whole.
        valid = cp >= 0x80;
        return 2;
    }
    if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
        cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
        valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        return 3;
    }
    if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        cp = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
             (byte(i + 3) & 0x3Fu);
        valid = cp >= 0x10000 && cp <= 0x10FFFF;
        return 4;
    }
    cp = 0xFFFD;
    valid = false;
    return 1;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// U+1F600 less 0x10000 is 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200 give
// DE00. DecodeUtf16 reverses exactly this.
void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

std::size_t DecodeUtf16(std::u16string_view text, std::size_t i, char32_t& cp) {
    cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        return 2;
    }
    return 1;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += DecodeUtf16(text, i, cp);
        // A surrogate that DecodeUtf16 hands back had no partner; AppendUtf8 would encode it
        // unchecked.
        AppendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
    }
    return out;
}

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        bool valid = true;
        i += DecodeUtf8(text, i, cp, valid);
        AppendUtf16(out, valid ? cp : 0xFFFD);
    }
    return out;
}

// Mapping unit by unit keeps the length, so indexes into the text stay valid in the result.
std::u16string UpperText(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        c = UpperChar(c);
    return out;
}

std::u16string LowerText(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        c = LowerChar(c);
    return out;
}

std::u16string UpperAscii(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 32);
    return out;
}

std::u16string LowerAscii(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
    return out;
}

// Code units are compared, not code points: U+1F600 starts with D83D and so sorts before U+FF21.
int CompareOrdinal(std::u16string_view a, std::u16string_view b) {
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

int CompareText(std::u16string_view a, std::u16string_view b) {
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = UpperChar(a[i]);
        const char16_t y = UpperChar(b[i]);
        // Upper-casing decides where signs between the two letter ranges go: '_' (5F) sorts after
        // 'a', which counts as 41.
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool SameText(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareText(a, b) == 0;
}

// An empty prefix matches every text.
bool StartsWithText(std::u16string_view prefix, std::u16string_view text) {
    return text.size() >= prefix.size() && CompareText(text.substr(0, prefix.size()), prefix) == 0;
}

} // namespace vm
