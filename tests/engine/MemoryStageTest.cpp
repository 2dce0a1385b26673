// The LSP and memory stages against synthetic targets: the Winsock catalog read from the
// registry, provider files found and marked, processes and modules walked (with a
// process list the test supplies), Browser Helper Objects, and offset patterns matched
// in generated PE files on disk and in this process's own memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "defstore/DefFile.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/FoundTraceList.h"
#include "defstore/FoundTraceMemItem.h"
#include "defstore/SectionTypes.h"
#include "engine/IdentifyLSPObj.h"
#include "engine/IdentifyMemObj.h"
#include "engine/KXEngine.h"
#include "engine/LSPChain.h"
#include "engine/OffsetMatcher.h"
#include "engine/ProcessList.h"
#include "platform/Errors.h"
#include "platform/Hex.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "tests/support/TestPE.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using Le = TDefFileBuilder;

// ---- definitions -----------------------------------------------------------------

struct OffsetEntryDef {
    // Distance from the reference point. It counts in the loaded layout even when the bytes come
    // from a file: 0x2004 means 0x2004 past the image base.
    std::uint32_t offset;
    // The pattern as hex digits, two per byte: "535059" stands for the three bytes of SPY.
    std::string hex;
    // The search direction: okAfter adds the offset to the reference, okBefore subtracts it, and
    // okAnywhere hits wherever the bytes occur in the image.
    std::uint8_t kind;
    // What the offset is counted from: kOffsetFromImageBase picks the start of the image, while
    // the cases below using 0 or 1 count from the entry point.
    std::uint8_t reference;
};

// One offset record with its patterns. WriteDefs splits it into a detail row and one match row per
// entry, joined by id.
struct OffsetDef {
    std::uint32_t id;
    std::uint32_t spyId;
    // How many entries must hit before the record matches. It may be lower than the number of
    // entries, so 2 of 3 is enough when this is 2.
    std::uint8_t required;
    std::vector<OffsetEntryDef> entries;
};

// What a test wants in its definition files. An empty vector leaves the matching section out
// altogether, so tests fill in just the parts they use.
struct Defs {
    std::vector<std::uint32_t> spies;                                          // serial "SER-<id>"
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::u16string>> lsp; // id, spy, file
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::u16string>> files; // name-only
    std::vector<OffsetDef> offsets;
};

