// The URL cache index (index.dat) from outside bytes: parsed, then each of its first
// records deleted as the browser deletes it. A deletion leaves an index that parses to
// the same records less the deleted one; a damaged index is refused with a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/IECache.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

namespace {

std::vector<std::uint32_t> Offsets(const TCacheIndex& index) {
    std::vector<std::uint32_t> offsets;
    for (const TCacheRecord& record : index.Records)
        offsets.push_back(record.Offset);
    return offsets;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::Bytes(data, size);
    TCacheIndex index;
    try {
        index = ParseCacheIndex(bytes);
    } catch (const WideException&) {
        return 0;
    }
    const std::vector<std::uint32_t> before = Offsets(index);
    for (std::size_t i = 0; i < before.size() && i < 4; ++i) {
        std::vector<std::uint8_t> changed;
        try {
            changed = DeleteCacheRecord(bytes, before[i]);
        } catch (const WideException&) {
            continue;
        }
        fuzz::Check(changed.size() == size, "a deletion changed the file's size");
        std::vector<std::uint32_t> expected = before;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(i));
        // Other records may share the freed blocks only in a damaged index.
        if (index.Damaged())
            continue;
        const std::vector<std::uint32_t> after = Offsets(ParseCacheIndex(changed));
        fuzz::Check(after == expected, "deleting the record at " + std::to_string(before[i]) +
                                           " changed the other records");
    }
    return 0;
}
