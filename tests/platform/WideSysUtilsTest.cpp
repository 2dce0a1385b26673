/*
 * Checks the wide-string system helpers, from pure text work on paths, numbers, SIDs and byte
 * buffers to calls that reach folders, environment variables and accounts. The tables hold narrow
 * text, which W() turns into the wide argument and U8() turns back for the comparison. Tests on
 * the HostFolder fixture work on real files in a scratch folder, named by host paths. The OnTarget
 * tests build a synthetic target before their first call and keep it alive for the whole block,
 * because drive paths, the Windows folder and the system family are answered from it.
 */
#include "platform/WideSysUtils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// A private host folder for one test.
class HostFolder : public ::testing::Test {
protected:
    // The host path of a name below the folder, as a wide string.
    std::u16string Path(const std::string& name = "") const { return FromUtf8(dir_ / name); }
    // Writes one byte instead of an empty file; the find test relies on this when it expects a
    // size of 1.
    void Touch(const std::string& name) const { test::WriteFile(dir_ / name, "x"); }

    test::ScratchDir dir_;
    // Bound to what dir_ returns, so it has to stay declared after dir_: members are initialised
    // in declaration order.
    const std::string& root_ = dir_.Path();
};

// One path with the expected answers of four functions. Without a stream, host is the whole path
// and stream is empty; name keeps the stream suffix.
struct StreamPathCase {
    const char* path;
    bool ads;
    const char* host;
    const char* stream;
    const char* name;
};