// Serialises the definitions as fixed-length records plus lists of constant strings. Records refer
// to strings by their index in a list, so the order in which strings are added must agree with the
// indices written here. Field widths must add up to the record length passed to AddRecords.
void WriteDefs(const std::string& folder, const Defs& d) {
    TDefFileBuilder b;
    std::uint32_t phrase = 0;
    // Returns the index of the phrase just added. LSP and file names share this list and this
    // counter, so with two LSP names the first file name gets index 2. Adding a phrase without
    // going through here would shift the later indices.
    const auto addPhrase = [&](const std::u16string& text) {
        b.AddConstantString(kListPhrase, text);
        return phrase++;
    };
    // Path index 0: the empty path of name-only file records.
    b.AddConstantString(kListIndirectBoP, u"");
    std::vector<std::string> spies, lsp, files, details, matches;
    for (std::size_t i = 0; i < d.spies.size(); ++i) {
        b.AddConstantString(kListSerialId, u"SER-" + FromUtf8(std::to_string(d.spies[i])));
        // The second field is the serial's position in its list, not the spy id. With spies {7, 8,
        // 9}, spy 9 refers to serial index 2. Two 4-byte numbers and 15 zero bytes make the 23
        // bytes declared below.
        spies.push_back(Le::Le32(d.spies[i]) + Le::Le32(static_cast<std::uint32_t>(i)) +
                        std::string(15, '\0'));
    }
    for (const auto& [id, spy, name] : d.lsp)
        lsp.push_back(Le::Le32(id) + Le::Le32(spy) + Le::Le32(addPhrase(name)));
    for (const auto& [id, spy, name] : d.files) {
        std::string r = Le::Le32(id) + Le::Le32(spy) + Le::Le32(addPhrase(name));
        // The last number is the path index, 0, which is the empty string added above. The record
        // is 12 + 24 + 4 + 2 = 42 bytes long.
        r += std::string(24, '\0') + Le::Le32(0);
        r += '\0';
        r += '\x20'; // the name alone identifies the file
        files.push_back(r);
    }
    // Both counters run on across all offset records: the pattern index starts at 0 because it
    // points into the pattern list, the match ids start at 1. Resetting either per record would
    // make entries of different records share a pattern or an id.
    std::uint32_t pattern = 0, matchId = 1;
    for (const auto& o : d.offsets) {
        std::string r = Le::Le32(o.id) + Le::Le32(o.spyId);
        r += static_cast<char>(o.required);
        r += '\0';
        details.push_back(r);
        for (const auto& e : o.entries) {
            b.AddConstantString(kListOffset, FromUtf8(e.hex));
            // The owning record's id in the second field is the sole link from a match row to its
            // detail row. Four numbers, two single bytes and a closing number give 22 bytes.
            std::string m =
                Le::Le32(matchId++) + Le::Le32(o.id) + Le::Le32(e.offset) + Le::Le32(pattern++);
            m += static_cast<char>(e.kind);
            m += static_cast<char>(e.reference);
            m += Le::Le32(0);
            matches.push_back(m);
        }
    }
    if (!spies.empty())
        b.AddRecords(ttSpy, 23, spies);
    if (!lsp.empty())
        b.AddRecords(ttLSP, 12, lsp);
    if (!files.empty())
        b.AddRecords(ttFile, 42, files);
    if (!details.empty())
        b.AddRecords(ttOffsetDetail, 10, details);
    if (!matches.empty())
        b.AddRecords(ttOffsetMatch, 22, matches);
    // Both files have to land in the same folder: Load names just the master file to the engine.
    b.WriteMasterFile(FromUtf8(folder + "/masters.mst"));
    b.WriteConstantPart(FromUtf8(folder + "/Masters.const"));
}

// ---- the Winsock catalog ---------------------------------------------------------

// A PackedCatalogItem value as Wine registry text.
std::string PackedItem(const std::string& path, const std::u16string& protocol,
                       std::uint32_t entryId, std::size_t size = kLSPPathField + 628) {
    // Builds the full value first and cuts it afterwards, so the writes below stay in bounds even
    // when a short size is asked for. The path field comes first, followed by a 628-byte protocol
    // description with the entry id at 36 and the name at 116.
    std::string bytes(kLSPPathField + 628, '\0');
    std::copy(path.begin(), path.end(), bytes.begin());
    // Stores the id low byte first: 1003 is 0x3EB and becomes EB 03 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[kLSPPathField + 36 + static_cast<std::size_t>(i)] =
            static_cast<char>(entryId >> (8 * i));
    // Writes the name as UTF-16 with the low byte first. The high bytes stay zero from the fill,
    // so names must keep to characters below 0x100.
    for (std::size_t i = 0; i < protocol.size(); ++i)
        bytes[kLSPPathField + 116 + 2 * i] = static_cast<char>(protocol[i]);
    // Cuts the value for the short case; a size above the full length would be padded with 'x'.
    bytes.resize(size, 'x');
    std::string text = "hex:";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        static const char* digits = "0123456789abcdef";
        if (i)
            text += ',';
        // The cast keeps bytes from 0x80 up from turning into negative indices where char is
        // signed. The text starts "hex:25,53" for a path that begins with "%S".
        text += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        text += digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return text;
}

// Forms one registry key with its single value. Backslashes are doubled in the resulting text, as
// the registry file format escapes them, hence four in the source for each separator. The value
// goes in unquoted because it is typed hex data.
std::string CatalogEntry(const std::string& key, const std::string& value) {
    return "[System\\\\CurrentControlSet\\\\Services\\\\WinSock2\\\\Parameters\\\\Protocol_"
           "Catalog9\\\\Catalog_Entries\\\\" +
           key + "] 1700000000\n\"PackedCatalogItem\"=" + value + "\n";
}

