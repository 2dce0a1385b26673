// Hexadecimal digits as the text formats write them (either letter case).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace vm {

// The value of a hexadecimal digit, or -1 for any other character (char, char16_t,
// char32_t, ...). Plain char is taken as unsigned: bytes above 0x7F are no digits.
template <class Char> constexpr int HexDigitValue(Char c) noexcept {
    static_assert(std::is_integral_v<Char>);
    const auto u = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
    if (u >= '0' && u <= '9')
        return static_cast<int>(u - '0');
    if (u >= 'a' && u <= 'f')
        return static_cast<int>(u - 'a' + 10);
    if (u >= 'A' && u <= 'F')
        return static_cast<int>(u - 'A' + 10);
    return -1;
}

// The byte two digits spell, high digit first; -1 when either is not a digit.
template <class Char> constexpr int HexByteValue(Char high, Char low) noexcept {
    const int h = HexDigitValue(high);
    const int l = HexDigitValue(low);
    return h < 0 || l < 0 ? -1 : h << 4 | l;
}

// Reads the hexadecimal digits at pos into value and moves pos past them. False when
// there is no digit or more than maxDigits (at most 16) follow one another.
template <class Char>
constexpr bool ReadHexNumber(std::basic_string_view<Char> text, std::size_t& pos,
                             std::size_t maxDigits, std::uint64_t& value) noexcept {
    value = 0;
    std::size_t digits = 0;
    for (; pos < text.size(); ++pos) {
        const int digit = HexDigitValue(text[pos]);
        if (digit < 0)
            break;
        if (++digits > maxDigits || digits > 16)
            return false;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return digits > 0;
}

} // namespace vm