// A colon before the last separator belongs to a folder name, and the colon of a drive letter
// never starts a stream. With two colons the last one splits: C:\dir\file:s:$DATA has the host
// C:\dir\file:s and the stream $DATA. The file name is then taken from the host part, where a
// colon also delimits, giving s, and the stream is put back, giving s:$DATA.
TEST(WideSysUtils, StreamPathsAreTheLastComponentsNonDriveColon) {
    const StreamPathCase cases[] = {
        {R"(C:\dir\file)", false, R"(C:\dir\file)", "", "file"},
        {R"(C:\dir\file:stream)", true, R"(C:\dir\file)", "stream", "file:stream"},
        {R"(C:\dir\file:s:$DATA)", true, R"(C:\dir\file:s)", "$DATA", "s:$DATA"},
        {R"(C:file)", false, R"(C:file)", "", "file"},
        {R"(C:)", false, R"(C:)", "", ""},
        {R"(C:\dir:x\file)", false, R"(C:\dir:x\file)", "", "file"},
        {R"(file:s)", true, R"(file)", "s", "file:s"},
        {R"(/tmp/a:b)", true, R"(/tmp/a)", "b", "a:b"},
        {R"(/tmp:x/file)", false, R"(/tmp:x/file)", "", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::u16string path = W(c.path);
        EXPECT_EQ(IsADSPath(path), c.ads);
        EXPECT_EQ(U8(HostPathOfStream(path)), c.host);
        EXPECT_EQ(U8(StreamNameOfPath(path)), c.stream);
        EXPECT_EQ(U8(WideExtractFileName(path)), c.name);
    }
}

// filePath keeps the final separator, while dir drops it unless it belongs to a root. A null ext
// means that the extension is not compared for this row.
struct SplitCase {
    const char* path;
    const char* filePath;
    const char* dir;
    const char* drive;
    const char* ext;
};

TEST(WideSysUtils, PathSplitting) {
    const SplitCase cases[] = {
        {R"(C:\dir\file.txt)", R"(C:\dir\)", R"(C:\dir)", "C:", ".txt"},
        {R"(C:\file.txt)", R"(C:\)", R"(C:\)", "C:", ".txt"},
        {R"(C:\)", R"(C:\)", R"(C:\)", "C:", ""},
        {R"(C:file.txt)", "C:", "C:", "C:", ".txt"},
        {R"(\\server\share\dir\f.a.b)", R"(\\server\share\dir\)", R"(\\server\share\dir)",
         R"(\\server\share)", ".b"},
        {R"(\\server\share)", R"(\\server\)", R"(\\server)", R"(\\server\share)", ""},
        {R"(\\)", R"(\\)", R"(\\)", R"(\\)", ""},
        {R"(\file)", R"(\)", R"(\)", "", ""},
        {"file", "", "", "", ""},
        {R"(dir.x\file)", R"(dir.x\)", "dir.x", "", ""},
        // '/' separates only in host paths; in a Windows path it is a name character.
        {"a/b.txt", "", "", "", ".txt"},
        {"/tmp/dir/f.txt", "/tmp/dir/", "/tmp/dir", "", ".txt"},
        {"/tmp/dir.d/f", "/tmp/dir.d/", "/tmp/dir.d", "", ""},
        {"/", "/", "/", "", ""},
        // A stream path splits at its host part.
        {R"(C:\dir\file:stream)", R"(C:\dir\)", R"(C:\dir)", "C:", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::u16string path = W(c.path);
        EXPECT_EQ(U8(WideExtractFilePath(path)), c.filePath);
        EXPECT_EQ(U8(WideExtractFileDir(path)), c.dir);
        EXPECT_EQ(U8(WideExtractFileDrive(path)), c.drive);
        // The stream row has no extension to compare, since WideExtractFileExt throws for such
        // paths; comparing a string with a null pointer would also be undefined.
        if (c.ext) {
            EXPECT_EQ(U8(WideExtractFileExt(path)), c.ext);
        }
    }
}

// The host part does end in .txt, but the stream suffix alone makes both functions throw. The
// messages are compared in full, so rewording them breaks this test.
TEST(WideSysUtils, StreamPathsRefuseExtensionOperations) {
    const std::u16string path = uR"(C:\dir\file.txt:stream)";
    try {
        WideExtractFileExt(path);
        // FAIL records the failure and returns from the test, so the second half is not run when
        // the first call does not throw.
        FAIL() << "no exception";
    } catch (const WideException& e) {
        EXPECT_EQ(U8(e.Message()), "Cannot extract an ADS file name's extension");
    }
    try {
        WideChangeFileExt(path, u".bak");
        FAIL() << "no exception";
    } catch (const WideException& e) {
        EXPECT_EQ(U8(e.Message()), "Cannot change an ADS file name extension");
    }
}

// A name without an extension gets the new one appended, and a dot in a folder is not mistaken for
// one: C:\dir.d\file becomes C:\dir.d\file.bak. With several dots just the last part goes, so
// a.b.c becomes a.b.bak.
TEST(WideSysUtils, ChangeFileExtReplacesOnlyTheNamesExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(C:\dir\file.txt)", R"(C:\dir\file.bak)"}, {R"(C:\dir\file)", R"(C:\dir\file.bak)"},
        {R"(C:\dir.d\file)", R"(C:\dir.d\file.bak)"}, {R"(C:\a.b.c)", R"(C:\a.b.bak)"},
        {"/tmp/x.d/file", "/tmp/x.d/file.bak"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(U8(WideChangeFileExt(W(path), u".bak")), expected) << path;
}

TEST(WideSysUtils, TrailingSeparators) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // path, with one, without one
        {R"(C:\dir)", R"(C:\dir\)", R"(C:\dir)"},
        {R"(C:\dir\)", R"(C:\dir\)", R"(C:\dir)"},
        {R"(C:\dir\\)", R"(C:\dir\\)", R"(C:\dir\)"},
        {"", R"(\)", ""},
        {"a/", R"(a/\)", "a/"},
        {"/tmp/x", "/tmp/x/", "/tmp/x"},
        {"/tmp/x/", "/tmp/x/", "/tmp/x"},
        {R"(/tmp/x\)", R"(/tmp/x\)", "/tmp/x"},
    };
    for (const auto& [path, with, without] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(U8(WideIncludeTrailingBackslash(W(path))), with);
        EXPECT_EQ(U8(WideExcludeTrailingBackslash(W(path))), without);
    }
}

// The search goes on behind each match and does not look at replaced text again: in aaa the first
// aa becomes b and the single a left over stays, giving ba. An empty search text changes nothing,
// and ignoring case affects the matching, not the text that is kept.
TEST(WideSysUtils, StringReplace) {
    const std::tuple<const char*, const char*, const char*, int, const char*> cases[] = {
        {"aXbXc", "X", "--", 0, "a--bXc"},
        {"aXbXc", "X", "--", rfReplaceAll, "a--b--c"},
        {"aXbxc", "x", "", rfReplaceAll, "aXbc"},
        {"aXbxc", "x", "", rfReplaceAll | rfIgnoreCase, "abc"},
        {"%Path%;%PATH%", "%path%", "v", rfReplaceAll | rfIgnoreCase, "v;v"},
        {"aaa", "aa", "b", rfReplaceAll, "ba"},
        {"abc", "", "z", rfReplaceAll, "abc"},
        {"", "a", "b", rfReplaceAll, ""},
        {"abc", "abc", "", 0, ""},
    };
    for (const auto& [text, from, to, flags, expected] : cases)
        EXPECT_EQ(U8(WideStringReplace(W(text), W(from), W(to), flags)), expected)
            << text << " / " << from << " / " << flags;
}

TEST(WideSysUtils, NumberConversions) {
    // Written as a subtraction because the literal 2147483648 does not fit an int and would have a
    // wider type.
    EXPECT_EQ(U8(WideIntToStr(-2147483647 - 1)), "-2147483648");
    EXPECT_EQ(U8(WideInt64ToStr(INT64_MIN)), "-9223372036854775808");
    // The digit count is a minimum and never cuts: -1 as 32 bits needs eight digits although four
    // are asked for. The argument's type decides how many bits are shown.
    EXPECT_EQ(U8(WideIntToHex(std::int32_t{-1}, 4)), "FFFFFFFF");
    EXPECT_EQ(U8(WideIntToHex(std::int32_t{0x1A}, 4)), "001A");
    EXPECT_EQ(U8(WideIntToHex(std::int64_t{0x123456789}, 0)), "123456789");

    // Hex input may fill all 32 bits, so $FFFFFFFF is read as -1, while $100000000 needs a 33rd
    // bit and is refused. Decimal input has to fit the signed range. Blanks are accepted in front
    // but not behind, and a sign or prefix without digits is no number.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"42", 42},
        {"  -17", -17},
        {"+5", 5},
        {"$1F", 31},
        {"0x1f", 31},
        {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", -99},
        {"", -99},
        {"-", -99},
        {"12 ", -99},
        {"1a", -99},
        {"$", -99},
        {"0x", -99},
        {"$100000000", -99},
    };
    // The default -99 is the value of no valid row, so getting it back means the text was refused.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(WideStrToIntDef(W(text), -99), expected) << '"' << text << '"';
}

TEST(WideSysUtils, TrimAndCompare) {
    // Control characters such as \x01 are trimmed like blanks, at both ends; the blank between a
    // and b stays.
    EXPECT_EQ(WideTrim(u" \t\r\n a b \x01"), u"a b");
    EXPECT_EQ(WideTrim(u"   "), u"");
    EXPECT_LT(WideCompareStr(u"B", u"a"), 0); // ordinal: upper case sorts first
    EXPECT_LT(WideCompareStr(u"ab", u"abc"), 0);
    EXPECT_EQ(WideCompareStr(u"abc", u"abc"), 0);
    // Positions count from zero and the third argument is where the search starts: the b at 1 is
    // passed over and the one at 3 is found.
    EXPECT_EQ(WidePos(u"b", u"abcb", 2), 3u);
    // The first argument is a set of single delimiters, not a text to find. The colon is at 1 and
    // the backslashes are at 2 and 4, so the last hit is 4.
    EXPECT_EQ(WideLastDelimiter(u"\\:", uR"(C:\a\b)"), 4u);
    EXPECT_EQ(WideLastDelimiter(u".", u"abc"), std::u16string::npos);
}

TEST(WideSysUtils, SidToText) {
    // The bytes are revision, sub-authority count, a six-byte authority with the high byte first,
    // then 32-bit sub-authorities with the low byte first. Here 0x20, 2, 0, 0 reads as 0x220,
    // which is 544.
    const std::vector<BYTE> administrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    EXPECT_EQ(U8(SidToText(administrators)), "S-1-5-32-544");

    // Covers byte order and sign: 1, 2, 3, 4 reads as 0x04030201, or 67305985, and values with the
    // top bit set must print as unsigned numbers, such as 0x80000000 as 2147483648.
    const std::vector<BYTE> user = {1, 5, 0,    0,    0,    0,    0,    5,    21,   0,
                                    0, 0, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0, 0, 0,    0x80, 0xE9, 0x03, 0,    0};
    EXPECT_EQ(U8(SidToText(user)), "S-1-5-21-67305985-4294967295-2147483648-1001");

    // An authority whose top bytes are set is written as twelve hex digits.
    const std::vector<BYTE> wide = {1, 1, 0x12, 0xAB, 0, 0, 0, 0x05, 7, 0, 0, 0};
    EXPECT_EQ(U8(SidToText(wide)), "S-1-12ab00000005-7");

    const std::vector<BYTE> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(U8(SidToText(everyone)), "S-1-1-0");

    const std::vector<std::vector<BYTE>> malformed = {
        {},
        {1, 0, 0, 0, 0, 0, 0},                       // shorter than the head
        {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20}, // second sub-authority cut off
        {2, 0, 0, 0, 0, 0, 0, 5},                    // unknown revision
        {1, 16, 0, 0, 0, 0, 0, 5},                   // too many sub-authorities
    };
    // Malformed input gives empty text instead of an exception. A SID with n sub-authorities takes
    // 8 + 4n bytes, so the third entry holds 13 of the 16 bytes it announces.
    for (const auto& sid : malformed)
        EXPECT_EQ(SidToText(sid), u"") << sid.size();
}

TEST(WideSysUtils, ByteSearch) {
    const char data[] = "abcabcd";
    // Leaves out the terminating zero of the literal, so n is 7 and the last start for a
    // three-byte pattern is 4.
    const auto n = static_cast<std::ptrdiff_t>(sizeof data - 1);
    EXPECT_EQ(ByteSearch(data, n, "abc", 3), 0);
    EXPECT_EQ(ByteSearch(data, n, "bcd", 3), 4); // last possible position
    EXPECT_EQ(ByteSearch(data, n, "d", 1), 6);
    EXPECT_EQ(ByteSearch(data, n, "abcd", 4), 3); // after a partial match
    EXPECT_EQ(ByteSearch(data, n, "cde", 3), -1); // would run past the end
    EXPECT_EQ(ByteSearch(data, n, data, n), 0);   // the whole buffer
    EXPECT_EQ(ByteSearch(data, 2, "abc", 3), -1); // pattern longer than data
    EXPECT_EQ(ByteSearch(data, n, "x", 0), 0);    // empty pattern
    // A null buffer of length zero and a negative length both mean that nothing is found.
    EXPECT_EQ(ByteSearch(nullptr, 0, "a", 1), -1);
    EXPECT_EQ(ByteSearch(data, -1, "a", 1), -1);
    // Lengths are explicit, so zero bytes are ordinary data. The zero at 0 is followed by 1 and
    // does not match; the pair starts at 2.
    const unsigned char binary[] = {0, 1, 0, 0, 2};
    const unsigned char zeros[] = {0, 0};
    EXPECT_EQ(ByteSearch(binary, 5, zeros, 2), 2);
}

TEST(WideSysUtils, RaiseLastWideOSErrorCarriesTheCode) {
    // The code is kept per thread and read by the raising call, so no other system call may come
    // between the two.
    SetLastError(ERROR_ACCESS_DENIED);
    try {
        RaiseLastWideOSError();
        FAIL() << "no exception";
    } catch (const EWideOSError& e) {
        EXPECT_EQ(e.ErrorCode(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(e.Message(),
                  u"System Error.  Code: 5.\r\n" + WideSysErrorMessage(ERROR_ACCESS_DENIED));
    }
    // Without an error code the exception carries a fixed sentence, with neither a number nor a
    // system text.
    SetLastError(0);
    try {
        RaiseLastWideOSError();
        FAIL() << "no exception";
    } catch (const EWideOSError& e) {
        EXPECT_EQ(e.ErrorCode(), 0u);
        EXPECT_EQ(U8(e.Message()), "A call to an OS function failed");
    }
    const std::u16string text = WideSysErrorMessage(ERROR_FILE_NOT_FOUND);
    // Asserted first because back() on an empty string is undefined. The checks after it require
    // that the full stop and line break ending a system message have been removed.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), u'.');
    EXPECT_GT(text.back(), u' ');
}

TEST_F(HostFolder, ForceDirectoriesCreatesTheChain) {
    // The ending separator must not count as one more, empty component to create.
    const std::u16string deep = Path("a/b/c/");
    EXPECT_FALSE(WideDirectoryExists(Path("a")));
    EXPECT_TRUE(WideForceDirectories(deep));
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/a/b/c"));
    EXPECT_TRUE(WideDirectoryExists(Path("a/b")));
    EXPECT_TRUE(WideForceDirectories(Path("a/b"))); // already there
    // A file in the way makes the creation fail instead of raising.
    Touch("file");
    EXPECT_FALSE(WideForceDirectories(Path("file/sub")));
    try {
        // An empty path raises, unlike the blocked path above, which returns false.
        WideForceDirectories(u"");
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), 3);
        EXPECT_EQ(U8(e.Message()), "Unable to create directory");
    }
}

TEST_F(HostFolder, FileExistsAgeAndDirectories) {
    Touch("f.txt");
    std::filesystem::create_directory(root_ + "/d");
    EXPECT_TRUE(WideFileExists(Path("f.txt")));
    // -1 stands for no age, so the value itself tells a missing file from an existing one.
    EXPECT_NE(WideFileAge(Path("f.txt")), -1);
    EXPECT_FALSE(WideFileExists(Path("missing")));
    EXPECT_EQ(WideFileAge(Path("missing")), -1);
    // A folder has no file age and is no file.
    EXPECT_EQ(WideFileAge(Path("d")), -1);
    EXPECT_FALSE(WideFileExists(Path("d")));
    EXPECT_TRUE(WideDirectoryExists(Path("d")));
    EXPECT_FALSE(WideDirectoryExists(Path("f.txt")));
    // A file from before 1980 has no DOS date but still exists.
    Touch("old");
    // Sets access and modification time to the start of 1970. The resulting age 0 differs from -1,
    // so an existence check built on the age has to compare with -1 and not with zero.
    const timespec times[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "old").c_str(), times, 0), 0);
    EXPECT_EQ(WideFileAge(Path("old")), 0);
    EXPECT_TRUE(WideFileExists(Path("old")));
}

