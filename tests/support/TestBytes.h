// Byte helpers shared by the tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vm::test {

// UTF-16LE bytes of a text, as the registry stores strings; with `nul`, the
// terminating NUL too.
std::vector<std::uint8_t> Utf16(std::u16string_view s, bool nul = true);

} // namespace vm::test
