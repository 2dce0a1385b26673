// The file stage against a synthetic target: the size limits of fingerprints, the
// checksums a fingerprint compares, the batch of pending files, which drives a folder
// list sweeps, the location probes of the targeted mode, shortcuts to found files, and
// re-identifying found items.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "defstore/CRC32.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/FoundTraceList.h"
#include "defstore/RecordLayouts.h"
#include "defstore/SectionTypes.h"
#include "defstore/TraceFile.h"
#include "diskenum/FileEnumerator.h"
#include "engine/IdentifyFileObj.h"
#include "engine/KXEngine.h"
#include "platform/Errors.h"
#include "platform/FileReader.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/host/Target.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Special folder numbers as the folderId fields of the records carry them. The tests expect 38 to
// resolve to C:\Program Files on the synthetic target.
constexpr std::uint8_t kProgramFiles = 38; // CSIDL_PROGRAM_FILES
constexpr std::uint8_t kWindows = 36;      // CSIDL_WINDOWS

using test::BadFolderDef;
using test::FileDef;

// Spies 1 and 2 ("SER-1", "SER-2") with the file records and their bad folders.
void WriteFileDefinitions(const std::string& folder, const std::vector<FileDef>& files,
                          const std::vector<BadFolderDef>& badFolders = {}) {
    // The file records must come in ascending id order, as the definitions require, and the bad
    // folders are numbered in the order given. The spy labels SER-1 and SER-2 are what a found
    // item's SpyLabel is compared with.
    test::Definitions definitions;
    definitions.spies = {{1, u"SER-1"}, {2, u"SER-2"}};
    definitions.files = files;
    definitions.badFolders = badFolders;
    test::WriteDefinitions(folder, definitions);
}

// The seed is part of the result: with 0xFFFFFFFF the 26 letters of the alphabet give 4C2750BD,
// which a test below asserts first. Record checksums are made with this helper, so it has to agree
// with what the stage computes.
std::uint32_t Crc(const std::string& bytes) {
    return Crc32(0xFFFFFFFFu, bytes.data(), bytes.size());
}

// A shortcut whose link info names a local path.
std::string ShortcutTo(const std::string& target) {
    // Both literals hold zero bytes, so their lengths, 4 and 16, are passed explicitly; without
    // them each string would end at its first zero.
    std::string lnk = std::string("\x4C\0\0\0", 4) +
                      std::string("\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46", 16);
    lnk += TDefFileBuilder::Le32(0x02); // has link info
    // The 4, 16 and 4 bytes so far make 24, and zeros fill the header up to 76, the 0x4C of its
    // first field. The link info follows directly at offset 76.
    lnk.resize(76, '\0');
    // Four 32-bit fields and one zero byte make 17 bytes, the 0x11 in the first field. The 0x10 in
    // the fourth is the offset of that zero byte, an empty label.
    const std::string volume = TDefFileBuilder::Le32(0x11) + TDefFileBuilder::Le32(3) +
                               TDefFileBuilder::Le32(0x1234) + TDefFileBuilder::Le32(0x10) +
                               std::string(1, '\0');
    // The link info starts with seven 32-bit fields, 28 bytes or 0x1C, and then the volume block.
    // The path therefore begins at 28 + 17 = 45, counted from the start of the link info.
    const std::uint32_t base = 0x1C + static_cast<std::uint32_t>(volume.size());
    // The first zero ends the path, the second is an empty path suffix of its own.
    const std::string tail = target + std::string(2, '\0');
    // For the 28 characters of C:\PROGRAM FILES\SPY\SPY.EXE the tail is 30 bytes, so the total
    // size is 45 + 30 = 75. The last field is 45 + 28 + 1 = 74, the offset of the second zero.
    lnk += TDefFileBuilder::Le32(base + static_cast<std::uint32_t>(tail.size())) +
           TDefFileBuilder::Le32(0x1C) + TDefFileBuilder::Le32(1) + TDefFileBuilder::Le32(0x1C) +
           TDefFileBuilder::Le32(base) + TDefFileBuilder::Le32(0) +
           TDefFileBuilder::Le32(base + static_cast<std::uint32_t>(target.size()) + 1);
    return lnk + volume + tail;
}

