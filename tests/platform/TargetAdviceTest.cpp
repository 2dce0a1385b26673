// What a refused target tells its user: the version found and the way past the refusal,
// and never the raw bytes of a file that is not a target description.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Platform.h"
#include "platform/TargetAdvice.h"
#include "platform/host/Target.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using test::ScratchDir;
using test::SyntheticTarget;

// The message InitializePlatformForTarget raises for a setting; empty when accepted.
std::string Refusal(const std::string& setting) {
    try {
        InitializePlatformForTarget(setting);
    } catch (const WideException& e) {
        // Both ways out select the empty target again, so that no test inherits the platform state
        // of the setting tried here.
        InitializePlatform(host::Target::Empty());
        return e.what();
    }
    InitializePlatform(host::Target::Empty());
    return {};
}

// The parameter is unsigned char because a byte such as 0xff would be negative as a signed char.
// Line feed is the one control character allowed; tab, carriage return and 0x7f all fail.
bool Printable(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
}

TEST(TargetAdvice, RefusedVersionsNameTheVersionFoundAndTheRemedy) {
    struct Case {
        const char* wineVersion;
        // Text expected straight after "(Wine prefix <root>) " in the advice.
        const char* found;
    };
    const Case cases[] = {
        {"win7",
         "reports Windows 6.1 (Windows 7), from the prefix's Wine version setting \"win7\""},
        {"win2008", "reports Windows 6.0 (Windows Server 2008)"},
        {"win11", "reports Windows 10.0 (Windows 11)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wineVersion);
        SyntheticTarget prefix(
            {}, std::string("[Software\\\\Wine]\n\"Version\"=\"") + c.wineVersion + "\"\n", {},
            false);
        const std::string error = Refusal(prefix.Root());
        // The refusal is the same for all three versions. What tells them apart comes only from
        // TargetRefusalText, which is given the setting as well as the error.
        ASSERT_EQ(error, "TOSVersion.Create: Unknown platform");
        const std::string text = TargetRefusalText(error, prefix.Root(), std::nullopt);
        // rfind with position 0 can match only at the start, which makes this a test for a prefix.
        EXPECT_EQ(text.rfind(error + "\n", 0), 0u) << "the refusal's own text comes first";
        EXPECT_NE(text.find("(Wine prefix " + prefix.Root() + ") " + c.found), std::string::npos)
            << text;
        // The remedy is one shell line in two steps: wine sets the version, then "wineserver -w"
        // waits for the Wine server to end, by which time the registry is written to disk.
        // WINEPREFIX is repeated because each assignment holds for a single command.
        EXPECT_NE(text.find("WINEPREFIX=" + prefix.Root() +
                            " wine reg add 'HKCU\\Software\\Wine' /v Version /d winxp /f && "
                            "WINEPREFIX=" +
                            prefix.Root() + " wineserver -w"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("AUDIT_TARGET=samples/target"), std::string::npos) << text;
    }
}

TEST(TargetAdvice, AFreshWinePrefixReportsWindows7) {
    const std::string fixture = test::WinePrefixFixture();
    const std::string error = Refusal(fixture);
    const std::string text = TargetRefusalText(error, fixture, std::nullopt);
    // The semicolon directly after the version matters: this prefix has no version setting of its
    // own, so no "from the prefix's Wine version setting" clause may follow, as it does for win7
    // above.
    EXPECT_NE(text.find("reports Windows 6.1 (Windows 7);"), std::string::npos) << text;
}

TEST(TargetAdvice, UnusableTargetsSayWhatWasExpectedWithoutEchoingBytes) {
    ScratchDir dir;
    // The length is passed because the text holds NUL bytes, at which the plain const char*
    // constructor would stop. The literal is split after \x7f since the E that follows would
    // otherwise be read as another hex digit.
    test::WriteFile(dir / "garbage.bin", std::string("\x7f"
                                                     "ELF\x02\x01\x01\0\0\xff\xfe line\n",
                                                     18));
    test::WriteFile(dir / "binary-later.txt", "user alice S-1-5-21-1\n\x01\x02zz\xff more\n");
    struct Case {
        std::string setting;
        const char* error; // part of the refusal
    };
    const Case cases[] = {
        {dir / "garbage.bin", "garbage.bin\" is not a target description: expected a Wine prefix, "
                              "a Windows folder or a target description"},
        {dir / "binary-later.txt", "binary-later.txt:2: unknown line \"??zz?\""},
        {dir / "missing", "does not exist"},
        {dir.Path(), "is not a Wine prefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const std::string error = Refusal(c.setting);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        const std::string text = TargetRefusalText(error, c.setting, std::nullopt);
        // The whole advice is checked and not just the refusal, since it repeats the refusal's
        // text and could carry raw bytes along.
        EXPECT_TRUE(Printable(text)) << text;
        EXPECT_NE(text.find("a Wine prefix (a folder with system.reg or dosdevices/), a Windows "
                            "folder (Windows/System32/config"),
                  std::string::npos)
            << text;
        // Nothing was recognised as a target, so there is no version that the advice could report.
        EXPECT_EQ(text.find("reports Windows"), std::string::npos) << text;
        EXPECT_NE(text.find("AUDIT_TARGET=samples/target"), std::string::npos) << text;
    }
}

TEST(TargetAdvice, VersionNames) {
    struct Case {
        unsigned platform, major, minor, build;
        bool server;
        const char* name;
    };
    // Windows 10 and 11 share version 10.0 and only the build separates them: 19043 gives the one,
    // 22000 the other. Platform 1 and version 5.1 have no name here and give an empty string.
    const Case cases[] = {
        {2, 6, 0, 6002, false, "Windows Vista"},
        {2, 6, 1, 7601, true, "Windows Server 2008 R2"},
        {2, 6, 3, 9600, false, "Windows 8.1"},
        {2, 10, 0, 19043, false, "Windows 10"},
        {2, 10, 0, 22000, false, "Windows 11"},
        {2, 5, 1, 2600, false, ""},
        {1, 4, 20, 0, false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowsVersionName(c.platform, c.major, c.minor, c.build, c.server), c.name)
            << c.major << "." << c.minor;
}

} // namespace
} // namespace vm
