// defs_load: how long TDefFile::Open takes on a large master file, next to the time the
// three layers alone need to decode the same bytes (AES, Blowfish, LZMA of the body and
// of each list of the constant part), and the peak memory of the process.
//
//   defs_load [RECORDS [STRINGS]]   (defaults 210000 records, 120000 strings)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchDefinitions.h"
#include "defstore/DefFile.h"
#include "defstore/MasterFileReader.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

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

} // namespace

int main(int argc, char** argv) {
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
        long loaded = 0;
        for (int type = 0; type < vm::kProviderCount; ++type) {
            vm::TDefFile::TProviderLock provider(defs, type);
            loaded += provider->Count();
        }
        long listed = 0;
        for (int type = vm::kFirstLookupList; type <= vm::kLastLookupList; ++type)
            listed += defs.LookupList(type).Count();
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