// A copy of a found item's fields, with the texts in UTF-8, that can be compared as a whole and
// outlives the item. The tests fill it by position, so the order of the fields matters: the name
// comes before the location.
struct Found {
    std::uint32_t traceId;
    std::uint32_t spyId;
    std::string spyLabel;
    std::string name;
    std::string location;
    bool fixed;
    std::uint8_t disposition;
    std::int32_t extra;
    bool operator==(const Found&) const = default;
};

// Googletest finds this overload by its name and parameter and uses it when a comparison fails.
// The disposition is cast to int because a std::uint8_t would be printed as a character.
void PrintTo(const Found& f, std::ostream* os) {
    *os << f.traceId << " spy " << f.spyId << " " << f.spyLabel << " [" << f.location << "]["
        << f.name << "] fixed " << f.fixed << " disp " << int(f.disposition) << " extra "
        << f.extra;
}

Found Of(const TFoundTraceFileItem& f) {
    return {f.TraceId,      f.SpyId,         U8(f.SpyLabel), U8(f.Name),
            U8(f.Location), f.FixedLocation, f.Disposition,  f.ExtraCount};
}

// Keeps every reported item with its position and count.
class RecordedFileObj : public TIdentifyFileObj {
public:
    struct Report {
        Found found;
        std::int32_t position;
        std::int32_t count;
    };
    // Stands in for the reporting of the base class, which is not called. The cast relies on the
    // file stage reporting nothing but file items. The fields are copied at once, so a report
    // shows the item as it was when it was found.
    void FoundTrace(TFoundTraceItem* item, TFoundInfo* info) override {
        reports.push_back(
            {Of(static_cast<TFoundTraceFileItem&>(*item)), info->Position, info->FoundCount});
    }
    std::vector<Found> FoundItems() const {
        std::vector<Found> out;
        for (const auto& r : reports)
            out.push_back(r.found);
        return out;
    }
    std::vector<Report> reports;
};

class FileStage : public testing::Test {
protected:
    // The link is relative to dosdevices, so ../drive_d is the folder just made under the target's
    // root. The target is opened after that, so that D: is already there.
    FileStage() : target_({}, {}, {}, false) {
        // A second drive, D:, beside the target's C:.
        fs::create_directories(target_.Root() + "/drive_d");
        fs::create_directory_symlink("../drive_d", target_.Root() + "/dosdevices/d:");
        InitializePlatform(host::Target::Open(target_.Root()));
    }
    // The platform is global, so the next test would otherwise start with this one's target. This
    // body runs before target_ is destroyed.
    ~FileStage() override { InitializePlatform(host::Target::Empty()); }

    // The folders are numbered 1, 2 and so on under dir_, so a test can load several times without
    // one set of files replacing another. found_ lives as long as the fixture, so it is emptied
    // here for the new definitions.
    void Load(const std::vector<FileDef>& files, const std::vector<BadFolderDef>& bad = {}) {
        // Each load is a fresh engine on files of their own.
        const std::string folder = dir_ / std::to_string(++loads_);
        fs::create_directories(folder);
        WriteFileDefinitions(folder, files, bad);
        found_.Clear();
        engine_ = std::make_unique<TKXEngine>();
        engine_->MasterFileName = FromUtf8(folder + "/masters.mst");
        ASSERT_EQ(engine_->LoadDefinitions(), 0) << U8(engine_->LoadError);
    }

    // Runs the stage; found is the stage's list.
    void Run(RecordedFileObj& object) {
        // The section stays locked for the whole of Identify, which works on it. Items of an
        // earlier run stay in found_, so a test that needs an empty list clears it first.
        TDefFile::TProviderLock section(engine_->DefFile, ttFile);
        object.CounterRef = &counter_;
        object.Identify(&*section, &found_);
    }

