// The registry file reader and writers: Wine's text format value by value, damaged
// lines, the real Wine 8.0 prefix files (load and byte-exact save), regedit exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Unicode.h"
#include "platform/host/RegFile.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestTarget.h"

namespace vm::host {
namespace {

using namespace std::string_literals;

// Lets the expected data be written as plain numbers; each is cast to a byte, so only 0 to 255
// keep their value.
std::vector<BYTE> Bytes(std::initializer_list<int> list) {
    std::vector<BYTE> out;
    for (int b : list)
        out.push_back(static_cast<BYTE>(b));
    return out;
}

using test::Utf16;

// The result of one parse. The tree is held by a shared pointer, so a copy of this struct shares
// its keys with the first, and the info is what the writers need to save the tree again.
struct Loaded {
    std::shared_ptr<RegKey> root = std::make_shared<RegKey>(u"ROOT", nullptr, nullptr);
    RegFileInfo info;
    std::vector<std::string> diagnostics;
};

// ParseRegFile fills the tree in place and reports each damaged line through the callback, which
// gathers them in order. The file name is used only to begin the messages. An unknown header is
// thrown as an exception and passes through to the caller.
Loaded Parse(std::string_view text, const std::string& file = "test.reg") {
    Loaded l;
    l.info = ParseRegFile(text, file, *l.root,
                          [&l](const std::string& m) { l.diagnostics.push_back(m); });
    return l;
}

// Goes down one path component at a time. An empty path gives the root itself, and a missing key
// gives null and ends the walk. The tree keeps ownership, so the pointer is good only as long as
// the tree is.
const RegKey* Find(const RegKey& root, std::u16string_view path) {
    const RegKey* k = &root;
    while (!path.empty() && k) {
        const auto sep = path.find(u'\\');
        // Without a separator sep is npos, and substr then takes the whole rest as the last
        // component.
        k = k->FindChild(path.substr(0, sep)).get();
        path = sep == path.npos ? std::u16string_view() : path.substr(sep + 1);
    }
    return k;
}

// Null stands both for a missing key and for a missing value.
const RegValue* FindValue(const RegKey& root, std::u16string_view path, std::u16string_view name) {
    const RegKey* k = Find(root, path);
    return k ? k->FindValue(name) : nullptr;
}

// Compares two trees key by key; returns the first difference, empty when equal.
std::string TreeDiff(const RegKey& a, const RegKey& b, const std::string& path = "") {
    const std::string here = path + "\\" + ToUtf8(a.name);
    if (a.name != b.name)
        return here + ": name " + ToUtf8(b.name);
    // Includes the write time, which regedit exports do not carry, so this comparison suits only
    // trees from Wine's format.
    if (a.lastWrite != b.lastWrite || a.isLink != b.isLink || a.className != b.className)
        return here + ": time, link flag or class";
    if (a.values.size() != b.values.size())
        return here + ": value count";
    // Values are compared by position, so a different order counts as a difference even when the
    // same names are there.
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const auto &x = a.values[i], &y = b.values[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data)
            return here + ": value " + ToUtf8(x.name);
    }
    if (a.subkeys.size() != b.subkeys.size())
        return here + ": subkey count";
    // Subkeys are paired by position too. The path so far goes down with the call, so the first
    // difference found comes back with its full path.
    for (std::size_t i = 0; i < a.subkeys.size(); ++i)
        if (auto d = TreeDiff(*a.subkeys[i], *b.subkeys[i], here); !d.empty())
            return d;
    return {};
}

// Counts the key itself as well, so a tree with nothing in it gives 1.
std::size_t CountKeys(const RegKey& k) {
    std::size_t n = 1;
    for (const auto& c : k.subkeys)
        n += CountKeys(*c);
    return n;
}

// The start of a Wine file for the tests that do not check line numbers. Those that do write a
// shorter header, so that the numbers are easy to follow.
const std::string kHeader =
    "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n"
    "#arch=win64\n\n";

// ---- Wine text format ---------------------------------------------------------------

TEST(RegFileWine, EveryValueForm) {
    // A \x escape takes up to four hex digits, so "\x4g" is U+0004 and then g. An octal escape
    // takes up to three, so "\101" is A and "\0017" is U+0001 and then 7. The number in hex(N) is
    // hexadecimal as well, and a backslash at the end of a line carries the data on to the next
    // one.
    const std::string text = kHeader + "[Test] 1700000000\n"
                                       "#time=1d9f0a1b2c3d4e5\n"
                                       "@=\"default\"\n"
                                       "\"quote\"=\"q\\\"b\\\\c\"\n"
                                       "\"controls\"=\"\\a\\b\\e\\f\\n\\r\\t\\v\"\n"
                                       "\"hexunits\"=\"\\x41\\x263a\\xd83c\\xdf0e\\x4g\"\n"
                                       "\"octal\"=\"\\101\\0017\"\n"
                                       "\"utf8\"=\"\xC3\xA9\xE2\x82\xAC\"\n"
                                       "\"na\\\"me\"=\"x\"\n"
                                       "\"plain\"=str:\"s\"\n"
                                       "\"expand\"=str(2):\"%SystemRoot%\\\\x\"\n"
                                       "\"multi\"=str(7):\"a\\0b\\0\"\n"
                                       "\"dword\"=dword:0000001f\n"
                                       "\"bin\"=hex:01,02,ff\n"
                                       "\"empty\"=hex:\n"
                                       "\"qword\"=hex(b):01,00,00,00,00,00,00,80\n"
                                       "\"wide\"=hex(100000):7\n"
                                       "\"cont\"=hex(7):61,00,\\\n"
                                       "  62,00,00,00,\\\n"
                                       "  00,00\n";
    const Loaded l = Parse(text);
    EXPECT_TRUE(l.diagnostics.empty()) << l.diagnostics.front();
    // The key is written as [Test]; lookups ignore case.
    const RegKey* key = Find(*l.root, u"TEST");
    ASSERT_NE(key, nullptr);
    // The #time line wins over the seconds after the bracket, being the finer of the two.
    EXPECT_EQ(key->lastWrite, 0x1d9f0a1b2c3d4e5ull);

    struct Case {
        std::u16string name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // In the same order as the lines above, since the loop pairs the two by index. Numbers are
    // stored with the low byte first, so dword:0000001f becomes 1f 00 00 00.
    const Case cases[] = {
        {u"", REG_SZ, Utf16(u"default")},
        {u"quote", REG_SZ, Utf16(u"q\"b\\c")},
        {u"controls", REG_SZ, Utf16(u"\a\b\x1b\f\n\r\t\v")},
        {u"hexunits", REG_SZ, Utf16(u"A\u263a\U0001F30E\x04g")},
        {u"octal", REG_SZ, Utf16(std::u16string(u"A") + char16_t{1} + u"7")},
        {u"utf8", REG_SZ, Utf16(u"\u00e9\u20ac")},
        {u"na\"me", REG_SZ, Utf16(u"x")},
        {u"plain", REG_SZ, Utf16(u"s")},
        {u"expand", REG_EXPAND_SZ, Utf16(u"%SystemRoot%\\x")},
        {u"multi", REG_MULTI_SZ, Utf16(std::u16string(u"a\0b\0", 4))},
        {u"dword", REG_DWORD, Bytes({0x1f, 0, 0, 0})},
        {u"bin", REG_BINARY, Bytes({1, 2, 0xff})},
        {u"empty", REG_BINARY, {}},
        {u"qword", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0x80})},
        {u"wide", 0x100000, Bytes({7})},
        {u"cont", REG_MULTI_SZ, Bytes({0x61, 0, 0x62, 0, 0, 0, 0, 0})},
    };
    // Stops before the loop if a value is missing or extra, which would shift all the pairs after
    // it.
    ASSERT_EQ(key->values.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(ToUtf8(cases[i].name));
        const RegValue& v = key->values[i]; // insertion order is kept
        EXPECT_EQ(v.name, cases[i].name);
        EXPECT_EQ(v.type, cases[i].type);
        EXPECT_EQ(v.data, cases[i].data);
    }
}

