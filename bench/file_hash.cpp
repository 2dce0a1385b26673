// file_hash: the speed of the file stage's whole-file checksums. Writes FILES files of
// SIZE_KIB KiB in a temporary folder and times, alternately and warm, the stage's pass
// (FileChecksumTexts: positioned reads in blocks feeding the CRC and the MD5), the same
// with the MD5 alone, a read-only mapping feeding both or the MD5 alone (the way files were
// once read), and md5sum over the same files. Every side's digests must equal md5sum's.
// Prints the medians of RUNS runs, elapsed and CPU, and the speeds relative to md5sum's.
//
//   file_hash [FILES [SIZE_KIB [RUNS]]]   (defaults 100, 4096, 5)
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/md5.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "defstore/CRC32.h"
#include "engine/IdentifyFileObj.h"
#include "platform/Unicode.h"

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::uint8_t* digest, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

// The former way: the whole file mapped, the CRC and the MD5 over the view.
std::string MappedDigest(const std::string& path, bool withCrc) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    const auto* bytes = static_cast<const std::uint8_t*>(view);
    volatile std::uint32_t crc = withCrc ? vm::Crc32(0xFFFFFFFFu, bytes, size) : 0;
    (void)crc;
    CryptoPP::Weak::MD5 md5;
    md5.Update(bytes, size);
    std::uint8_t digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    md5.Final(digest);
    ::munmap(view, size);
    ::close(fd);
    return Hex(digest, sizeof digest);
}

std::map<std::string, std::string> Md5sum(const std::vector<std::string>& files) {
    std::string command = "md5sum";
    for (const std::string& f : files)
        command += " '" + f + "'";
    std::map<std::string, std::string> digests;
    FILE* out = ::popen(command.c_str(), "r");
    char line[4096];
    while (out && std::fgets(line, sizeof line, out)) {
        std::string text(line);
        if (text.size() > 35)
            digests[text.substr(34, text.size() - 35)] = text.substr(0, 32);
    }
    if (out)
        ::pclose(out);
    return digests;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100;
    const long sizeKiB = argc > 2 ? std::atol(argv[2]) : 4096;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (files <= 0 || sizeKiB <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: file_hash [FILES [SIZE_KIB [RUNS]]]\n");
        return 2;
    }
    char folderTemplate[] = "/tmp/file_hash.XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (!folder) {
        std::perror("mkdtemp");
        return 1;
    }
    std::vector<std::string> paths;
    std::vector<char> bytes(static_cast<std::size_t>(sizeKiB) * 1024);
    std::uint32_t seed = 12345;
    for (int i = 0; i < files; ++i) {
        for (char& b : bytes)
            b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
        paths.push_back(std::string(folder) + "/f" + std::to_string(i) + ".bin");
        std::ofstream(paths.back(), std::ios::binary).write(bytes.data(), std::ssize(bytes));
    }
    const std::map<std::string, std::string> expected = Md5sum(paths); // also warms the cache
    bool same = expected.size() == paths.size();

    const auto stage = [&](bool crc) {
        for (const std::string& p : paths) {
            const auto texts = vm::FileChecksumTexts(vm::FromUtf8(p), crc, true);
            same = same && vm::U8(texts.Digest) == expected.at(p);
        }
    };
    const auto mapped = [&](bool crc) {
        for (const std::string& p : paths)
            same = same && MappedDigest(p, crc) == expected.at(p);
    };
    const auto md5sum = [&] { same = same && Md5sum(paths) == expected; };
    const std::vector<std::pair<const char*, std::function<void()>>> sides = {
        {"read, CRC and MD5", [&] { stage(true); }},
        {"read, MD5 alone", [&] { stage(false); }},
        {"mapping, CRC and MD5", [&] { mapped(true); }},
        {"mapping, MD5 alone", [&] { mapped(false); }},
        {"md5sum", md5sum},
    };
    // CPU time too, steadier on a busy machine: this thread's, or md5sum's (a child).
    const auto cpu = [] {
        rusage children{};
        ::getrusage(RUSAGE_CHILDREN, &children);
        const auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return bench::ThreadCpuSeconds() + seconds(children.ru_utime) + seconds(children.ru_stime);
    };
    std::vector<std::vector<double>> times(sides.size()), cpus(sides.size());
    for (int r = 0; r < runs; ++r)
        for (std::size_t s = 0; s < sides.size(); ++s) {
            const auto start = bench::Clock::now();
            const double cpuStart = cpu();
            sides[s].second();
            times[s].push_back(bench::Seconds(start));
            cpus[s].push_back(cpu() - cpuStart);
        }
    fs::remove_all(folder);

    const double mib = static_cast<double>(files) * static_cast<double>(sizeKiB) / 1024.0;
    std::printf("%d files of %ld KiB (%.0f MiB), medians of %d runs, warm cache\n", files, sizeKiB,
                mib, runs);
    std::vector<double> medians, cpuMedians;
    for (std::size_t s = 0; s < sides.size(); ++s) {
        medians.push_back(Median(times[s]));
        cpuMedians.push_back(Median(cpus[s]));
    }
    std::printf("  %-22s %10s %9s %10s %17s\n", "", "elapsed", "MiB/s", "CPU", "speed / md5sum's");
    for (std::size_t s = 0; s < sides.size(); ++s)
        std::printf("  %-22s %7.0f ms %9.0f %7.0f ms %8.2f (CPU %.2f)\n", sides[s].first,
                    medians[s] * 1000, mib / medians[s], cpuMedians[s] * 1000,
                    medians.back() / medians[s], cpuMedians.back() / cpuMedians[s]);
    std::printf("read / mapping speed: CRC and MD5 %.2f (CPU %.2f), MD5 alone %.2f (CPU %.2f)\n",
                medians[2] / medians[0], cpuMedians[2] / cpuMedians[0], medians[3] / medians[1],
                cpuMedians[3] / cpuMedians[1]);
    if (!same) {
        std::printf("the digests differ from md5sum's\n");
        return 1;
    }
    std::printf("every digest equals md5sum's\n");
    return 0;
}