    // Whole-drive walk of C: reading file heads.
    void RunHashAll(RecordedFileObj& object) {
        // With NameMatchedOnly off, a file is considered for hashing whatever its name, which the
        // tests need because their files are not named like the records.
        object.Drives = u"C:\\";
        object.NameMatchedOnly = false;
        Run(object);
    }

    void Add(const std::string& windowsPath, const std::string& content = {}) {
        target_.AddFile(windowsPath, content);
    }

    test::ScratchDir dir_;
    test::SyntheticTarget target_;
    std::unique_ptr<TKXEngine> engine_;
    int loads_ = 0;
    TFoundTraceFileList found_;
    // Stays at -1 until a run writes its count here through CounterRef.
    std::int32_t counter_ = -1;
};

TEST_F(FileStage, FingerprintsOnlyFilesWithinTheSizeLimits) {
    // Sparse files of zeros: a head of 500 zero bytes, or of all 9 for the small file.
    const std::string zeros(500, '\0');
    // The second record is there for nine.bin: its checksum is that of nine zero bytes, so the
    // file would be found if the lower size limit were not applied. Without that record the test
    // could not tell a skipped file from one that matches nothing.
    Load({{1, 1, u"zeros500", Crc(zeros), 0, {}, {}, 0, ffQuickCrcIndex},
          {2, 1, u"zeros9", Crc(std::string(9, '\0')), 0, {}, {}, 0, ffQuickCrcIndex}});
    const struct {
        const char* name;
        std::uintmax_t size;
        bool fingerprinted;
    } cases[] = {
        {"nine.bin", 9, false},
        {"limit.bin", 67108863, true},
        {"over.bin", 67108864, false},
    };
    // Growing an empty file fills it with zeros without writing them, so 64 MiB files cost little.
    // limit.bin and over.bin have the same head and differ for the stage only in size: 67108863 is
    // one byte below 64 MiB, 67108864 is exactly that.
    for (const auto& c : cases) {
        Add("\\data\\" + std::string(c.name));
        fs::resize_file(target_.HostPath("\\data\\" + std::string(c.name)), c.size);
    }
    RecordedFileObj object;
    RunHashAll(object);
    std::vector<std::string> found;
    for (const auto& f : object.FoundItems())
        found.push_back(f.name);
    EXPECT_EQ(found, std::vector<std::string>{"limit.bin"});
    // A file that is hashed counts even if no trace comes of it, so a count of 1 shows that the
    // other two were never hashed.
    EXPECT_EQ(object.FingerprintCount, 1);

    // Sizes from 10 to 0x3FFFFFF are accepted, both ends included, and a negative size is refused.
    // With nameMatchedOnly the name must also be that of a record or end in .lnk, in either case
    // of letters. The last row shows that a known name does not lift the size limit.
    const struct {
        bool nameMatchedOnly;
        const char16_t* name;
        std::int32_t size;
        bool expected;
    } rules[] = {
        {false, u"a", 9, false},        {false, u"a", 10, true},
        {false, u"a", 0x3FFFFFF, true}, {false, u"a", 0x4000000, false},
        {false, u"a", -1, false},       {true, u"unknown.exe", 100, false},
        {true, u"ZEROS500", 100, true}, {true, u"start.LNK", 100, true},
        {true, u"zeros500", 9, false},
    };
    // Identify is not run here, so each rule object gets its provider by hand; the names of the
    // records are looked up there. The lock has to last as long as the loop uses the section.
    TDefFile::TProviderLock section(engine_->DefFile, ttFile);
    for (const auto& r : rules) {
        TIdentifyFileObj rule;
        rule.Provider = static_cast<TTraceFileProvider*>(&*section);
        rule.NameMatchedOnly = r.nameMatchedOnly;
        EXPECT_EQ(rule.ShouldFingerprint(r.name, r.size), r.expected)
            << U8(r.name) << " " << r.size << " name-matched " << r.nameMatchedOnly;
    }
}

