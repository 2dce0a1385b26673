// What the AES layer writer and reader share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vm::aeslayer {

inline constexpr std::size_t kBlockSize = 16;
using Key = std::array<std::uint8_t, 16>;

// MD5 of the password in 8-bit text.
Key MakeKey(std::u16string_view password);

} // namespace vm::aeslayer

namespace vm {

// A layer password in 8-bit text (code page 1252). The passwords are printable ASCII,
// which is taken over as it is; other text goes through the code page conversion.
std::string LayerPasswordBytes(std::u16string_view password);

} // namespace vm

namespace vm::aeslayer {} // namespace vm::aeslayer