TEST(RegFileWine, KeysTimesLinksAndClasses) {
    const Loaded l = Parse(kHeader + "[A\\\\b\\\\C] 1700000000\n"
                                     "\"v\"=dword:1\n\n"
                                     "[a\\\\B\\\\Link] 1700000001\n"
                                     "#time=1d9f0a1b2c3d4e5\n"
                                     "#class=\"cls\"\n"
                                     "#link\n"
                                     "\"SymbolicLinkValue\"=hex(6):5c,00\n"
                                     "[Sq\\[x\\]] 5\n");
    EXPECT_TRUE(l.diagnostics.empty());
    EXPECT_EQ(l.info.arch, "win64");
    // Kept as it stands in the file, with both backslashes.
    EXPECT_EQ(l.info.relativeTo, "REGISTRY\\\\Machine");
    const RegKey* c = Find(*l.root, u"a\\B\\c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, u"C");
    // This key has no #time line, so its time comes from the seconds after the bracket, turned
    // into ticks and moved from the 1970 epoch to that of the registry.
    EXPECT_EQ(c->lastWrite, kTicksTo1970 + 1700000000ull * kTicksPerSecond);
    // The intermediate keys exist once, with their first spelling.
    ASSERT_EQ(l.root->subkeys.size(), 2u);
    EXPECT_EQ(l.root->subkeys[0]->name, u"A");
    const RegKey* link = Find(*l.root, u"A\\b\\link");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->isLink);
    EXPECT_EQ(link->className, u"cls");
    // The seconds of this key, 1700000001, give way to its #time line.
    EXPECT_EQ(link->lastWrite, 0x1d9f0a1b2c3d4e5ull);
    // Brackets in a key name are escaped in the file and plain in the tree.
    EXPECT_NE(Find(*l.root, u"Sq[x]"), nullptr);
}