TEST_F(FileStage, FingerprintComparesOnlyTheChecksumsARecordAsksFor) {
    // The standard test vector of the alphabet: CRC-32 4C2750BD. The digest comes from
    // md5sum, and the record stores it as the format says: four little-endian words.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    ASSERT_EQ(Crc(alphabet), 0x4C2750BDu);
    Add("\\data\\alphabet.txt", alphabet);
    const std::string md5sum = test::Md5sumOf(target_.HostPath("\\data\\alphabet.txt"));
    ASSERT_EQ(md5sum, "c3fcd3d76192e4007dfb496cca67e13b");
    const auto digest = test::DigestField(md5sum);
    ASSERT_EQ(digest[0], 0xD7); // the first word, 0xC3FCD3D7, least significant byte first
    auto wrong = digest;
    // One flipped bit in the last byte: a comparison that stopped short of the sixteenth byte
    // would take this digest for the right one.
    wrong[15] ^= 1;
    const std::uint8_t quick = ffQuickCrcIndex;
    // The flags decide which checksums count. Record 10 matches although its digest is wrong,
    // because ffDigest is not set. Record 12 fails although its digest is right, because its full
    // checksum ends in BC instead of BD.
    const struct {
        FileDef record;
        bool matches;
    } cases[] = {
        {{10, 1, u"q", 0x4C2750BD, 0, wrong, {}, 0, quick}, true},
        {{11, 1, u"qc", 0x4C2750BD, 0x4C2750BD, wrong, {}, 0, std::uint8_t(quick | ffFullCrc)},
         true},
        {{12, 1, u"qc-", 0x4C2750BD, 0x4C2750BC, digest, {}, 0, std::uint8_t(quick | ffFullCrc)},
         false},
        {{13, 1, u"qm", 0x4C2750BD, 0, digest, {}, 0, std::uint8_t(quick | ffDigest)}, true},
        {{14, 1, u"qm-", 0x4C2750BD, 0, wrong, {}, 0, std::uint8_t(quick | ffDigest)}, false},
        {{15,
          1,
          u"all",
          0x4C2750BD,
          0x4C2750BD,
          digest,
          {},
          0,
          std::uint8_t(quick | ffFullCrc | ffDigest)},
         true},
    };
    // Each record is loaded alone because all of them share one quick checksum; loaded together, a
    // matching record could hide that another one fails.
    for (const auto& c : cases) {
        Load({c.record});
        RecordedFileObj object;
        RunHashAll(object);
        // The item is named after the file on disk, not after the record, and its location is the
        // folder with a closing backslash.
        const std::vector<Found> expected = {
            {c.record.id, 1, "SER-1", "alphabet.txt", "c:\\data\\", false, 2, 0}};
        EXPECT_EQ(object.FoundItems(), c.matches ? expected : std::vector<Found>{})
            << U8(c.record.name);
    }
}

// What the read hook does to the file being hashed, once, before the read at `offset`.
struct FileChange {
    std::string hostPath;
    std::int64_t offset = -1;
    std::uintmax_t newSize = 0;
    bool done = false;
};
// The hook is installed as a plain function, which can capture nothing, so the change it has to
// make is handed over in this global.
FileChange fileChange;

void ChangeFileBeforeRead(const std::u16string&, std::int64_t offset) {
    // The offset -1 equals that of no read, so the case without a change never gets past this
    // line. The done flag keeps a second read at the same offset from changing the file again.
    if (fileChange.done || offset != fileChange.offset)
        return;
    fileChange.done = true;
    fs::resize_file(fileChange.hostPath, fileChange.newSize);
}

