// Writes the seed inputs of the fuzz targets whose inputs are built rather than typed:
//   fuzz_seeds OUT [MASTERS-DIR]
// OUT/ntfs_volume: small NTFS images (zero tail dropped; the target pads it back);
// OUT/hive_file: hives written by libhivex, whole and cut short; OUT/master_file (with the folder
// of a built masters.mst and Masters.const): the four input forms of that target.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "defstore/MasterFileReader.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "tests/diskenum/NtfsVolumeBuilder.h"
#include "tests/platform/HiveWriter.h"

namespace fs = std::filesystem;
using namespace vm;
using B = vm::test::NtfsVolumeBuilder;

namespace {

void Write(const fs::path& file, const std::vector<std::uint8_t>& bytes, std::uint8_t prefix = 0,
           bool prefixed = false) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (prefixed)
        out.put(static_cast<char>(prefix));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    std::cout << file.string() << " " << bytes.size() + prefixed << "\n";
}

std::vector<std::uint8_t> Trimmed(std::vector<std::uint8_t> image) {
    while (!image.empty() && image.back() == 0)
        image.pop_back();
    return image;
}

std::vector<std::uint8_t> ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void NtfsSeeds(const fs::path& out) {
    // 16 clusters of 4 KiB; the MFT's 8 records in clusters 4-5.
    B plain(16, 2);
    plain.AddRootAndMft();
    plain.AddDirectory(6, 5, u"Docs");
    plain.AddFile(7, 6, u"small.txt", "resident text");
    plain.AddFile(8, 5, u"big.bin", std::string(600, 'b'), 10);
    Write(out / "seed-files", Trimmed(plain.Image()));

    // Hard links, a DOS name, a named stream, a sparse run and an attribute list.
    B links(16, 2);
    links.AddRootAndMft();
    links.SetRecord(6, 1,
                    {B::FileName(5, u"ONE~1.TXT", 2), B::FileName(5, u"one long.txt", 1),
                     B::Resident(128, {}, {'1'}), B::Resident(128, u"ads", {'s'})},
                    0, 2);
    links.SetRecord(
        7, 1,
        {B::FileName(5, u"sparse.bin"), B::NonResident(128, {}, B::Runs({{12, 1}}), 3, 0, 0x8000)});
    std::vector<std::uint8_t> list = B::ListEntry(48, 3);
    const auto data = B::ListEntry(128, 3);
    list.insert(list.end(), data.begin(), data.end());
    links.SetRecord(3, 1, {B::FileName(5, u"listed.txt"), B::Resident(128, {}, {'l'})}, 2);
    links.SetRecord(2, 1, {B::Resident(32, {}, list)});
    Write(out / "seed-links", Trimmed(links.Image()));
}

void HiveSeeds(const fs::path& out) {
    const fs::path scratch = fs::temp_directory_path() / "vm-fuzz-seed-hive";
    {
        test::HiveWriter hive(scratch.string());
        hive.Values("", {{"", REG_SZ, test::Utf16Z(u"default")}});
        hive.Values("Software\\Vendor",
                    {{"Text", REG_SZ, test::Utf16Z(u"caf\u00e9")},
                     {"Dw", REG_DWORD, test::Dword(7)},
                     {"Multi", REG_MULTI_SZ, test::Utf16Z(std::u16string(u"a\0b\0", 4))},
                     {"Blob", REG_BINARY, std::vector<std::uint8_t>(40, 0xAB)}});
        hive.Key("Software\\Vendor\\Empty");
        hive.Commit();
    }
    Write(out / "seed-values", ReadAll(scratch));
    // A hive whose root lists its keys from its last bin, cut in that bin as a copy that
    // stopped: the keys of the whole bins are found by their parent links.
    {
        test::HiveWriter hive(scratch.string());
        hive.Values("Software\\Vendor", {{"Text", REG_SZ, test::Utf16Z(u"kept")},
                                         {"Fill", REG_BINARY, std::vector<std::uint8_t>(3000, 1)}});
        hive.Values("Software\\Vendor\\Sub",
                    {{"Dw", REG_DWORD, test::Dword(7)},
                     {"Fill", REG_BINARY, std::vector<std::uint8_t>(3900, 2)}});
        hive.Key("Late");
        hive.Commit();
    }
    const auto cut = ReadAll(scratch);
    Write(out / "seed-cut", std::vector<std::uint8_t>(
                                cut.begin(), cut.end() - std::min<std::size_t>(cut.size(), 1000)));
    fs::remove(scratch);
}

void MasterSeeds(const fs::path& out, const fs::path& masters) {
    const auto file = ReadAll(masters / "masters.mst");
    const auto constant = ReadAll(masters / "Masters.const");
    Write(out / "seed-file", file, 0, true);
    Write(out / "seed-constant", constant, 3, true);

    const TMasterHeader header = ReadMasterHeader(file);
    TMemoryStream body;
    body.Write(file.data() + header.bodyOffset,
               static_cast<std::int64_t>(file.size() - header.bodyOffset));
    body.SetPosition(0);
    TMemoryStream lzma;
    DecipherLayers(body, lzma, MasterLayerPasswords());
    const auto lzmaBytes = lzma.Bytes();
    Write(out / "seed-lzma", {lzmaBytes.begin() + lzma.Position(), lzmaBytes.end()}, 1, true);
    TMemoryStream plain;
    DecompressLayer(lzma, plain);
    const auto sections = plain.Bytes();
    Write(out / "seed-sections", {sections.begin(), sections.end()}, 2, true);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fuzz_seeds OUT [MASTERS-DIR]\n";
        return 2;
    }
    try {
        const fs::path out(argv[1]);
        NtfsSeeds(out / "ntfs_volume");
        HiveSeeds(out / "hive_file");
        if (argc > 2)
            MasterSeeds(out / "master_file", argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "fuzz_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
