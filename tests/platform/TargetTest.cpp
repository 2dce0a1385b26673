// The host layer against synthetic targets: selection, drives, path mapping, version,
// environment, account, temporary folder and named mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/BaseFileSystem.h"
#include "platform/BaseWindows.h"
#include "platform/Exceptions.h"
#include "platform/OSVersion.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"
#include "platform/host/Target.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::SyntheticTarget;

TEST(Target, WindowsPathsMapCaseInsensitivelyAndBack) {
    SyntheticTarget t({}, {},
                      {"C:\\Program Files\\Sample\\Tool.EXE", "C:\\windows\\system32\\drivers\\"});
    // The constructor has already selected the synthetic prefix, so the current target is t.
    const auto target = host::CurrentTarget();
    struct Case {
        const char16_t* windows;
        std::string host; // relative to drive_c; empty: not mapped
    };
    // In the fourth case the first ".." climbs from windows to the root and the second has nowhere
    // to go, so it is dropped. For a path that only partly exists, the existing folders take their
    // stored spelling and the rest stays as typed. For a bare "C:" the empty host part stands for
    // the drive's own folder.
    const Case cases[] = {
        {u"C:\\Program Files\\Sample\\Tool.EXE", "/Program Files/Sample/Tool.EXE"},
        {u"c:\\PROGRAM FILES\\sample\\tool.exe", "/Program Files/Sample/Tool.EXE"},
        {u"C:/Windows/System32/Drivers", "/windows/system32/drivers"},
        {u"C:\\windows\\..\\..\\Program Files", "/Program Files"}, // never above the root
        {u"\\\\?\\C:\\WINDOWS\\.\\system32", "/windows/system32"},
        {u"C:\\windows\\NewFolder\\New.txt", "/windows/NewFolder/New.txt"}, // kept as given
        {u"C:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.windows));
        // Results go through the dosdevices/c: link and not through drive_c. Both spellings reach
        // the same folder, and the way back further down accepts either.
        EXPECT_EQ(target->ToHostPath(c.windows), t.Root() + "/dosdevices/c:" + c.host);
    }
    DWORD error = 0;
    // A path that cannot be mapped gives an empty string, with the reason in the optional error
    // argument. Drive D: is not declared in this target.
    EXPECT_EQ(target->ToHostPath(u"D:\\x", &error), "");
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(target->ToHostPath(u"\\\\server\\share\\x", &error), "");
    EXPECT_EQ(target->ToHostPath(u"/tmp\\a\\b"), "/tmp/a/b"); // host paths pass through

    EXPECT_EQ(target->ToWindowsPath(t.Root() + "/drive_c/windows/system32"),
              u"C:\\windows\\system32");
    EXPECT_EQ(target->ToWindowsPath(t.Root() + "/dosdevices/c:"), u"C:\\");
    // A host path that lies under no drive comes back unchanged instead of failing.
    EXPECT_EQ(target->ToWindowsPath("/usr/bin/env"), u"/usr/bin/env");
}

TEST(Target, FileFacadeFindsFilesWithWildcardsAndAnyCase) {
    // In these entries the text after "=" is the file's content, and a trailing backslash makes a
    // folder.
    SyntheticTarget t({}, {},
                      {"C:\\data\\Alpha.txt=a", "C:\\data\\beta.TXT=bb", "C:\\data\\gamma.dat=ccc",
                       "C:\\data\\noext=", "C:\\data\\sub\\"});
    // Collects what a search returns, in order. When FindFirstFile fails the lambda returns at
    // once, so the callers below can still read the last error it set.
    auto names = [](const std::u16string& pattern) {
        std::vector<std::string> out;
        WIN32_FIND_DATAW d;
        const HANDLE h = BaseFileSystem().FindFirstFile(pattern, d);
        if (h == INVALID_HANDLE_VALUE)
            return out;
        // FindFirstFile has already filled d with the first match, so the name is stored before
        // the next one is asked for.
        do
            out.push_back(ToUtf8(d.cFileName));
        while (BaseFileSystem().FindNextFile(h, d));
        // A search must end because nothing is left and not through some other failure. The error
        // is read before FindClose, which could replace it.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        BaseFileSystem().FindClose(h);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(u"C:\\DATA\\*.txt"), (V{"Alpha.txt", "beta.TXT"}));
    // As on Windows, "*.*" matches names without a dot too, so noext and sub are in the list.
    EXPECT_EQ(names(u"c:\\data\\*.*"),
              (V{".", "..", "Alpha.txt", "beta.TXT", "gamma.dat", "noext", "sub"}));
    EXPECT_EQ(names(u"C:\\data\\?amma.*"), (V{"gamma.dat"}));
    EXPECT_EQ(names(u"C:\\data\\ALPHA.TXT"), (V{"Alpha.txt"}));  // stored spelling
    EXPECT_EQ(names(u"C:\\*"), (V{"data", "users", "windows"})); // no dot entries at a root
    EXPECT_TRUE(names(u"C:\\data\\*.zip").empty());
    // The two errors tell the cases apart: the folder exists but nothing in it matches, or the
    // folder itself is missing.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(names(u"C:\\missing\\*").empty());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Only the directory bit is compared, so other attributes of the folder do not matter.
    EXPECT_EQ(BaseFileSystem().GetFileAttributes(u"C:\\DATA\\SUB") & FILE_ATTRIBUTE_DIRECTORY,
              FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(BaseFileSystem().GetFileAttributes(u"C:\\data\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(BaseFileSystem().GetDriveType(u"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(BaseFileSystem().GetDriveType(u"Q:\\"), DRIVE_NO_ROOT_DIR);
}

TEST(Target, RawVolumesOpenOnlyForReading) {
    ScratchDir dir;
    test::WriteFile(dir / "c.img", std::string(4096, '\0'));
    fs::create_directories(dir / "c");
    // The folder and the image are given relative to the description file: both lie beside
    // target.txt and not in the working directory.
    test::WriteFile(dir / "target.txt", "drive C: c fixed raw=c.img\n");
    InitializePlatform(host::Target::Open(dir / "target.txt"));
    // "\\.\C:" names the volume itself and not a folder on it, so the handle is opened on c.img.
    // The share mode 3 allows other readers and writers.
    const HANDLE r =
        BaseFileSystem().CreateFile(u"\\\\.\\C:", GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, 0);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    host::CloseHandle(r);
    // The same call with GENERIC_WRITE added must fail as a whole; it may not fall back to a
    // handle that can only read.
    const HANDLE w = BaseFileSystem().CreateFile(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE, 3,
                                                 nullptr, OPEN_EXISTING, 0, 0);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    InitializePlatform(host::Target::Empty());
}

TEST(Target, DescriptionFilesAreCheckedLineByLine) {
    ScratchDir dir;
    fs::create_directories(dir / "c");
    struct Case {
        const char* text;
        const char* message; // empty: accepted
    };
    // The accepted case shows that a comment line is skipped and that drive type, user name and
    // SID are taken over. In the duplicate case the letters differ in case, so drive letters are
    // compared without regard to it, and the error names the second line, where the repetition
    // stands.
    const Case cases[] = {
        {"# sample\ndrive C: c removable\nuser alice S-1-5-21-1-2-3-1001\n", ""},
        {"drive C: missing\n", "target.txt:1: drive folder"},
        {"drive C: c\ndrive c: c\n", "target.txt:2: drive c: is declared twice"},
        {"drive C: c floppyish\n", "unknown drive type \"floppyish\""},
        {"mount C: c\n", "target.txt:1: unknown line \"mount\""},
        {"registry HKCU x.reg\n", "registry files mount at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::WriteFile(dir / "target.txt", c.text);
        if (!*c.message) {
            const auto t = host::Target::Open(dir / "target.txt");
            ASSERT_EQ(t->Drives().size(), 1u);
            EXPECT_EQ(t->Drives()[0].type, DRIVE_REMOVABLE);
            EXPECT_EQ(t->UserName(), u"alice");
            EXPECT_EQ(t->UserSid(), u"S-1-5-21-1-2-3-1001");
            continue;
        }
        try {
            host::Target::Open(dir / "target.txt");
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const WideException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(host::Target::Open(dir / "nothing-here"), WideException);
    // "none" is a word of its own and not a path: it selects no target, where a path that does not
    // exist throws.
    EXPECT_EQ(host::Target::Open("none")->Kind(), host::TargetKind::None);
}

// A FIFO, a device, a folder or a link loop where a file or a drive folder is expected is
// refused at once, naming what was found there (a FIFO opened for reading would block).
TEST(Target, NonFilesWhereFilesAreExpectedAreNamed) {
    ScratchDir dir;
    fs::create_directories(dir / "c");
    fs::create_directories(dir / "folder.reg");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.reg").c_str(), 0600), 0);
    // A symbolic link may point to a name that does not exist yet, so loop1 can be made first. The
    // second link then closes the circle.
    fs::create_symlink(dir / "loop2", dir / "loop1");
    fs::create_symlink(dir / "loop1", dir / "loop2");
    struct Case {
        const char* text;
        const char* message;
    };
    // The first three cases use the odd file as a drive folder, the others as a registry file.
    // Each message says both what was found and what was expected there. The device is given by
    // its absolute path, which is not taken relative to the description.
    const Case cases[] = {
        {"drive C: loop1\n", "is a symbolic link loop, not a folder"},
        {"drive C: fifo\n", "is a FIFO, not a folder"},
        {"drive C: /dev/zero\n", "is a character device, not a folder"},
        {"drive C: c\nregistry HKLM fifo.reg\n",
         "fifo.reg: cannot open: is a FIFO, not a regular file"},
        {"drive C: c\nregistry HKLM folder.reg\n", "is a folder, not a regular file"},
        {"drive C: c\nregistry HKLM loop1\n", "loop1: cannot open: is a symbolic link loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::WriteFile(dir / "target.txt", c.text);
        try {
            host::Target::Open(dir / "target.txt");
            ADD_FAILURE() << "accepted";
        } catch (const WideException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A Wine prefix whose user.reg is a FIFO: its header is not waited for either.
    ScratchDir prefix;
    // The dosdevices folder and a system.reg with a valid header are enough for the folder to
    // count as a Wine prefix, so opening gets as far as user.reg.
    fs::create_directories(prefix / "dosdevices");
    test::WriteFile(prefix / "system.reg", "WINE REGISTRY Version 2\n");
    // Nobody ever writes to this FIFO. If it were opened for reading in the ordinary way, the test
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo((prefix / "user.reg").c_str(), 0600), 0);
    try {
        host::Target::Open(prefix.Path());
        ADD_FAILURE() << "accepted";
    } catch (const WideException& e) {
        EXPECT_NE(std::string(e.what()).find("user.reg: cannot open: is a FIFO"), std::string::npos)
            << e.what();
    }
    try {
        // Here the FIFO is the setting itself and not something that a description refers to.
        host::Target::Open(dir / "fifo");
        ADD_FAILURE() << "accepted";
    } catch (const WideException& e) {
        EXPECT_NE(std::string(e.what()).find("is a FIFO"), std::string::npos) << e.what();
    }
}

// The version decisions, from the version records a target can report.
TEST(OSVersion, ProductAndEditionFromTheVersionRecords) {
    struct Case {
        const char* name;
        DWORD platform, major, minor;
        const char16_t* csd;
        BYTE productType;
        WORD suite;
        bool extended; // the extended record is available
        const char16_t* productTypeValue;
        int product, edition; // product -1: refused with message
        const char* message;
    };
    // In the 9x rows the service pack text picks the edition and spaces around it do not count: "
    // A " gives 14 for 98, while the blank text of ME gives the plain 15. For NT 4 without the
    // extended record, the registry's product type decides. Suite bits refine the rest: XP gives 3
    // with 0x200 and 4 with 0x100, and for 2003 the extra bit in 0x410 turns edition 6 into 7.
    const Case cases[] = {
        {"Win32s", 0, 3, 10, u"", 0, 0, false, u"", 1, 15, ""},
        {"95", 1, 4, 0, u"", 0, 0, false, u"", 2, 15, ""},
        {"95 OSR2", 1, 4, 0, u" C", 0, 0, false, u"", 2, 13, ""},
        {"98", 1, 4, 10, u"", 0, 0, false, u"", 3, 15, ""},
        {"98 SE", 1, 4, 10, u" A ", 0, 0, false, u"", 3, 14, ""},
        {"ME", 1, 4, 90, u" ", 0, 0, false, u"", 4, 15, ""},
        {"unknown 9x", 1, 4, 20, u"", 0, 0, false, u"", -1, 0,
         "TOSVersion.Create: Unknown product"},
        {"NT4 workstation", 2, 4, 0, u"", 1, 0, true, u"", 5, 2, ""},
        {"NT4 old, registry", 2, 4, 0, u"", 0, 0, false, u"LanmanNT", 5, 10, ""},
        {"NT4 old, server", 2, 4, 0, u"", 0, 0, false, u"ServerNT", 5, 9, ""},
        {"NT4 enterprise", 2, 4, 0, u"", 3, 2, true, u"", 5, 11, ""},
        {"2000 pro", 2, 5, 0, u"", 1, 0, true, u"", 6, 4, ""},
        {"2000 datacenter", 2, 5, 0, u"", 3, 0x80, true, u"", 6, 8, ""},
        {"2000 advanced", 2, 5, 0, u"", 2, 2, true, u"", 6, 9, ""},
        {"XP home", 2, 5, 1, u"", 1, 0x200, true, u"", 7, 3, ""},
        {"XP pro", 2, 5, 1, u"", 1, 0x100, true, u"", 7, 4, ""},
        {"2003 web", 2, 5, 2, u"", 3, 0x400, true, u"", 8, 6, ""},
        {"2003 web plus", 2, 5, 2, u"", 3, 0x410, true, u"", 8, 7, ""},
        {"2003 enterprise", 2, 5, 2, u"", 3, 2, true, u"", 8, 5, ""},
        {"Vista", 2, 6, 0, u"", 1, 0, true, u"", -1, 0, "TOSVersion.Create: Unknown platform"},
        {"Windows 7", 2, 6, 1, u"", 1, 0, true, u"", -1, 0, "TOSVersion.Create: Unknown platform"},
        {"CE", 3, 4, 0, u"", 0, 0, false, u"", -1, 0, "TOSVersion.Create: Unknown platform ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OSVERSIONINFOEXW record;
        record.dwPlatformId = c.platform;
        record.dwMajorVersion = c.major;
        record.dwMinorVersion = c.minor;
        std::u16string csd = c.csd;
        std::copy(csd.begin(), csd.end(), record.szCSDVersion);
        record.wProductType = c.productType;
        record.wSuiteMask = c.suite;
        TOSVersion::Source source;
        // Returning false stands for a system without the extended record; the version then has to
        // come from versionBasic. The lambdas hold c and record by reference, so source must not
        // outlive this pass of the loop.
        source.versionEx = [&](OSVERSIONINFOEXW& v) {
            if (!c.extended)
                return false;
            v = record;
            return true;
        };
        source.versionBasic = [&](OSVERSIONINFOEXW& v) {
            v = record;
            return true;
        };
        // Stands in for the registry's product type. It is filled only in the "NT4 old" rows,
        // where no extended record is available to answer the question.
        source.productType = [&] { return std::u16string(c.productTypeValue); };
        // The constructor itself throws for a refused version, so no object with an unknown
        // product comes out of these rows.
        if (c.product < 0) {
            try {
                TOSVersion v(source);
                ADD_FAILURE() << "accepted";
            } catch (const WideException& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            continue;
        }
        const TOSVersion v(source);
        EXPECT_EQ(v.Product(), c.product);
        EXPECT_EQ(v.Edition(), c.edition);
        // Products are numbered so that the NT line starts at 5: ME is 4 and not NT, NT 4 is 5.
        EXPECT_EQ(v.IsNT(), c.product > 4);
        // IsProductIn takes a mask with one bit for each product number; XP is 7, so its mask is 1
        // << 7 = 0x80.
        EXPECT_TRUE(v.IsProductIn(static_cast<std::uint16_t>(1u << c.product)));
    }
    TOSVersion::Source none;
    // When neither record can be read the product is prUnknown and nothing is thrown, unlike a
    // version that was read and refused.
    none.versionEx = none.versionBasic = [](OSVERSIONINFOEXW&) { return false; };
    EXPECT_EQ(TOSVersion(none).Product(), prUnknown);
}

TEST(OSVersion, TargetsReportTheirVersionAndRefusedOnesFailToStart) {
    {
        // The default synthetic target is XP with edition 4, which the next block changes to 3
        // through the suite value.
        SyntheticTarget xp;
        EXPECT_EQ(OSVersion().Product(), prWinXP);
        EXPECT_EQ(OSVersion().Edition(), 4);
        EXPECT_TRUE(OSVersion().IsNT());
    }
    {
        // Text values with an odd trailing byte read as their whole code units.
        SyntheticTarget home("[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion]\n"
                             "\"CurrentVersion\"=hex(1):35,00,2e,00,31,00,00\n"
                             "[System\\\\CurrentControlSet\\\\Control\\\\ProductOptions]\n"
                             "\"ProductSuite\"=hex(7):50,00,65,00,72,00,73,00,6f,00,6e,00,61,00,"
                             "6c,00,00,00,00,00,07\n");
        // The first value has seven bytes, that is three whole UTF-16 units and one byte over. The
        // leftover byte must be dropped without spoiling the version, or XP would not be
        // recognised.
        EXPECT_EQ(OSVersion().Product(), prWinXP);
        EXPECT_EQ(OSVersion().Edition(), 3); // Home, from the "Personal" suite
    }
    {
        // The prefix's own version setting wins over the registry's version keys.
        SyntheticTarget nine({}, "[Software\\\\Wine]\n\"Version\"=\"win98\"\n");
        // The registry alone would give XP, as it does for the default target above. The setting
        // win98 also fixes the edition, 14, which is the one of 98 SE in the table.
        EXPECT_EQ(OSVersion().Product(), prWin98);
        EXPECT_EQ(OSVersion().Edition(), 14);
        EXPECT_FALSE(OSVersion().IsNT());
    }
    SyntheticTarget seven({}, "[Software\\\\Wine]\n\"Version\"=\"win7\"\n", {}, false);
    try {
        InitializePlatform(host::Target::Open(seven.Root()));
        ADD_FAILURE() << "a Windows 7 target was accepted";
    } catch (const WideException& e) {
        EXPECT_STREQ(e.what(), "TOSVersion.Create: Unknown platform");
    }
    // After a refusal the empty target is selected, so the tests that follow do not start from a
    // half-made platform. It has no version, and its product is therefore prUnknown.
    InitializePlatform(host::Target::Empty());
    EXPECT_EQ(OSVersion().Product(), prUnknown);
}

TEST(OSVersion, AFreshWinePrefixReportsWindows7AndIsRefused) {
    // A prefix Wine 8 made reports Windows 7 through its registry.
    const std::string fixture = test::WinePrefixFixture();
    try {
        InitializePlatform(host::Target::Open(fixture));
        ADD_FAILURE() << "a fresh Wine prefix was accepted";
    } catch (const WideException& e) {
        EXPECT_STREQ(e.what(), "TOSVersion.Create: Unknown platform");
    }
    // Needed for the same reason as after the Windows 7 prefix: the selection is shared by the
    // process.
    InitializePlatform(host::Target::Empty());
}

TEST(Target, EnvironmentComesFromTheTargetNotFromLinux) {
    // str(2) marks TEMP as an expandable string, so its %USERPROFILE% has to be resolved through
    // the target's own variables.
    SyntheticTarget t({}, "[Environment]\n\"TEMP\"=str(2):\"%USERPROFILE%\\\\Temp\"\n"
                          "\"PATH\"=\"C:\\\\Tools\"\n\"MYVAR\"=\"x\"\n");
    std::u16string value;
    struct Case {
        const char16_t* name;
        std::u16string value;
    };
    // The account name is asked of the target and not written into the expected paths. It must not
    // be empty, or those paths would compare a profile folder without a name.
    const std::u16string user = host::CurrentTarget()->UserName();
    ASSERT_FALSE(user.empty());
    // PATH is the exception to the rule that the user's value counts: it is appended to the
    // system's with a semicolon and does not replace it. Names are found in any letter case, as
    // Path and myvar show.
    const Case cases[] = {
        {u"SystemRoot", u"C:\\windows"},
        {u"WINDIR", u"C:\\windows"},
        {u"ComSpec", u"C:\\windows\\system32\\cmd.exe"},
        {u"USERPROFILE", u"C:\\users\\" + user},
        {u"TEMP", u"C:\\users\\" + user + u"\\Temp"},
        {u"Path", u"C:\\windows\\system32;C:\\windows;C:\\Tools"},
        {u"ProgramFiles", u"C:\\Program Files"},
        {u"COMPUTERNAME", u"TESTBOX"},
        {u"myvar", u"x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.name));
        // The return value is the length without a terminator, so it equals the size of the text.
        EXPECT_EQ(BaseWindows().GetEnvironmentVariable(c.name, value), c.value.size());
        EXPECT_EQ(value, c.value);
    }
    ::setenv("VM_ONLY_ON_LINUX", "1", 1);
    // The variable does exist in this process, set just above, but the target does not know it.
    // The result is 0 with the matching last error.
    EXPECT_EQ(BaseWindows().GetEnvironmentVariable(u"VM_ONLY_ON_LINUX", value), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    std::u16string expanded;
    // An unknown name stays in the text with its percent signs, and so does a single percent sign
    // that opens no name.
    BaseWindows().ExpandEnvironmentStrings(u"%SystemRoot%\\x;%NOPE%;50%", expanded);
    EXPECT_EQ(expanded, u"C:\\windows\\x;%NOPE%;50%");
}

TEST(Target, AccountAndFolders) {
    SyntheticTarget t;
    EXPECT_EQ(CurrentUserSidText(), u"S-1-5-21-0-0-0-1000");
    // The SID comes from the target, but the administrator question is answered by the host: it is
    // true exactly when the process runs with effective user id 0.
    EXPECT_EQ(IsAdministrator(), ::geteuid() == 0);
    std::u16string folder;
    EXPECT_TRUE(BaseFileSystem().GetWindowsDirectory(folder));
    EXPECT_EQ(folder, u"C:\\windows");
    EXPECT_TRUE(BaseFileSystem().GetSystemDirectory(folder));
    EXPECT_EQ(folder, u"C:\\windows\\system32");
    // The temporary folder is private to this user, never the shared /tmp itself.
    ASSERT_TRUE(BaseFileSystem().GetTempPath(folder));
    // The folder is a host path with forward slashes, unlike the Windows paths above, and it ends
    // with a separator so that a file name can be appended directly.
    const std::string temp = ToUtf8(folder);
    ASSERT_EQ(temp.back(), '/');
    struct stat st {};
    ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 0777 removes the file type bits. What remains must be 0700, so neither group nor
    // others can list or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_NE(temp, "/tmp/");
}

TEST(HostMutex, NamedMutexesExcludeAndTellWhetherTheyExisted) {
    // The process id in the name keeps test runs at the same time apart, since the name is visible
    // to other processes.
    const std::u16string name = u"Global\\VM_Test_" + FromUtf8(std::to_string(::getpid()));
    const HANDLE a = BaseWindows().CreateMutex(nullptr, 0, name);
    ASSERT_NE(a, 0);
    // The last error is how CreateMutex tells a new name from an existing one, as it returns a
    // valid handle in both cases. It has to be read before another call changes it.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const HANDLE b = BaseWindows().CreateMutex(nullptr, 0, name);
    ASSERT_NE(b, 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    // The main thread takes the mutex twice here and a third time below, through b. It is free
    // only after as many releases.
    ASSERT_EQ(host::WaitForSingleObject(a, host::INFINITE), host::WAIT_OBJECT_0);
    EXPECT_EQ(host::WaitForSingleObject(a, 0), host::WAIT_OBJECT_0); // recursive
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        // b is a second handle to the mutex that the main thread holds. This thread therefore can
        // neither release it nor take it with a zero timeout, and it waits until the last release.
        EXPECT_FALSE(host::ReleaseMutex(b)) << "only the owner releases";
        EXPECT_EQ(host::WaitForSingleObject(b, 0), host::WAIT_TIMEOUT);
        EXPECT_EQ(host::WaitForSingleObject(b, host::INFINITE), host::WAIT_OBJECT_0);
        acquired = true;
        EXPECT_TRUE(host::ReleaseMutex(b));
    });
    // The pause gives the other thread time to reach its endless wait. The check after it holds
    // however far that thread has come, because the mutex is still held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    // Taken through b by the thread that already owns it through a, so the count rises from 2 to
    // 3. The releases below bring it to 2, 1 and 0, and the thread can acquire it only at 0.
    EXPECT_EQ(host::WaitForSingleObject(b, 0), host::WAIT_OBJECT_0) << "one object per name";
    EXPECT_TRUE(host::ReleaseMutex(b));
    EXPECT_TRUE(host::ReleaseMutex(a));
    EXPECT_FALSE(acquired) << "still held once";
    EXPECT_TRUE(host::ReleaseMutex(a));
    // Joined before the final check, so the thread has certainly stored its result by then.
    other.join();
    EXPECT_TRUE(acquired);

    // Another process sees the name and waits for the owner.
    ASSERT_EQ(host::WaitForSingleObject(a, host::INFINITE), host::WAIT_OBJECT_0);
    // The mutex is taken before the fork and stays with the parent, so the child has to find it
    // held.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child opens the name afresh and does not use the inherited handles, which shows that
        // the name itself is shared between processes.
        const HANDLE c = host::CreateMutex(0, name);
        const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        // The wait is limited to 100 milliseconds, since the parent releases only after the child
        // has ended and an endless wait would lock up both. The child leaves through _exit, so it
        // runs none of the parent's exit handlers and no further tests.
        const bool blocked = host::WaitForSingleObject(c, 100) == host::WAIT_TIMEOUT;
        ::_exit(existed && blocked ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code is 0 only when the child both found the name and was kept waiting; a child
    // ended by a signal fails the check too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    host::ReleaseMutex(a);
    host::CloseHandle(a);
    host::CloseHandle(b);
    // Both handles here are closed and the child's went with its process, so creating the name
    // again must count as new.
    const HANDLE again = BaseWindows().CreateMutex(nullptr, 0, name);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the last handle closed: the name is gone";
    host::CloseHandle(again);
}

} // namespace
} // namespace vm