TEST_F(HostFolder, FindLoopFiltersSpecialAttributes) {
    Touch("one");
    Touch("two");
    std::filesystem::create_directory(root_ + "/sub");
    // Runs one complete search and closes it once. The loop ends on any non-zero result, so the
    // code is checked afterwards to tell the normal end from a failure. Names are sorted because a
    // folder is listed in no fixed order.
    auto names = [&](DWORD attr) {
        std::vector<std::string> found;
        TWideSearchRec rec;
        DWORD result = WideFindFirst(Path("*"), attr, rec);
        while (result == 0) {
            found.push_back(U8(rec.Name));
            result = WideFindNext(rec);
        }
        EXPECT_EQ(result, ERROR_NO_MORE_FILES);
        WideFindClose(rec);
        EXPECT_EQ(rec.FindHandle, INVALID_HANDLE_VALUE);
        std::sort(found.begin(), found.end());
        return found;
    };
    // With no attributes asked for, the folder sub is left out; exact equality also shows that no
    // dot entries come through.
    EXPECT_EQ(names(0), (std::vector<std::string>{"one", "two"}));
    const auto all = names(faAnyFile);
    // Tested by membership, so that further entries the wider mask may return do not matter.
    EXPECT_TRUE(std::find(all.begin(), all.end(), "sub") != all.end());
    EXPECT_TRUE(std::find(all.begin(), all.end(), "one") != all.end());

    TWideSearchRec rec;
    EXPECT_NE(WideFindFirst(Path("nothing*"), faAnyFile, rec), 0u);
    // A failed first call leaves no open handle in the record, so there is nothing to close.
    EXPECT_EQ(rec.FindHandle, INVALID_HANDLE_VALUE);

    TWideSearchRec file;
    // Asserted because the fields read below mean something only after a successful search.
    ASSERT_EQ(WideFindFirst(Path("one"), 0, file), 0u);
    EXPECT_EQ(file.Size, 1);
    EXPECT_EQ(file.Time, WideFileAge(Path("one")));
    WideFindClose(file);
}

