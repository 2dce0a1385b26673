// registry_stage: the registry stage over a real Wine prefix's registry (system.reg and
// user.reg) with generated registry trace records: exact keys, key prefixes, value
// prefixes and data substrings, most of them missing. Prints the record tests per second
// and the stage's wall time, split into the definitions store's share (reading records
// and resolving their texts) and the registry's share, and the same records tested
// against a plain hash set of the prefix's key paths as a floor.
//
//   registry_stage [PREFIX [RECORDS]]   (defaults ../shared/fixtures/wine-8.0-prefix, 100000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "bench/BenchClock.h"
#include "defstore/DefFile.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/FoundTraceList.h"
#include "defstore/SectionTypes.h"
#include "defstore/TraceReg.h"
#include "engine/IdentifyRegistryObj.h"
#include "engine/KXEngine.h"
#include "platform/BaseRegistry.h"
#include "platform/Exceptions.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;
using bench::ThreadCpuSeconds;

// The path is relative to the root key and has no leading backslash; Walk adds one when it opens
// the key. Values of other types appear in values alone, so texts can be empty while values is
// not.
struct TKey {
    std::u16string path;
    std::vector<std::u16string> values; // names
    // The string values with at least four characters: name and data.
    std::vector<std::pair<std::u16string, std::u16string>> texts;
};

// Every key below root (depth first), with its value names and string data.
void Walk(vm::TBaseRegistry& registry, const std::u16string& path, std::vector<TKey>& out) {
    // A key that cannot be opened is left out together with everything below it, without an error.
    // The first call passes an empty path and so opens the root as a single backslash.
    if (!registry.OpenKeyReadOnly(u"\\" + path))
        return;
    TKey key{path, {}, {}};
    vm::TWideStringList names;
    registry.GetValueNames(names);
    for (int i = 0; i < names.Count(); ++i) {
        key.values.push_back(names.Get(i));
        if (registry.GetDataType(names.Get(i)) == vm::rdString) {
            const std::u16string text = registry.ReadString(names.Get(i));
            // MakeRecords later cuts the middle out of this text, from a quarter of its length on
            // for half its length. Four characters are the least that still give two to search
            // for, those at offsets 1 and 2.
            if (text.size() >= 4)
                key.texts.emplace_back(names.Get(i), text);
        }
    }
    // The subkey names are copied out and the key is closed before the recursion, because the
    // deeper calls open their keys through this same registry object.
    vm::TWideStringList subkeys;
    registry.GetKeyNames(subkeys);
    registry.CloseKey();
    // The root itself is not recorded, so every path in the result has at least one component.
    if (!path.empty())
        out.push_back(key);
    for (int i = 0; i < subkeys.Count(); ++i)
        Walk(registry, path.empty() ? subkeys.Get(i) : path + u"\\" + subkeys.Get(i), out);
}

// Opens the given root for reading and collects the whole tree below it. The order is parents
// before their subkeys, as Walk adds a key before it descends.
std::vector<TKey> Keys(vm::HKEY root) {
    auto registry = vm::CreateRegistry(vm::KEY_READ);
    registry->SetRootKey(root);
    std::vector<TKey> keys;
    Walk(*registry, u"", keys);
    return keys;
}

// One generated trace, still with its texts in full; WriteDefinitions turns them into string
// numbers. The root is 1 for the user's keys and 2 for the machine's, and the hash set in main
// uses the same digits.
struct TRecord {
    std::uint8_t root;
    std::u16string key, value, data;
    std::uint8_t flags;
};

std::string Le32(std::uint32_t v) {
    return vm::TDefFileBuilder::Le32(v);
}