TEST_F(FileStage, AFileThatShrinksWhileItIsHashedIsAWarningNotATrace) {
    // Three read blocks of bytes that differ from block to block.
    constexpr std::int64_t kBlock = TFileReader::kBlockSize;
    std::string body(3 * kBlock, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 131) >> 7);
    Add("\\data\\spy.bin", body);
    const std::string host = target_.HostPath("\\data\\spy.bin");
    // The quick checksum covers only the first kHeadSize bytes, the full one and the digest the
    // whole body. The record asks for all three, so a trace is found only if every byte was read
    // as it was at the start.
    const std::uint32_t quick = Crc(body.substr(0, TCustomFileEnumerator::kHeadSize));
    Load({{1,
           1,
           u"spy",
           quick,
           Crc(body),
           test::DigestField(test::Md5sumOf(host)),
           {},
           0,
           std::uint8_t(ffQuickCrcIndex | ffFullCrc | ffDigest)}});
    // The number is the count of bytes that could still be read. If the file is cut to one and a
    // half blocks before the second read, the first block and half of the second arrive, so the
    // message names 1.5 blocks out of 3.
    const auto failed = [&](std::int64_t read) {
        return "Failed to read file \"c:\\data\\spy.bin\". The file shrank while it was read (" +
               std::to_string(read) + " of " + std::to_string(body.size()) + " bytes)";
    };
    const struct {
        const char* change;
        std::int64_t offset;
        std::uintmax_t newSize;
        std::vector<std::string> warnings;
        bool found;
    } cases[] = {
        {"none", -1, 0, {}, true},
        {"shrinks before the second block",
         kBlock,
         kBlock + kBlock / 2,
         {failed(kBlock + kBlock / 2)},
         false},
        {"is emptied before the first block", 0, 0, {failed(0)}, false},
        // Hashed as it was at the open, as a mapping made then would show it.
        {"grows before the last block", 2 * kBlock, 4 * kBlock, {}, true},
    };
    // Installs the hook for the rest of the test and removes it however the test ends, so later
    // tests read files undisturbed.
    struct Hooked {
        Hooked() { TFileReader::SetReadHook(&ChangeFileBeforeRead); }
        ~Hooked() { TFileReader::SetReadHook(nullptr); }
    } hooked;
    for (const auto& c : cases) {
        // An earlier case may have left the file shorter or longer, so the body is written anew
        // before the next change is armed.
        test::WriteFile(host, body);
        fileChange = {host, c.offset, c.newSize, false};
        std::vector<std::string> warnings;
        static const char kTag = 0;
        ErrorCallback recorder(&kTag, [&](ErrorLevel, const std::u16string&,
                                          const std::u16string& m) { warnings.push_back(U8(m)); });
        GeneralError().Subscribe(recorder, MakeLevelSet({elWarning, elError}));
        RecordedFileObj object;
        RunHashAll(object);
        // The callback refers to the warnings of this round, so it has to be unsubscribed before
        // they go out of scope.
        GeneralError().Unsubscribe(recorder);
        EXPECT_EQ(warnings, c.warnings) << c.change;
        EXPECT_EQ(object.FoundItems().size(), c.found ? 1u : 0u) << c.change;
        EXPECT_EQ(object.FingerprintCount, 1) << c.change;
        // Makes sure the planned change really took place. If the stage never read at that offset,
        // the case would otherwise run on an unchanged file.
        EXPECT_EQ(fileChange.done, c.offset >= 0) << c.change;
    }
}