// Two entries of one provider, a bare name on the search path, a bare name nowhere,
// one value cut short and one path without its zero.
std::string Catalog() {
    return CatalogEntry("000000000001", PackedItem("%SystemRoot%\\system32\\mswsock.dll",
                                                   u"MSAFD Tcpip [TCP/IP]", 1001)) +
           CatalogEntry("000000000002", PackedItem("%SystemRoot%\\system32\\mswsock.dll",
                                                   u"MSAFD Tcpip [UDP/IP]", 1002)) +
           CatalogEntry("000000000003", PackedItem("spyhook.dll", u"Spy Layer", 1003)) +
           CatalogEntry("000000000004", PackedItem("absent.dll", u"Gone Layer", 1004)) +
           CatalogEntry("000000000005", PackedItem("short.dll", u"Short", 1005, 300)) +
           CatalogEntry("000000000006", PackedItem(std::string(260, 'a'), u"Unended", 1006));
}

// Warnings and errors reported while the object lives.
class Reports {
public:
    // The callback runs on whichever thread reports, so each access to the lines takes the lock.
    // The members it uses are declared before recorder_ and are therefore ready when it is built.
    Reports()
        : recorder_(this, [this](ErrorLevel, const std::u16string&, const std::u16string& m) {
              std::lock_guard guard(lock_);
              lines_.push_back(U8(m));
          }) {
        GeneralError().Subscribe(recorder_, MakeLevelSet({elWarning, elError}));
    }
    // Unsubscribing in the destructor body comes before the members are destroyed, so no report
    // can reach a dead lock or vector.
    ~Reports() { GeneralError().Unsubscribe(recorder_); }
    // Hands out a copy made under the lock, so a caller can go on reading it while further reports
    // arrive.
    std::vector<std::string> Lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
    ErrorCallback recorder_;
};

// Wraps a stage and overrides its two notification methods to keep what it reports. The base
// versions are not called.
template <class TObj> class Recorded : public TObj {
public:
    void FoundTrace(TFoundTraceItem* item, TFoundInfo* info) override {
        // The downcast relies on the memory stages passing TFoundTraceMemItem objects. The pointer
        // is stored without ownership, so tests read it while the list given to Identify is still
        // alive; the position is copied.
        found.push_back({static_cast<TFoundTraceMemItem*>(item), info->Position});
    }
    void Status(TStatusInfo* info) override { statuses.push_back(U8(info->Text)); }
    std::vector<std::pair<TFoundTraceMemItem*, std::int32_t>> found;
    std::vector<std::string> statuses;
};

// Fixture that writes definitions into a scratch directory and loads them through the real engine.
// The directory is declared first, so it outlives the engine that read from it.
class Stages : public ::testing::Test {
protected:
    // Must run before a test locks a section of the engine's DefFile, since this is what fills it.
    void Load(const Defs& defs) {
        WriteDefs(dir_.Path(), defs);
        engine_.MasterFileName = FromUtf8(dir_ / "masters.mst");
        ASSERT_EQ(engine_.LoadDefinitions(), 0) << U8(engine_.LoadError);
    }
    test::ScratchDir dir_;
    TKXEngine engine_;
};

