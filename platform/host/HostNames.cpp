/*
 * Converts host file names to UTF-16 and back, one code point at a time. Both directions share the
 * two escape bases and the reserved-character test, so a change to either must keep them inverse.
 * Byte 0xE9 outside valid UTF-8 travels as U+DCE9, and ':' (0x3A) as U+F03A.
 */
#include "platform/host/HostNames.h"

#include <cstdint>

#include "platform/Unicode.h"

namespace vm::host {

namespace {

constexpr char16_t kEscapedByteBase = 0xDC00;
constexpr char16_t kEscapedCharBase = 0xF000;

// Characters a Windows file name cannot hold; '/' never occurs in a host name.
bool IsReservedInWindowsName(char c) {
    switch (c) {
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        return false;
    }
}

} // namespace

std::u16string HostNameToWide(std::string_view name) {
    std::u16string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        bool valid = true;
        const std::size_t len = DecodeUtf8(name, i, cp, valid);
        if (!valid) {
            out += static_cast<char16_t>(kEscapedByteBase + static_cast<unsigned char>(name[i]));
            ++i;
            continue;
        }
        i += len;
        // The range test must come before the cast: U+013A cut to a char would be 0x3A and pass
        // for ':'.
        if (cp < 0x80 && IsReservedInWindowsName(static_cast<char>(cp)))
            out += static_cast<char16_t>(kEscapedCharBase + cp);
        else
            AppendUtf16(out, cp);
    }
    return out;
}

std::string WideToHostName(std::u16string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        i += DecodeUtf16(name, i, cp);
        if (cp >= kEscapedByteBase + 0x80 && cp <= kEscapedByteBase + 0xFF) {
            out += static_cast<char>(cp - kEscapedByteBase);
            continue;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Surrogates outside the escaped-byte range stand for no host byte, and UTF-8 cannot
            // encode them, so they become the replacement character.
            cp = 0xFFFD;
        } else if (cp > kEscapedCharBase && cp < kEscapedCharBase + 0x80 &&
                   IsReservedInWindowsName(static_cast<char>(cp - kEscapedCharBase))) {
            cp -= kEscapedCharBase;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

} // namespace vm::host
