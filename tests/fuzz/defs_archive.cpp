// The definitions archive (a zip download) from outside bytes: unpacked as the update
// unpacks it. Whatever the archive holds, only "definitions.xml" may appear in the
// folder, never beyond the size bound, and nothing at all when unpacking failed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/UpdateDefinitions.h"
#include "platform/Exceptions.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

namespace {

constexpr std::uint64_t kBound = 256u << 10;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const fuzz::TempFile archive(fuzz::Text(data, size), kDefinitionsArchiveName);
    const fs::path folder = fs::path(fuzz::ScratchFolder()) / "unpacked";
    fs::remove_all(folder);
    fs::create_directories(folder);

    const TExtractResult result = ExtractDefinitions(archive.Path(), folder.string(), kBound);

    const fs::path written = folder / kDefinitionsFileName;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        fuzz::Check(entry.path() == written,
                    "unpacked a file of another name: " + entry.path().filename().string());
        ++files;
    }
    if (!result.Ok())
        fuzz::Check(files == 0,
                    "a failed unpack left " + written.string() + " behind (" + result.detail + ")");
    else if (files == 1)
        fuzz::Check(fs::file_size(written) <= kBound, "the definitions file exceeds the bound");
    fs::remove_all(folder);
    return 0;
}