TEST_F(Stages, CatalogGivesEachProviderFileOnceAsAFullPath) {
    test::SyntheticTarget target(Catalog(), "", {"C:\\windows\\spyhook.dll=MZ"});
    Reports reports;
    // The catalog is read during construction, so the target and the report recorder have to exist
    // before this line.
    const TLSPChain chain;
    // Six entries are in the registry, but the cut one and the unended one are dropped, which
    // leaves 1001 to 1004.
    EXPECT_EQ(chain.ProtocolCount, 4);
    ASSERT_EQ(chain.Entries.size(), 4u);
    EXPECT_EQ(U8(chain.Entries[1].ProtocolName), "MSAFD Tcpip [UDP/IP]");
    EXPECT_EQ(chain.Entries[2].CatalogEntryId, 1003u);
    std::vector<std::string> files;
    for (const auto& f : chain.Files)
        files.push_back(U8(f));
    // Files keep the order of first appearance, in upper case. Entries 1 and 2 expand to the same
    // path and give one file, spyhook.dll is found in the Windows directory, and absent.dll, found
    // nowhere, falls back to the system directory.
    EXPECT_EQ(files, (std::vector<std::string>{"C:\\WINDOWS\\SYSTEM32\\MSWSOCK.DLL",
                                               "C:\\WINDOWS\\SPYHOOK.DLL",
                                               "C:\\WINDOWS\\SYSTEM32\\ABSENT.DLL"}));
    const auto lines = reports.Lines();
    // One warning for each dropped entry, in catalog order. The provider file that does not exist
    // causes none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("000000000005"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("no terminating zero"), std::string::npos) << lines[1];
}

TEST_F(Stages, LSPStageMarksAProviderAndReportsAMissingCatalogOnce) {
    // The definition has a bare name in mixed case, while the catalog yields a full upper-case
    // path, so a hit needs the path stripped and the case ignored.
    Load({{7}, {{5020, 7, u"SpyHook.dll"}}, {}, {}});
    // Held for the whole test, because both the stage inside the block and the one after it read
    // this section.
    TDefFile::TProviderLock section(engine_.DefFile, ttLSP);
    {
        // The block ends this target before the one without a catalog is set up.
        test::SyntheticTarget target(Catalog(), "", {"C:\\windows\\spyhook.dll=MZ"});
        Recorded<TIdentifyLSPObj> stage;
        TFoundTraceMemList list;
        stage.Identify(&*section, &list);
        ASSERT_EQ(stage.found.size(), 1u);
        const auto& [item, position] = stage.found[0];
        // Positions count distinct files from 1, not catalog entries: spyhook.dll is catalog entry
        // 3, but the two mswsock.dll entries count once.
        EXPECT_EQ(position, 2); // the second distinct provider
        EXPECT_EQ(U8(item->Name), "C:\\WINDOWS\\SPYHOOK.DLL");
        EXPECT_TRUE(item->IsLsp);
        EXPECT_TRUE(item->InModule);
        EXPECT_EQ(item->SpyId, 7u);
        EXPECT_EQ(item->TraceId, 5020u);
        EXPECT_EQ(U8(item->SpyLabel), "SER-7");
        EXPECT_EQ(list.Count(), 1);

        // Verify works from a name alone, here in another letter case, and fills in the trace id
        // on a match. A provider that is in the catalog but has no definition is refused.
        TFoundTraceMemItem again;
        again.Name = u"c:\\windows\\spyhook.dll";
        EXPECT_TRUE(stage.Verify(&again, &*section));
        EXPECT_EQ(again.TraceId, 5020u);
        TFoundTraceMemItem other;
        other.Name = u"C:\\WINDOWS\\SYSTEM32\\MSWSOCK.DLL";
        EXPECT_FALSE(stage.Verify(&other, &*section));
    }
    test::SyntheticTarget bare;
    Reports reports;
    Recorded<TIdentifyLSPObj> stage;
    TFoundTraceMemList list;
    stage.Identify(&*section, &list);
    EXPECT_TRUE(stage.found.empty());
    // Comparing the whole vector proves that the missing catalog gives exactly one report, and
    // that it is an error result rather than a find.
    EXPECT_EQ(reports.Lines(), std::vector<std::string>{
                                   "LSP sweep failed to execute.  Error: Winsock2 not present."});
}

// ---- offset patterns ---------------------------------------------------------------

