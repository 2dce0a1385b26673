/*
 * Builds an invented definitions set in two stages and writes it as a master file with its
 * constant part. Strings are added first and counted per list; records follow, and their list
 * fields are reduced by those counts to point at existing entries, so the order of the stages
 * matters. Text comes from running numbers and field values from a generator with a fixed seed, so
 * equal arguments feed the builder equal data.
 */
#include "bench/BenchDefinitions.h"

#include <algorithm>
#include <string>
#include <vector>

#include "defstore/DefFile.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/RecordLayouts.h"
#include "platform/Unicode.h"

namespace bench {

namespace {

// A small deterministic generator, so that every run builds the same file.
struct TRandom {
    std::uint64_t state;
    std::uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Keeps the upper 31 bits: in a generator modulo 2^64 the low bits repeat after short
        // periods, which the modulo operations in Record would expose.
        return static_cast<std::uint32_t>(state >> 33);
    }
};

std::string Record(const vm::TRecordLayout& layout, std::uint32_t id, TRandom& random,
                   const std::vector<long>& listCounts) {
    std::string bytes(layout.recordSize, '\0');
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        const vm::TFieldDescriptor& f = layout.fields[i];
        std::uint32_t value = random.Next();
        if (i == 0) {
            value = id;
        } else if (f.list != 0) {
            // kIndirectPathList marks a kind of field and is not used as a list number here; its
            // entries are counted under kListIndirectBoP.
            const std::uint32_t list =
                f.list == vm::kIndirectPathList ? vm::kListIndirectBoP : f.list;
            const long count = listCounts[list - vm::kFirstLookupList];
            // With 250 entries a value of 1003 becomes index 3; an empty list gives 0 and avoids a
            // division by zero.
            value = count > 0 ? value % static_cast<std::uint32_t>(count) : 0;
        } else if (std::string(f.name) == "folderId") {
            value %= 64;
        }
        // The low four bytes hold the value in little-endian order; bytes beyond them in wider
        // fields are random.
        for (std::uint32_t b = 0; b < f.size; ++b)
            bytes[f.offset + b] = static_cast<char>(b < 4 ? value >> (8 * b) : random.Next());
    }
    return bytes;
}

} // namespace

TLargeDefinitions MakeLargeDefinitions(const std::filesystem::path& dir, long records, long strings,
                                       int constantPercent) {
    TLargeDefinitions made;
    vm::TDefFileBuilder builder;
    builder.DefVersion = 900;
    std::vector<long> listCounts(vm::kLookupListCount, 0);
    // Part of the strings in the constant part, the rest appended by a section.
    constantPercent = std::clamp(constantPercent, 0, 100);
    // Multiplying first keeps the rounding small: 120000 strings at 90 percent give 108000.
    made.constantStrings = strings * constantPercent / 100;
    for (long i = 0; i < made.constantStrings; ++i) {
        const int slot = static_cast<int>(i % vm::kLookupListCount);
        std::u16string text;
        if (slot + vm::kFirstLookupList == static_cast<int>(vm::kListIndirectBoP)) {
            // Paths of one to four components.
            for (long c = 0; c <= i % 4; ++c) {
                const auto index =
                    static_cast<std::uint32_t>((i * 7 + c * 13) % (strings / 12 + 1));
                // Each component takes two UTF-16 units, low half first: index 70000 (0x11170)
                // becomes 0x1170, 0x0001.
                text += static_cast<char16_t>(index & 0xFFFF);
                text += static_cast<char16_t>(index >> 16);
            }
        } else {
            text = u"Sample entry " + vm::FromUtf8(std::to_string(i)) +
                   u" of an invented definitions set";
        }
        builder.AddConstantString(vm::kFirstLookupList + slot, text);
        ++listCounts[static_cast<std::size_t>(slot)];
    }
    std::vector<std::u16string> appended;
    for (long i = made.constantStrings; i < strings; ++i)
        appended.push_back(u"appended " + vm::FromUtf8(std::to_string(i)));
    builder.AddStrings(static_cast<std::uint8_t>(vm::kListPhrase), appended);
    // Must precede the records, or phrase fields would never refer to appended strings.
    listCounts[vm::kListPhrase - vm::kFirstLookupList] += static_cast<long>(appended.size());
    made.strings = strings;

    TRandom random{0x5EEDull};
    // The extra one gives every kind a record even for small requests, so the total can exceed the
    // request: 210000 over 14 kinds makes 15001 each, 210014 in all.
    const long perType = records / vm::kProviderCount + 1;
    for (int type = 0; type < vm::kProviderCount; ++type) {
        const vm::TRecordLayout& layout = vm::RecordLayout(type);
        std::vector<std::string> batch;
        for (long i = 0; i < perType; ++i)
            batch.push_back(Record(layout, static_cast<std::uint32_t>(i + 1), random, listCounts));
        builder.AddRecords(static_cast<std::uint8_t>(type), layout.recordSize, batch);
        made.records += perType;
    }
    builder.WriteConstantPart(vm::FromUtf8((dir / "Masters.const").string()));
    builder.WriteMasterFile(vm::FromUtf8((dir / "masters.mst").string()));
    return made;
}

} // namespace bench
