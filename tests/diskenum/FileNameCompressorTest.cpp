// The file-name compressor: round trips in byte and wide mode (with the lower-casing
// each applies), long names, damaged input, the tree's tie-breaking, the table from the
// target registry and the rule for writing this run's counts back.
#include "diskenum/FileNameCompressor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diskenum/NameArena.h"
#include "platform/BaseRegistry.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/RegistryStore.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using TDistribution = TFileNameCompressor::TDistribution;

bool FirstBit(const std::string& bytes) {
    return !bytes.empty() && (static_cast<std::uint8_t>(bytes[0]) & 0x80) != 0;
}

// A Wine registry line holding the table as a binary value of size bytes.
std::string DistributionReg(const TDistribution& table, std::size_t size) {
    std::string text =
        "[Software\\\\Velmora\\\\Kestrelix\\\\FNC] 1700000000\n\"Distribution\"=hex:";
    for (std::size_t i = 0; i < size; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", (table[i / 4 % 256] >> (8 * (i % 4))) & 0xFF);
        text += (i ? "," : "") + std::string(hex);
    }
    return text + "\n";
}

// "0110..." packed from the most significant end, zero-padded.
std::string Packed(const std::string& bits) {
    std::string bytes((bits.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    return bytes;
}

TDistribution Uniform(std::uint32_t weight) {
    TDistribution table;
    table.fill(weight);
    return table;
}

// The 1024-byte value as the registry holds it now; empty when it is missing.
std::vector<std::uint8_t> StoredValue() {
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry->OpenKeyReadOnly(TFileNameCompressor::kDistributionKey))
        return {};
    std::vector<std::uint8_t> bytes(2048);
    const int n =
        registry->ReadBinaryData(TFileNameCompressor::kDistributionValue, bytes.data(), 2048);
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

// The value as the prefix's system.reg holds it, read afresh from the file.
std::vector<std::uint8_t> ValueInFile(const std::string& prefix) {
    host::RegistryStore store;
    store.MountFile(u"HKEY_LOCAL_MACHINE", prefix + "/system.reg");
    HKEY key = 0;
    if (store.OpenKey(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Kestrelix\\FNC", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return {};
    std::vector<std::uint8_t> bytes(2048);
    DWORD size = static_cast<DWORD>(bytes.size());
    if (store.QueryValue(key, TFileNameCompressor::kDistributionValue, nullptr, bytes.data(),
                         &size) != ERROR_SUCCESS)
        size = 0;
    store.CloseKey(key);
    bytes.resize(size);
    return bytes;
}

std::vector<std::uint8_t> Serialized(const TDistribution& table) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t count : table)
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<std::uint8_t>(count >> (8 * b)));
    return bytes;
}

class FileNameCompressorTest : public ::testing::Test {
protected:
    // A Windows XP target with the usual ANSI code page 1252.
    test::SyntheticTarget target_{"[System\\\\CurrentControlSet\\\\Control\\\\Nls\\\\CodePage] "
                                  "1700000000\n\"ACP\"=\"1252\"\n"};
};

TEST_F(FileNameCompressorTest, RoundTripsLowerCasedInTheRightMode) {
    const std::u16string a255(255, u'a');
    const std::u16string x300 = u"Program Files\\" + std::u16string(286, u'X');
    const std::u16string cyr256(256, u'Ж');
    struct Case {
        std::u16string name;
        std::u16string expected;
        bool wide;
    } cases[] = {
        {u"", u"", false},
        {u"readme.txt", u"readme.txt", false},
        {u"ReadMe.TXT", u"readme.txt", false},
        {u"~$x 1,2;[3]{4}@#%&!.tmp", u"~$x 1,2;[3]{4}@#%&!.tmp", false},
        {a255, a255, false},
        // Byte mode lowers ASCII letters only; characters of the code page survive.
        {u"CAFÉ.doc", u"cafÉ.doc", false},
        {u"naïve.txt", u"naïve.txt", false},
        // U+0080 is not in code page 1252: kept intact through the wide way.
        {u"a\u0080b", u"a\u0080b", true},
        {u"Отчёт.DOC", u"отчёт.doc", true},
        {u"日本語ファイル.txt", u"日本語ファイル.txt", true},
        {std::u16string(255, u'Я'), std::u16string(255, u'я'), true},
        // Longer than the one-byte length: wide with the escape, whatever the characters.
        {std::u16string(256, u'b'), std::u16string(256, u'b'), true},
        {x300, u"program files\\" + std::u16string(286, u'x'), true},
        {cyr256, std::u16string(256, u'ж'), true},
        {std::u16string(40000, u'q'), std::u16string(40000, u'q'), true},
    };
    TFileNameCompressor coder;
    for (const Case& c : cases) {
        const std::string bytes = coder.Compress(c.name);
        SCOPED_TRACE(ToUtf8(c.name.substr(0, 40)));
        EXPECT_EQ(FirstBit(bytes), c.wide);
        EXPECT_EQ(coder.Decompress(bytes), c.expected);
    }
}

// The coder writes and reads whole bytes of the codes at a time: its output must be the
// codes laid end to end, also for codes far longer than a byte and at every bit offset.
TEST_F(FileNameCompressorTest, OutputIsTheCodesEndToEndForShortAndLongCodes) {
    TDistribution skewed{};
    for (std::size_t i = 0; i < skewed.size(); ++i)
        skewed[i] = i < 30 ? 1u << (30 - i) : 1u; // codes from 1 bit to well past 8
    for (const TDistribution& table :
         {skewed, Uniform(1), TFileNameCompressor::BuiltInDistribution()}) {
        TFileNameCompressor coder(table);
        // Lower case already, so that the codes follow the characters as given.
        for (const std::u16string name : {u"\u0001\u0002abc", u"zzzz~~~~xyz", u"\u0436\u044f.txt",
                                          u"a", u"}}}}}}}}}}}}}}}}}}}}}}}}}}}}"}) {
            SCOPED_TRACE(ToUtf8(name));
            const std::string bytes = coder.Compress(name);
            std::string bits;
            if (!FirstBit(bytes)) {
                bits = "0";
                for (char16_t c : name)
                    bits += coder.Code(static_cast<std::uint8_t>(c)).Text();
                bits += coder.Code(0).Text();
            } else {
                bits = "1" + coder.Code(static_cast<std::uint8_t>(name.size())).Text();
                for (char16_t c : name)
                    bits += coder.Code(static_cast<std::uint8_t>(c & 0xFF)).Text() +
                            coder.Code(static_cast<std::uint8_t>(c >> 8)).Text();
            }
            EXPECT_EQ(bytes, Packed(bits));
            EXPECT_EQ(coder.Decompress(bytes), name);
        }
    }
}

TEST_F(FileNameCompressorTest, CodesTypicalNamesInUnderSixBitsPerCharacter) {
    TFileNameCompressor coder(TFileNameCompressor::BuiltInDistribution());
    std::size_t raw = 0, packed = 0;
    for (const char16_t* name : {u"setup.exe", u"readme.txt", u"kernel32.dll", u"index.html",
                                 u"desktop.ini", u"thumbs.db", u"system32", u"documents"}) {
        raw += std::u16string_view(name).size();
        packed += coder.Compress(name).size();
    }
    // Mode bit, terminator and padding included; a plain byte code would need 9 and more.
    EXPECT_LT(packed * 8, raw * 6);
}

TEST_F(FileNameCompressorTest, CountsTheCodedBytes) {
    TFileNameCompressor coder;
    coder.Compress(u"AB");     // a, b, terminator
    coder.Compress(u"\u0416"); // wide: the two bytes of the lowered character, no length
    const TDistribution counts = coder.Counts();
    EXPECT_EQ(counts['a'], 1u);
    EXPECT_EQ(counts['b'], 1u);
    EXPECT_EQ(counts['A'], 0u);
    EXPECT_EQ(counts[0x36], 1u); // U+0436 low byte
    EXPECT_EQ(counts[0x04], 1u);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(coder.CountsTotal(), 5u);
}

TEST_F(FileNameCompressorTest, DamagedBytesRaiseInsteadOfReadingOn) {
    TFileNameCompressor coder;
    const std::string whole = coder.Compress(u"a fairly long file name.txt");
    const std::string wide = coder.Compress(u"Отчёт за год.doc");
    const std::string cases[] = {
        "",
        whole.substr(0, whole.size() / 2),
        wide.substr(0, wide.size() - 3),
        std::string(8, '\x7f'), // byte mode that never reaches its terminator
        std::string(4, '\xff'),
    };
    for (const std::string& bytes : cases)
        EXPECT_THROW(coder.Decompress(bytes), WideException) << bytes.size();
    // Byte mode gives up after 512 bytes even when a terminator follows later.
    TFileNameCompressor uniform(Uniform(1));
    std::string bits = "0";
    for (int i = 0; i < 600; ++i)
        bits += uniform.Code('a').Text();
    bits += uniform.Code(0).Text();
    EXPECT_THROW(uniform.Decompress(Packed(bits)), WideException);
    EXPECT_EQ(uniform.Decompress(Packed("0" + uniform.Code('a').Text() + uniform.Code(0).Text())),
              u"a");
    int local = 0;
    EXPECT_THROW(coder.Decompress(reinterpret_cast<const std::uint8_t*>(&local)), WideException);
}

TEST_F(FileNameCompressorTest, EqualWeightsGoToTheLowestIndexFirst) {
    // All equal: leaves pair up in index order, so every code is the symbol in binary.
    TFileNameCompressor uniform(Uniform(7));
    for (int symbol : {0, 1, 2, 97, 128, 254, 255}) {
        std::string binary;
        for (int bit = 7; bit >= 0; --bit)
            binary += (symbol >> bit) & 1 ? '1' : '0';
        EXPECT_EQ(uniform.Code(static_cast<std::uint8_t>(symbol)).Text(), binary) << symbol;
    }
    // 'a' and 'b' weigh the same and more than all others together: the rest joins 'a'
    // (the lower index) first, and 'b' stays alone on the left of the root.
    TDistribution table = Uniform(1);
    table['a'] = 1000;
    table['b'] = 1000;
    TFileNameCompressor tied(table);
    EXPECT_EQ(tied.Code('b').Text(), "0");
    EXPECT_EQ(tied.Code('a').Text(), "11");
    EXPECT_EQ(tied.Code('c').Text().substr(0, 2), "10");
}

TEST_F(FileNameCompressorTest, BuiltInTableGivesACompletePrefixCode) {
    TFileNameCompressor coder(TFileNameCompressor::BuiltInDistribution());
    double kraft = 0;
    std::size_t shortest = 256, longest = 0;
    for (int s = 0; s < 256; ++s) {
        const std::size_t length = coder.Code(static_cast<std::uint8_t>(s)).Length;
        kraft += 1.0 / static_cast<double>(1ull << std::min<std::size_t>(length, 63));
        shortest = std::min(shortest, length);
        longest = std::max(longest, length);
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    EXPECT_GE(shortest, 2u);
    EXPECT_LE(longest, 40u);
    // The commonest bytes of names get the short codes.
    EXPECT_LE(coder.Code('e').Length, 5);
    EXPECT_LE(coder.Code('.').Length, 5);
    EXPECT_GE(coder.Code('A').Length, 15);
}

// The table: from the registry when it holds exactly 1024 bytes, else the built-in one.
TEST(FileNameDistributionTest, ComesFromTheTargetRegistryWhenWellFormed) {
    const TDistribution uniform = Uniform(3);
    struct Case {
        const char* what;
        std::string reg;
        bool fromRegistry;
    } cases[] = {
        {"stored table", DistributionReg(uniform, 1024), true},
        {"missing key", "", false},
        {"one byte short", DistributionReg(uniform, 1023), false},
        {"one word long", DistributionReg(uniform, 1028), false},
        {"a string",
         "[Software\\\\Velmora\\\\Kestrelix\\\\FNC] 1700000000\n\"Distribution\"=\"1,2,3\"\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::SyntheticTarget target(c.reg);
        TFileNameCompressor coder;
        EXPECT_EQ(coder.Distribution(),
                  c.fromRegistry ? uniform : TFileNameCompressor::BuiltInDistribution());
        if (c.fromRegistry) {
            EXPECT_EQ(coder.Code('z').Text(), "01111010");
        }
    }
}

TEST(FileNameDistributionTest, RunCountsReplaceTheStoredTableOnlyAboveTheThreshold) {
    test::SyntheticTarget target(DistributionReg(Uniform(1), 1024));
    const std::vector<std::uint8_t> before = StoredValue();
    ASSERT_EQ(before, Serialized(Uniform(1)));

    TFileNameCompressor coder;
    // 14,999 names of 9 bytes plus terminator, one of 8: 149,999 bytes in all.
    for (int i = 0; i < 14999; ++i)
        coder.Compress(u"file0.txt");
    coder.Compress(u"file.txt");
    ASSERT_EQ(coder.CountsTotal(), TFileNameCompressor::kSaveThreshold);
    EXPECT_FALSE(coder.SaveDistribution());
    EXPECT_EQ(StoredValue(), before);
    EXPECT_EQ(ValueInFile(target.Root()), before);

    coder.Compress(u""); // its terminator makes 150,000
    EXPECT_TRUE(coder.SaveDistribution());
    EXPECT_EQ(StoredValue(), Serialized(coder.Counts()));
    // Saved to the hive's file at once: the program ends right after.
    EXPECT_EQ(ValueInFile(target.Root()), Serialized(coder.Counts()));
    // The next run codes with this run's statistics.
    EXPECT_EQ(TFileNameCompressor().Distribution(), coder.Counts());
}

TEST(FileNameDistributionTest, SavingCreatesTheKeyAndSkipsARefusedWrite) {
    {
        test::SyntheticTarget target;
        TFileNameCompressor coder;
        for (int i = 0; i < 20000; ++i)
            coder.Compress(u"document.txt");
        EXPECT_TRUE(coder.SaveDistribution());
        EXPECT_EQ(StoredValue(), Serialized(coder.Counts()));
        EXPECT_EQ(ValueInFile(target.Root()), Serialized(coder.Counts()));
    }
    // The empty environment has no registry to keep it in: skipped without a word.
    TFileNameCompressor coder;
    for (int i = 0; i < 20000; ++i)
        coder.Compress(u"document.txt");
    EXPECT_FALSE(coder.SaveDistribution());
}

} // namespace
} // namespace vm
