// Shortcut files: the target read from the local base path or the network share of the
// link info, the 260-character and 128 KiB limits, and damaged files (cut at every byte,
// offsets pointing outside), which give no target and never read past the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ShellLink.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kIdList = 0x01;
constexpr std::uint32_t kLinkInfo = 0x02;

void Append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// The 76-byte header with the given link flags.
Bytes Header(std::uint32_t flags) {
    Bytes out;
    AppendU32(out, 0x4C);
    for (std::uint8_t b : {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x46})
        out.push_back(b);
    AppendU32(out, flags);
    out.resize(76);
    return out;
}

// An ID list of one item of itemSize bytes; its size field comes first.
Bytes IdList(std::uint16_t itemSize) {
    Bytes out;
    AppendU16(out, static_cast<std::uint16_t>(itemSize + 2));
    AppendU16(out, itemSize);
    out.resize(out.size() + itemSize - 2, 0x5A);
    AppendU16(out, 0);
    return out;
}

// Link info with a volume id and a local base path.
Bytes LocalInfo(std::string_view path) {
    Bytes out;
    const std::uint32_t headerSize = 0x1C, volume = 0x11;
    AppendU32(out, headerSize + volume + static_cast<std::uint32_t>(path.size()) + 2);
    AppendU32(out, headerSize);
    AppendU32(out, 0x01);                // flags
    AppendU32(out, headerSize);          // volume id
    AppendU32(out, headerSize + volume); // base path
    AppendU32(out, 0);                   // network link
    AppendU32(out, headerSize + volume + static_cast<std::uint32_t>(path.size()) + 1); // suffix
    AppendU32(out, volume);
    AppendU32(out, 3);
    AppendU32(out, 0x12345678);
    AppendU32(out, 0x10);
    out.push_back(0);
    Append(out, path);
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Link info with a network share and a suffix; the net name starts netAt bytes into its
// structure (20 as a rule, the bytes between are zero).
Bytes NetworkInfo(std::string_view net, std::string_view suffix, std::uint32_t netAt = 0x14) {
    Bytes out;
    const std::uint32_t headerSize = 0x1C;
    const auto link = static_cast<std::uint32_t>(netAt + net.size() + 1);
    AppendU32(out, headerSize + link + static_cast<std::uint32_t>(suffix.size()) + 1);
    AppendU32(out, headerSize);
    AppendU32(out, 0x02);
    AppendU32(out, 0);
    AppendU32(out, 0);
    AppendU32(out, headerSize);
    AppendU32(out, headerSize + link);
    AppendU32(out, link);
    AppendU32(out, 0);
    AppendU32(out, netAt);
    AppendU32(out, 0);
    AppendU32(out, 0x20000);
    out.resize(out.size() + netAt - 0x14, 0);
    Append(out, net);
    out.push_back(0);
    Append(out, suffix);
    out.push_back(0);
    return out;
}

Bytes Link(std::uint32_t flags, const Bytes& ids, const Bytes& info) {
    Bytes out = Header(flags);
    out.insert(out.end(), ids.begin(), ids.end());
    out.insert(out.end(), info.begin(), info.end());
    AppendU32(out, 0); // the terminal extra-data block
    return out;
}

Bytes LocalLink(std::string_view path) {
    return Link(kLinkInfo, {}, LocalInfo(path));
}

std::string Target(const Bytes& bytes, unsigned codePage = 1252) {
    return U8(ShellLinkTarget(bytes, codePage));
}

// Overwrites a 32-bit field of a built shortcut.
Bytes With(Bytes bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

TEST(ShellLink, TargetsOfWellFormedShortcuts) {
    const std::string path260 = "C:\\" + std::string(257, 'a');
    const std::string path261 = "C:\\" + std::string(258, 'a');
    struct Case {
        const char* what;
        Bytes bytes;
        unsigned codePage;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"local path", LocalLink("C:\\Program Files\\Spy\\spy.exe"), 1252,
         "C:\\Program Files\\Spy\\spy.exe"},
        {"ID list before the link info",
         Link(kIdList | kLinkInfo, IdList(40), LocalInfo("C:\\x.exe")), 1252, "C:\\x.exe"},
        {"network share", Link(kLinkInfo, {}, NetworkInfo("\\\\SERVER\\share", "tools\\spy.exe")),
         1252, "\\\\SERVER\\share\\tools\\spy.exe"},
        {"no link info", Link(kIdList, IdList(12), {}), 1252, ""},
        {"link info flag clear though present", Link(0, {}, LocalInfo("C:\\x.exe")), 1252, ""},
        {"link info of neither kind", With(LocalLink("C:\\x.exe"), 76 + 8, 0), 1252, ""},
        {"net name where its offset says", Link(kLinkInfo, {}, NetworkInfo("\\\\S\\s", "x", 0x18)),
         1252, "\\\\S\\s\\x"},
        {"net name offset outside",
         With(Link(kLinkInfo, {}, NetworkInfo("\\\\S\\s", "x")), 104 + 8, 0x7FFFFFFF), 1252, ""},
        {"ANSI text in code page 1252", LocalLink("C:\\Caf\xE9.exe"), 1252, "C:\\Café.exe"},
        {"ANSI text in code page 932", LocalLink("C:\\\x83\x65\x83\x58\x83\x67.exe"), 932,
         "C:\\テスト.exe"},
        {"260 characters", LocalLink(path260), 1252, path260},
        {"261 characters", LocalLink(path261), 1252, ""},
        // A share path without its server names nothing.
        {"net name over 260 characters", Link(kLinkInfo, {}, NetworkInfo(path261, "x.exe")), 1252,
         ""},
        {"base path offset outside", With(LocalLink("C:\\x.exe"), 76 + 16, 0xFFFFFFFF), 1252, ""},
        {"suffix offset outside",
         With(Link(kLinkInfo, {}, NetworkInfo("\\\\S\\s", "x.exe")), 76 + 24, 0x7FFFFFFF), 1252,
         "\\\\S\\s\\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Target(c.bytes, c.codePage), c.expected) << c.what;
}

TEST(ShellLink, HeaderIsTheFirstTwentyBytes) {
    const Bytes link = LocalLink("C:\\x.exe");
    EXPECT_TRUE(IsShellLinkHeader(link));
    EXPECT_TRUE(IsShellLinkHeader(std::span(link).first(20)));
    EXPECT_FALSE(IsShellLinkHeader(std::span(link).first(19)));
    for (std::size_t i : {0u, 4u, 19u}) {
        Bytes other = link;
        other[i] ^= 0x01;
        EXPECT_FALSE(IsShellLinkHeader(other)) << "byte " << i;
        EXPECT_EQ(Target(other), "") << "byte " << i;
    }
}

// Cut anywhere, a shortcut is refused as invalid or gives what its bytes still hold: the
// whole target, nothing, or a share whose path suffix lies past the end. Never another
// failure, never a read past the bytes (the sanitizer build watches that).
TEST(ShellLink, EveryCutGivesTheTargetOrIsInvalid) {
    struct Case {
        Bytes link;
        std::string target;
        std::string partial;
    };
    const std::vector<Case> links = {
        {Link(kIdList | kLinkInfo, IdList(30), LocalInfo("C:\\dir\\x.exe")), "C:\\dir\\x.exe", ""},
        {Link(kLinkInfo, {}, NetworkInfo("\\\\S\\share", "a\\b.exe")), "\\\\S\\share\\a\\b.exe",
         "\\\\S\\share\\"},
    };
    for (const auto& [link, target, partial] : links) {
        int invalid = 0;
        for (std::size_t n = 20; n < link.size(); ++n) {
            const Bytes cut(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(n));
            try {
                const std::string got = Target(cut);
                EXPECT_TRUE(got == target || got == partial || got.empty())
                    << "cut at " << n << ": " << got;
            } catch (const EByteReadError& e) {
                ADD_FAILURE() << "cut at " << n << ": " << e.what();
            } catch (const WideException& e) {
                EXPECT_STREQ(e.what(), "Invalid shortcut file") << "cut at " << n;
                ++invalid;
            }
        }
        EXPECT_GT(invalid, 0);
    }
    // The reads in turn: the flags, the ID-list size, the link-info flags.
    const Bytes link = Link(kIdList | kLinkInfo, IdList(8), LocalInfo("C:\\x.exe"));
    for (std::size_t n : {20u, 77u, 76u + 2u + 10u + 11u})
        EXPECT_THROW(Target(Bytes(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(n))),
                     WideException)
            << "cut at " << n;
    // Without the link-info flag one byte past the header is enough.
    const Bytes bare = Header(0);
    EXPECT_EQ(Target(Bytes(bare.begin(), bare.begin() + 21)), "");
}

TEST(ShellLink, OffsetsPointingOutsideAreRefused) {
    const Bytes local = LocalLink("C:\\x.exe");
    // An ID list as long as its field can say puts the link info past the end.
    Bytes hugeIds = Link(kIdList | kLinkInfo, IdList(8), LocalInfo("C:\\x.exe"));
    hugeIds[76] = hugeIds[77] = 0xFF;
    EXPECT_THROW(Target(hugeIds), WideException);
    // A relative-link offset near 4 GiB must not wrap back into the file.
    const Bytes net = Link(kLinkInfo, {}, NetworkInfo("\\\\S\\s", "x.exe"));
    EXPECT_THROW(Target(With(net, 76 + 20, 0xFFFFFFF0)), WideException);
    // A base path that runs to the end of the bytes without its zero.
    Bytes open = local;
    open.resize(open.size() - 6);
    EXPECT_THROW(Target(open), WideException);
}

TEST(ShellLink, ResolveShortcutReadsFilesUpToTheSizeLimit) {
    test::ScratchDir dir;
    const Bytes link = LocalLink("C:\\Program Files\\Spy\\spy.exe");
    auto write = [&](const std::string& name, const Bytes& bytes) {
        test::WriteFile(dir / name, std::string(bytes.begin(), bytes.end()));
        return FromUtf8(dir / name);
    };
    // Trailing bytes after the terminal block fill the file to the size wanted.
    auto sized = [&](std::size_t size) {
        Bytes out = link;
        out.resize(size, 0);
        return out;
    };
    EXPECT_EQ(U8(ResolveShortcut(write("plain.lnk", link))), "C:\\Program Files\\Spy\\spy.exe");
    EXPECT_EQ(U8(ResolveShortcut(write("limit.lnk", sized(kMaxShortcutSize)))),
              "C:\\Program Files\\Spy\\spy.exe");
    EXPECT_EQ(ResolveShortcut(write("over.lnk", sized(kMaxShortcutSize + 1))), u"");
    EXPECT_EQ(ResolveShortcut(write("cut.lnk", Bytes(link.begin(), link.begin() + 90))), u"");
    EXPECT_EQ(ResolveShortcut(write("empty.lnk", {})), u"");
    EXPECT_EQ(ResolveShortcut(FromUtf8(dir / "missing.lnk")), u"");
    EXPECT_EQ(ResolveShortcut(FromUtf8(dir.Path())), u"");
}

} // namespace
} // namespace vm
