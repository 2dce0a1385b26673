// Binary hives: the loader against files libhivex wrote, damaged and looping hives, and the
// registry store, which mounts them like text files and never writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <hivex.h>
#include <map>
#include <random>
#include <set>

#include "platform/ByteReader.h"
#include "platform/Unicode.h"
#include "platform/host/HiveFile.h"
#include "platform/host/RegistryStore.h"
#include "tests/platform/HiveWriter.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using test::HiveValue;
using test::HiveWriter;
using test::ScratchDir;

struct Read {
    std::shared_ptr<host::RegKey> root = std::make_shared<host::RegKey>(u"ROOT", nullptr, nullptr);
    std::vector<std::string> messages;
    host::HiveReadResult result;
};

Read ReadHive(const std::string& file) {
    Read r;
    r.result =
        host::ReadHiveFile(file, *r.root, [&r](const std::string& m) { r.messages.push_back(m); });
    return r;
}

const host::RegKey* Find(const host::RegKey& root, const std::u16string& path) {
    const host::RegKey* key = &root;
    std::size_t start = 0;
    while (key && start < path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos)
            end = path.size();
        auto child = key->FindChild(path.substr(start, end - start));
        key = child.get();
        start = end + 1;
    }
    return key;
}

bool Mentions(const std::vector<std::string>& messages, const std::string& text) {
    for (const auto& m : messages)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

// Every value form, the sizes that change how a hive stores data (inline up to 4 bytes,
// a cell, more than one cell), and nested keys.
std::vector<HiveValue> AllForms() {
    std::vector<std::uint8_t> big(40000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    return {
        {"", REG_SZ, test::Utf16Z(u"default text")},
        {"Uni", REG_SZ, test::Utf16Z(u"Gr\u00fc\u00dfe \u2603 \u03a9mega")},
        {"Exp", REG_EXPAND_SZ, test::Utf16Z(u"%SystemRoot%\\x")},
        {"Multi", REG_MULTI_SZ, test::Utf16Z(std::u16string(u"a\0b b\0\0", 7))},
        {"Dw", REG_DWORD, test::Dword(0xFFFFFFFF)},
        {"Qw", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"Short", REG_BINARY, {0xAB, 0xCD}},
        {"Empty", REG_BINARY, {}},
        {"Big", REG_BINARY, big},
        {"Odd", 0x12345, {1, 2, 3}},
        {"NoTerminator", REG_SZ, {'x', 0}},
    };
}

TEST(HiveFile, ReadsEveryValueFormAndKeyExactlyAsWritten) {
    ScratchDir dir;
    const std::string file = dir / "SOFTWARE";
    {
        HiveWriter w(file);
        w.Values("Vendor\\Product", AllForms());
        w.Values("Vendor\\Product\\Deep\\Deeper", {{"Leaf", REG_DWORD, test::Dword(7)}});
        w.Key("Vendor\\Other");
        w.Commit();
    }
    ASSERT_TRUE(host::IsHiveFile(file));
    const Read r = ReadHive(file);
    EXPECT_TRUE(r.messages.empty()) << r.messages.front();
    EXPECT_FALSE(r.result.damaged);
    EXPECT_FALSE(r.result.dirty);
    EXPECT_EQ(r.result.keys, 6u); // root, Vendor, Product, Deep, Deeper, Other
    const host::RegKey* product = Find(*r.root, u"vendor\\PRODUCT");
    ASSERT_NE(product, nullptr);
    ASSERT_EQ(product->values.size(), AllForms().size());
    for (const HiveValue& v : AllForms()) {
        SCOPED_TRACE(v.name);
        const host::RegValue* got = product->FindValue(FromUtf8(v.name));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->type, v.type);
        EXPECT_EQ(got->data, v.data);
    }
    const host::RegKey* deeper = Find(*r.root, u"Vendor\\Product\\Deep\\Deeper");
    ASSERT_NE(deeper, nullptr);
    EXPECT_EQ(deeper->values.at(0).data, test::Dword(7));
    EXPECT_GT(deeper->lastWrite, host::kTicksTo1970); // the key's time from the hive
    ASSERT_EQ(Find(*r.root, u"Vendor")->subkeys.size(), 2u);
    EXPECT_EQ(Find(*r.root, u"Vendor")->subkeys[0]->name, u"Other"); // Windows order
}

TEST(HiveFile, StoreMountsHivesLikeTextFilesAndNeverWritesThem) {
    ScratchDir dir;
    const std::string file = dir / "NTUSER.DAT";
    {
        HiveWriter w(file);
        w.Values("Software\\Vendor", {{"Name", REG_SZ, test::Utf16Z(u"value")}});
        w.Commit();
    }
    const std::string before = test::ReadFile(file);
    std::vector<std::string> messages;
    host::HiveOptions options;
    options.diagnostics = [&messages](const std::string& m) { messages.push_back(m); };

    host::RegistryStore store;
    store.MountFile(u"HKEY_USERS\\S-1-5-21-1", file, options);
    store.SetCurrentUserSid(u"S-1-5-21-1");
    HKEY key = 0;
    ASSERT_EQ(store.OpenKey(HKEY_CURRENT_USER, u"Software\\Vendor", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    BYTE data[64];
    DWORD type = 0, size = sizeof data;
    ASSERT_EQ(store.QueryValue(key, u"Name", &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data), size / 2 - 1), u"value");
    // Changes are allowed and kept for the run, then dropped with a notice.
    const DWORD one = 1;
    EXPECT_EQ(store.SetValue(key, u"Added", REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(store.QueryValue(key, u"Added", &type, nullptr, &size), ERROR_SUCCESS);
    store.CloseKey(key);
    EXPECT_TRUE(store.Flush());
    EXPECT_TRUE(Mentions(messages, file + ": changes kept in memory only"));
    EXPECT_EQ(test::ReadFile(file), before);

    // LoadKey takes binary hives too, and refuses a second load of the same file.
    std::vector<std::string> loadMessages;
    host::HiveOptions loadOptions;
    loadOptions.diagnostics = [&loadMessages](const std::string& m) { loadMessages.push_back(m); };
    store.SetLoadOptions(loadOptions);
    const std::string copy = dir / "copy.dat";
    test::WriteFile(copy, before);
    ASSERT_EQ(store.LoadKey(HKEY_USERS, u"Loaded", copy), ERROR_SUCCESS);
    ASSERT_EQ(store.OpenKey(HKEY_USERS, u"Loaded\\Software\\Vendor", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    store.CloseKey(key);
    EXPECT_EQ(store.LoadKey(HKEY_USERS, u"Again", copy), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(store.UnLoadKey(HKEY_USERS, u"Loaded"), ERROR_SUCCESS);
    EXPECT_EQ(store.OpenKey(HKEY_USERS, u"Loaded", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// A small hive with one key below the root, for the damage cases.
std::string SmallHive(const ScratchDir& dir) {
    const std::string file = dir / "small.hive";
    HiveWriter w(file);
    w.Values("A", {{"V", REG_SZ, test::Utf16Z(u"value")}});
    w.Values("A\\B", {{"W", REG_DWORD, test::Dword(3)}});
    w.Commit();
    return file;
}

void SetU32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t GetU32(const std::string& bytes, std::size_t at) {
    return TByteReader(bytes).U32(at, "test");
}
void FixChecksum(std::string& bytes) {
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < 127; ++i)
        x ^= GetU32(bytes, 4 * i);
    SetU32(bytes, 508, x);
}

TEST(HiveFile, DamagedHivesGiveAClearErrorOrAPartialReadWithWarnings) {
    ScratchDir dir;
    const std::string good = test::ReadFile(SmallHive(dir));
    const std::size_t root = 0x1000 + GetU32(good, 36); // the root key's cell
    struct Case {
        const char* name;
        std::string bytes;
        bool refused;        // else read, with a warning naming the damage
        const char* message; // part of the error or of a warning
    };
    std::string badSignature = good;
    badSignature[0] = 'x';
    std::string outside = good; // the root's subkey list points past the end
    SetU32(outside, root + 4 + 28, 0x7FFFFFF0);
    std::string dirty = good;
    SetU32(dirty, 8, GetU32(dirty, 4) + 1);
    FixChecksum(dirty);
    const Case cases[] = {
        {"empty", "", true, "not a registry hive"},
        {"signature only", "regf", true, "damaged registry hive, cannot be read"},
        {"header cut", good.substr(0, 300), true, "damaged registry hive, cannot be read"},
        {"bins cut", good.substr(0, 0x1000 + 100), true, "shorter than its header says"},
        {"bad signature", badSignature, true, "not a registry hive"},
        {"subkey list outside", outside, false, "the subkeys of \\ are unreadable"},
        {"dirty", dirty, false, "was not closed cleanly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / (std::string(c.name) + ".hive");
        test::WriteFile(file, c.bytes);
        if (c.refused) {
            std::vector<std::string> messages;
            std::string error;
            try {
                auto key = std::make_shared<host::RegKey>(u"R", nullptr, nullptr);
                host::ReadHiveFile(file, *key,
                                   [&](const std::string& m) { messages.push_back(m); });
            } catch (const host::RegFileFormatError& e) {
                error = e.what();
            }
            ASSERT_FALSE(error.empty());
            EXPECT_EQ(error.rfind(file + ": ", 0), 0u) << error;
            EXPECT_TRUE(error.find(c.message) != std::string::npos || Mentions(messages, c.message))
                << error;
        } else {
            const Read r = ReadHive(file);
            EXPECT_TRUE(Mentions(r.messages, file + ": ")) << c.name;
            EXPECT_TRUE(Mentions(r.messages, c.message));
        }
    }
    // The dirty hive is read whole.
    const Read r = ReadHive(dir / "dirty.hive");
    EXPECT_TRUE(r.result.dirty);
    EXPECT_NE(Find(*r.root, u"A\\B"), nullptr);
}

constexpr std::u16string_view kManyText = u"the value of a key, long enough to fill bins";

// A hive of many bins, one of them larger than 4 KB (for a value of 40000 bytes): groups
// Many\G0 to G9 made first, then filled one after the other with keys K00 to K14 and their
// values, so that each group's keys lie further on in the file than the last one's; the
// root's subkey list lies in the last bin.
std::string ManyBinsHive(const ScratchDir& dir) {
    const std::string file = dir / "many.hive";
    HiveWriter w(file);
    for (int g = 0; g < 10; ++g)
        w.Key("Many\\G" + std::to_string(g));
    for (int g = 0; g < 10; ++g) {
        for (int k = 0; k < 15; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "Many\\G%d\\K%02d", g, k);
            std::vector<HiveValue> values{{"Text", REG_SZ, test::Utf16Z(kManyText)}};
            if (g == 5 && k == 0)
                values.push_back({"Big", REG_BINARY, std::vector<std::uint8_t>(40000, 0x5A)});
            w.Values(name, values);
        }
    }
    // A top-level key added last moves the root's subkey list to the end of the file.
    w.Key("Late");
    w.Commit();
    return file;
}

// The offsets and sizes of a hive's bins, from their headers.
std::vector<std::pair<std::size_t, std::size_t>> Bins(const std::string& bytes) {
    std::vector<std::pair<std::size_t, std::size_t>> bins;
    for (std::size_t at = 0x1000; at + 12 <= bytes.size() && bytes.compare(at, 4, "hbin") == 0;) {
        const std::size_t size = GetU32(bytes, at + 8);
        if (size == 0 || at + size > bytes.size())
            break;
        bins.emplace_back(at, size);
        at += size;
    }
    return bins;
}

// Every key path and value (name and data) of a tree, one line each.
void List(const host::RegKey& key, const std::string& path, std::set<std::string>& out) {
    out.insert(path);
    for (const host::RegValue& v : key.values)
        out.insert(path + " | " + ToUtf8(v.name) + " = " +
                   std::string(v.data.begin(), v.data.end()));
    for (const auto& child : key.subkeys)
        List(*child, path + "\\" + ToUtf8(child->name), out);
}

// The same lines as libhivex finds them itself, in its lenient mode (lists whose entries
// point outside the hive keep the others), and for each key path the furthest cell on the
// way to it from the root (the library's node handles are the cells' offsets).
struct Listing {
    std::set<std::string> lines;
    std::map<std::string, hive_node_h> furthest;
};

void LibraryList(hive_h* h, hive_node_h node, const std::string& path, hive_node_h furthest,
                 Listing& out) {
    out.lines.insert(path);
    out.furthest[path] = std::max(furthest, node);
    if (hive_value_h* values = hivex_node_values(h, node)) {
        for (hive_value_h* v = values; *v; ++v) {
            char* name = hivex_value_key(h, *v);
            hive_type type{};
            std::size_t size = 0;
            if (char* data = hivex_value_value(h, *v, &type, &size)) {
                out.lines.insert(path + " | " + name + " = " + std::string(data, size));
                std::free(data);
            }
            std::free(name);
        }
        std::free(values);
    }
    if (hive_node_h* children = hivex_node_children(h, node)) {
        for (hive_node_h* c = children; *c; ++c) {
            char* name = hivex_node_name(h, *c);
            LibraryList(h, *c, path + "\\" + name, std::max(furthest, node), out);
            std::free(name);
        }
        std::free(children);
    }
}

Listing LibraryListing(const std::string& file) {
    Listing out;
    hive_h* h = hivex_open(file.c_str(), HIVEX_OPEN_UNSAFE);
    if (!h)
        return out;
    LibraryList(h, hivex_root(h), "", 0, out);
    hivex_close(h);
    return out;
}

TEST(HiveFile, AHiveCutShortIsReadAsFarAsItsWholeBinsGo) {
    ScratchDir dir;
    const std::string good = test::ReadFile(ManyBinsHive(dir));
    const auto bins = Bins(good);
    ASSERT_EQ(bins.back().first + bins.back().second, good.size());
    const auto large =
        std::find_if(bins.begin(), bins.end(), [](const auto& bin) { return bin.second > 0x1000; });
    ASSERT_NE(large, bins.end()) << "the writer put the large value into a 4 KB bin";
    ASSERT_GT(bins.size(), 6u);
    const auto whole = LibraryListing(dir / "many.hive");
    struct Case {
        const char* name;
        std::size_t cut;      // the file's length
        std::size_t keptBins; // how many bins are whole
    };
    const std::size_t middle = bins.size() / 2;
    const Case cases[] = {
        {"inside a small bin", bins[middle].first + 1000, middle},
        {"at the end of a bin", bins[middle].first, middle},
        {"inside the large bin, after its first 4 KB", large->first + 0x1000 + 64,
         static_cast<std::size_t>(large - bins.begin())},
        {"inside the last bin", good.size() - 8, bins.size() - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.keptBins, 0u);
        const std::string file = dir / "cut.hive";
        test::WriteFile(file, good.substr(0, c.cut));
        const Read r = ReadHive(file);
        EXPECT_TRUE(r.result.damaged);
        const std::size_t kept = bins[c.keptBins - 1].first + bins[c.keptBins - 1].second;
        EXPECT_TRUE(Mentions(r.messages, file + ": the hive is shorter than its header says (" +
                                             std::to_string(c.cut) + " bytes, " +
                                             std::to_string(good.size()) +
                                             " expected); reading the keys in its first " +
                                             std::to_string(kept) + " bytes"))
            << (r.messages.empty() ? "no message" : r.messages.front());
        // What libhivex reads of the same bytes, cut to the whole bins with a base block
        // that says so, is read, and nothing that the whole hive does not hold.
        std::string fixed = good.substr(0, kept);
        SetU32(fixed, 40, static_cast<std::uint32_t>(kept - 0x1000));
        FixChecksum(fixed);
        test::WriteFile(dir / "fixed.hive", fixed);
        const auto listed = LibraryListing(dir / "fixed.hive").lines;
        std::set<std::string> got;
        List(*r.root, "", got);
        EXPECT_TRUE(std::includes(got.begin(), got.end(), listed.begin(), listed.end()));
        EXPECT_TRUE(std::includes(whole.lines.begin(), whole.lines.end(), got.begin(), got.end()));
        // Every key is read whose cell, and those of the keys above it, lie in the whole
        // bins, also where the list naming it is lost.
        std::set<std::string> keys, keysThere;
        for (const auto& line : got)
            if (line.find(" | ") == std::string::npos)
                keys.insert(line);
        for (const auto& [path, furthest] : whole.furthest)
            if (furthest < kept)
                keysThere.insert(path);
        EXPECT_EQ(keys, keysThere);
        EXPECT_LT(keys.size(), whole.furthest.size());
        // The root's list is lost: the keys are found through their parent links.
        EXPECT_EQ(listed, std::set<std::string>{""});
        EXPECT_TRUE(Mentions(r.messages, "the subkeys of \\ are unreadable"));
        EXPECT_TRUE(Mentions(r.messages, std::to_string(keys.size() - 1) +
                                             " keys are read through their parent links"));
        const auto text = test::Utf16Z(kManyText);
        EXPECT_TRUE(got.count("\\Many\\G0\\K00 | Text = " + std::string(text.begin(), text.end())))
            << "the keys of the first bins are read";
    }
    // Not one whole bin, or a damaged base block besides: refused, saying why.
    std::string badHeader = good.substr(0, bins[middle].first + 1000);
    badHeader[100] ^= 1;
    const std::pair<std::string, const char*> refused[] = {
        {good.substr(0, 0x1000 + 0x800), "not one of its bins is whole"},
        {badHeader, "its header is damaged too"},
    };
    for (const auto& [bytes, why] : refused) {
        SCOPED_TRACE(why);
        const std::string file = dir / "refused.hive";
        test::WriteFile(file, bytes);
        try {
            ReadHive(file);
            ADD_FAILURE() << "read";
        } catch (const host::RegFileFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(file + ": damaged registry hive, cannot be read "
                                                        "(the hive is shorter than its header "
                                                        "says"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
}

TEST(HiveFile, AKeyListThatLoopsBackIsReadOnce) {
    ScratchDir dir;
    std::string bytes = test::ReadFile(SmallHive(dir));
    // Key A's subkey list is made the root's list, which holds A itself.
    const std::size_t root = 0x1000 + GetU32(bytes, 36);
    const std::uint32_t rootList = GetU32(bytes, root + 4 + 28);
    const std::size_t list = 0x1000 + rootList;
    ASSERT_EQ(bytes.substr(list + 4, 1), "l"); // an lf or lh list
    const std::size_t a = 0x1000 + GetU32(bytes, list + 8);
    SetU32(bytes, a + 4 + 20, 1);
    SetU32(bytes, a + 4 + 28, rootList);
    const std::string file = dir / "loop.hive";
    test::WriteFile(file, bytes);
    const Read r = ReadHive(file);
    EXPECT_TRUE(r.result.damaged);
    EXPECT_TRUE(Mentions(r.messages, "refers back to a key already read"));
    EXPECT_EQ(r.result.keys, 2u);
}

TEST(HiveFile, RandomDamageNeverCrashes) {
    ScratchDir dir;
    const std::string good = test::ReadFile(SmallHive(dir));
    std::mt19937 random(20261215);
    const std::string file = dir / "flipped.hive";
    for (int round = 0; round < 300; ++round) {
        std::string bytes = good;
        const int flips = 1 << (round % 7);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = static_cast<char>(random());
        if (round % 5 == 0)
            bytes.resize(random() % bytes.size());
        test::WriteFile(file, bytes);
        auto root = std::make_shared<host::RegKey>(u"R", nullptr, nullptr);
        try {
            host::LoadRegistryFile(file, *root, [](const std::string&) {});
        } catch (const WideException&) {
            // refused with a message: fine
        }
    }
}

} // namespace
} // namespace vm
