// defs_load: how long TDefFile::Open takes on a large master file, next to the time the
// three layers alone need to decode the same bytes (AES, Blowfish, LZMA of the body and
// of each list of the constant part), and the peak memory of the process.
//
//   defs_load [RECORDS [STRINGS]]   (defaults 210000 records, 120000 strings)
//
// For measuring whole processes (bench/defs_load.sh):
//   defs_load make DIR [RECORDS [STRINGS [CONSTANT_PERCENT]]]
//       writes DIR/masters.mst and DIR/Masters.const, and DIR/body.lzma: the LZMA layer of
//       the master file's body with the 8-byte size field of the .lzma format (all 0xFF,
//       "unknown") put in, so that other decoders can read the same stream
//   defs_load load DIR
//       only TDefFile::Open of DIR/masters.mst; prints its time and the decoded bytes
//   defs_load layers DIR
//       the time of each step of the load on the same bytes, one after the other: reading
//       and AES, Blowfish, LZMA, and the whole Open
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/BenchClock.h"
#include "bench/BenchDefinitions.h"
#include "defstore/AESDecryptor.h"
#include "defstore/BlowFishDecryptor.h"
#include "defstore/DefFile.h"
#include "defstore/DefPasswords.h"
#include "defstore/LZMADataDecompressor.h"
#include "defstore/MasterFileReader.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"

namespace {

using bench::Clock;
using bench::Seconds;
using bench::StatusKiB;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The three layers of one block into memory; returns the plain size.
std::int64_t DecodeBlock(std::string_view block, const vm::TLayerPasswords& passwords) {
    vm::TMemoryStream source;
    source.WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
    source.SetPosition(0);
    vm::TMemoryStream plain;
    vm::DecodeLayers(source, plain, passwords);
    return plain.Size();
}

// The deciphered body of the master file: its LZMA layer.
void BodyLzma(const std::filesystem::path& master, vm::TMemoryStream& lzma) {
    const std::string file = ReadFile(master);
    const vm::TMasterHeader header = vm::ReadMasterHeader(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    vm::TMemoryStream source;
    source.WriteBuffer(file.data() + header.bodyOffset,
                       static_cast<std::int64_t>(file.size() - header.bodyOffset));
    source.SetPosition(0);
    vm::DecipherLayers(source, lzma, vm::MasterLayerPasswords());
}

int Make(const std::filesystem::path& dir, long records, long strings, int constantPercent) {
    std::filesystem::create_directories(dir);
    const bench::TLargeDefinitions set =
        bench::MakeLargeDefinitions(dir, records, strings, constantPercent);
    vm::TMemoryStream lzma;
    BodyLzma(dir / "masters.mst", lzma);
    const auto bytes = lzma.Bytes();
    std::ofstream out(dir / "body.lzma", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), 5);
    const std::string unknownSize(8, '\xFF');
    out.write(unknownSize.data(), 8);
    out.write(reinterpret_cast<const char*>(bytes.data() + 5),
              static_cast<std::streamsize>(bytes.size() - 5));
    vm::TMemoryStream plain;
    lzma.SetPosition(0);
    vm::DecompressLayer(lzma, plain);
    std::printf("made %ld records, %ld strings (%ld in the constant part)\n", set.records,
                set.strings, set.constantStrings);
    std::printf("master file %ju bytes, constant part %ju bytes, master body decoded %lld "
                "bytes\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "masters.mst")),
                static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "Masters.const")),
                static_cast<long long>(plain.Size()));
    return 0;
}

// The records of every section and the strings of every lookup list a load gave.
std::pair<long, long> CountLoaded(vm::TDefFile& defs) {
    long loaded = 0;
    for (int type = 0; type < vm::kProviderCount; ++type) {
        vm::TDefFile::TProviderLock provider(defs, type);
        loaded += provider->Count();
    }
    long listed = 0;
    for (int type = vm::kFirstLookupList; type <= vm::kLastLookupList; ++type)
        listed += defs.LookupList(type).Count();
    return {loaded, listed};
}

int Load(const std::filesystem::path& dir) {
    vm::TDefFile defs;
    const auto start = Clock::now();
    defs.Open(vm::FromUtf8((dir / "masters.mst").string()), u"unknown");
    const double open = Seconds(start);
    const auto [loaded, listed] = CountLoaded(defs);
    std::printf("open %.3f s, %ld records, %ld strings, peak %ld KiB\n", open, loaded, listed,
                StatusKiB("VmHWM"));
    return 0;
}

