// The raw NTFS reader and the MFT enumerator over a volume image from outside bytes
// (inputs shorter than 64 KiB are padded with zeros, so seeds can drop their zero tail).
// A damaged volume is refused with a message or walked to its end; either way the walk
// ends, and every path it hands over lies on the drive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "diskenum/DiskItem.h"
#include "diskenum/LogicalNTFSDisk.h"
#include "diskenum/NTFSFileEnumerator.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "platform/Unicode.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

namespace {

constexpr std::size_t kMinImage = 64u << 10;

} // namespace

// The sweep's drive C: is an empty folder of a Windows XP target, the raw volume the
// input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path folder(fuzz::ScratchFolder());
    std::filesystem::create_directories(folder / "c");
    std::ofstream(folder / "system.reg")
        << "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n"
           "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion] 1700000000\n"
           "\"CurrentVersion\"=\"5.1\"\n\"CurrentBuildNumber\"=\"2600\"\n";
    std::ofstream(folder / "target.txt")
        << "drive C: c fixed\nregistry HKEY_LOCAL_MACHINE system.reg\n";
    fuzz::UseTarget((folder / "target.txt").string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = std::make_unique<TMemoryStream>();
    if (size > 0)
        image->Write(data, static_cast<std::int64_t>(size));
    if (size < kMinImage) {
        const std::vector<std::uint8_t> zeros(kMinImage - size, 0);
        image->Write(zeros.data(), static_cast<std::int64_t>(zeros.size()));
    }
    std::unique_ptr<TLogicalNTFSDisk> disk;
    try {
        disk = std::make_unique<TLogicalNTFSDisk>(u'C', std::move(image));
    } catch (const WideException&) {
        return 0;
    }
    auto enumerator = std::make_shared<TNTFSFileEnumerator>(u'C', std::move(disk));
    enumerator->StuckTimeoutMs = 20000;
    std::size_t handed = 0;
    const auto onDrive = [&](TDiskItem* item) {
        const std::string path = ToUtf8(item->GetFullPath());
        fuzz::Check(path.rfind("c:", 0) == 0, "a path off the drive: " + path);
        ++handed;
    };
    enumerator->OnDirectoryFound = [&](TCustomFileEnumerator&, TDiskItem* item) { onDrive(item); };
    enumerator->OnFileFound = [&](TCustomFileEnumerator&, TDiskItem* item, const void*,
                                  std::int32_t length) {
        fuzz::Check(length >= 0 && length <= TCustomFileEnumerator::kHeadSize,
                    "a head of " + std::to_string(length) + " bytes");
        onDrive(item);
    };
    enumerator->AddDirectory(u"C:", true);
    fuzz::Check(enumerator->Run(), "the MFT walk did not end");
    return 0;
}