TEST(RegFileWine, DamagedLinesAreReportedAndSkipped) {
    struct Case {
        const char* lines; // inserted as line 3 onwards of the key below
        int badLine;
        const char* reason;
    };
    const Case cases[] = {
        {"\"v\"=dword:xyz\n", 3, "bad dword value"},
        {"\"v\"=dword:123456789\n", 3, "bad dword value"},
        {"\"v\"=hex:0g\n", 3, "bad hex data"},
        {"\"v\"=hex:123\n", 3, "bad hex data"},
        {"\"v\"=\"unterminated\n", 3, "unterminated string"},
        {"\"v=\"x\"\n", 3, "missing '=' after value name"},
        {"\"v\"=hex(123456789):00\n", 3, "bad hex(N) value type"},
        {"\"v\"=str(2)\"x\"\n", 3, "bad str(N) value type"},
        {"\"v\"=foo:1\n", 3, "unknown value type"},
        {"garbage\n", 3, "unrecognised line"},
        {"\"v\"=\"x\" trailing\n", 3, "unexpected text after string"},
        {"\"v\"=hex:01,\\\n  zz\n", 3, "bad hex data"},
        {"#time=zz\n", 3, "bad #time line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string text = std::string("WINE REGISTRY Version 2\n[K] 1\n") + c.lines +
                                 "\"good\"=dword:2\n[Next] 1\n\"after\"=\"ok\"\n";
        const Loaded l = Parse(text, "/x/system.reg");
        ASSERT_GE(l.diagnostics.size(), 1u);
        EXPECT_EQ(l.diagnostics[0], "/x/system.reg:" + std::to_string(c.badLine) + ": " + c.reason);
        // A value with a fault in any part is dropped whole; nothing half-read is stored.
        EXPECT_EQ(FindValue(*l.root, u"K", u"v"), nullptr);
        EXPECT_NE(FindValue(*l.root, u"K", u"good"), nullptr);
        EXPECT_NE(FindValue(*l.root, u"Next", u"after"), nullptr);
    }
}

TEST(RegFileWine, DamagedKeysAndValuesWithoutKey) {
    const Loaded l = Parse("WINE REGISTRY Version 2\n"
                           "\"early\"=\"x\"\n"     // 2: before any key
                           "[Bad\\\\\\\\Path] 1\n" // 3: empty component
                           "\"lost\"=\"x\"\n"      // 4: under the damaged key
                           "[Open 1\n"             // 5: no closing bracket
                           "[Good] 1\n"
                           "\"kept\"=\"x\"\n"
                           "\"cut\"=hex:01,\\\n" // 8: a continuation that never comes
                           "[After] 1\n",
                           "f");
    // The whole list is compared, so the order counts and no further complaint may appear. A value
    // under the damaged key is reported as well, and not added to the key before it.
    const std::vector<std::string> expected = {
        "f:2: value before any key", "f:3: empty key name in path",
        "f:4: value under a damaged key", "f:5: unterminated key name", "f:8: bad hex data"};
    EXPECT_EQ(l.diagnostics, expected);
    EXPECT_NE(FindValue(*l.root, u"Good", u"kept"), nullptr);
    EXPECT_EQ(FindValue(*l.root, u"Good", u"cut"), nullptr);
    EXPECT_NE(Find(*l.root, u"After"), nullptr); // the key line after the cut value
}

// Keys in any order end up in enumeration order, a name repeated in another case is
// the same key, and a key with many values still finds each by name in any case.
TEST(RegFileWine, KeysInAnyOrderAndManyValuesLoadAsInOrder) {
    std::string text = kHeader;
    // Some parents appear first through a child: "k3\\Sub" creates k3 before [K3] is read, so the
    // lower-case spelling stays, while K7 was spelled with a capital first.
    const char* order[] = {"K7", "k3\\\\Sub", "K9", "_x", "K1", "k7\\\\Deep", "K3", "a"};
    for (const char* k : order)
        text += "[" + std::string(k) + "] 0\n";
    text += "[Many] 0\n";
    for (int i = 0; i < 300; ++i)
        text += "\"v" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
    // V7 replaces the data of v7 in its old place and keeps the first spelling. The second [many]
    // opens the same key again and adds one more value.
    text += "\"V7\"=\"again\"\n[many] 0\n\"NEW\"=\"x\"\n";
    const Loaded l = Parse(text);
    EXPECT_TRUE(l.diagnostics.empty());
    std::vector<std::string> names;
    for (const auto& k : l.root->subkeys)
        names.push_back(ToUtf8(k->name));
    // Names are ordered by their lower-case form: "_" is 0x5F and comes before "a", 0x61. Folded
    // to upper case, "A" would be 0x41 and come first.
    EXPECT_EQ(names, (std::vector<std::string>{"_x", "a", "K1", "k3", "K7", "K9", "Many"}));
    ASSERT_NE(Find(*l.root, u"K3\\SUB"), nullptr);
    ASSERT_NE(Find(*l.root, u"K7\\deep"), nullptr);
    RegKey& many = *l.root->FindChild(u"MANY");
    // The 300 numbered values and NEW; V7 adds none.
    ASSERT_EQ(many.values.size(), 301u);
    EXPECT_EQ(many.values[7].name, u"v7");
    EXPECT_EQ(many.values[7].data, Utf16(u"again"));
    EXPECT_EQ(many.FindValue(u"V299")->data, Bytes({9, 0, 0, 0}));
    // Removing the first value moves all the later ones up by one place, so the lookups after it
    // show that names still lead to the right positions.
    EXPECT_TRUE(many.DeleteValue(u"v0"));
    EXPECT_EQ(many.FindValue(u"v0"), nullptr);
    EXPECT_EQ(many.FindValue(u"new")->data, Utf16(u"x"));
    // Replaces v1 where it stands, which is now index 0, so the count stays at 300.
    many.SetValue(u"V1", REG_DWORD, Bytes({5, 0, 0, 0}));
    EXPECT_EQ(many.values.size(), 300u);
    EXPECT_EQ(many.values[0].data, Bytes({5, 0, 0, 0}));
}

TEST(RegFileWine, UnknownHeaderNamesTheFile) {
    // Without a known first line there is no telling how to read the rest, so this is an exception
    // and not a diagnostic about one line.
    for (const char* text : {"", "REGEDIT5\n", "WINE REGISTRY Version 1\n", "\xFF\xFEx\0\n\0"}) {
        SCOPED_TRACE(text);
        try {
            Parse(text, "/tmp/bad.reg");
            ADD_FAILURE() << "no exception";
        } catch (const RegFileFormatError& e) {
            EXPECT_STREQ(e.what(), "/tmp/bad.reg: not a registry file (unknown header)");
        }
    }
}

TEST(RegFileWine, WriterEscapesAsWineDoes) {
    auto root = std::make_shared<RegKey>(u"", nullptr, nullptr);
    RegKey& k = root->AddChild(u"K[1]");
    k.lastWrite = kTicksTo1970 + 1700000000ull * kTicksPerSecond;
    // The literal is split because a C++ \x escape would take the 7 as one more digit. The writer
    // has the same concern, and the characters here are chosen for it.
    k.SetValue(u"s", REG_SZ,
               Utf16(u"a\"\\\u00e9\u00e9b\x01"
                     u"7\x01z\u20acA"));
    k.SetValue(u"multi", REG_MULTI_SZ, Utf16(std::u16string(u"a\0b", 3)));
    // One byte cannot be UTF-16 text, so the writer falls back to hex(1). The one-byte dword below
    // becomes hex(4) for the same reason, and neither loses its type or data.
    k.SetValue(u"odd", REG_SZ, Bytes({0x41}));
    k.SetValue(u"dw", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12}));
    k.SetValue(u"short", REG_DWORD, Bytes({1}));
    const std::string text =
        FormatWineRegistry(*root, RegFileInfo{RegFileFormat::Wine, "R", "", {}, false});
    // Escapes are short unless the next character could be read as part of them. The first U+00E9
    // is followed by a backslash and becomes \xe9; the second stands before b, a hex digit, and
    // becomes \x00e9. Likewise U+0001 is \001 before 7 but \1 before z. The write time appears
    // twice, as whole seconds since 1970 and as hexadecimal ticks.
    const std::string expected = "WINE REGISTRY Version 2\n"
                                 ";; All keys relative to R\n"
                                 "\n[K\\[1\\]] 1700000000\n"
                                 "#time=1da1747c66d0000\n"
                                 "\"s\"=\"a\\\"\\\\\\xe9\\x00e9b\\0017\\1z\\x20acA\"\n"
                                 "\"multi\"=str(7):\"a\\0b\"\n"
                                 "\"odd\"=hex(1):41\n"
                                 "\"dw\"=dword:12345678\n"
                                 "\"short\"=hex(4):01\n";
    EXPECT_EQ(text, expected);
    // The text is also read back, to show that the escapes and fallbacks mean the same to the
    // reader.
    const Loaded l = Parse(text);
    EXPECT_TRUE(l.diagnostics.empty());
    const RegKey* back = Find(*l.root, u"K[1]");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->values.size(), k.values.size());
    for (std::size_t i = 0; i < k.values.size(); ++i) {
        EXPECT_EQ(back->values[i].type, k.values[i].type);
        EXPECT_EQ(back->values[i].data, k.values[i].data);
    }
}