TEST_F(HostFolder, CountFolderEntriesSkipsDotNames) {
    std::filesystem::create_directories(root_ + "/a/b");
    std::filesystem::create_directories(root_ + "/.hidden/x");
    Touch("f1");
    Touch("a/f2");
    Touch("a/b/f3");
    Touch("a/.dot");
    // a, a/b, f1, a/f2, a/b/f3
    EXPECT_EQ(CountFolderEntries(Path()), 5);
    EXPECT_EQ(CountFolderEntries(FromUtf8(root_)), 5);
    EXPECT_EQ(CountFolderEntries(Path("missing")), 0);
}

TEST_F(HostFolder, ExpandLongPathKeepsUnknownComponentsAndTheEnding) {
    std::filesystem::create_directories(root_ + "/Long Name");
    EXPECT_EQ(WideExpandLongPath(Path("Long Name")), Path("Long Name"));
    EXPECT_EQ(WideExpandLongPath(Path("Long Name/")), Path("Long Name/"));
    // Nothing named gone exists here, so both components come back as given instead of raising an
    // error.
    EXPECT_EQ(WideExpandLongPath(Path("gone/x")), Path("gone/x"));
    EXPECT_EQ(WideExpandLongPath(u"plain"), u"plain");
}

// A Wine version setting that makes the synthetic target a Windows 98 machine.
const char* const kWin98 = "[Software\\\\Wine] 1700000000\n\"Version\"=\"win98\"\n";