TEST_F(FileStage, TheTwentyFifthPendingFileStartsTheBatch) {
    const std::string head = "a head of some spyware file";
    Load({{1, 2, u"spy", Crc(head), 0, {}, {}, 0, ffQuickCrcIndex}});
    TDefFile::TProviderLock section(engine_->DefFile, ttFile);
    RecordedFileObj object;
    // QueueFingerprint is called directly, without Identify, so the provider and the list that it
    // works with are set here.
    object.Provider = static_cast<TTraceFileProvider*>(&*section);
    object.FoundList = &found_;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(head.data()),
                                              head.size());
    for (int i = 1; i <= 25; ++i) {
        const std::string path = "\\batch\\f" + std::to_string(i) + ".bin";
        Add(path, head);
        object.QueueFingerprint(u"C:" + FromUtf8(path), bytes);
        if (i < 25) {
            EXPECT_EQ(object.PendingCount(), std::size_t(i));
            EXPECT_EQ(object.FingerprintCount, 0);
            // Queueing takes the file back out of the count until it is hashed. No walk has
            // counted these files first, so the number drops below zero, to -3 after the third.
            EXPECT_EQ(object.Examined, -i) << "a queued file is counted when it is hashed";
        }
    }
    // The 25th call hashes the whole batch before it returns, its own file included, so the
    // pending count goes from 24 to 0 and the fingerprint count from 0 to 25.
    EXPECT_EQ(object.PendingCount(), 0u);
    EXPECT_EQ(object.FingerprintCount, 25);
    ASSERT_EQ(object.reports.size(), 25u);
    EXPECT_EQ(object.reports[0].found.name, "f1.bin");
    EXPECT_EQ(object.reports[24].position, 0);
    EXPECT_EQ(object.reports[24].count, 25);
    // A head no record knows queues nothing.
    object.QueueFingerprint(u"C:\\batch\\f1.bin", bytes.first(4));
    EXPECT_EQ(object.PendingCount(), 0u);
}

// Creates the enumerators through the real factory, noting each drive asked for.
TEnumeratorFactory Noting(std::vector<char16_t>& drives) {
    // The letter is noted before the enumerator is made, so a drive that turns out not to exist is
    // recorded too. The function refers to the caller's vector, which must live as long as the
    // sweep uses it.
    return [&drives](char16_t drive, bool force) {
        drives.push_back(drive);
        return TFileEnumerator::CreateEnumerator(drive, force);
    };
}

TEST_F(FileStage, FolderListsSweepDrivesCToZAndBareLettersWhole) {
    // The record is found by its name alone, so the one-byte files below need no matching content
    // and may be smaller than the limit for fingerprints.
    Load({{1, 1, u"spy.exe", 0, 0, {}, {}, 0, ffNameOnlyIndex}});
    fs::create_directories(target_.Root() + "/drive_d/deep/down");
    test::WriteFile(target_.Root() + "/drive_d/deep/down/spy.exe", "x");
    Add("\\top\\spy.exe", "x");
    Add("\\top\\sub\\spy.exe", "x");

    RecordedFileObj object;
    std::vector<char16_t> drives;
    object.CreateEnumerator = Noting(drives);
    object.TargetedFileSweep = true;
    // Entries of A and B are never swept; "D" alone is drive D, recursively, although its
    // flags say otherwise; "c:\top" is not recursive. Drive E is not there: it is tried
    // once, not again with the other walk.
    object.SuspectFolders = {{u"A:\\", 1}, {u"b", 1}, {u"D", 0}, {u"c:\\top", 0}, {u"E:\\gone", 1}};
    Run(object);
    // The drives come in the order of their letters, not in that of the list, where D stands
    // before c:\top.
    EXPECT_EQ(drives, (std::vector<char16_t>{u'C', u'D', u'E'}));
    std::vector<std::string> paths;
    for (const auto& f : object.FoundItems())
        paths.push_back(f.location + f.name);
    // The file in c:\top\sub is absent because that entry is not recursive, while the one on D: is
    // found two folders down.
    EXPECT_EQ(paths, (std::vector<std::string>{"c:\\top\\spy.exe", "d:\\deep\\down\\spy.exe"}));
    EXPECT_EQ(counter_, object.Examined);

    // The whole-drive mode takes its drives from the comma-separated list.
    RecordedFileObj whole;
    drives.clear();
    whole.CreateEnumerator = Noting(drives);
    // The blank after the comma does no harm, and drive A is left out here as well.
    whole.Drives = u"a:\\, D:\\";
    Run(whole);
    EXPECT_EQ(drives, std::vector<char16_t>{u'D'});
    // The same file on D: was already found by the first run and found_ was not cleared, yet it is
    // reported again.
    EXPECT_EQ(whole.FoundItems().size(), 1u);
}