// ---- the real prefix ---------------------------------------------------------------

TEST(RegFileWinePrefix, LoadsWithoutDiagnosticsAndSavesByteExact) {
    const std::string dir = test::WinePrefixFixture();
    for (const char* name : {"system.reg", "user.reg", "userdef.reg"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        const std::string bytes = ReadHostFile(path);
        Loaded first = Parse(bytes, path);
        EXPECT_TRUE(first.diagnostics.empty()) << first.diagnostics.front();
        EXPECT_EQ(first.info.format, RegFileFormat::Wine);
        EXPECT_EQ(first.info.arch, "win64");
        // The info of the first load goes back in, since the header lines are written from it and
        // not from the tree.
        const std::string saved = FormatWineRegistry(*first.root, first.info);
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts in full when they
        // differ.
        EXPECT_TRUE(saved == bytes) << "saved form differs from the file";
        Loaded second = Parse(saved, path);
        EXPECT_TRUE(second.diagnostics.empty());
        // Names the first key or value that differs, which the byte comparison above cannot do.
        EXPECT_EQ(TreeDiff(*first.root, *second.root), "");
    }
}

TEST(RegFileWinePrefix, KnownValues) {
    const std::string dir = test::WinePrefixFixture();
    const Loaded sys = Parse(ReadHostFile(dir + "/system.reg"), "system.reg");
    // Guards against a load that stops early and still finds the few values below.
    EXPECT_GT(CountKeys(*sys.root), 8000u);
    const std::u16string cv = u"Software\\Microsoft\\Windows NT\\CurrentVersion";
    struct Case {
        std::u16string path, name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // One name is given in lower case to cover lookups in real data. The InstallDate bytes are
    // 0x4BE5019A with the low byte first. The font list is a string literal with the s suffix, so
    // the zeros between its parts count as text.
    const Case cases[] = {
        {cv, u"ProductName", REG_SZ, Utf16(u"Microsoft Windows 7")},
        {cv, u"currentversion", REG_SZ, Utf16(u"6.1")},
        {cv, u"SystemRoot", REG_SZ, Utf16(u"C:\\windows")},
        {cv, u"InstallDate", REG_DWORD, Bytes({0x9a, 0x01, 0xe5, 0x4b})},
        {cv + u"\\FontLink\\SystemLink", u"Meiryo", REG_MULTI_SZ,
         Utf16(u"SEGOEUI.TTF,Segoe UI\0YUGOTHM.TTC,Yu Gothic UI\0MSGOTHIC.TTC,MS UI Gothic\0"
               u"MSJH.TTC,Microsoft JhengHei\0MSYH.TTC,Microsoft YaHei\0MALGUN.TTF,Malgun Gothic\0"
               u"SEGUISYM.TTF,Segoe UI Symbol\0"s)},
        {u"Software\\Classes\\.chm", u"", REG_SZ, Utf16(u"chm.file")},
        {u"Software\\Classes\\Wow6432Node\\AppId", u"SymbolicLinkValue", REG_LINK,
         Utf16(u"\\Registry\\Machine\\Software\\Classes\\AppId", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.path + u"\\" + c.name));
        const RegValue* v = FindValue(*sys.root, c.path, c.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, c.type);
        EXPECT_EQ(v->data, c.data);
    }
    // The link flag belongs to the key, apart from the value that holds the target. Find does not
    // follow the link, so the key itself is seen here.
    EXPECT_TRUE(Find(*sys.root, u"Software\\Classes\\Wow6432Node\\AppId")->isLink);

    const Loaded user = Parse(ReadHostFile(dir + "/user.reg"), "user.reg");
    EXPECT_EQ(user.info.relativeTo, "REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000");
    // A key named with surrogate pairs, written as \x escapes.
    const RegValue* emoji = FindValue(
        *user.root, u"Control Panel\\International\\\U0001F30E\U0001F30F\U0001F30D", u"Currencies");
    ASSERT_NE(emoji, nullptr);
    EXPECT_EQ(emoji->data, Utf16(u"USD"));
    const Loaded def = Parse(ReadHostFile(dir + "/userdef.reg"), "userdef.reg");
    const RegValue* docs = FindValue(
        *def.root, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
        u"Personal");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->type, REG_EXPAND_SZ);
    EXPECT_EQ(docs->data, Utf16(u"%USERPROFILE%\\Documents"));
}

// ---- regedit exports ----------------------------------------------------------------

const char16_t kExport[] = u"Windows Registry Editor Version 5.00\r\n"
                           u"\r\n"
                           u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo]\r\n"
                           u"@=\"root default\"\r\n"
                           u"\"Path\"=\"C:\\\\Program Files\\\\Foo \\\"x\\\" \u00e9\"\r\n"
                           u"\"Count\"=dword:0000002a\r\n"
                           u"\"Gone\"=\"x\"\r\n"
                           u"\"Gone\"=-\r\n"
                           u"\r\n"
                           u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo\\Sub]\r\n"
                           u"\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                           u"\"Bin\"=hex:01,02,\\\r\n"
                           u"  03\r\n"
                           u"\r\n"
                           u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo\\Doomed]\r\n"
                           u"\"x\"=dword:1\r\n"
                           u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo\\Doomed]\r\n"
                           u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
                           u"\"y\"=dword:1\r\n";