// Entry point 0x1010 inside .text; the code there starts with "55 8B EC", the image's
// data holds "SPYDATA".
test::PESpec SpySpec(const std::string& firstSection = ".text") {
    // The filler puts the three code bytes at 0x1000 + 0x10, the entry point. In the data section
    // four dots come before SPYDATA, so it starts at 0x2004.
    std::string text(0x100, '\x90');
    text.replace(0x10, 3, "\x55\x8B\xEC");
    return {0x1010, {{firstSection, 0x1000, text}, {".data", 0x2000, "....SPYDATA...."}}};
}

TEST(OffsetMatcher, EntriesHitByKindAndReferenceAndRecordsNeedTheirCount) {
    const std::string file = test::MakePEFile(SpySpec());
    TPEImage image;
    std::string error;
    // The span only borrows the string's bytes, so the file has to stay alive and unchanged for
    // all the matching below.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()),
                                              file.size());
    ASSERT_TRUE(ParsePEImage(bytes, image, error)) << error;
    const auto bytesOf = [](const std::string& s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    struct Case {
        const char* name;
        TOffsetEntry entry;
        bool hit;
    };
    // Worked positions: 0x10 before the entry point is 0x1010 - 0x10 = 0x1000, the start of the
    // filler. 5 before the image base would be negative and is clamped to 0, where MZ stands. The
    // data ends at 0x200F, so 0x2010 has nothing to compare. Later lines pick cases by index, so
    // new ones belong at the end.
    const std::vector<Case> cases = {
        {"at the entry point", {0, bytesOf("\x55\x8B\xEC"), okAfter, 0}, true},
        {"after the entry point", {1, bytesOf("\x8B\xEC"), okAfter, 1}, true},
        {"wrong bytes at the entry point", {0, bytesOf("\x55\x8B\xED"), okAfter, 0}, false},
        {"before the entry point", {0x10, bytesOf("\x90\x90"), okBefore, 0}, true},
        {"from the image base", {0x2004, bytesOf("SPYDATA"), okAfter, kOffsetFromImageBase}, true},
        {"before the image base clamps to 0",
         {5, bytesOf("MZ"), okBefore, kOffsetFromImageBase},
         true},
        {"past the file's end", {0x2010, bytesOf("...."), okAfter, kOffsetFromImageBase}, false},
        {"outside every section", {0x1800, bytesOf("\0"), okAfter, kOffsetFromImageBase}, false},
        {"anywhere", {0, bytesOf("SPYDATA"), okAnywhere, 0}, true},
        {"anywhere, absent", {0, bytesOf("NOTHERE"), okAnywhere, 0}, false},
        {"unknown kind", {0, bytesOf("\x55"), 9, 0}, false},
        {"empty pattern", {0, {}, okAfter, 0}, false},
    };
    for (const auto& c : cases) {
        TOffsetMatcher matcher;
        // One record needing one hit, so the result depends on this entry alone.
        matcher.Records = {{1, 1, 1, {c.entry}}};
        EXPECT_EQ(matcher.MatchFileBytes(bytes, image) != nullptr, c.hit) << c.name;
    }
    // Two hits required: a hit and a miss is not enough; the second record is the result.
    TOffsetMatcher matcher;
    const TOffsetEntry hit = cases[0].entry, miss = cases[9].entry;
    // Record 1 gets one hit of the two it needs and is passed over. Record 2 has the same hit and
    // miss plus the "anywhere" hit, which makes two.
    matcher.Records = {{1, 1, 2, {hit, miss}}, {2, 2, 2, {hit, miss, cases[8].entry}}};
    const TOffsetRecord* record = matcher.MatchFileBytes(bytes, image);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Id, 2u);
}

