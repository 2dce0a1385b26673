// Small PE images for tests: a file as a linker writes it, or the same image laid out
// as the loader maps it (sections at their relative addresses).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vm::test {

struct PESection {
    std::string name; // up to 8 characters
    std::uint32_t rva = 0;
    std::string data;
};

struct PESpec {
    std::uint32_t entryPoint = 0x1000;
    std::vector<PESection> sections;
    bool pe64 = false;
};

// Headers in the first 0x200 bytes, then each section's data at the next 0x200 boundary.
std::string MakePEFile(const PESpec& spec);
// The headers at 0 and each section's data at its relative address.
std::string MakePEImage(const PESpec& spec);

} // namespace vm::test