TEST(WideSysUtilsOnTarget, CaseMappingFollowsTheFamily) {
    {
        // The braces end this target before the next one is built, so the two never exist
        // together.
        test::SyntheticTarget nt;
        EXPECT_EQ(WideLowerCase(u"\u00C0\u00C9\u00CE ABC \u03A9"),
                  u"\u00E0\u00E9\u00EE abc \u03C9");
        EXPECT_EQ(WideUpperCase(u"\u00E0bc"), u"\u00C0BC");
        // The text comes first and the part to find second, with accented letters matched
        // regardless of case.
        EXPECT_TRUE(WideContainsText(u"C:\\Program Files\\\u00C9t\u00E9", u"\u00E9T\u00C9"));
        // Here the prefix comes first and the text second, the reverse of the order above. The
        // next check has a prefix longer than the text, which can never match.
        EXPECT_TRUE(WideStartsWithText(u"c:\\program", u"C:\\Program Files"));
        EXPECT_FALSE(WideStartsWithText(u"C:\\Program Files\\x", u"C:\\Program Files"));
    }
    {
        // The ANSI system maps ASCII letters only, and loses what its code page lacks.
        test::SyntheticTarget nine(kWin98);
        EXPECT_EQ(WideLowerCase(u"\u00C0\u00C9\u00CE ABC"), u"\u00C0\u00C9\u00CE abc");
        EXPECT_EQ(WideUpperCase(u"\u00E0bc \u03C9"), u"\u00E0BC ?");
    }
}