int Layers(const std::filesystem::path& dir) {
    const auto master = dir / "masters.mst";
    const std::string file = ReadFile(master);
    const vm::TMasterHeader header = vm::ReadMasterHeader(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    const auto body = static_cast<std::int64_t>(file.size() - header.bodyOffset);
    const auto mb = [](std::int64_t bytes, double seconds) {
        return static_cast<double>(bytes) / seconds / 1e6;
    };
    // Three rounds: the first also pays for the libraries' one-time set-up.
    for (int round = 1; round <= 3; ++round) {
        vm::TMemoryStream source;
        source.WriteBuffer(file.data() + header.bodyOffset, body);
        source.SetPosition(0);
        auto start = Clock::now();
        vm::TMemoryStream deciphered;
        vm::TAESDecryptor(vm::MasterAesPassword()).Decode(source, deciphered);
        const double aes = Seconds(start);
        start = Clock::now();
        vm::TBlowFishDecryptor(vm::BlowfishConstructionText(), vm::MasterBlowfishPassword())
            .DecodeInPlace(deciphered);
        const double blowfish = Seconds(start);
        start = Clock::now();
        deciphered.SetPosition(0);
        vm::TMemoryStream plain;
        vm::TLZMADataDecompressor(deciphered).DecompressToStream(plain, -1);
        const double lzma = Seconds(start);
        std::printf("round %d: AES %.4f s (%.0f MB/s), Blowfish %.4f s (%.0f MB/s), LZMA %.4f s "
                    "(%.0f MB/s out)\n",
                    round, aes, mb(body, aes), blowfish, mb(body, blowfish), lzma,
                    mb(plain.Size(), lzma));
    }
    for (int round = 1; round <= 2; ++round) {
        vm::TDefFile defs;
        const auto start = Clock::now();
        defs.Open(vm::FromUtf8(master.string()), u"unknown");
        std::printf("round %d: TDefFile::Open %.4f s\n", round, Seconds(start));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::isalpha(static_cast<unsigned char>(argv[1][0]))) {
        const std::string mode = argv[1];
        try {
            if (mode == "make" && argc > 2)
                return Make(argv[2], argc > 3 ? std::atol(argv[3]) : 210000,
                            argc > 4 ? std::atol(argv[4]) : 120000,
                            argc > 5 ? std::atoi(argv[5]) : 90);
            if (mode == "load" && argc > 2)
                return Load(argv[2]);
            if (mode == "layers" && argc > 2)
                return Layers(argv[2]);
        } catch (const vm::WideException& e) {
            std::fprintf(stderr, "defs_load: %s\n", e.what());
            return 1;
        }
        std::fprintf(stderr, "usage: defs_load [RECORDS [STRINGS]] | make DIR [RECORDS [STRINGS "
                             "[CONSTANT_PERCENT]]] | load DIR | layers DIR\n");
        return 2;
    }
    const long records = argc > 1 ? std::atol(argv[1]) : 210000;
    const long strings = argc > 2 ? std::atol(argv[2]) : 120000;
    if (records <= 0 || strings <= 0) {
        std::fprintf(stderr, "usage: defs_load [RECORDS [STRINGS]]\n");
        return 2;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("defs_load." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto master = dir / "masters.mst";
    const auto constant = dir / "Masters.const";
    int rc = 0;
    try {
        const auto makeStart = Clock::now();
        const bench::TLargeDefinitions set = bench::MakeLargeDefinitions(dir, records, strings);
        const long made = set.records;
        const long constantStrings = set.constantStrings;
        std::printf(
            "made %ld records in 14 sections, %ld strings (%ld in the constant part) in %.2f s\n",
            made, strings, constantStrings, Seconds(makeStart));
        std::printf("master file %ju bytes, constant part %ju bytes\n",
                    static_cast<std::uintmax_t>(std::filesystem::file_size(master)),
                    static_cast<std::uintmax_t>(std::filesystem::file_size(constant)));

        // The raw decoding of the same bytes, read from disk like the loader does.
        const auto rawStart = Clock::now();
        const std::string file = ReadFile(master);
        const vm::TMasterHeader header = vm::ReadMasterHeader(
            std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
        std::int64_t plain = DecodeBlock(std::string_view(file).substr(header.bodyOffset),
                                         vm::MasterLayerPasswords());
        const std::string part = ReadFile(constant);
        const vm::TByteReader blocks(part, "constant part");
        const vm::TLayerPasswords constantPasswords = vm::ConstantLayerPasswords();
        std::size_t at = 0;
        for (int i = 0; i < vm::kLookupListCount; ++i) {
            const std::uint32_t length = blocks.U32(at, "list length");
            plain += DecodeBlock(blocks.Chars(at + 4, length, "list block"), constantPasswords);
            at += 4 + length;
        }
        const double raw = Seconds(rawStart);

        vm::TDefFile defs;
        const auto openStart = Clock::now();
        defs.Open(vm::FromUtf8(master.string()), u"unknown");
        const double open = Seconds(openStart);
        const auto [loaded, listed] = CountLoaded(defs);
        if (loaded != made || listed != strings) {
            std::fprintf(stderr,
                         "defs_load: loaded %ld records and %ld strings, expected %ld and %ld\n",
                         loaded, listed, made, strings);
            rc = 1;
        }

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("raw decoding:  %.3f s (%lld plain bytes)\n", raw,
                    static_cast<long long>(plain));
        std::printf("TDefFile::Open: %.3f s (%ld records, %ld strings)\n", open, loaded, listed);
        std::printf("ratio open/raw: %.2f\n", open / raw);
        std::printf("peak memory:   %ld KiB\n", usage.ru_maxrss);
    } catch (const vm::WideException& e) {
        std::fprintf(stderr, "defs_load: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
