// trace_lookup: on the large definitions set of defs_load, the time the file provider
// takes to build its four indexes, the lookups per second of FindAll by name and by
// quick CRC, and the process's memory, which must not grow with the indexes (records
// and index entries live in temporary files).
//
//   trace_lookup [RECORDS [STRINGS [LOOKUPS]]]   (defaults 210000, 120000, 200000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/BenchClock.h"
#include "bench/BenchDefinitions.h"
#include "defstore/DefFile.h"
#include "defstore/IndexFreeThread.h"
#include "defstore/TraceFile.h"
#include "defstore/TraceItem.h"
#include "platform/CSIDLs.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideCacheStringList.h"

namespace {

using bench::Clock;
using bench::Seconds;
using bench::StatusKiB;
using bench::ThreadCpuSeconds;

struct TRate {
    double wall; // per second of elapsed time
    double cpu;  // per second of this thread's CPU time
};

// A folder table of three user profiles, as an administrator's sweep sees it.
class TBenchFolders : public vm::TCSIDLsAbstract {
public:
    // Folder numbers 0 to 31 get one path for each of the three users and the others a single
    // path. A file record in folder 5 therefore yields three full-path keys, which makes that
    // index larger than the number of its records.
    TBenchFolders() {
        for (int id = vm::kFirstFolderId; id <= vm::kLastFolderId; ++id) {
            vm::TWideCacheStringList& list = table_.Folder(id);
            const std::u16string name = vm::FromUtf8(std::to_string(id));
            if (id >= 0 && id < 32) {
                for (const char16_t* user : {u"ann", u"bob", u"cid"})
                    list.Add(u"c:\\documents and settings\\" + std::u16string(user) + u"\\folder " +
                             name + u"\\");
            } else {
                list.Add(u"c:\\windows\\folder " + name + u"\\");
            }
        }
    }
    // Each call must be paired with a Release, and the table may be used only in between. The
    // mutex is recursive, so a thread that already holds the table can acquire it again.
    vm::TCSIDLList& Acquire() override {
        lock_.lock();
        return table_;
    }
    void Release() override { lock_.unlock(); }
    // Nothing to do: the table is filled once in the constructor and does not depend on the host.
    void Rebuild() override {}

private:
    std::recursive_mutex lock_;
    vm::TCSIDLList table_;
};

// Lookups per second of FindAll over keys, and how many found something.
TRate LookupRate(vm::TTraceFileProvider& files, int kind, const std::vector<std::u16string>& keys,
                 long lookups, long& hits) {
    vm::TTraceIndexArray found;
    hits = 0;
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    // The keys are used in turn, so they must not be empty. With the default 200000 lookups and a
    // full list of 2000 keys, each key is looked up 100 times, and the rate is mostly that of
    // repeated keys.
    for (long i = 0; i < lookups; ++i)
        if (files.FindAll(kind, keys[static_cast<std::size_t>(i) % keys.size()], found))
            ++hits;
    const auto n = static_cast<double>(lookups);
    return {n / Seconds(start), n / (ThreadCpuSeconds() - cpuStart)};
}

// The keys of the file provider's four indexes in memory, as its build gathers them.
struct TKeyVectors {
    // One list for each index kind, holding pairs of key and record number. A record can appear in
    // several lists, and more than once in the full-path list.
    std::vector<std::pair<std::u16string, std::uint32_t>> keys[vm::kFileIndexCount];
};

TKeyVectors GatherKeys(vm::TDefFile& defs, vm::TTraceFileProvider& files) {
    TKeyVectors out;
    // Held for the whole loop, because the paths used below are read directly from the shared
    // table.
    vm::TCSIDLsLock folders(defs.FolderTable());
    const int count = files.Count();
    for (int i = 0; i < count; ++i) {
        const auto item = files.NewItem(i);
        const std::uint8_t flags = item->Flags();
        const auto record = static_cast<std::uint32_t>(i);
        // The flags decide on the quick CRC, name-only and full-path lists. The name list takes
        // every record whose name is not empty, whatever its flags.
        if (flags & vm::ffQuickCrcIndex)
            out.keys[vm::fiQuickCrc].emplace_back(item->QuickCrcText(), record);
        const std::u16string name = item->Text(vm::fields::File::FileName);
        if (!name.empty())
            out.keys[vm::fiName].emplace_back(name, record);
        if (flags & vm::ffNameOnlyIndex)
            out.keys[vm::fiNameOnly].emplace_back(name, record);
        // A folder number for which FolderPaths returns null adds no key. Otherwise each path of
        // the folder is put in front of the record's own: with folder 5 and x.exe, the first key
        // is c:\documents and settings\ann\folder 5\x.exe, then come those of bob and cid.
        if (flags & vm::ffFullPathIndex)
            if (vm::TWideCacheStringList* paths = vm::FolderPaths(
                    folders.Table(), item->GetFolderId(vm::fields::File::FolderId))) {
                const std::u16string path = item->Text(vm::fields::File::Path);
                for (int p = 0; p < paths->Count(); ++p)
                    out.keys[vm::fiFullPath].emplace_back(paths->Get(p) + path, record);
            }
    }
    return out;
}

bool KeyLess(const std::pair<std::u16string, std::uint32_t>& a,
             const std::pair<std::u16string, std::uint32_t>& b) {
    // Compares the keys alone. Entries with equal keys are left to the stable sort, which keeps
    // them in record order. The search in VectorLookups relies on this same comparison.
    return vm::TWideCacheStringList::CompareIgnoringCase(a.first, b.first) < 0;
}

// FindAll on a sorted in-memory vector: the first equal key, then every equal one.
long VectorLookups(const std::vector<std::pair<std::u16string, std::uint32_t>>& sorted,
                   const std::vector<std::u16string>& keys, long lookups, double& seconds) {
    long hits = 0;
    std::vector<std::uint32_t> found;
    const auto start = Clock::now();
    for (long i = 0; i < lookups; ++i) {
        const std::u16string& key = keys[static_cast<std::size_t>(i) % keys.size()];
        // Needs a vector sorted with KeyLess; in any other order the binary search could miss keys
        // that are there.
        auto at = std::lower_bound(
            sorted.begin(), sorted.end(), key, [](const auto& entry, const std::u16string& k) {
                return vm::TWideCacheStringList::CompareIgnoringCase(entry.first, k) < 0;
            });
        // Clearing keeps the vector's capacity, so later lookups seldom allocate.
        found.clear();
        for (; at != sorted.end() &&
               vm::TWideCacheStringList::CompareIgnoringCase(at->first, key) == 0;
             ++at)
            found.push_back(at->second);
        if (!found.empty())
            ++hits;
    }
    seconds = Seconds(start);
    return hits;
}

} // namespace