TEST(WideSysUtilsOnTarget, WindowsFoldersAndLongPaths) {
    test::SyntheticTarget t;
    EXPECT_EQ(GetWindowsWinDir(), u"C:\\windows");
    EXPECT_EQ(GetWindowsSysDir(), u"C:\\windows\\system32");
    std::u16string temp;
    GetWindowsTempDir(temp);
    EXPECT_TRUE(WideDirectoryExists(temp)) << U8(temp);
    // Components take the spelling stored on disk; a missing one stays as given.
    EXPECT_EQ(WideExpandLongPath(u"C:\\WINDOWS\\SYSTEM32\\"), u"C:\\windows\\system32\\");
    // Windows is found and takes its stored spelling; from NoSuch on there is nothing to look up,
    // so X is kept too.
    EXPECT_EQ(WideExpandLongPath(u"C:\\Windows\\NoSuch\\X"), u"C:\\windows\\NoSuch\\X");
}

TEST(WideSysUtilsOnTarget, NormalizeFolder) {
    test::SyntheticTarget t;
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {R"(\??\C:\Windows)", R"(C:\Windows\)"},
        {R"(\SystemRoot\system32)", R"(C:\windows\system32\)"},
        {R"(\systemroot\)", R"(C:\windows\)"},
        {R"(%SystemRoot%\Temp)", R"(C:\windows\Temp\)"},
        {R"(C:)", R"(C:\)"},
        {R"(C:\dir\)", R"(C:\dir\)"},
        {R"(file:)", R"(file:)"},
        {"/tmp/x", "/tmp/x/"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(U8(NormalizeFolder(W(path))), expected) << path;
}

TEST(WideSysUtilsOnTarget, ExpandEnvironment) {
    // Adds a machine environment variable whose value is its own reference, for the last row of
    // the table.
    test::SyntheticTarget t(
        R"([System\\CurrentControlSet\\Control\\Session Manager\\Environment] 1700000000
"LOOP"="%LOOP%"
)");
    // Names are looked up without regard to case, and an unknown variable vanishes together with
    // its percent signs. So does the empty name in %%x, while a single percent sign without a
    // partner is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"%NOSUCHVARIABLE%x", "x"},
        {"a%os%b%OS%c", "aWindows_NTbWindows_NTc"},
        {R"(%SystemRoot%\a;%SYSTEMROOT%)", R"(C:\windows\a;C:\windows)"},
        {"50% done", "50% done"},
        {"%%x", "x"},
        {"no variables", "no variables"},
        // A variable that names itself must not expand without end.
        {"%LOOP%", "%LOOP%"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(U8(ExpandEnvironment(W(text))), expected) << text;
}

TEST(WideSysUtilsOnTarget, FilesAndStreamsOnADrive) {
    // An entry with = gives the file's content, one ending in a backslash makes a folder, and the
    // last one makes a plain file.
    test::SyntheticTarget t({}, {}, {"C:\\dir\\file.txt=abc", "C:\\dir\\sub\\", "C:\\dir\\sub\\x"});
    EXPECT_TRUE(WideFileExists(u"C:\\DIR\\File.txt"));
    EXPECT_FALSE(WideFileExists(u"C:\\dir\\sub"));
    EXPECT_TRUE(WideDirectoryExists(u"c:\\dir\\sub"));
    // Counts file.txt, sub and x. It has to run before new folders are made below, which would add
    // two more.
    EXPECT_EQ(CountFolderEntries(u"C:\\dir"), 3);
    // The host file exists, but a stream path needs the stream itself, which has not been created
    // yet.
    EXPECT_FALSE(WideFileExists(u"C:\\dir\\file.txt:stream"));
    EXPECT_TRUE(WideForceDirectories(u"C:\\dir\\new\\deeper\\"));
    EXPECT_TRUE(std::filesystem::is_directory(t.HostPath("C:\\dir\\new\\deeper")));

    // Named streams show as "user." attributes of the host file.
    const std::string host = t.HostPath("C:\\dir\\file.txt");
    // Not every file system stores user attributes. This stands near the end because skipping
    // leaves the test, and the checks above have to run in either case.
    if (::setxattr(host.c_str(), "user.Zone", "1", 1, 0) != 0)
        GTEST_SKIP() << "the scratch file system keeps no user attributes";
    EXPECT_TRUE(WideFileExists(u"C:\\dir\\file.txt:zone"));
    // Stream names match without regard to case but as a whole: Zone does not stand in for
    // Zone.Identifier.
    EXPECT_FALSE(WideFileExists(u"C:\\dir\\file.txt:Zone.Identifier"));
}

TEST(WideSysUtilsOnTarget, Accounts) {
    {
        test::SyntheticTarget nt;
        // The account the user hive of the synthetic prefix belongs to.
        EXPECT_EQ(CurrentUserSidText(), u"S-1-5-21-0-0-0-1000");
        // On the NT family the answer follows the effective host user: root counts as
        // administrator.
        EXPECT_EQ(IsAdministrator(), ::geteuid() == 0);
    }
    {
        test::SyntheticTarget nine(kWin98);
        const std::u16string name = CurrentUserSidText();
        // This family yields a name that is not in SID form, and the administrator check below is
        // true whoever runs the test.
        EXPECT_FALSE(name.starts_with(u"S-1-")) << U8(name);
        EXPECT_TRUE(IsAdministrator());
    }
}

} // namespace
} // namespace vm
