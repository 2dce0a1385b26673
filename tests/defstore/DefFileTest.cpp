/*
 * Builds master definition files in a scratch directory and checks how they are loaded, refused
 * and reloaded. TDefFileBuilder writes a master file and its constant part; TDefFile::Check judges
 * the header, the CRC and the engine version, and Open then loads the constant part and applies
 * the sections in stream order. Open needs both files side by side, so the fixture's helpers write
 * them as a pair. Tests of damaged input put raw bytes together instead, with a matching CRC where
 * the fault has to get past Check. The last tests cover the stream class by itself and then
 * threads: peers that reload, and readers against a waiting writer.
 */
#include "defstore/DefFile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "defstore/CRC32.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/DefFileStream.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using Bytes = std::string;
using Texts = std::vector<std::u16string>;

// Uses the builder's own encoding, so ids in expected records and ids in the written file can't
// differ in byte order.
Bytes Le32(std::uint32_t value) {
    return TDefFileBuilder::Le32(value);
}

// A record: its id, then fill bytes up to size.
Bytes Rec(std::uint32_t id, std::size_t size, char fill) {
    // The size includes the four id bytes: Rec(1, 12, 'a') is the id and eight letters. It must be
    // at least 4, or the unsigned subtraction wraps.
    return Le32(id) + Bytes(size - 4, fill);
}

// WideException carries its text as UTF-16, so it is converted to UTF-8 for the comparison; other
// exceptions give what() as it is.
std::string Message(const std::exception& e) {
    if (const auto* wide = dynamic_cast<const WideException*>(&e))
        return U8(wide->Message());
    return e.what();
}

// Keeps order and duplicates, because the position of a string in its list is what the tests
// check.
std::vector<std::u16string> Contents(TDefLookupList& list) {
    std::vector<std::u16string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.Get(i));
    return out;
}

// Holds the provider lock for the whole loop and copies each record, so the result stays usable
// after the lock is gone and the file has been reloaded.
std::vector<Bytes> Records(TDefFile& file, int type) {
    TDefFile::TProviderLock store(file, type);
    std::vector<Bytes> out;
    for (int i = 0; i < store->Count(); ++i) {
        const auto record = store->Record(i);
        out.emplace_back(record.begin(), record.end());
    }
    return out;
}

// The raw header of a master file: magic, digits, engine words, CRC, reserved.
Bytes Header(const Bytes& digits, std::uint32_t high, std::uint32_t low, std::uint32_t crc,
             std::uint16_t reserved = 0) {
    // Makes 21 bytes: 3 of magic, 4 digits, three words of 4 and 2 reserved. Nothing is checked,
    // which lets tests pass digits such as "03 1".
    Bytes header = "KX4" + digits + Le32(high) + Le32(low) + Le32(crc);
    // The low byte goes first: 0x1234 becomes 34 12.
    header += static_cast<char>(reserved & 0xFF);
    header += static_cast<char>(reserved >> 8);
    return header;
}

std::uint32_t CrcOf(const Bytes& bytes) {
    // Starts from all ones. Callers pass only the body, because neither the header nor its
    // extension counts towards the stored CRC.
    return Crc32(0xFFFFFFFFu, bytes.data(), bytes.size());
}

// Collects the warnings reported while it lives.
class WarningRecorder {
public:
    // Subscribes to warnings only, so errors reported during a test don't show up in the list.
    WarningRecorder() { GeneralError().Subscribe(Callback(), MakeLevelSet({elWarning})); }
    // Builds a second callback that holds a new lambda. It stands for the same subscription by its
    // owner and tag, since the functions themselves can't be compared.
    ~WarningRecorder() { GeneralError().Unsubscribe(Callback()); }
    std::vector<std::string> Messages() {
        // Guards against a warning that arrives on another thread. The caller gets a copy and
        // needs no lock of its own.
        const std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }

private:
    ErrorCallback Callback() {
        return ErrorCallback(
            this,
            [this](ErrorLevel, const std::u16string&, const std::u16string& message) {
                const std::lock_guard<std::mutex> guard(lock_);
                messages_.push_back(U8(message));
            },
            &kTag);
    }
    // Only its address matters, never its value. All recorders share it, and the owner pointer
    // tells them apart.
    static inline char kTag = 0;
    std::mutex lock_;
    std::vector<std::string> messages_;
};

class DefFileTest : public ::testing::Test {
protected:
    std::u16string MasterPath() const { return FromUtf8(dir_ / "masters.mst"); }
    // The same path as MasterPath, as a host string for the test helpers that read and write raw
    // bytes.
    std::string MasterHost() const { return dir_ / "masters.mst"; }

