// The /proc text readers from outside bytes (the kernel writes them, but a process name,
// a mapped path or a mount point is chosen by whoever made it). The first byte picks the
// reader: a stat line, a maps table (its mapped files and its regions), or a mount table
// asked for the source of "/mnt/a b".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/host/ProcText.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;
using namespace vm::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text = fuzz::Text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        StatParentId(text);
        break;
    case 1: {
        std::set<std::string> seen;
        for (const MappedFile& file : MappedFiles(text)) {
            fuzz::Check(!file.path.empty() && file.path[0] == '/', "a mapped path that is no path");
            fuzz::Check(file.base <= file.end, "a mapping that ends before it starts");
            fuzz::Check(seen.insert(file.path).second, "a mapped file listed twice: " + file.path);
        }
        // The regions, and an image's size within them from each region's start.
        const std::vector<MapRegion> regions = MapRegions(text);
        for (const MapRegion& r : regions) {
            fuzz::Check(r.base < r.end, "an empty or reversed region");
            const std::uint64_t claimed = std::uint64_t{1} << (r.end % 40);
            const std::uint64_t image = LoadedImageSize(regions, r.base, claimed);
            fuzz::Check(image <= claimed, "an image larger than its headers say");
            // The base's region is the first listed that holds it: it must be readable.
            const auto holder =
                std::find_if(regions.begin(), regions.end(), [&](const MapRegion& x) {
                    return x.base <= r.base && r.base < x.end;
                });
            fuzz::Check(image == 0 || holder->readable, "an image at an unreadable base");
        }
        break;
    }
    default: {
        const std::string source = MountSourceIn(text, "/mnt/a b");
        fuzz::Check(source.empty() || source[0] == '/', "a mount source that is no path");
        break;
    }
    }
    return 0;
}