// The records as a master file; each distinct text is stored once.
void WriteDefinitions(const fs::path& dir, const std::vector<TRecord>& records) {
    vm::TDefFileBuilder builder;
    builder.DefVersion = 1;
    builder.AddConstantString(vm::kListSerialId, u"BENCH-1");
    // The single ttSpy record is 4 + 4 + 15 = 23 bytes, the size passed beside it. Its first field
    // is 1, the number that each registry record below carries in its second field.
    builder.AddRecords(vm::ttSpy, 23, {Le32(1) + Le32(0) + std::string(15, '\0')});
    std::map<std::u16string, std::uint32_t> phrases, components, paths;
    const auto phrase = [&](const std::u16string& text) {
        // The size is taken before the insertion, so a new text gets the next number from 0 on. It
        // is added to the builder in the same step, which keeps the numbers in the order of the
        // added strings. A repeated text only returns its earlier number.
        auto [it, added] = phrases.try_emplace(text, static_cast<std::uint32_t>(phrases.size()));
        if (added)
            builder.AddConstantString(vm::kListPhrase, text);
        return it->second;
    };
    // Stores a key path as the numbers of its components, two UTF-16 units each, and returns the
    // number of the path. If the first path is Software\Zq1\Zq2, its components get 0, 1 and 2,
    // and the stored text is the six units 0, 0, 1, 0, 2, 0.
    const auto path = [&](const std::u16string& key) {
        if (auto it = paths.find(key); it != paths.end())
            return it->second;
        std::u16string indirect;
        std::size_t from = 0;
        // The search stops at the end of the key when no backslash is left, so the last component
        // is taken too; from then becomes size + 1 and ends the loop. An empty key still gives one
        // empty component.
        while (from <= key.size()) {
            const std::size_t to = std::min(key.find(u'\\', from), key.size());
            const std::u16string part = key.substr(from, to - from);
            auto [it, added] =
                components.try_emplace(part, static_cast<std::uint32_t>(components.size()));
            if (added)
                builder.AddConstantString(vm::kListBranchOrPath, part);
            // The low half goes first. Component 70000, for example, is stored as 4464 followed by
            // 1.
            indirect += static_cast<char16_t>(it->second & 0xFFFF);
            indirect += static_cast<char16_t>(it->second >> 16);
            from = to + 1;
        }
        builder.AddConstantString(vm::kListIndirectBoP, indirect);
        // Counted before the insertion, like the other numbers, so that it matches the order in
        // which the paths were added to the builder.
        const auto index = static_cast<std::uint32_t>(paths.size());
        paths.emplace(key, index);
        return index;
    };
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TRecord& r = records[i];
        // Six 32-bit numbers and two single bytes make the 26 bytes declared in AddRecords below.
        // Record numbers start at 1, while the string numbers start at 0.
        std::string record = Le32(static_cast<std::uint32_t>(i + 1)) + Le32(1) + Le32(path(r.key));
        record += Le32(phrase(r.value)) + Le32(phrase(r.data)) + Le32(phrase(u""));
        record += static_cast<char>(r.root);
        record += static_cast<char>(r.flags);
        bytes.push_back(record);
    }
    builder.AddRecords(vm::ttRegistry, 26, bytes);
    builder.WriteMasterFile(vm::FromUtf8((dir / "masters.mst").string()));
    builder.WriteConstantPart(vm::FromUtf8((dir / "Masters.const").string()));
}

// A mix of the four record shapes over the prefix's keys; one in ten aims at something
// that exists, and half of the others name keys no prefix has.
std::vector<TRecord> MakeRecords(long count, const std::vector<TKey>& machine,
                                 const std::vector<TKey>& user) {
    // The fixed seed makes repeated runs over the same prefix and count test the same records, so
    // that their times can be compared. Adding or moving a draw changes all the records after it.
    std::mt19937 rng(20260101);
    // The list must hold at least one key, since the index is a remainder by its size.
    const auto pick = [&](const std::vector<TKey>& keys) -> const TKey& {
        return keys[rng() % keys.size()];
    };
    const auto noise = [&] { return vm::FromUtf8("Zq" + std::to_string(rng() % 1000000)); };
    // Gives Software for Software\Wine, and an empty text for a key of one component.
    const auto parentOf = [](const std::u16string& key) {
        const auto slash = key.rfind(u'\\');
        return slash == std::u16string::npos ? std::u16string() : key.substr(0, slash);
    };
    std::vector<TRecord> records;
    records.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        // About one record in five is aimed at the user's keys, the rest at the machine's.
        const bool perUser = rng() % 5 == 0;
        const TKey& k = pick(perUser ? user : machine);
        const bool hit = rng() % 10 == 0;
        // About 10 % of the records are hits, 45 % name an invented key, and the other 45 % start
        // from a real key but miss further down. The last group makes the stage look beyond a key
        // that fails to open.
        const bool elsewhere = !hit && rng() % 2 == 0;
        std::u16string key = elsewhere ? u"Software\\" + noise() + u"\\" + noise() : k.path;
        // The zero flags are a placeholder: each case below sets its own.
        TRecord r{static_cast<std::uint8_t>(perUser ? 1 : 2), key, u"", u"", 0};
        switch (i % 4) {
        case 0: // exact key
            r.flags = 0x1C;
            // An invented key is missing already. A real one gets an invented subkey, so that its
            // parent exists and only the last step fails.
            if (!hit && !elsewhere)
                r.key += u"\\" + noise();
            break;
        case 1: { // key prefix
            r.flags = 0x08;
            // Without a backslash, rfind gives npos, and adding 1 wraps to 0, so the whole key is
            // taken. A hit on Software\Wine keeps that text as the prefix, while a miss becomes
            // something like Software\Zq123.
            const std::u16string last = key.substr(key.rfind(u'\\') + 1);
            r.key = parentOf(key) + u"\\" + (hit ? last : noise());
            break;
        }
        case 2: // value prefix
            r.flags = 0x04;
            // A hit uses the first two characters of a real value name. A key without values falls
            // back to an invented name, so slightly fewer records than planned may hit.
            r.value =
                hit && !k.values.empty() ? k.values[rng() % k.values.size()].substr(0, 2) : noise();
            break;
        default: // data substring of a named value
            r.flags = 0x0C;
            if (hit && !k.texts.empty()) {
                // Takes the middle of the data, so the match is neither at its start nor at its
                // end. Ten characters give offset 2 and length 5.
                const auto& [name, text] = k.texts[rng() % k.texts.size()];
                r.value = name;
                r.data = text.substr(text.size() / 4, text.size() / 2);
            } else {
                // A miss still names a real value where the key has one. When the key is real too,
                // the record can be rejected only by comparing the data.
                r.value = k.values.empty() ? noise() : k.values[rng() % k.values.size()];
                r.data = noise();
            }
        }
        records.push_back(std::move(r));
    }
    return records;
}