TEST(OffsetMatcher, FilesOnDiskSkipPackedAndWarnOnDamagedImages) {
    test::SyntheticTarget target;
    target.AddFile("C:\\plain.exe", test::MakePEFile(SpySpec()));
    // Both packed files contain the same searched bytes as plain.exe, so only the section name can
    // explain a null result. The second name shows that a leading dot and letter case make no
    // difference.
    target.AddFile("C:\\packed.exe", test::MakePEFile(SpySpec("UPX0")));
    target.AddFile("C:\\packed2.exe", test::MakePEFile(SpySpec(".uPx1")));
    // Keeps the first 0x90 bytes, so the file still begins like an image but lacks the rest.
    target.AddFile("C:\\damaged.exe", test::MakePEFile(SpySpec()).substr(0, 0x90));
    TOffsetMatcher matcher;
    matcher.Records = {{1, 1, 1, {{0, {'S', 'P', 'Y'}, okAnywhere, 0}}}};
    Reports reports;
    EXPECT_NE(matcher.MatchImageFile(u"C:\\plain.exe"), nullptr);
    EXPECT_EQ(matcher.MatchImageFile(u"C:\\packed.exe"), nullptr);
    EXPECT_EQ(matcher.MatchImageFile(u"C:\\packed2.exe"), nullptr);
    EXPECT_EQ(matcher.MatchImageFile(u"C:\\missing.exe"), nullptr);
    // Checked before the damaged file is tried: packed and missing files are passed over without a
    // warning, and the single line counted later must come from the damaged one.
    EXPECT_TRUE(reports.Lines().empty());
    EXPECT_EQ(matcher.MatchImageFile(u"C:\\damaged.exe"), nullptr);
    const auto lines = reports.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can succeed only at 0, so this tests the prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(lines[0].rfind("Failed to load image: C:\\damaged.exe", 0), 0u) << lines[0];
}

TEST(OffsetMatcher, ModulesAreMatchedInProcessMemoryWithinTheirRange) {
    test::SyntheticTarget target;
    // The file on disk holds just two bytes, so the hits below can only come from memory.
    target.AddFile("C:\\mod.dll", "MZ");
    // The image as the loader lays it out, here in this process's own memory.
    const std::string image = test::MakePEImage(SpySpec());
    // The address points into the string's own buffer; the string must not be changed or moved
    // while the matcher reads through it.
    const auto base = reinterpret_cast<std::uint64_t>(image.data());
    const DWORD self = CurrentProcessId();
    struct Case {
        const char* name;
        TOffsetEntry entry;
        std::uint64_t size;
        bool hit;
    };
    // The size limits what is searched: with 0x2000 the data at 0x2004 lies outside, and with
    // 0x1800 a search anywhere stops before the data section. Going 0x2000 back from the entry
    // point at 0x1010 ends before the module and gives no hit.
    const std::vector<Case> cases = {
        {"entry point", {0, {0x55, 0x8B, 0xEC}, okAfter, 0}, image.size(), true},
        {"data from the base",
         {0x2004, {'S', 'P', 'Y'}, okAfter, kOffsetFromImageBase},
         image.size(),
         true},
        {"beyond the module's size",
         {0x2004, {'S', 'P', 'Y'}, okAfter, kOffsetFromImageBase},
         0x2000,
         false},
        {"before the module's start", {0x2000, {'M', 'Z'}, okBefore, 0}, image.size(), false},
        {"anywhere in the module", {0, {'S', 'P', 'Y', 'D'}, okAnywhere, 0}, image.size(), true},
        {"anywhere, outside the range", {0, {'S', 'P', 'Y', 'D'}, okAnywhere, 0}, 0x1800, false},
    };
    for (const auto& c : cases) {
        TOffsetMatcher matcher;
        matcher.Records = {{1, 1, 1, {c.entry}}};
        EXPECT_EQ(matcher.MatchModule(self, u"C:\\mod.dll", c.size, base) != nullptr, c.hit)
            << c.name;
        // Shows that the misses come from the patterns and ranges, not from memory that could not
        // be read.
        EXPECT_FALSE(matcher.NoAccess);
    }
    // A process image is never read from this process itself.
    TOffsetMatcher matcher;
    matcher.Records = {{1, 1, 1, {cases[0].entry}}};
    // The same entry hits through MatchModule above, so the null result is due to the process id,
    // not the pattern.
    EXPECT_EQ(matcher.MatchProcessImage(self, u"C:\\mod.dll", ~0ull, base), nullptr);
    // A module that is no Windows image (a host library) matches nothing, silently; one
    // that starts like an image but is cut short is named as damaged.
    const std::string elf = std::string("\x7f"
                                        "ELF") +
                            std::string(0x2000, '\0');
    // Keeps the first 0x40 bytes, including the MZ mark, and replaces everything after them with
    // zeros. The headers that should follow are therefore gone, though the memory itself can be
    // read.
    const std::string cut = image.substr(0, 0x40) + std::string(0x2000, '\0');
    Reports reports;
    EXPECT_EQ(matcher.MatchModule(self, u"C:\\mod.dll", elf.size(),
                                  reinterpret_cast<std::uint64_t>(elf.data())),
              nullptr);
    EXPECT_TRUE(reports.Lines().empty());
    EXPECT_EQ(matcher.MatchModule(self, u"C:\\mod.dll", cut.size(),
                                  reinterpret_cast<std::uint64_t>(cut.data())),
              nullptr);
    const auto lines = reports.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("is damaged"), std::string::npos) << lines[0];
}