    // Writes both files; the constant part under the name the sweep gives it.
    void Write(const TDefFileBuilder& builder) {
        builder.WriteMasterFile(MasterPath());
        // Capital M here, while other tests write masters.const. Open finds the part under both
        // spellings.
        builder.WriteConstantPart(FromUtf8(dir_ / "Masters.const"));
    }
    // A master file of the given raw bytes beside a valid constant part.
    void WriteRaw(const Bytes& bytes) {
        // The constant part comes from an empty builder and is in order, so a refusal can only be
        // due to the raw bytes.
        TDefFileBuilder().WriteConstantPart(FromUtf8(dir_ / "Masters.const"));
        test::WriteFile(MasterHost(), bytes);
    }
    // Opens sections built by fill, expecting success.
    void OpenSections(TDefFile& file, const std::function<void(TDefFileBuilder&)>& fill) {
        // An exception from Open is not caught, so it ends the test as a failure. The engine
        // version "unknown" switches the version comparison off.
        TDefFileBuilder builder;
        fill(builder);
        Write(builder);
        file.Open(MasterPath(), u"unknown");
    }
    // Returns a text in the good case too, so an Open that should have failed shows up as a
    // readable difference in the caller's comparison.
    std::string OpenError(TDefFile& file) {
        try {
            file.Open(MasterPath(), u"unknown");
        } catch (const std::exception& e) {
            return Message(e);
        }
        return "no exception";
    }

    // Each test gets its own fixture and therefore its own directory. Loops inside one test
    // overwrite the same two files.
    test::ScratchDir dir_;
};

// ---- loading --------------------------------------------------------------------------

TEST_F(DefFileTest, OpenLoadsTheConstantPartAndAppliesTheSections) {
    // Takes one pair of files through the normal path: Check, Open, the string lists, the record
    // tables, and a second Open.
    TDefFileBuilder builder;
    builder.DefVersion = 412;
    // A negative value shows that the 16-bit field is read back with its sign; unsigned, it would
    // be 65534.
    builder.HeaderReserved = -2;
    builder.AddConstantString(kListPhrase, u"a");
    builder.AddConstantString(kListPhrase, u"b");
    builder.AddConstantString(kListPhrase, u"a");
    builder.AddConstantString(kListSpyName, u"Spy One");
    // String indexes of the sections continue after the constant part's.
    builder.AddStrings(kListPhrase, {u"c", u"a"});
    // A string section without entries is legal and leaves the list as the constant part filled
    // it.
    builder.AddStrings(kListSpyName, {});
    builder.AddRecords(ttFile, 42, {Rec(1, 42, 'x'), Rec(5, 42, 'y')});
    builder.AddRecords(ttSpy, 23, {Rec(7, 23, 's')});
    Write(builder);

    TDefFile file;
    EXPECT_EQ(file.Check(MasterPath(), u"1.0.0.0"), 412);
    file.Open(MasterPath(), u"1.0.0.0");
    EXPECT_EQ(file.DefVersion(), 412);
    EXPECT_EQ(file.HeaderReserved(), -2);
    EXPECT_EQ(file.FileName(), MasterPath());
    // The constant part takes indexes 0 to 2, so "c" gets 3 and the next "a" gets 4. Equal strings
    // are not merged, as that would shift the later indexes.
    EXPECT_EQ(Contents(file.LookupList(kListPhrase)), (Texts{u"a", u"b", u"a", u"c", u"a"}));
    EXPECT_EQ(Contents(file.LookupList(kListSpyName)), (Texts{u"Spy One"}));
    EXPECT_EQ(file.LookupList(kListCategory).Count(), 0);
    EXPECT_EQ(Records(file, ttFile), (std::vector<Bytes>{Rec(1, 42, 'x'), Rec(5, 42, 'y')}));
    EXPECT_EQ(Records(file, ttSpy), (std::vector<Bytes>{Rec(7, 23, 's')}));
    EXPECT_TRUE(Records(file, ttCookie).empty());
    {
        TDefFile::TProviderLock store(file, ttFile);
        int index = -1;
        // Looks up by the id inside the record and returns the position: id 5 is the second
        // record, so index 1.
        EXPECT_TRUE(store->IndexOfID(5, index));
        EXPECT_EQ(index, 1);
        EXPECT_FALSE(store->IndexOfID(4, index));
    }

    // Opening again starts from scratch rather than adding to what is there.
    file.Open(MasterPath(), u"unknown");
    // If the lists were not cleared first, there would be ten strings here.
    EXPECT_EQ(file.LookupList(kListPhrase).Count(), 5);
    EXPECT_EQ(Records(file, ttFile).size(), 2u);
}

TEST_F(DefFileTest, AddSectionsPadShortRecordsAndCutLongOnes) {
    struct Case {
        const char* name;
        std::uint32_t recordSize;
        Bytes expectedFirst;
    };
    // Records in this table are 10 bytes long. A file record of 6 gives the id, "ab" and four zero
    // bytes; one of 14 loses its last four bytes. The 300-byte case needs more than the record
    // itself to be skipped.
    const Case cases[] = {
        {"short", 6, Le32(1) + "ab" + Bytes(4, '\0')},
        {"exact", 10, Le32(1) + "abcdef"},
        {"long", 14, Le32(1) + "abcdef"},
        {"beyond a buffer", 300, Le32(1) + "abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDefFile file;
        OpenSections(file, [&](TDefFileBuilder& b) {
            // Always longer than recordSize - 4, so each substr below gets its full length, even
            // for 300.
            const Bytes body = Bytes("abcdefghij") + Bytes(c.recordSize, 'z');
            b.AddRecords(ttSuspectFolder, c.recordSize,
                         {Le32(1) + body.substr(0, c.recordSize - 4),
                          Le32(2) + body.substr(0, c.recordSize - 4)});
            // The section after it must start where the records end.
            b.AddRecords(ttSuspectFolder, 10, {Rec(3, 10, 'q')});
        });
        const auto records = Records(file, ttSuspectFolder);
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0], c.expectedFirst);
        EXPECT_EQ(records[1].substr(0, 4), Le32(2));
        // Comes out right only if the excess of each long record was skipped. Otherwise this
        // section's header would be read from the middle of the old data.
        EXPECT_EQ(records[2], Rec(3, 10, 'q'));
    }
}

