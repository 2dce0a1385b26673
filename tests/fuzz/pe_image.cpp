// The executable-image header reader from outside bytes: refused with a reason, or read
// with at most the sections Windows loads and addresses mapped by its section table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/PEImage.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TPEImage image;
    std::string error;
    if (!ParsePEImage(fuzz::Bytes(data, size), image, error)) {
        fuzz::Check(!error.empty(), "a refusal without a reason");
        return 0;
    }
    fuzz::Check(image.Sections.size() <= kMaxPESections, "more sections than Windows loads");
    // An address inside the headers maps to itself, one inside a section to that
    // section's raw data. The image knows nothing of the file's length (it may be the
    // first page of a loaded image), so the caller bounds what it reads there.
    const auto check = [&](std::uint64_t rva) {
        const auto offset = image.RvaToFileOffset(rva);
        if (rva < image.SizeOfHeaders)
            fuzz::Check(offset == rva, "a header address that does not map to itself");
    };
    check(image.EntryPoint);
    for (const TPESection& section : image.Sections) {
        check(section.VirtualAddress);
        if (section.RawSize > 0 && section.VirtualAddress >= image.SizeOfHeaders) {
            const auto offset = image.RvaToFileOffset(section.VirtualAddress);
            fuzz::Check(offset.has_value(), "a section's first address maps nowhere");
        }
        IsPackerSectionName(section.Name);
    }
    return 0;
}