TEST_F(FileStage, TargetedModeProbesFixedLocationsAndBadFolders) {
    // Record 20 is a folder at a fixed location, record 21 counts only inside its bad folders, and
    // record 22 has both kinds of place but exists in neither, so it must not be reported.
    Load({{20, 1, u"spy.exe", 0, 0, {}, {u"Spy"}, kProgramFiles, ffFullPathIndex},
          {21, 2, u"spyupd.exe", 0, 0, {}, {}, 0, ffBadFolders},
          {22,
           2,
           u"absent.exe",
           0,
           0,
           {},
           {u"Gone"},
           kProgramFiles,
           std::uint8_t(ffFullPathIndex | ffBadFolders)}},
         {{21, {u"Spy", u"update"}, kProgramFiles},
          {21, {u"Temp"}, kWindows},
          {22, {u"Gone"}, kWindows}});
    Add("\\Program Files\\Spy\\update\\spyupd.exe", "x");
    Add("\\Program Files\\Spy\\readme.txt", "x");
    // Elsewhere the bad-folder file's name means nothing.
    Add("\\Program Files\\Other\\spyupd.exe", "x");

    // A fixed location has its full path as both name and location, without a closing backslash.
    // Its extra count of 3 fits what lies below the folder: update, update\spyupd.exe and
    // readme.txt.
    const std::vector<Found> expected = {
        {20, 1, "SER-1", "c:\\program files\\spy", "c:\\program files\\spy", true, 3, 3},
        {21, 2, "SER-2", "spyupd.exe", "c:\\program files\\spy\\update\\", false, 2, 0},
    };
    // Without suspect folders, and again with the fixed location inside one: the walk
    // finds it there and the probe does not add it a second time.
    for (const bool walked : {false, true}) {
        RecordedFileObj object;
        object.TargetedFileSweep = true;
        if (walked)
            object.SuspectFolders = {{u"C:\\Program Files", 1}};
        // The second round must not start with the items of the first, or it could not show that
        // walk and probe together add the folder just once.
        found_.Clear();
        Run(object);
        auto found = object.FoundItems();
        // The walk and the probe may spell a path in different case; in lower case one expected
        // list serves both rounds.
        for (auto& f : found) {
            f.name = U8(WideLowerCase(FromUtf8(f.name)));
            f.location = U8(WideLowerCase(FromUtf8(f.location)));
        }
        EXPECT_EQ(found, expected) << "walked " << walked;
    }
}

TEST_F(FileStage, AShortcutToAFoundFileIsASecondFoundItem) {
    Load({{30, 2, u"spy.exe", 0, 0, {}, {}, 0, ffNameOnlyIndex}});
    Add("\\Program Files\\Spy\\spy.exe", "x");
    // The target is in capitals to show that it is compared with the found file without regard to
    // case. The next shortcut points to a file that was not found, so it must not be reported.
    Add("\\Links\\Spy.lnk", ShortcutTo("C:\\PROGRAM FILES\\SPY\\SPY.EXE"));
    Add("\\Links\\other.lnk", ShortcutTo("C:\\Program Files\\Other\\spy.exe"));
    // A shortcut's header alone, with a name that is no shortcut's.
    Add("\\Links\\renamed.dat", ShortcutTo("C:\\Program Files\\Spy\\spy.exe"));

    RecordedFileObj object;
    RunHashAll(object);
    ASSERT_EQ(object.reports.size(), 3u);
    EXPECT_EQ(object.reports[0].found.location + object.reports[0].found.name,
              "c:\\program files\\spy\\spy.exe");
    // The found file has to be reported first, but the order of its shortcuts is left open, so
    // they are looked up by name.
    std::map<std::string, RecordedFileObj::Report> links;
    for (std::size_t i = 1; i < object.reports.size(); ++i)
        links.emplace(object.reports[i].found.name, object.reports[i]);
    for (const char* name : {"spy.lnk", "renamed.dat"}) {
        ASSERT_TRUE(links.count(name)) << name;
        const auto& r = links.at(name);
        // A shortcut takes the trace and spy ids of the file it points to, but keeps its own name
        // and location.
        EXPECT_EQ(r.found, (Found{30, 2, "SER-2", name, "c:\\links\\", false, 0, 0}));
        EXPECT_EQ(r.position, 0);
    }

    // The targeted mode reads no heads, so it meets no shortcuts.
    RecordedFileObj targeted;
    targeted.TargetedFileSweep = true;
    targeted.SuspectFolders = {{u"C:\\", 1}};
    found_.Clear();
    Run(targeted);
    EXPECT_EQ(targeted.reports.size(), 1u);
}