TEST_F(DefFileTest, RemoveAndUpdateSectionsFindRecordsById) {
    TDefFile file;
    OpenSections(file, [](TDefFileBuilder& b) {
        b.AddRecords(ttCookie, 12, {Rec(1, 12, 'a'), Rec(2, 12, 'b'), Rec(3, 12, 'c')});
        // A large id, removed again at the end, so the lookup has to work far outside the small
        // numbers as well.
        b.AddRecords(ttCookie, 12, {Rec(0x70000000u, 12, 'd')});
        b.RemoveIds(ttCookie, {2});
        // A short update record is padded like a short added one.
        b.UpdateRecords(ttCookie, 8, {Le32(3) + "CCCC"});
        b.UpdateRecords(ttCookie, 12, {Rec(1, 12, 'A')});
        b.RemoveIds(ttCookie, {0x70000000u});
    });
    // Sections apply in file order. Id 2 goes, 3 and 1 are replaced where they stand, and the
    // large id goes last. The order is still 1 before 3 although 3 was updated first.
    EXPECT_EQ(Records(file, ttCookie),
              (std::vector<Bytes>{Rec(1, 12, 'A'), Le32(3) + "CCCC" + Bytes(4, '\0')}));
}

TEST_F(DefFileTest, AMissingIdRaisesAndKeepsWhatWasApplied) {
    struct Case {
        const char* name;
        std::function<void(TDefFileBuilder&)> section;
        const char* message;
    };
    // Ids are unsigned in the file but printed with a sign, so 0xFFFFFFFF appears as -1 in the
    // message.
    const Case cases[] = {
        {"remove", [](TDefFileBuilder& b) { b.RemoveIds(ttCookie, {0xFFFFFFFFu}); },
         "Failed to find to be removed def with ID \"-1\" in \"Cookie\""},
        {"update", [](TDefFileBuilder& b) { b.UpdateRecords(ttSpy, 23, {Rec(9, 23, 'u')}); },
         "Failed to find to be updated def with ID \"9\" in \"Spy\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDefFileBuilder builder;
        builder.AddRecords(ttCookie, 12, {Rec(1, 12, 'a')});
        c.section(builder);
        // Lies behind the failing section. Its record must not appear, since loading stops at the
        // first missing id.
        builder.AddRecords(ttCookie, 12, {Rec(2, 12, 'b')});
        Write(builder);
        TDefFile file;
        EXPECT_EQ(OpenError(file), c.message);
        // No rollback: what came before the failure stays; the name is not taken.
        EXPECT_EQ(Records(file, ttCookie), (std::vector<Bytes>{Rec(1, 12, 'a')}));
        // The name is set only after a complete load, so a file that failed halfway does not pass
        // for an open one.
        EXPECT_EQ(file.FileName(), u"");
    }
}

TEST_F(DefFileTest, UnknownActionsAreWarnedAboutAndUnknownTypesSkipped) {
    WarningRecorder warnings;
    TDefFile file;
    OpenSections(file, [](TDefFileBuilder& b) {
        // The header of an unknown action is all that is read of it.
        b.AddSection(ttCookie, 7, 12, 1, "");
        // To pass over a type it doesn't know, the loader multiplies size by count: 3 times 2
        // skips "abcdef", and 2 times 1 skips "gh" in the next section.
        b.AddSection(20, saAdd, 3, 2, "abcdef");
        b.AddSection(20, saUpdate, 2, 1, "gh");
        // Remove sections hold four bytes per id whatever their size field says, so 8 bytes are
        // skipped here, not 198.
        b.AddSection(20, saRemove, 99, 2, Le32(1) + Le32(2));
        // The action is judged even for an unknown type. As that type has no name, the warning
        // gives its number.
        b.AddSection(20, 9, 0, 0, "");
        // Shows that the reader is still in step: one byte too many or too few above, and this
        // section would not be found.
        b.AddRecords(ttCookie, 12, {Rec(4, 12, 'k')});
    });
    EXPECT_EQ(Records(file, ttCookie), (std::vector<Bytes>{Rec(4, 12, 'k')}));
    EXPECT_EQ(warnings.Messages(),
              (std::vector<std::string>{"Unknown section action \"7\" in \"Cookie\"",
                                        "Unknown section action \"9\" in \"section type 20\""}));
}

TEST_F(DefFileTest, DamagedSectionStreamsRaiseInsteadOfReadingPastTheData) {
    struct Case {
        const char* name;
        std::function<void(TDefFileBuilder&)> sections;
        const char* message;
    };
    // The headers claim far more than the file holds, so the loader must not trust their products.
    // In the huge skip, size times count would wrap to 1 in 32 bits. A record size of 0 needs its
    // own error, because reading nothing never runs into the end of the data.
    const Case cases[] = {
        {"cut header",
         [](TDefFileBuilder& b) {
             // The whole section in front makes sure the cut is met on the second header, not at
             // the start of the stream.
             b.AddRecords(ttCookie, 12, {Rec(1, 12, 'a')});
             b.AddRawBytes(Bytes("\x04\x00\x0c", 3));
         },
         "Stream read error"},
        {"count beyond the data",
         [](TDefFileBuilder& b) { b.AddSection(ttCookie, saAdd, 12, 0x7FFFFFFF, Rec(1, 12, 'a')); },
         "Stream read error"},
        {"short records beyond the data",
         [](TDefFileBuilder& b) { b.AddSection(ttCookie, saAdd, 8, 0xFFFFFFFFu, ""); },
         "Stream read error"},
        {"huge skip",
         [](TDefFileBuilder& b) { b.AddSection(30, saAdd, 0xFFFFFFFFu, 0xFFFFFFFFu, ""); },
         "Stream read error"},
        {"list beyond the data",
         [](TDefFileBuilder& b) {
             // For a string list the size field is the byte length of all entries and the count is
             // 0. One entry "x" is far shorter than the 1000 bytes claimed.
             b.AddSection(kListPhrase, saAdd, 1000, 0, TDefFileBuilder::EncodeEntries({u"x"}));
         },
         "Stream read error"},
        {"zero-sized records",
         [](TDefFileBuilder& b) { b.AddSection(ttCookie, saAdd, 0, 0xFFFFFFFFu, ""); },
         "Invalid record size \"0\" in \"Cookie\""},
        {"last section cut short",
         [](TDefFileBuilder& b) {
             // The first section is whole and only the second lacks its 12 bytes, so the end of
             // the data falls exactly between a header and its records.
             b.AddSection(ttCookie, saAdd, 12, 1, Bytes(12, 'a'));
             b.AddSection(ttCookie, saAdd, 12, 1, "");
         },
         "Stream read error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDefFileBuilder builder;
        c.sections(builder);
        Write(builder);
        TDefFile file;
        EXPECT_EQ(OpenError(file), c.message);
    }
}

// Sections of 64 KiB and more go from the decoder to their table in pieces; they must load
// as small ones do, and one that ends early must leave nothing of itself behind.
TEST_F(DefFileTest, LargeSectionsLoadWholeOrNotAtAll) {
    std::vector<Bytes> cookies;
    // 9000 records of 12 bytes make 108000 bytes, well over 64 KiB. The fill letter changes with
    // the id, so records that were swapped or shifted where two pieces meet would show.
    for (std::uint32_t id = 1; id <= 9000; ++id)
        cookies.push_back(Rec(id, 12, static_cast<char>('a' + id % 26)));
    Texts phrases;
    for (int i = 0; i < 9000; ++i)
        phrases.push_back(u"phrase number " + FromUtf8(std::to_string(i)));
    const Bytes entries = TDefFileBuilder::EncodeEntries(phrases);
    // These two guard the test itself: with less data, the path for large sections would not be
    // taken and the test would prove nothing.
    ASSERT_GE(cookies.size() * 12, 65536u);
    ASSERT_GE(entries.size(), 65536u);

    TDefFile file;
    OpenSections(file, [&](TDefFileBuilder& b) {
        b.AddRecords(ttCookie, 12, cookies);
        b.AddSection(kListPhrase, saAdd, static_cast<std::uint32_t>(entries.size()), 0, entries);
        // A small section behind the large ones shows that both ended at exactly the right byte.
        b.AddRecords(ttSpy, 23, {Rec(7, 23, 's')});
    });
    EXPECT_EQ(Records(file, ttCookie), cookies);
    EXPECT_EQ(Contents(file.LookupList(kListPhrase)), phrases);
    EXPECT_EQ(Records(file, ttSpy), (std::vector<Bytes>{Rec(7, 23, 's')}));

    // 24 bytes, put below behind a header that claims 9000 records. The claimed size makes the
    // section a large one; the data ends almost at once.
    const Bytes few = Rec(1, 12, 'a') + Rec(2, 12, 'b');
    const struct {
        const char* name;
        std::function<void(TDefFileBuilder&)> cut;
    } cases[] = {
        {"records", [&](TDefFileBuilder& b) { b.AddSection(ttCookie, saAdd, 12, 9000, few); }},
        {"entries",
         [&](TDefFileBuilder& b) {
             // Claims two bytes more than there are, so nearly everything is read before the end
             // is noticed.
             b.AddSection(kListPhrase, saAdd, static_cast<std::uint32_t>(entries.size()) + 2, 0,
                          entries);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDefFileBuilder builder;
        builder.AddRecords(ttSpy, 23, {Rec(7, 23, 's')});
        c.cut(builder);
        Write(builder);
        TDefFile damaged;
        EXPECT_EQ(OpenError(damaged), "Stream read error");
        // The section in front of the damaged one stays loaded; only the damaged one is taken
        // back.
        EXPECT_EQ(Records(damaged, ttSpy).size(), 1u);
        EXPECT_TRUE(Records(damaged, ttCookie).empty());
        EXPECT_EQ(damaged.LookupList(kListPhrase).Count(), 0);
    }
}

// ---- Check and the header --------------------------------------------------------------

TEST_F(DefFileTest, CheckComparesTheEngineVersion) {
    struct Case {
        const char* name;
        std::uint32_t high, low;
        const char16_t* engine;
        int expected;
    };
    const Case cases[] = {
        {"unknown skips", 0x00090000, 0, u"unknown", 27},
        {"UNKNOWN skips", 0x00090000, 0, u"UNKNOWN", 27},
        {"older engine", 0x00090000, 0, u"4.0.0.0", -2},
        {"4.0 is 4.0.0.0", 0x00040000, 0, u"4.0", 27},
        {"4.0 is below 4.0.0.1", 0x00040000, 1, u"4.0", -2},
        {"same version", 0x00040002, 0x00030108, u"4.2.3.264", 27},
        {"lower build", 0x00040002, 0x00030108, u"4.2.3.263", -2},
        {"newer minor", 0x00040002, 0x00030108, u"4.3.0.0", 27},
        {"junk parts are 0", 0x00000000, 0x00000001, u"x.y.z.w", -2},
        {"high compares signed", 0x80000000u, 0xFFFFFFFFu, u"1.0.0.0", 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDefFileBuilder builder;
        builder.DefVersion = 27;
        builder.MinEngineVersionHigh = c.high;
        builder.MinEngineVersionLow = c.low;
        Write(builder);
        TDefFile file;
        EXPECT_EQ(file.Check(MasterPath(), c.engine), c.expected);
        try {
            file.Open(MasterPath(), c.engine);
            // Reached only when Open didn't throw, so it fails the cases that expect -2.
            EXPECT_GT(c.expected, 0);
        } catch (const WideException& e) {
            EXPECT_EQ(c.expected, -2);
            EXPECT_EQ(U8(e.Message()),
                      "Invalid, non existant, or out dated definition file: " + MasterHost());
        }
    }
}

// The results fall into three groups: 0 for a file that is missing, empty or has version 0000, -1
// for one that is not valid, and otherwise the version number.
TEST_F(DefFileTest, CheckRefusesWhatIsNotAValidMasterFile) {
    const Bytes body = TDefFileBuilder().MasterBody();
    Bytes changed = body;
    // Flips a single bit in the middle and keeps the length, so only the CRC can give it away.
    changed[changed.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::optional<Bytes> bytes; // nullopt: no file at all
        int expected;
    };
    // Each bad file differs from the valid one in one respect. The wrong magic keeps a correct
    // CRC, and "-001" would pass a number parser that allows signs. The last case is one byte
    // short of a full header.
    const Case cases[] = {
        {"missing", std::nullopt, 0},
        {"empty", Bytes(), 0},
        {"all-zero version", Header("0000", 0, 0, CrcOf(body)) + body, 0},
        {"valid", Header("0003", 0, 0, CrcOf(body)) + body, 3},
        {"highest version", Header("9999", 0, 0, CrcOf(body)) + body, 9999},
        {"one changed body byte", Header("0003", 0, 0, CrcOf(body)) + changed, -1},
        {"wrong magic", "KX5" + Header("0003", 0, 0, CrcOf(body)).substr(3) + body, -1},
        {"not digits", Header("03 1", 0, 0, CrcOf(body)) + body, -1},
        {"signed digits", Header("-001", 0, 0, CrcOf(body)) + body, -1},
        {"shorter than a header", Header("0003", 0, 0, 0).substr(0, 20), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory on each pass, so no file of an earlier case is left behind.
        test::ScratchDir dir;
        const std::u16string path = FromUtf8(dir / "masters.mst");
        if (c.bytes)
            test::WriteFile(dir / "masters.mst", *c.bytes);
        TDefFile file;
        EXPECT_EQ(file.Check(path, u"unknown"), c.expected);
        // Open is tried only on refused files; this directory has no constant part, so the valid
        // ones would fail for another reason.
        if (c.expected < 1) {
            try {
                file.Open(path, u"unknown");
                ADD_FAILURE() << "opened";
            } catch (const WideException& e) {
                EXPECT_EQ(U8(e.Message()),
                          "Invalid, non existant, or out dated definition file: " + U8(path));
            }
        }
    }
}

TEST_F(DefFileTest, TheHeaderExtensionFollowsTwoSeparateComparisons) {
    struct Case {
        std::uint32_t high, low;
        bool extended;
    };
    // The extension exists when high is at least 0x00010000 and low is at least 0x00030108, each
    // tested by itself. The row with 0xFFFFFFFF shows that low is compared unsigned.
    const Case cases[] = {
        {0x00010000, 0x00030107, false},
        {0x00010000, 0x00030108, true},
        {0x0000FFFF, 0x00030108, false},
        {0x00010000, 0xFFFFFFFF, true},
        // Not a version ordering: 2.0 with low 0 has no extension.
        {0x00020000, 0x00000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.low);
        TDefFileBuilder builder;
        builder.DefVersion = 412;
        builder.MinEngineVersionHigh = c.high;
        builder.MinEngineVersionLow = c.low;
        builder.HeaderReserved = 0x1234;
        builder.ExtensionByte = 0xAB;
        builder.AddRecords(ttCookie, 12, {Rec(1, 12, 'a')});
        Write(builder);
        const Bytes bytes = test::ReadFile(MasterHost());
        // The extension adds five bytes: a length word and the one byte it announces.
        const std::size_t headerSize = c.extended ? 26 : 21;
        ASSERT_GT(bytes.size(), headerSize);
        // The CRC covers what lies behind the extension, so the body has to be cut out at the
        // right place before it is computed.
        const Bytes body = bytes.substr(headerSize);
        Bytes expected = Header("0412", c.high, c.low, CrcOf(body), 0x1234);
        if (c.extended)
            expected += Le32(1) + "\xAB";
        EXPECT_EQ(bytes.substr(0, headerSize), expected);
        TDefFile file;
        file.Open(MasterPath(), u"unknown");
        // Loading the record shows that the reader comes to the same header size as the writer.
        EXPECT_EQ(Records(file, ttCookie).size(), 1u);
        EXPECT_EQ(file.MinEngineVersionHigh(), c.high);
        EXPECT_EQ(file.MinEngineVersionLow(), c.low);
    }
}

TEST_F(DefFileTest, ExtensionLengthsOtherThanOne) {
    const Bytes body = TDefFileBuilder().MasterBody();
    const Bytes header = Header("0005", 0x00010000, 0x00030108, CrcOf(body));
    struct Case {
        const char* name;
        Bytes extension;
        int check;
        std::uint8_t extensionByte;
    };
    // Only the first extension byte is kept, and with length 0 it reads as 0. With length 7 the
    // other six bytes are skipped. The literal is split because "abcdef" would otherwise join the
    // hex escape.
    const Case cases[] = {
        {"length 0", Le32(0), 5, 0},
        {"length 7",
         Le32(7) + "\x42"
                   "abcdef",
         5, 0x42},
        {"beyond the file", Le32(0x7FFFFFFF) + "\x42", -1, 0},
        {"cut length", Bytes("\x01\x00", 2), -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "cut length" has no body, so its CRC would not match anyway; the others
        // differ only in the extension.
        const Bytes bytes = header + c.extension + (c.check > 0 ? body : Bytes());
        WriteRaw(bytes);
        TDefFile file;
        EXPECT_EQ(file.Check(MasterPath(), u"unknown"), c.check);
        if (c.check < 1)
            continue;
        {
            // Opened directly because TDefFile doesn't show these values. The block ends the
            // stream before Open is called, as only one master file stream may exist at a time.
            TDefFileStream stream(MasterPath(), true, 0, 0);
            EXPECT_EQ(stream.ExtensionByte(), c.extensionByte);
            // A new stream stands at the start of the body: with length 7, at 21 + 4 + 7 = 32.
            EXPECT_EQ(stream.Position(),
                      static_cast<std::int64_t>(header.size() + c.extension.size()));
        }
        EXPECT_NO_THROW(file.Open(MasterPath(), u"unknown"));
    }
}

TEST_F(DefFileTest, DamagedLayersRaiseFromOpen) {
    // Bodies with a matching CRC pass Check; the layers refuse them when loading.
    TDefFileBuilder builder;
    builder.AddRecords(ttCookie, 12, {Rec(1, 12, 'a')});
    const Bytes good = builder.MasterBody();
    // In turn: too short, right length with wrong content, the last 16 bytes missing, and only the
    // first 16 bytes kept with zeros behind them.
    const Bytes bodies[] = {
        Bytes("short"),
        Bytes(good.size(), '\x5A'),
        good.substr(0, good.size() - 16),
        good.substr(0, 16) + Bytes(good.size() - 16, '\0'),
    };
    for (const Bytes& body : bodies) {
        SCOPED_TRACE(body.size());
        // The CRC is computed from the damaged body, so Check returns 1 and the refusal has to
        // come from Open.
        WriteRaw(Header("0001", 0, 0, CrcOf(body)) + body);
        TDefFile file;
        EXPECT_EQ(file.Check(MasterPath(), u"unknown"), 1);
        EXPECT_THROW(file.Open(MasterPath(), u"unknown"), std::exception);
    }
}

TEST_F(DefFileTest, MissingOrDamagedConstantPart) {
    TDefFileBuilder builder;
    builder.AddConstantString(kListPhrase, u"a");
    // Writes the master file alone; the constant part is left out on purpose until the loop below.
    builder.WriteMasterFile(MasterPath());
    TDefFile file;
    EXPECT_EQ(OpenError(file),
              "Cannot find constant part of master file \"" + dir_ / "masters.const\"");

    // Each list's block must be there and whole.
    const Bytes part = builder.ConstantPart();
    // Cut near the start, cut near the end, and one byte changed at full length. The last works on
    // a copy because replace alters its string in place.
    for (const Bytes& damaged :
         {part.substr(0, 2), part.substr(0, part.size() - 3), Bytes(part).replace(4, 1, "\x7F")}) {
        SCOPED_TRACE(damaged.size());
        test::WriteFile(dir_ / "masters.const", damaged);
        EXPECT_THROW(file.Open(MasterPath(), u"unknown"), std::exception);
        // No list is left marked as encoded.
        for (int type = kFirstLookupList; type <= kLastLookupList; ++type)
            EXPECT_FALSE(file.LookupList(type).Encoded());
    }
}

// ---- the stream ------------------------------------------------------------------------

TEST_F(DefFileTest, StreamCreationAndItsMessages) {
    const std::u16string path = MasterPath();
    try {
        // A read-only stream can't create the file it doesn't find, so this must throw rather than
        // leave an empty file.
        TDefFileStream stream(path, true, 0, 0);
        ADD_FAILURE() << "created";
    } catch (const WideException& e) {
        EXPECT_EQ(U8(e.Message()), "TDefFileStream.Create: Cannot create file if constructor "
                                   "was told to open the file read only");
    }
    // Just the magic, too short for a header. Opening it for writing must fail rather than treat
    // it as new and overwrite it.
    test::WriteFile(MasterHost(), "KX4");
    try {
        TDefFileStream stream(path, false, 0, 0);
        ADD_FAILURE() << "opened";
    } catch (const WideException& e) {
        EXPECT_EQ(U8(e.Message()), "TDefFileStream.Create: \"" + MasterHost() +
                                       "\" does not seem to be a valid master file or the "
                                       "file is flagged read only");
    }
    EXPECT_EQ(test::ReadFile(MasterHost()), "KX4"); // a failed open writes nothing
    // A complete header with no body behind it and a CRC that doesn't match. The message for
    // reading leaves out the remark about the read-only flag.
    test::WriteFile(MasterHost(), Header("0001", 0, 0, 1));
    try {
        TDefFileStream stream(path, true, 0, 0);
        ADD_FAILURE() << "opened";
    } catch (const WideException& e) {
        EXPECT_EQ(U8(e.Message()), "TDefFileStream.Create: \"" + MasterHost() +
                                       "\" does not seem to be a valid master file");
    }
}

TEST_F(DefFileTest, WritableStreamRewritesTheHeaderAndCutsTheFile) {
    // A new file gets a blank header, extended when the engine version asks for it.
    {
        // For a new file, the version words passed here decide the header size; these two ask for
        // the extension, so writing starts at 26.
        TDefFileStream stream(MasterPath(), false, 0x00010000, 0x00030108);
        EXPECT_EQ(stream.Position(), 26);
        stream.SetMinEngineVersionHigh(0x00010000);
        stream.SetMinEngineVersionLow(0x00030108);
        stream.SetDefVersion(7);
        stream.WriteBuffer("body-and-more", 13);
    }
    // The file is read after the stream is gone, and by then the header holds the CRC of
    // everything written behind it.
    EXPECT_EQ(test::ReadFile(MasterHost()),
              Header("0007", 0x00010000, 0x00030108, CrcOf("body-and-more")) + Le32(1) +
                  Bytes(1, '\0') + "body-and-more");
    // Reopened for writing: the fields are read back, the file ends where writing ended.
    {
        // The zeros have no effect on an existing file: it keeps its stored engine version and its
        // extension.
        TDefFileStream stream(MasterPath(), false, 0, 0);
        EXPECT_EQ(stream.DefVersion(), 7);
        EXPECT_FALSE(stream.ReadOnly());
        stream.SetDefVersion(8);
        // Moves from 26 to 30, just past "body". The file is cut there when the stream ends, and
        // the CRC then covers those four bytes only.
        stream.Seek(4, SeekOrigin::Current);
        // The header has room for four digits, so 9999 is the limit. The failed call leaves the 8
        // in place.
        EXPECT_THROW(stream.SetDefVersion(10000), WideException);
    }
    EXPECT_EQ(test::ReadFile(MasterHost()), Header("0008", 0x00010000, 0x00030108, CrcOf("body")) +
                                                Le32(1) + Bytes(1, '\0') + "body");
    // A reader changes nothing.
    {
        TDefFileStream stream(MasterPath(), true, 0, 0);
        EXPECT_TRUE(stream.ReadOnly());
        EXPECT_EQ(stream.DefVersion(), 8);
    }
    // 26 header bytes and the four of "body".
    EXPECT_EQ(test::ReadFile(MasterHost()).size(), 30u);
}

TEST_F(DefFileTest, OnlyOneMasterFileStreamExistsAtATime) {
    TDefFileBuilder().WriteMasterFile(MasterPath());
    std::atomic<bool> opened{false};
    // Declared outside the block so that it can be joined after the first stream is gone. Joining
    // inside would wait forever, as the thread is itself waiting for that stream.
    std::thread other;
    {
        TDefFileStream first(MasterPath(), true, 0, 0);
        other = std::thread([&] {
            TDefFileStream second(MasterPath(), true, 0, 0);
            opened = true;
        });
        // Time for the second thread to get through if nothing held it back. On a slow machine the
        // check could miss a fault, but it can't fail without one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(opened.load());
    }
    other.join();
    EXPECT_TRUE(opened.load());
}

// ---- instances, locks and change notification ----------------------------------------

TEST_F(DefFileTest, ReopeningNotifiesItselfAndReloadsThePeers) {
    TDefFileBuilder builder;
    builder.AddRecords(ttCookie, 12, {Rec(1, 12, 'a')});
    Write(builder);

    // Declared before the TDefFile objects and so destroyed after them: a handler running on a
    // peer's own thread still finds the lock and the list.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    auto handler = [&](const char* name) {
        // The name is captured by value because the parameter is gone by the time the handler
        // runs.
        return [&, name](TDefFile&) {
            const std::lock_guard<std::mutex> guard(lock);
            events.push_back(name);
            changed.notify_all();
        };
    };
    TDefFile a;
    TDefFile b;
    TDefFile other;
    a.SetOnChange(handler("a"));
    b.SetOnChange(handler("b"));
    other.SetOnChange(handler("other"));
    a.Open(MasterPath(), u"unknown");
    b.Open(MasterPath(), u"unknown");
    {
        // Another path makes this instance no peer of the other two, although the contents are the
        // same.
        test::ScratchDir elsewhere;
        builder.WriteMasterFile(FromUtf8(elsewhere / "masters.mst"));
        builder.WriteConstantPart(FromUtf8(elsewhere / "masters.const"));
        other.Open(FromUtf8(elsewhere / "masters.mst"), u"unknown");
    }
    EXPECT_TRUE(events.empty()); // first opens only register

    // New contents, then a's second open: a changes at once, b reloads on its thread.
    builder.AddRecords(ttCookie, 12, {Rec(2, 12, 'b')});
    // Replaces the files under the open instances; nobody reloads until one of them is opened
    // again.
    Write(builder);
    a.Open(MasterPath(), u"unknown");
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits for both events and gives up after 20 seconds, so a lost notification fails the
        // test instead of hanging it.
        ASSERT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(20), [&] { return events.size() >= 2; }));
    }
    // Leaves time for a surplus event to arrive, which the comparison below would then show as a
    // third entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        // a and b change on different threads: each once, in either order.
        const std::lock_guard<std::mutex> guard(lock);
        std::sort(events.begin(), events.end());
        EXPECT_EQ(events, (std::vector<std::string>{"a", "b"}));
    }
    // Nobody called Open on b a second time, so the second record can only have come from its own
    // reload.
    EXPECT_EQ(Records(b, ttCookie).size(), 2u);
    EXPECT_EQ(Records(other, ttCookie).size(), 1u);
}

TEST_F(DefFileTest, AFailingChangeHandlerIsReported) {
    Write(TDefFileBuilder());
    std::vector<std::string> errors;
    // Its address, together with that of the list, identifies the subscription when it is removed
    // below.
    const char tag = 0;
    GeneralError().Subscribe(
        ErrorCallback(
            &errors,
            [&](ErrorLevel, const std::u16string&, const std::u16string& message) {
                errors.push_back(U8(message));
            },
            &tag),
        MakeLevelSet({elError}));
    TDefFile file;
    file.SetOnChange([](TDefFile&) { throw WideException(u"handler failed"); });
    // The first open only registers and doesn't run the handler, which is why one error is
    // expected after two opens.
    file.Open(MasterPath(), u"unknown");
    EXPECT_NO_THROW(file.Open(MasterPath(), u"unknown"));
    // An empty function is enough, as owner and tag select the subscription. It has to go before
    // the list it writes to goes out of scope.
    GeneralError().Unsubscribe(ErrorCallback(&errors, {}, &tag));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "handler failed");
}

TEST_F(DefFileTest, ReadersGoOnWhileAWriterWaits) {
    TDefFileBuilder builder;
    builder.AddRecords(ttCookie, 12, {Rec(1, 12, 'a')});
    Write(builder);
    TDefFile file;
    file.Open(MasterPath(), u"unknown");

    std::atomic<bool> reloaded{false};
    // Takes the read lock and keeps it until UnlockProvider. Each LockProvider needs its own
    // unlock.
    TTraceProvider& store = file.LockProvider(ttCookie);
    std::thread writer([&] {
        file.Open(MasterPath(), u"unknown");
        reloaded = true;
    });
    // Lets the writer reach its wait first; otherwise the reads below would not meet a waiting
    // writer at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The writer waits for the read lock; a nested read on this thread does not.
    TTraceProvider& again = file.LockProvider(ttFile);
    EXPECT_EQ(store.Count(), 1);
    EXPECT_EQ(again.Count(), 0);
    // Nor does a first read on another thread, such as a stage this thread waits for.
    std::atomic<int> stageCount{-1};
    std::thread stage([&] {
        // Takes the lock by itself and then asks for the table without locking again. It is
        // released when the thread function ends.
        TDefFile::TReadLock hold(file);
        stageCount = file.Provider(ttCookie).Count();
    });
    // Polls for about five seconds at most instead of joining, so a blocked reader shows up as a
    // failed check and not as a test that never ends. The start value -1 can't be mistaken for a
    // count.
    for (int i = 0; i < 500 && stageCount.load() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stageCount.load(), 1);
    EXPECT_FALSE(reloaded.load());
    file.UnlockProvider();
    // Two locks were taken, so the writer still has to wait after the first unlock.
    EXPECT_FALSE(reloaded.load());
    // Gives up the last read lock of this thread, which lets the writer load; joining it any
    // earlier would deadlock.
    file.UnlockProvider();
    writer.join();
    stage.join();
    EXPECT_TRUE(reloaded.load());
    // Numbers that belong to no record table or string list raise an exception, as there is
    // nothing a reference could be returned to.
    EXPECT_THROW(file.LockProvider(14), WideException);
    EXPECT_THROW(file.LookupList(63), WideException);
}

} // namespace
} // namespace vm
