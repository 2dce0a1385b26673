/*
 * Splits each UTF-16 unit into two bytes, low byte first: U+20AC gives AC 20, and surrogate pairs
 * pass through unit by unit.
 */
#include "tests/support/TestBytes.h"

namespace vm::test {

std::vector<std::uint8_t> Utf16(std::u16string_view s, bool nul) {
    std::vector<std::uint8_t> out;
    out.reserve((s.size() + 1) * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (nul) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

} // namespace vm::test