TEST_F(FileStage, VerifyReidentifiesFoundItems) {
    const std::string body = "the body of a fingerprinted spy file";
    Load({{40, 1, u"named.exe", 0, 0, {}, {}, 0, ffNameOnlyIndex},
          {41,
           2,
           u"printed.dll",
           Crc(body),
           Crc(body),
           {},
           {},
           0,
           std::uint8_t(ffQuickCrcIndex | ffFullCrc)},
          {42, 2, u"fixed", 0, 0, {}, {u"Fixed"}, kProgramFiles, ffFullPathIndex}});
    Add("\\Program Files\\Fixed\\x.txt", "x");
    Add("\\a\\printed.dll", body);
    Add("\\a\\copy.bin", body);

    // Sets only what tells where the item is. The ids, the label, the disposition and the extra
    // count have to be filled in by Verify.
    const auto item = [](const char* name, const char* location, bool fixed = false) {
        auto f = std::make_unique<TFoundTraceFileItem>();
        f->Name = FromUtf8(name);
        f->Location = FromUtf8(location);
        f->FixedLocation = fixed;
        return f;
    };
    // named.exe is accepted in a folder that does not exist, since its record asks for the name
    // alone. copy.bin is recognized by its content, and its location gains the closing backslash.
    // A file inside a fixed folder is not itself a trace.
    const struct {
        std::unique_ptr<TFoundTraceFileItem> item;
        std::optional<Found> expected;
    } cases[] = {
        {item("named.exe", "C:\\nowhere\\"),
         Found{40, 1, "SER-1", "named.exe", "C:\\nowhere\\", false, 0, 0}},
        {item("copy.bin", "C:\\a"), Found{41, 2, "SER-2", "copy.bin", "C:\\a\\", false, 2, 0}},
        {item("changed.bin", "C:\\a\\"), std::nullopt},
        {item("C:\\Program Files\\Fixed", "C:\\Program Files\\Fixed", true),
         Found{42, 2, "SER-2", "C:\\Program Files\\Fixed", "C:\\Program Files\\Fixed", true, 3, 1}},
        {item("x.txt", "C:\\Program Files\\Fixed\\"), std::nullopt},
    };
    Add("\\a\\changed.bin", "other bytes, same place");
    TDefFile::TProviderLock section(engine_->DefFile, ttFile);
    for (const auto& c : cases) {
        TIdentifyFileObj object;
        // copy.bin has a name no record knows, so with name matching on it would not be hashed and
        // could not be recognized.
        object.NameMatchedOnly = false;
        const bool verified = object.Verify(c.item.get(), &*section);
        EXPECT_EQ(verified, c.expected.has_value()) << U8(c.item->Name);
        if (verified && c.expected) {
            EXPECT_EQ(Of(*c.item), *c.expected) << U8(c.item->Name);
        }
    }
    // An item of another kind is refused, even with a section of file records at hand.
    TFoundTraceCookieItem cookie;
    EXPECT_FALSE(TIdentifyFileObj().Verify(&cookie, &*section));
}

} // namespace
} // namespace vm