// A Wine prefix made of the fixture's registry files, at a version the program runs on.
fs::path MakePrefix(const fs::path& fixture) {
    // The process number keeps runs at the same time out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("registry_stage_" + std::to_string(getpid()));
    fs::create_directories(dir / "dosdevices");
    fs::create_directories(dir / "drive_c");
    for (const char* name : {"system.reg", "user.reg", "userdef.reg"})
        fs::copy_file(fixture / name, dir / name, fs::copy_options::overwrite_existing);
    // The copies take over the fixture's permissions, which may be read-only, and the append below
    // needs to write to user.reg.
    fs::permissions(dir / "user.reg", fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(dir / "system.reg", fs::perms::owner_write, fs::perm_options::add);
    // The doubled backslash that reaches the file is how the .reg format spells a single one in a
    // section name.
    std::ofstream(dir / "user.reg", std::ios::app)
        << "\n[Software\\\\Wine] 1700000000\n\"Version\"=\"winxp\"\n";
    // The link's target is relative to dosdevices, so it leads to the drive_c folder created
    // beside it.
    fs::create_directory_symlink("../drive_c", dir / "dosdevices" / "c:");
    return dir;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path fixture = argc > 1 ? argv[1] : "../shared/fixtures/wine-8.0-prefix";
    const long count = argc > 2 ? std::atol(argv[2]) : 100000;
    if (!fs::exists(fixture / "system.reg") || count <= 0) {
        std::fprintf(stderr, "usage: registry_stage [PREFIX [RECORDS]]: no %s\n",
                     (fixture / "system.reg").c_str());
        return 2;
    }
    const fs::path prefix = MakePrefix(fixture);
    // The definitions are kept inside the temporary prefix, so that one removal at the end clears
    // both.
    const fs::path defs = prefix / "defs";
    fs::create_directories(defs);
    int rc = 0;
    try {
        // Must come before Keys, so that the registry read there is the one of the copied prefix.
        vm::InitializePlatformForTarget(prefix.string());
        const auto machine = Keys(vm::HKEY_LOCAL_MACHINE);
        const auto user = Keys(vm::HKEY_CURRENT_USER);
        const auto records = MakeRecords(count, machine, user);
        WriteDefinitions(defs, records);
        std::printf("registry: %zu machine keys, %zu user keys; %ld records\n", machine.size(),
                    user.size(), count);

        vm::TKXEngine engine;
        engine.MasterFileName = vm::FromUtf8((defs / "masters.mst").string());
        if (engine.LoadDefinitions() != 0)
            throw vm::WideException(engine.LoadError);

        // The definitions store's share: every record read and its texts resolved.
        double storeWall = 0, storeCpu = 0;
        {
            // The lock lasts for this block only, and the stage below takes it again for itself.
            // The cast holds because the section asked for is ttRegistry.
            vm::TDefFile::TProviderLock section(engine.DefFile, vm::ttRegistry);
            auto& provider = static_cast<vm::TTraceRegProvider&>(*section);
            const auto start = Clock::now();
            const double cpu = ThreadCpuSeconds();
            // The lengths are added up and tested after the loop, so that the compiler cannot drop
            // the reads as unused.
            std::size_t length = 0;
            for (int i = 0; i < provider.Count(); ++i) {
                const auto item = provider.NewItem(i);
                length += item->Text(vm::fields::Registry::KeyPath).size() +
                          item->Text(vm::fields::Registry::ValueName).size() +
                          item->Text(vm::fields::Registry::ValueData).size();
            }
            storeWall = Seconds(start);
            storeCpu = ThreadCpuSeconds() - cpu;
            if (length == 0)
                std::printf("(no text)\n");
        }

        // The stage itself, on this thread, without callbacks.
        std::int32_t items = 0;
        double stageWall = 0, stageCpu = 0;
        {
            vm::TDefFile::TProviderLock section(engine.DefFile, vm::ttRegistry);
            vm::TIdentifyRegistryObj object;
            // The object counts into items through this pointer; items is declared outside the
            // block because it is printed after the object is gone.
            object.CounterRef = &items;
            const auto start = Clock::now();
            const double cpu = ThreadCpuSeconds();
            object.Identify(&*section, &engine.Stats.RegistryTraces);
            stageWall = Seconds(start);
            stageCpu = ThreadCpuSeconds() - cpu;
        }
        // Read before the sweep, which runs on the same engine, so the printed number belongs to
        // the direct call.
        const int found = engine.Stats.RegistryTraces.Count();

        // The same stage in a sweep, with status callbacks as a client would take them.
        engine.Options.SweepFiles = engine.Options.SweepMemory = false;
        engine.Options.SweepCookies = false;
        engine.Options.SweepRegistry = true;
        engine.CallbackInterval = 100;
        // Both are atomic because the callbacks may run on another thread than the loop that waits
        // below.
        std::atomic<long> statuses{0};
        engine.OnStatus = [&](vm::TSweepKind, vm::TStatusInfo*) { ++statuses; };
        std::atomic<bool> complete{false};
        engine.OnSweepComplete = [&](void*) { complete.store(true); };
        const auto sweepStart = Clock::now();
        engine.StartSweep();
        while (!complete.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The callbacks refer to statuses and complete, which are destroyed before the engine, so
        // the sweep has to be over before this scope ends. The wait and up to about a millisecond
        // of polling are part of the sweep's time.
        engine.WaitForSweep();
        const double sweepWall = Seconds(sweepStart);

        // The floor: the same records looked up in a hash set of the lower-cased key paths.
        std::unordered_set<std::u16string> known;
        // The root's digit goes in front of the path, so the same path under both roots stays two
        // entries.
        for (const auto& k : machine)
            known.insert(u"2\\" + vm::LowerText(k.path));
        for (const auto& k : user)
            known.insert(u"1\\" + vm::LowerText(k.path));
        // Building the set is not timed, but making the lower-cased lookup text for each record
        // is.
        const auto floorStart = Clock::now();
        long present = 0;
        // Only root and key are looked up. A record with a real key and an invented value counts
        // as present, so this number is not comparable with the traces found.
        for (const auto& r : records)
            present +=
                known.count(vm::FromUtf8(std::to_string(r.root)) + u"\\" + vm::LowerText(r.key));
        const double floorWall = Seconds(floorStart);

        std::printf("found %d traces, %d (key, value) pairs tested\n", found, items);
        std::printf("stage:         %8.3f s wall, %8.3f s CPU  %12.0f record tests/s "
                    "(%.0f per CPU s), %.0f pair tests/s\n",
                    stageWall, stageCpu, count / stageWall, count / stageCpu, items / stageWall);
        std::printf("  definitions: %8.3f s wall, %8.3f s CPU  (%.0f %% of the stage)\n", storeWall,
                    storeCpu, 100 * storeWall / stageWall);
        // The registry's share is not measured but is what remains after the separate definitions
        // pass. With a stage of 2.0 s and definitions of 0.5 s it prints 1.5 s and 75 %.
        std::printf("  registry:    %8.3f s wall              (%.0f %%, the rest)\n",
                    stageWall - storeWall, 100 * (stageWall - storeWall) / stageWall);
        std::printf("in a sweep:    %8.3f s wall, %ld statuses delivered\n", sweepWall,
                    statuses.load());
        std::printf("hash-set floor:%8.3f s wall  %12.0f record lookups/s (%ld present); the "
                    "stage takes %.1fx\n",
                    floorWall, count / floorWall, present, stageWall / floorWall);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "registry_stage: %s\n", e.what());
        rc = 2;
    }
    // With an error code the removal does not throw, and a failed cleanup leaves the result of the
    // run as it is. The engine was destroyed at the end of the try block.
    std::error_code ec;
    fs::remove_all(prefix, ec);
    return rc;
}