// Puts the byte order mark first and then each unit with its low byte first: U+00E9 becomes E9 00.
// Surrogate pairs need no special care, as each half is a unit of its own.
std::string Utf16File(std::u16string_view text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Expects the tree of kExport in whatever encoding it was read. The first key of an export becomes
// the root, so the values of Foo sit on the root itself and the paths below are relative to it. An
// ASSERT in here leaves only this function, not the test that calls it.
void CheckExportTree(const Loaded& l) {
    EXPECT_EQ(l.info.format, RegFileFormat::Regedit);
    EXPECT_EQ(l.info.exportRoot, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo");
    const RegKey& root = *l.root;
    // The default value, Path and Count. "Gone" is set and then deleted by the line with the minus
    // sign.
    ASSERT_EQ(root.values.size(), 3u);
    EXPECT_EQ(root.values[0].data, Utf16(u"root default"));
    EXPECT_EQ(root.FindValue(u"path")->data, Utf16(u"C:\\Program Files\\Foo \"x\" \u00e9"));
    EXPECT_EQ(root.FindValue(u"Count")->data, Bytes({42, 0, 0, 0}));
    EXPECT_EQ(root.FindValue(u"Gone"), nullptr);
    EXPECT_EQ(FindValue(root, u"Sub", u"Exp")->type, REG_EXPAND_SZ);
    // The hex(2) bytes are UTF-16 in this format: 25 00 41 00 25 00 and a closing zero spell %A%.
    EXPECT_EQ(FindValue(root, u"Sub", u"Exp")->data, Utf16(u"%A%"));
    EXPECT_EQ(FindValue(root, u"Sub", u"Bin")->data, Bytes({1, 2, 3}));
    // The key was created with a value and then removed by the line that starts with "[-".
    EXPECT_EQ(Find(root, u"Doomed"), nullptr);
    ASSERT_EQ(l.diagnostics.size(), 2u);
    // The key Other lies beside the export's root and has no place in the tree, so its value on
    // the next line is refused too. The continuation line of "Bin" counts towards the line
    // numbers.
    EXPECT_EQ(l.diagnostics[0], "e.reg:18: key outside HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo");
    EXPECT_EQ(l.diagnostics[1], "e.reg:19: value under a damaged or deleted key");
}

TEST(RegFileRegedit, Utf16AndUtf8ReadAlike) {
    {
        SCOPED_TRACE("UTF-16LE with BOM");
        CheckExportTree(Parse(Utf16File(kExport), "e.reg"));
    }
    {
        SCOPED_TRACE("UTF-8");
        CheckExportTree(Parse(ToUtf8(kExport), "e.reg"));
    }
    {
        SCOPED_TRACE("UTF-8 with BOM");
        CheckExportTree(Parse("\xEF\xBB\xBF" + ToUtf8(kExport), "e.reg"));
    }
}

TEST(RegFileRegedit, Regedit4IsAnsi) {
    // In this older format text is single bytes, also inside hex(2) and hex(7): the byte e9
    // becomes U+00E9, and the string 25,41,e9,00 grows to UTF-16 in the tree.
    const Loaded l = Parse("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"n\"=\"caf\xE9\"\r\n"
                           "\"e\"=hex(2):25,41,e9,00\r\n"
                           "\"a\\b\"=hex(7):61,e9,00,\\\r\n  62,00,00\r\n");
    EXPECT_TRUE(l.diagnostics.empty());
    EXPECT_TRUE(l.info.regedit4);
    EXPECT_EQ(l.root->FindValue(u"n")->data, Utf16(u"caf\u00e9"));
    EXPECT_EQ(l.root->FindValue(u"e")->data, Utf16(u"%A\u00e9"));
    // A lone backslash in a name stands for itself; an ANSI string list runs over lines.
    const RegValue* multi = l.root->FindValue(u"a\\b");
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->data, Utf16(std::u16string(u"a\u00e9\0b\0\0", 6), false));
}

TEST(RegFileRegedit, ExportReadsBackIdentically) {
    const Loaded l = Parse(Utf16File(kExport), "e.reg");
    // A reference into the tree, so the values set below are part of what is exported.
    RegKey& sub = *l.root->FindChild(u"Sub");
    // Three values that plain quoted text on one line does not suit: zeros between strings, a line
    // break inside a string, and 100 bytes of binary data.
    sub.SetValue(u"multi", REG_MULTI_SZ, Utf16(std::u16string(u"a\0b\0", 4)));
    sub.SetValue(u"lines", REG_SZ, Utf16(u"one\r\ntwo"));
    sub.SetValue(u"long", REG_BINARY, std::vector<BYTE>(100, 0xAB));
    const std::string saved = FormatRegeditExport(*l.root, l.info.exportRoot, true);
    ASSERT_EQ(saved.substr(0, 2), "\xFF\xFE");
    Loaded again = Parse(saved, "e.reg");
    // The two complaints of the first load do not come back, because the key and the value they
    // were about never entered the tree.
    EXPECT_TRUE(again.diagnostics.empty()) << again.diagnostics.front();
    // Regedit exports carry no times: compare everything else.
    std::vector<std::pair<const RegKey*, const RegKey*>> todo{{l.root.get(), again.root.get()}};
    // Walks both trees together with a list of pairs still to compare. TreeDiff is of no use here,
    // as it would stop at the first write time.
    while (!todo.empty()) {
        // Copies the two pointers out, so that removing the pair on the next line does not leave
        // them dangling.
        auto [a, b] = todo.back();
        todo.pop_back();
        ASSERT_EQ(a->values.size(), b->values.size()) << ToUtf8(a->name);
        for (std::size_t i = 0; i < a->values.size(); ++i) {
            EXPECT_EQ(a->values[i].name, b->values[i].name);
            EXPECT_EQ(a->values[i].type, b->values[i].type);
            EXPECT_EQ(a->values[i].data, b->values[i].data);
        }
        // Has to hold before the subkeys are paired by index, or the shorter list would be read
        // past its end.
        ASSERT_EQ(a->subkeys.size(), b->subkeys.size());
        for (std::size_t i = 0; i < a->subkeys.size(); ++i)
            todo.push_back({a->subkeys[i].get(), b->subkeys[i].get()});
    }
}

// A regedit file has no way to write a line break in a name: such keys and values are
// left out with a warning naming them, and the rest reads back without a complaint.
TEST(RegFileRegedit, NamesWithLineBreaksAreLeftOutAndNamed) {
    const Loaded l = Parse(Utf16File(kExport), "e.reg");
    // A line break in the name of a key, and below one in the name of a value, each next to
    // something that can be written.
    l.root->AddChild(u"bad\nkey").SetValue(u"v", REG_SZ, Utf16(u"lost"));
    l.root->AddChild(u"good").SetValue(u"two\r\nlines", REG_SZ, Utf16(u"lost too"));
    l.root->FindChild(u"good")->SetValue(u"kept", REG_SZ, Utf16(u"here"));
    std::vector<std::string> leftOut;
    const std::string saved = FormatRegeditExport(
        *l.root, l.info.exportRoot, true, [&](const std::string& m) { leftOut.push_back(m); });
    // One message for the key and one for the value. The value inside the left-out key goes with
    // it and gets no message of its own.
    ASSERT_EQ(leftOut.size(), 2u);
    EXPECT_NE(leftOut[0].find("subkey \"bad\nkey\" holds a line break"), std::string::npos)
        << leftOut[0];
    EXPECT_NE(leftOut[1].find("value \"two\r\nlines\""), std::string::npos) << leftOut[1];
    const Loaded again = Parse(saved, "e.reg");
    EXPECT_TRUE(again.diagnostics.empty()) << again.diagnostics.front();
    EXPECT_EQ(again.root->FindChild(u"bad\nkey"), nullptr);
    EXPECT_EQ(FindValue(*again.root, u"good", u"kept")->data, Utf16(u"here"));
    // Only "kept" came back; the value with the line break left no trace under a changed name.
    EXPECT_EQ(again.root->FindChild(u"good")->values.size(), 1u);
    // Exactly one key is lost. The key "good" is still written, although one of its values is not.
    EXPECT_EQ(CountKeys(*again.root), CountKeys(*l.root) - 1);
}

// ---- atomic save ----------------------------------------------------------------------

TEST(RegFileSave, AtomicReplaceKeepsModeAndLeavesNoTemporary) {
    namespace fs = std::filesystem;
    // The process number keeps test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("regfile-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "a.reg").string();
    SaveFileAtomic(file, "old");
    // Mode 0640 is set by hand, so the check below shows that the second save took the mode over
    // from the file it replaced.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    SaveFileAtomic(file, "new content");
    EXPECT_EQ(ReadHostFile(file), "new content");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The save does not create missing folders; it throws.
    EXPECT_THROW(SaveFileAtomic((dir / "missing" / "b.reg").string(), "x"), EWideOSError);
    // Counted after two good saves and a failed one: a.reg must be the only entry, so none of the
    // three left a temporary file here.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    try {
        ReadHostFile((dir / "none.reg").string());
        ADD_FAILURE();
    } catch (const EWideOSError& e) {
        // The host's error arrives as the Windows code, and the message names the file that could
        // not be read.
        EXPECT_EQ(e.ErrorCode(), ERROR_FILE_NOT_FOUND);
        EXPECT_NE(std::string(e.what()).find("none.reg"), std::string::npos);
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace vm::host