// ---- the memory stage ----------------------------------------------------------------

// Above the largest process id Linux hands out.
constexpr std::uint32_t kNoSuchProcess = 5000000;

// The first key lists a helper by its class id; the second leads from that id to the DLL. In a raw
// string the doubled backslashes reach the registry text as written, and str(2) marks a value
// whose %SystemRoot% is to be expanded.
const char* const kBHO = R"(
[Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\{11111111-2222-3333-4444-555555555555}] 1700000000
[Software\\Classes\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32] 1700000000
@=str(2):"%SystemRoot%\\system32\\bhospy.dll"
)";

TEST_F(Stages, MemoryStageWalksHelpersProcessesAndEveryModule) {
    // Three spies, each to be found another way: 7 by a module's name, 8 by a process's name and 9
    // by a pattern in the helper's file.
    Load({{7, 8, 9},
          {},
          {{100, 7, u"shared.dll"}, {101, 8, u"spy.exe"}},
          {{8020, 9, 1, {{0x2004, "535059", okAfter, kOffsetFromImageBase}}}}});
    test::SyntheticTarget target(kBHO, "",
                                 {"C:\\windows\\system32\\shared.dll=MZ",
                                  "C:\\windows\\system32\\clean.dll=MZ", "C:\\apps\\spy.exe=MZ"});
    // The helper needs a complete image, since its pattern is looked up at 0x2004. The other files
    // are found by name or not at all, so two bytes are enough for them.
    target.AddFile("C:\\windows\\system32\\bhospy.dll", test::MakePEFile(SpySpec()));
    TDefFile::TProviderLock files(engine_.DefFile, ttFile);
    TDefFile::TProviderLock offsets(engine_.DefFile, ttOffsetDetail);
    Recorded<TIdentifyMemObj> stage;
    // Offset patterns are used only when this is off; the next test compares both settings.
    stage.Gentle = false;
    stage.OffsetProvider = &*offsets;
    // Supplies the provider list directly, in upper case, although the module paths below are in
    // lower case; the match that sets IsLsp must ignore case.
    stage.LSPFiles = [] {
        return std::vector<std::u16string>{u"C:\\WINDOWS\\SYSTEM32\\SHARED.DLL"};
    };
    stage.LoadProcesses = [](TProcessList& list) {
        list.Add(std::make_unique<TProcess>(0, u"System Idle Process", false));
        list.Add(std::make_unique<TProcess>(4, u"", false)); // its path could not be read
        // Ids no process can have: nothing is read from another process.
        for (std::uint32_t pid = kNoSuchProcess; pid < kNoSuchProcess + 10; ++pid) {
            auto p = std::make_unique<TProcess>(
                pid, pid == kNoSuchProcess ? u"spy.exe" : u"host.exe", false);
            // The file name equals the process name, so this becomes the process's own image and
            // not an entry in its module list. Each process is left with two modules.
            p->AddModule(0x400000,
                         pid == kNoSuchProcess ? u"C:\\apps\\spy.exe" : u"C:\\apps\\host.exe",
                         0x1000);
            // The same path in ten processes: the stage visits it each time, but the trace is to
            // be reported once.
            p->AddModule(0x10000000, u"C:\\windows\\system32\\shared.dll", 0x2000);
            p->AddModule(0x20000000, u"C:\\windows\\system32\\clean.dll", 0x2000);
            list.Add(std::move(p));
        }
    };
    // Starting at -1 shows that the stage sets the counter itself; merely adding to it would end
    // at 31 instead of 32.
    std::int32_t counter = -1;
    stage.CounterRef = &counter;
    TFoundTraceMemList list;
    Reports reports;
    stage.Identify(&*files, &list);

    // 1 helper + the idle process + 10 processes with 2 modules each; the unreadable one
    // is not counted.
    EXPECT_EQ(counter, 1 + 1 + 10 * 3);
    // Each visit announces the module, even those after the first find, while the idle process is
    // counted without being announced.
    EXPECT_EQ(std::count(stage.statuses.begin(), stage.statuses.end(),
                         "C:\\windows\\system32\\shared.dll"),
              10);
    EXPECT_EQ(std::count(stage.statuses.begin(), stage.statuses.end(), "System Idle Process"), 0);
    // The finds come in walking order: the helper, then spy.exe, then shared.dll in that same
    // first process. The nine later copies of shared.dll add nothing.
    ASSERT_EQ(stage.found.size(), 3u);
    const auto* helper = stage.found[0].first;
    EXPECT_EQ(U8(helper->Name), "C:\\windows\\system32\\bhospy.dll");
    EXPECT_EQ(helper->TraceId, 8020u);
    EXPECT_EQ(helper->Disposition, 2);
    EXPECT_EQ(stage.found[0].second, 1);
    const auto* process = stage.found[1].first;
    EXPECT_EQ(U8(process->Name), "C:\\apps\\spy.exe");
    EXPECT_EQ(process->ProcessId, kNoSuchProcess);
    EXPECT_FALSE(process->InModule);
    EXPECT_FALSE(process->IsLsp);
    const auto* module = stage.found[2].first;
    EXPECT_EQ(U8(module->Name), "C:\\windows\\system32\\shared.dll");
    EXPECT_TRUE(module->InModule);
    EXPECT_EQ(module->ModuleBase, 0x10000000u);
    EXPECT_TRUE(module->IsLsp);
    EXPECT_EQ(U8(module->SpyLabel), "SER-7");
    EXPECT_EQ(list.Count(), 3);
    EXPECT_TRUE(reports.Lines().empty());
}

TEST_F(Stages, GentleMemoryStageLeavesOffsetPatternsAlone) {
    Load({{9}, {}, {}, {{8020, 9, 1, {{0x2004, "535059", okAfter, kOffsetFromImageBase}}}}});
    test::SyntheticTarget target(kBHO);
    target.AddFile("C:\\windows\\system32\\bhospy.dll", test::MakePEFile(SpySpec()));
    TDefFile::TProviderLock offsets(engine_.DefFile, ttOffsetDetail);
    // Both runs use the same target and definitions, so the flag is the only difference between no
    // find and one.
    for (const bool gentle : {true, false}) {
        Recorded<TIdentifyMemObj> stage;
        stage.Gentle = gentle;
        stage.OffsetProvider = &*offsets;
        // An empty process list leaves the helper as the only candidate and keeps the host's own
        // processes out of the test.
        stage.LoadProcesses = [](TProcessList&) {};
        TFoundTraceMemList list;
        // Without a file section nothing can be matched by name, so a find must come from the
        // offset pattern.
        stage.Identify(nullptr, &list);
        EXPECT_EQ(list.Count(), gentle ? 0 : 1) << gentle;
    }
}

} // namespace
} // namespace vm
