// Binary hives: the loader against files libhivex wrote, damaged and looping hives, and the
// registry store, which mounts them like text files and never writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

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
