// The registry file reader over any bytes, and the Wine-format writer's round trip: what
// was read, written as a Wine registry file and read again, gives the same tree (times
// included) without a single complaint.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/RegFile.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;
using namespace vm::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RegKey first(u"ROOT", nullptr, nullptr);
    RegFileInfo info;
    try {
        info = ParseRegFile(fuzz::Text(data, size), "input.reg", first, {});
    } catch (const RegFileFormatError&) {
        return 0;
    }
    // The writer keeps the header's relative root and architecture as they came.
    if (info.format != RegFileFormat::Wine)
        info = RegFileInfo{RegFileFormat::Wine, "\\\\Machine", "", {}, false};
    const std::string saved = FormatWineRegistry(first, info);

    RegKey second(u"ROOT", nullptr, nullptr);
    std::string complaint;
    const RegFileInfo again = ParseRegFile(saved, "saved.reg", second, [&](const std::string& m) {
        if (complaint.empty())
            complaint = m;
    });
    fuzz::Check(complaint.empty(), "the saved file reads with a complaint: " + complaint);
    fuzz::Check(again.format == RegFileFormat::Wine && again.relativeTo == info.relativeTo &&
                    again.arch == info.arch,
                "the saved header reads differently");
    const std::string diff = fuzz::TreeDiff(first, second, {});
    fuzz::Check(diff.empty(), "Wine-format round trip: " + diff);
    return 0;
}