int main(int argc, char** argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 210000;
    const long strings = argc > 2 ? std::atol(argv[2]) : 120000;
    const long lookups = argc > 3 ? std::atol(argv[3]) : 200000;
    // Text that is not a number is read as 0 by atol and ends here as well.
    if (records <= 0 || strings <= 0 || lookups <= 0) {
        std::fprintf(stderr, "usage: trace_lookup [RECORDS [STRINGS [LOOKUPS]]]\n");
        return 2;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("trace_lookup." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int rc = 0;
    try {
        const bench::TLargeDefinitions set = bench::MakeLargeDefinitions(dir, records, strings);
        // Declared before defs and so destroyed after it, because defs is given a pointer to this
        // table.
        TBenchFolders folders;
        vm::TDefFile defs;
        defs.SetFolderTable(&folders);
        defs.Open(vm::FromUtf8((dir / "masters.mst").string()), u"unknown");
        // Taken after the definitions are open and before an index is asked for, as the base for
        // the figure with the indexes.
        const long rssLoaded = StatusKiB("VmRSS");

        // Held to the end of the try block, since the builds and lookups below all work on this
        // provider.
        vm::TDefFile::TProviderLock lock(defs, vm::ttFile);
        vm::TTraceFileProvider& files = defs.FileProvider();
        const int fileRecords = files.Count();
        const auto buildStart = Clock::now();
        const double buildCpuStart = ThreadCpuSeconds();
        // Only this request is timed. The other kinds are asked for in the counting loop below,
        // after the clock and the memory have been read.
        files.GetIndex(vm::fiName);
        const double build = Seconds(buildStart);
        const double buildCpu = ThreadCpuSeconds() - buildCpuStart;
        const long rssIndexed = StatusKiB("VmRSS");
        // VmHWM is the highest resident size since the process started, so it also covers making
        // the definitions set. It has to be read before the in-memory vectors are built, or they
        // would count too.
        const long peakIndexed = StatusKiB("VmHWM");
        long entries[vm::kFileIndexCount] = {};
        for (int kind = 0; kind < vm::kFileIndexCount; ++kind)
            entries[kind] = files.GetIndex(kind)->Count();

        // Keys as the stages meet them: names and CRCs of records (hits) and of files
        // that are no spy (misses), half and half.
        std::vector<std::u16string> names;
        std::vector<std::u16string> crcs;
        // Every seventh record spreads the keys over the set. Each turn adds two names and two
        // CRCs, so the lists stop at 2000 entries after 1000 records, the last of them number
        // 6993, or earlier in a small set.
        for (int i = 0; i < fileRecords && names.size() < 2000; i += 7) {
            const auto item = files.NewItem(i);
            names.push_back(item->Text(vm::fields::File::FileName));
            names.push_back(u"clean file " + vm::FromUtf8(std::to_string(i)) + u".dll");
            crcs.push_back(item->QuickCrcText());
            // The product wraps at 32 bits: record 0 gives 0 and record 7 gives 1401181143. The
            // multiplier is odd, so different records give different values. One may still equal a
            // real CRC, which is why hits are counted and not assumed to be half.
            crcs.push_back(vm::CrcText(static_cast<std::uint32_t>(i) * 2654435761u));
        }
        long nameHits = 0;
        long crcHits = 0;
        const TRate byName = LookupRate(files, vm::fiName, names, lookups, nameHits);
        const TRate byCrc = LookupRate(files, vm::fiQuickCrc, crcs, lookups, crcHits);

        // The same keys in sorted in-memory vectors, in the same run: gathered from the
        // records as the build gathers them, then sorted (stably, ignoring case).
        const auto vectorStart = Clock::now();
        // The clock started before the gathering, so vectorBuild includes it, and the sorting time
        // printed is the difference of the two.
        TKeyVectors vectors = GatherKeys(defs, files);
        const double gathered = Seconds(vectorStart);
        for (auto& keys : vectors.keys)
            std::stable_sort(keys.begin(), keys.end(), KeyLess);
        const double vectorBuild = Seconds(vectorStart);
        double vectorNameSeconds = 0;
        double vectorCrcSeconds = 0;
        // Only the times are used here; the numbers of hits returned are ignored.
        VectorLookups(vectors.keys[vm::fiName], names, lookups, vectorNameSeconds);
        VectorLookups(vectors.keys[vm::fiQuickCrc], crcs, lookups, vectorCrcSeconds);

        std::printf("definitions: %ld records (%d file records), %ld strings\n", set.records,
                    fileRecords, set.strings);
        std::printf("index entries: name-only %ld, name %ld, full path %ld, quick CRC %ld\n",
                    entries[vm::fiNameOnly], entries[vm::fiName], entries[vm::fiFullPath],
                    entries[vm::fiQuickCrc]);
        std::printf("index build:          %.3f s (%.3f s CPU)\n", build, buildCpu);
        std::printf(
            "FindAll by name:      %.0f lookups/s (%.0f per CPU second; %ld of %ld found)\n",
            byName.wall, byName.cpu, nameHits, lookups);
        std::printf(
            "FindAll by quick CRC: %.0f lookups/s (%.0f per CPU second; %ld of %ld found)\n",
            byCrc.wall, byCrc.cpu, crcHits, lookups);
        // A ratio above 1 means that the provider's index took longer to build than the sorted
        // vectors.
        std::printf("sorted vectors:       build %.3f s (%.3f s gathering the keys, %.3f s "
                    "sorting); index build / vector build %.2f\n",
                    vectorBuild, gathered, vectorBuild - gathered, build / vectorBuild);
        std::printf("vector lookups:       by name %.0f/s, by quick CRC %.0f/s\n",
                    static_cast<double>(lookups) / vectorNameSeconds,
                    static_cast<double>(lookups) / vectorCrcSeconds);
        std::printf("memory: %ld KiB after loading, %ld KiB with the indexes, peak %ld KiB "
                    "(before the vectors)\n",
                    rssLoaded, rssIndexed, peakIndexed);
    } catch (const vm::WideException& e) {
        // The failure is reported and the run goes on to the cleanup below, so the temporary
        // folder is removed in this case too.
        std::fprintf(stderr, "trace_lookup: %s\n", e.what());
        rc = 1;
    }
    // The provider's definitions went with the try block. Waiting here lets the index-freeing
    // threads finish before the folder is deleted and the process ends.
    vm::TIndexFreeThread::WaitForAll();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
