// The compression and cipher layers of the definitions store, and their passwords.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "defstore/AESDecryptor.h"
#include "defstore/AESEncryptor.h"
#include "defstore/BlowFishDecryptor.h"
#include "defstore/BlowFishEncryptor.h"
#include "defstore/CompressErrors.h"
#include "defstore/DefPasswords.h"
#include "defstore/LZMADataCompressor.h"
#include "defstore/LZMADataDecompressor.h"
#include "defstore/MasterFileReader.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both passwords are twelve code units long and mix a space and punctuation with letters and
// digits. They are passed straight to the coders, so the layer tests do not depend on the
// environment settings that DefPassword reads.
const std::u16string kAesPassword = u"K(3~m!xQ 7z}";
const std::u16string kBlowfishPassword = u"p@ss Word#12";

// Copies the whole stream whatever its position, so a stream that a coder has just written can be
// read out without rewinding it.
Bytes Contents(const TMemoryStream& s) {
    return Bytes(s.Bytes().begin(), s.Bytes().end());
}

// A stream holding data, positioned at its start.
void Fill(TMemoryStream& s, const Bytes& data) {
    // Writing leaves the position behind the last byte. The coders read from the current position,
    // so without the rewind they would find an empty source.
    s.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    s.SetPosition(0);
}

// The seed is fixed and the sequence of mt19937 is set by the C++ standard, so a failing case
// gives the same bytes again on the next run. Tests that need different data of one size pass
// different seeds.
Bytes RandomBytes(std::size_t size, unsigned seed = 1) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// Text-like data with repeats at many distances.
Bytes CompressibleBytes(std::size_t size) {
    // The modulus in the loop below must equal the number of words here, at present 8.
    static const char* const words[] = {"Software\\", "Classes\\", "CLSID\\", "{0000-1111}",
                                        "spy",        "tracking ", "cookie;", "C:\\Windows\\"};
    std::mt19937 rng(7);
    Bytes out;
    // The last word may overshoot the size, and the final resize cuts it. As the seed does not
    // vary, a shorter result is a prefix of a longer one, and size 0 skips the loop and gives no
    // bytes.
    while (out.size() < size) {
        const std::string w = words[rng() % 8];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

// Each call builds a new encryptor, so two calls with the same input compare two independent
// objects. That is what the determinism check in SizesAndRoundTrip relies on.
Bytes AesEncode(const Bytes& plain, const std::u16string& password = kAesPassword) {
    TMemoryStream in, out;
    Fill(in, plain);
    TAESEncryptor(password).Encode(in, out);
    return Contents(out);
}

// Errors of the decryptor pass through to the caller, which the truncation and wrong-password
// tests count on.
Bytes AesDecode(const Bytes& layer, const std::u16string& password = kAesPassword) {
    TMemoryStream in, out;
    Fill(in, layer);
    TAESDecryptor(password).Decode(in, out);
    return Contents(out);
}

// Codes in either direction with the current construction text and the given password. Since the
// construction text can come from the environment, encoding and decoding must happen under the
// same setting.
Bytes BlowfishCode(const Bytes& data, bool encode,
                   const std::u16string& password = kBlowfishPassword) {
    TMemoryStream in, out;
    Fill(in, data);
    if (encode)
        TBlowFishEncryptor(BlowfishConstructionText(), password).Encode(in, out);
    else
        TBlowFishDecryptor(BlowfishConstructionText(), password).Decode(in, out);
    return Contents(out);
}

// The input is taken from its start to its end, which the count -1 asks for. The inner scope
// destroys the compressor before the output is copied.
Bytes Compress(const Bytes& plain, int level) {
    TMemoryStream in, out;
    Fill(in, plain);
    {
        TLZMADataCompressor compressor(out, u"islzma.dll", level);
        compressor.CompressFromStream(in, -1);
        compressor.Finish();
    }
    return Contents(out);
}

// The count -1 decodes up to the end of the compressed data, so this returns only when the decoder
// has accepted that end.
Bytes Decompress(const Bytes& layer) {
    TMemoryStream in, out;
    Fill(in, layer);
    TLZMADataDecompressor(in).DecompressToStream(out, -1);
    return Contents(out);
}

// The number of the data error, or -1 when decoding succeeds.
int DecompressError(const Bytes& layer) {
    // Only ECompressDataError is caught, and another exception would fail the calling test. The
    // message check does not stop the function, so the code is still returned for comparison. It
    // fits the errors that use the general "corrupted" text; the inflation bound words its message
    // differently and has its own test.
    try {
        Decompress(layer);
    } catch (const ECompressDataError& e) {
        EXPECT_EQ(U8(e.Message()),
                  "lzma: Compressed data is corrupted (" + std::to_string(e.Code()) + ")");
        return e.Code();
    }
    return -1;
}

// ---- passwords --------------------------------------------------------------------

TEST(DefPasswords, RoutineMapsEveryCodeUnitIntoPrintableRange) {
    // Hand-computed: 'A' at 0 -> (65*65 + 1) mod 94 + 32 = 122; '0' at 3 -> 2308 mod 94 + 32.
    EXPECT_EQ(MakeDefPassword(u"A"), u"z");
    // The position enters the sum counted from 1, so equal letters give successive characters:
    // 4226, 4227 and 4228 leave 90, 91 and 92, which become 122, 123 and 124. The last sum, 2308,
    // leaves 52 and becomes 84.
    EXPECT_EQ(MakeDefPassword(u"AAA0"), std::u16string({122, 123, 124, char16_t(2308 % 94 + 32)}));

    // The counter is wider than a code unit, because a 16-bit one would wrap to 0 after 0xFFFF and
    // the loop would not end. The square of 0xFFFF is 4294836225, which fits 32 unsigned bits but
    // not 32 signed ones; a negative remainder there would show as a character below 32.
    for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
        // Twelve equal units put the same value at each position of a full-length password, so the
        // position's share in the sum is covered too.
        const std::u16string text(12, static_cast<char16_t>(c));
        const std::u16string password = MakeDefPassword(text);
        ASSERT_EQ(password.size(), 12u);
        // A remainder modulo 94 lies in 0 to 93, and adding 32 gives the bounds 32 and 125.
        for (char16_t p : password)
            ASSERT_TRUE(p >= 32 && p <= 125) << "code unit " << c << " gave " << int(p);
    }
}

TEST(DefPasswords, DefaultsAreWellFormedAndDistinct) {
    const DefPasswordText all[] = {DefPasswordText::MasterAes, DefPasswordText::MasterBlowfish,
                                   DefPasswordText::ConstantAes, DefPasswordText::ConstantBlowfish};
    // Each text is compared with those already seen, so by the fourth one every pair has been
    // checked.
    std::vector<std::u16string> seen;
    for (auto which : all) {
        // A value left in the environment would replace the built-in text, so it is removed before
        // the default is read.
        unsetenv(DefPasswordTextSetting(which));
        const std::u16string text = DefPasswordFixedText(which);
        ASSERT_EQ(text.size(), 12u);
        for (char16_t c : text)
            EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
                        (c >= u'a' && c <= u'z'))
                << U8(text);
        EXPECT_EQ(DefPassword(which), MakeDefPassword(text));
        for (const auto& other : seen)
            EXPECT_NE(text, other);
        seen.push_back(text);
    }
    // The construction text has its own setting and its own form: four capital letters, where the
    // password texts are twelve letters or digits.
    unsetenv(kConstructionTextSetting);
    const std::u16string construction = BlowfishConstructionText();
    ASSERT_EQ(construction.size(), 4u);
    for (char16_t c : construction)
        EXPECT_TRUE(c >= u'A' && c <= u'Z');
}

TEST(DefPasswords, EnvironmentOverridesAndRejectsMalformedValues) {
    // Read before the variable is set, to stand for the default. The comparison after the empty
    // value below presumes that the variable was unset, or empty, on entry.
    const std::u16string before = ConstantAesPassword();
    setenv(kConstantAesTextSetting, "abcDEF123456", 1);
    EXPECT_EQ(DefPasswordFixedText(DefPasswordText::ConstantAes), u"abcDEF123456");
    EXPECT_EQ(ConstantAesPassword(), MakeDefPassword(u"abcDEF123456"));
    EXPECT_NE(ConstantAesPassword(), before);

    // One value for each rule: too short with 5 characters, too long with 13, and 12 characters of
    // which the last is neither letter nor digit.
    for (const char* bad : {"short", "abcDEF1234567", "abcDEF12345!"}) {
        setenv(kConstantAesTextSetting, bad, 1);
        // The exception is caught by hand because its text is checked as well: it must name the
        // variable, so that a user can tell which setting to correct.
        try {
            ConstantAesPassword();
            ADD_FAILURE() << bad << " accepted";
        } catch (const WideException& e) {
            EXPECT_NE(std::string(e.what()).find(kConstantAesTextSetting), std::string::npos);
        }
    }
    setenv(kConstantAesTextSetting, "", 1); // empty counts as unset
    EXPECT_EQ(ConstantAesPassword(), before);
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that run later.
    unsetenv(kConstantAesTextSetting);

    setenv(kConstructionTextSetting, "ABCD", 1);
    EXPECT_EQ(BlowfishConstructionText(), u"ABCD");
    // The right length but with a lower-case letter, which the construction text does not admit.
    setenv(kConstructionTextSetting, "AbCD", 1);
    EXPECT_THROW(BlowfishConstructionText(), WideException);
    // Needed by the Blowfish tests further down, which ask for the construction text in this same
    // process and would get the exception if the bad value stayed.
    unsetenv(kConstructionTextSetting);
}

// ---- AES layer --------------------------------------------------------------------

TEST(AESLayer, SizesAndRoundTrip) {
    // The layer is one leading block of 16 bytes plus the data rounded up to whole blocks: 17
    // bytes take 16 + 32 = 48, and 65537 take 16 + 65552 = 65568. Empty data leaves just the
    // leading block. The large sizes lie on and around 64 KiB.
    const struct {
        std::size_t plain;
        std::size_t layer;
    } cases[] = {{0, 16},  {1, 32},        {15, 32},       {16, 32},
                 {17, 48}, {65535, 65552}, {65536, 65552}, {65537, 65568}};
    for (const auto& c : cases) {
        const Bytes plain = RandomBytes(c.plain, static_cast<unsigned>(c.plain));
        const Bytes layer = AesEncode(plain);
        EXPECT_EQ(layer.size(), c.layer) << c.plain;
        EXPECT_EQ(AesDecode(layer), plain) << c.plain;
        // The same data and password must give the same layer, so nothing random may enter the
        // encoding.
        EXPECT_EQ(AesEncode(plain), layer) << "not deterministic for " << c.plain;
    }
}

TEST(AESLayer, DecoderStopsAfterRecordedLength) {
    // 17 bytes make a layer of 48, and five foreign bytes follow it. The decoder must return 17
    // bytes without the padding, yet consume the padding, so that the source stands at 48, where
    // the next data begins.
    Bytes layer = AesEncode(RandomBytes(17));
    layer.insert(layer.end(), {1, 2, 3, 4, 5});
    TMemoryStream in, out;
    Fill(in, layer);
    TAESDecryptor(kAesPassword).Decode(in, out);
    EXPECT_EQ(out.Size(), 17);
    EXPECT_EQ(in.Position(), 48);
}

TEST(AESLayer, TruncationAndWrongPasswordRaiseStreamReadError) {
    const Bytes layer = AesEncode(RandomBytes(100));
    // 100 bytes make a layer of 16 + 112 = 128. The lengths cut inside the leading block, right
    // behind it, inside and behind the first data block, and one byte before the end. With 127
    // bytes only padding is incomplete, and that too must be an error.
    for (std::size_t keep : {0u, 15u, 16u, 31u, 32u, 127u}) {
        const Bytes cut(layer.begin(), layer.begin() + static_cast<std::ptrdiff_t>(keep));
        try {
            AesDecode(cut);
            ADD_FAILURE() << "no error for " << keep << " bytes";
        } catch (const WideException& e) {
            EXPECT_STREQ(e.what(), "Stream read error");
        }
    }
    // The garbled length of a wrong key is checked against what the source holds.
    for (const char16_t* wrong : {u"K(3~m!xQ 7z|", u"", u"another one!"})
        EXPECT_THROW(AesDecode(layer, wrong), WideException) << U8(wrong);
}

// ---- Blowfish layer ---------------------------------------------------------------

TEST(BlowfishLayer, KeepsLengthAndRoundTrips) {
    // The sizes cover no data, a lone partial block, one block exactly, whole blocks with and
    // without a tail, and the surroundings of 64 KiB. Unlike the AES layer, this one adds neither
    // a length nor padding.
    for (std::size_t size : {0u, 1u, 5u, 7u, 8u, 9u, 16u, 17u, 65535u, 65536u, 65537u}) {
        const Bytes plain = CompressibleBytes(size);
        const Bytes coded = BlowfishCode(plain, true);
        ASSERT_EQ(coded.size(), size);
        EXPECT_EQ(BlowfishCode(coded, false), plain) << size;
        // Empty data looks the same coded and uncoded, so the two inequality checks make sense
        // only when there is something to change.
        if (size != 0) {
            EXPECT_NE(coded, plain) << size;
            // A password that differs in its last character decodes without an exception and just
            // gives other bytes. This layer cannot detect a wrong password; the layers around it
            // have to.
            EXPECT_NE(BlowfishCode(coded, false, u"p@ss Word#13"), plain) << size;
        }
    }
}

TEST(BlowfishLayer, CodesFromSourcePosition) {
    const Bytes plain = RandomBytes(30);
    TMemoryStream in, out;
    Fill(in, plain);
    // The coder must start here with fresh feedback. Coding the last 20 bytes in place therefore
    // equals coding them as a stream of their own, and the source ends at 30, behind its last
    // byte.
    in.SetPosition(10);
    TBlowFishEncryptor(BlowfishConstructionText(), kBlowfishPassword).Encode(in, out);
    EXPECT_EQ(in.Position(), 30);
    EXPECT_EQ(Contents(out), BlowfishCode(Bytes(plain.begin() + 10, plain.end()), true));
}

TEST(BlowfishLayer, FeedbackChainsBlocks) {
    // Four equal whole blocks and a 3-byte tail.
    const Bytes plain(35, 0xA5);
    // If blocks were coded independently of each other, equal plain blocks would give equal coded
    // ones. Blocks 1 to 3 are each compared with block 0.
    const Bytes coded = BlowfishCode(plain, true);
    for (std::size_t block = 1; block < 4; ++block)
        EXPECT_FALSE(std::equal(coded.begin(), coded.begin() + 8, coded.begin() + 8 * block))
            << "block " << block << " coded like block 0";

    Bytes damaged = coded;
    // One bit of the first block is flipped, and the decoded text must then differ from the plain
    // text in all five pieces, the first block included.
    damaged[2] ^= 0x10;
    const Bytes decoded = BlowfishCode(damaged, false);
    // Every later block and the tail depend on the damaged block through F.
    for (std::size_t block = 0; block * 8 < plain.size(); ++block) {
        const auto first = static_cast<std::ptrdiff_t>(block * 8);
        // Block 4 starts at 32 and would end at 40, so its end is drawn in to 35 to compare just
        // the three tail bytes.
        const auto last = std::min<std::ptrdiff_t>(first + 8, 35);
        EXPECT_FALSE(
            std::equal(decoded.begin() + first, decoded.begin() + last, plain.begin() + first))
            << "block " << block << " unaffected";
    }
}

// ---- LZMA layer -------------------------------------------------------------------

TEST(LZMALayer, HeaderErrors) {
    // The header is a properties byte followed by the dictionary size in four bytes, lowest first.
    // Codes 1 and 2 stand for no header and a short one, and 7 for a dictionary above 32 MiB: 01
    // 00 00 02 reads as 33554433. Code 3 starts at properties 225, as the valid ones end at 9 * 5
    // * 5 - 1 = 224. Code 4 is a valid byte that the library refuses, and 5 is bad or absent data
    // behind a good header.
    const struct {
        Bytes bytes;
        int error;
    } cases[] = {
        {{}, 1},
        {{0x5D}, 2},
        {{0x5D, 0x00, 0x00, 0x01}, 2},
        {{225, 0x00, 0x00, 0x01, 0x00}, 3},
        {{255, 0x00, 0x00, 0x01, 0x00}, 3},
        {{0x5D, 0x01, 0x00, 0x00, 0x02}, 7}, // 32 MiB + 1
        {{225, 0x01, 0x00, 0x00, 0x02}, 7},  // size is checked before properties
        {{0x5D, 0x00, 0x00, 0x00, 0x80}, 7}, // negative as a signed number
        {{8, 0x00, 0x00, 0x01, 0x00}, 4},    // lc 8: liblzma takes lc + lp <= 4 only
        {{0x5D, 0x00, 0x00, 0x01, 0x00}, 5}, // no data at all
        {{0x5D, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecompressError(c.bytes), c.error) << ::testing::PrintToString(c.bytes);
}

TEST(LZMALayer, MaximumDictionaryIsAccepted) {
    Bytes layer = Compress(CompressibleBytes(1000), 1);
    // Rewrites the dictionary size to 0x02000000, exactly 32 MiB and the largest value accepted.
    // The data stays decodable, since a decoder may have a larger window than the encoder used,
    // but not a smaller one.
    layer[1] = 0x00, layer[2] = 0x00, layer[3] = 0x00, layer[4] = 0x02;
    EXPECT_EQ(Decompress(layer), CompressibleBytes(1000));
}

TEST(LZMALayer, TruncatedOrDamagedDataIsError5) {
    const Bytes plain = CompressibleBytes(200000);
    const Bytes layer = Compress(plain, 2);
    // The cuts leave one byte behind the header, a short start, half, and all but the last byte.
    // In the last case the end marker is incomplete, so the decoder must report an error even if
    // it has already produced the text.
    for (std::size_t keep : {std::size_t{6}, std::size_t{100}, layer.size() / 2, layer.size() - 1})
        EXPECT_EQ(DecompressError(
                      Bytes(layer.begin(), layer.begin() + static_cast<std::ptrdiff_t>(keep))),
                  5)
            << keep;
    Bytes damaged = layer;
    // Starting at 40 leaves the five header bytes intact, so the error must come from the data and
    // not from a header check.
    for (std::size_t i = 40; i < damaged.size(); i += 97)
        damaged[i] ^= 0x5A;
    EXPECT_EQ(DecompressError(damaged), 5);
}

// The layer states no size of its own: what it holds (records that each start with their
// own id, and texts) never packs beyond a few hundred to one, so output beyond the bound
// is refused as it arrives, before it is all in memory.
TEST(LZMALayer, InflationBeyondTheBoundIsRefused) {
    // Up to this output size the ratio is not held against a layer. A small layer of zeros that
    // packs extremely well is thus still accepted, as the next check shows.
    const std::size_t floor = TLZMACustomDecompressor::kMinPlainLimit;
    EXPECT_EQ(Decompress(Compress(Bytes(floor, 0), 1)), Bytes(floor, 0)); // within the floor
    const Bytes layer = Compress(Bytes(8 * floor, 0), 1);                 // about 7000 to 1
    // Makes sure that the layer is over the limit at all. If it packed less tightly, the full
    // output would be allowed and the test below would prove nothing.
    ASSERT_LT(layer.size() * TLZMACustomDecompressor::kMaxInflation, 8 * floor);
    // Output to memory and output to another kind of stream are both tried, since the bound has to
    // hold for each.
    for (const bool toMemory : {true, false}) {
        SCOPED_TRACE(toMemory);
        TMemoryStream in;
        Fill(in, layer);
        TMemoryStream memory;
        // A stream of another kind, decoded into in pieces: it only counts.
        struct Counting : TStream {
            std::int64_t written = 0;
            std::int64_t Read(void*, std::int64_t) override { return 0; }
            std::int64_t Write(const void*, std::int64_t count) override {
                written += count;
                return count;
            }
            // Nothing is stored, so the position is given as the number of bytes written, whatever
            // move was asked for.
            std::int64_t Seek(std::int64_t, SeekOrigin) override { return written; }
            void SetSize(std::int64_t) override {}
        } other;
        try {
            if (toMemory)
                TLZMADataDecompressor(in).DecompressToStream(memory, -1);
            else
                TLZMADataDecompressor(in).DecompressToStream(other, -1);
            ADD_FAILURE() << "inflated";
        } catch (const ECompressDataError& e) {
            EXPECT_EQ(e.Code(), 8);
            EXPECT_NE(U8(e.Message()).find("inflates beyond 1024 times its size"),
                      std::string::npos)
                << U8(e.Message());
        }
        // The larger of the floor and the ratio bound applies. One byte more is allowed below, as
        // the decoder may have to produce a byte past the limit to notice that it is passed. Only
        // one destination is used in a round, the other counts 0, and so the sum fits both cases.
        const std::size_t bound =
            std::max(floor, layer.size() * TLZMACustomDecompressor::kMaxInflation);
        EXPECT_LE(memory.Size() + other.written, static_cast<std::int64_t>(bound + 1));
    }
}

TEST(LZMALayer, InvalidCompressionLevel) {
    // The valid levels are 1 to 4. The values next to that range and a negative one must be
    // refused by the constructor itself, before any data is given.
    for (int level : {0, 5, -1}) {
        TMemoryStream out;
        try {
            TLZMADataCompressor compressor(out, u"islzma.dll", level);
            ADD_FAILURE() << "level " << level << " accepted";
        } catch (const ECompressError& e) {
            EXPECT_EQ(U8(e.Message()), "TLZMACompressor.Create got invalid CompressionLevel " +
                                           std::to_string(level));
        }
    }
}

TEST(LZMALayer, HeaderFollowsLevel) {
    // Indexed by level - 1. The largest, 32 MiB, is also the most that the decoder takes, so
    // raising it here would need a matching change there.
    const std::uint32_t dictionaries[] = {32u << 10, 2u << 20, 8u << 20, 32u << 20};
    for (int level = 1; level <= 4; ++level) {
        // Empty input still produces a complete header, which is enough to read the settings of
        // the level.
        const Bytes layer = Compress({}, level);
        ASSERT_GE(layer.size(), 5u);
        EXPECT_EQ(layer[0], 0x5D) << level; // lc 3, lp 0, pb 2
        // The top byte is widened to unsigned before its shift by 24, so that a value with the
        // high bit set would not be shifted into the sign of an int.
        const std::uint32_t dict =
            layer[1] | layer[2] << 8 | layer[3] << 16 | static_cast<std::uint32_t>(layer[4]) << 24;
        EXPECT_EQ(dict, dictionaries[level - 1]) << level;
    }
}

TEST(LZMALayer, PartialReadsAndPieceWiseCompression) {
    const Bytes plain = CompressibleBytes(150000);
    // Declared outside the scope of the compressor, whose destructor still writes to it.
    TMemoryStream layer;
    {
        TLZMADataCompressor compressor(layer, 3);
        // Odd pieces, and a count-limited read from a stream.
        compressor.Compress(plain.data(), 1);
        compressor.Compress(plain.data() + 1, 70000);
        TMemoryStream rest;
        Fill(rest, plain);
        // The two earlier calls took 1 + 70000 bytes, so the stream continues at 70001. The
        // limited read must stop at 120001 exactly, and the final call takes the remaining 29999.
        rest.SetPosition(70001);
        compressor.CompressFromStream(rest, 50000);
        EXPECT_EQ(rest.Position(), 120001);
        compressor.CompressFromStream(rest, -1);
    } // destruction finishes the stream
    layer.SetPosition(0);
    TLZMADataDecompressor decompressor(layer);
    TMemoryStream out;
    // The decoder keeps its state between calls: 3 + 100000 bytes leave 49997 of the 150000, so
    // the third request is filled only in part. At the end a further request gives 0 and not an
    // error.
    EXPECT_EQ(decompressor.DecompressToStream(out, 3), 3);
    EXPECT_EQ(decompressor.DecompressToStream(out, 100000), 100000);
    EXPECT_EQ(decompressor.DecompressToStream(out, 100000), 49997);
    EXPECT_EQ(decompressor.DecompressToStream(out, -1), 0);
    EXPECT_EQ(Contents(out), plain);
}

TEST(LZMALayer, DecoderResetsBetweenStreamsOfDifferentSettings) {
    const Bytes a = RandomBytes(70000, 3);
    const Bytes b = CompressibleBytes(90000);
    // One decoder meets small, large and again small dictionaries, and random as well as
    // repetitive data. Anything kept from one stream would spoil the next.
    std::vector<Bytes> layers = {Compress(a, 1), Compress(b, 4), Compress(a, 1), Compress(b, 1)};
    std::size_t which = 0;
    std::size_t offset = 0;
    // The callback holds which and offset by reference, so the loop below changes its source by
    // assigning to them. It gives at most the rest of the current layer and returns 0 once that is
    // used up.
    TLZMADecompressor decompressor([&](void* buffer, std::int64_t count) -> std::int64_t {
        const Bytes& l = layers[which];
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(count), l.size() - offset);
        std::copy_n(l.begin() + static_cast<std::ptrdiff_t>(offset), n,
                    static_cast<std::uint8_t*>(buffer));
        offset += n;
        return static_cast<std::int64_t>(n);
    });
    // The loop counts with the outer variable on purpose, because a new one declared here would
    // not be seen by the callback.
    for (which = 0; which < layers.size(); ++which) {
        // Set back before Reset, so that whatever the decoder reads next is the header of the new
        // layer.
        offset = 0;
        decompressor.Reset();
        const Bytes& expected = which % 2 == 0 ? a : b;
        // Ten bytes more than needed, so the decoder has to stop at the end of its data and not
        // because the buffer is full.
        Bytes out(expected.size() + 10);
        EXPECT_EQ(decompressor.DecompressInto(out.data(), static_cast<std::int64_t>(out.size())),
                  static_cast<std::int64_t>(expected.size()));
        out.resize(expected.size());
        EXPECT_EQ(out, expected) << which;
        // After the end a request for one more byte gives 0, although the next layer is already
        // waiting in the list.
        EXPECT_EQ(decompressor.DecompressInto(out.data(), 1), 0);
    }
}

TEST(LZMALayer, FileVariants) {
    test::ScratchDir dir;
    const Bytes plain = CompressibleBytes(80000);
    test::WriteFile(dir / "plain", std::string(plain.begin(), plain.end()));
    TMemoryStream layer;
    {
        // The scope ends the compressor, and with it the layer, before the layer is rewound and
        // read.
        TLZMADataCompressor compressor(layer, 2);
        compressor.CompressFile(FromUtf8(dir / "plain"));
    }
    layer.SetPosition(0);
    // The returned count is the size of the plain data, not that of the layer.
    EXPECT_EQ(TLZMADataDecompressor(layer).DecompressToFile(FromUtf8(dir / "out"), -1), 80000);
    const std::string out = test::ReadFile(dir / "out");
    EXPECT_EQ(Bytes(out.begin(), out.end()), plain);
}

// ---- all three layers -------------------------------------------------------------

Bytes EncodeAll(const Bytes& plain, int level) {
    // Compression has to come first, as enciphered data has no repeats left to pack. DecodeAll
    // undoes the steps in the opposite order.
    return AesEncode(BlowfishCode(Compress(plain, level), true));
}

Bytes DecodeAll(const Bytes& layer, const std::u16string& aesPassword = kAesPassword,
                const std::u16string& blowfishPassword = kBlowfishPassword) {
    return Decompress(BlowfishCode(AesDecode(layer, aesPassword), false, blowfishPassword));
}

TEST(AllLayers, RoundTripEveryLevelAndSize) {
    std::vector<Bytes> inputs;
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 65535u, 65536u, 65537u})
        inputs.push_back(RandomBytes(size, static_cast<unsigned>(size)));
    // This input gets index 8, behind the eight random ones, and the size check at the end picks
    // it by that number. New inputs must therefore go after it.
    inputs.push_back(CompressibleBytes(400000));
    inputs.push_back(RandomBytes(300000, 99));
    for (int level = 1; level <= 4; ++level) {
        for (const Bytes& plain : inputs) {
            const Bytes layer = EncodeAll(plain, level);
            ASSERT_EQ(DecodeAll(layer), plain) << "level " << level << " size " << plain.size();
        }
    }
    // Compression does its job on text-like data.
    EXPECT_LT(EncodeAll(inputs[8], 4).size(), inputs[8].size() / 4);
}

// The loader deciphers a layer in pieces of a few hundred KiB, carrying the Blowfish
// feedback from piece to piece; read in odd amounts it must give what the whole-layer
// readers give, and refuse a layer that the bytes allowed to it cannot hold.
TEST(AllLayers, PiecewiseDecipheringMatchesTheWholeLayer) {
    const TLayerPasswords passwords{kAesPassword, kBlowfishPassword};
    // 5 is less than one Blowfish block, 262144 is 256 KiB, and 600003 spans several pieces and
    // leaves a tail of 3 bytes.
    for (const std::size_t size : {0u, 5u, 262144u, 600003u}) {
        SCOPED_TRACE(size);
        const Bytes plain = RandomBytes(size, 5);
        // The data is not compressed here, because the stream under test undoes just the two
        // ciphers.
        const Bytes layer = AesEncode(BlowfishCode(plain, true));
        ASSERT_EQ(BlowfishCode(AesDecode(layer, kAesPassword), false), plain);
        TMemoryStream source;
        Fill(source, layer);
        // With -1 the source itself is the only limit. The size is known right after construction,
        // before anything is read.
        TDecipheringStream stream(source, -1, passwords);
        EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(size));
        Bytes read;
        std::uint8_t buffer[70001];
        // The amount asked for grows with what has been read: 1, 2, 4, 8 bytes and so on, later
        // any value up to 70000, which the buffer can hold. The start value of n is overwritten
        // before its first test, and a read of 0 ends the loop.
        for (std::int64_t n = 1; (n = stream.Read(buffer, 1 + read.size() % 70000)) > 0;)
            read.insert(read.end(), buffer, buffer + n);
        EXPECT_EQ(read, plain);

        // The first stream has moved the source. From the start again, an allowance one byte below
        // the layer's size must be refused on construction, without waiting for a read.
        source.SetPosition(0);
        EXPECT_THROW(
            TDecipheringStream(source, static_cast<std::int64_t>(layer.size()) - 1, passwords),
            WideException);
    }
}

TEST(AllLayers, WrongPasswordsSurfaceAsErrors) {
    const Bytes layer = EncodeAll(CompressibleBytes(5000), 4);
    EXPECT_THROW(DecodeAll(layer, u"wrong AES pw"), WideException);
    // A wrong Blowfish password yields garbage of the right length, so it is the decompressor that
    // notices, hence the narrower exception type. A wrong AES password already fails in its own
    // layer.
    for (const char16_t* wrong : {u"p@ss Word#13", u"", u"0123456789ab"})
        EXPECT_THROW(DecodeAll(layer, kAesPassword, wrong), ECompressDataError) << U8(wrong);
}

// ---- interoperation with xz -------------------------------------------------------

bool HaveXz() {
    // The shell's own lookup ends with status 0 when the program is found. Its output is discarded
    // to keep the test log readable.
    return std::system("command -v xz >/dev/null 2>&1") == 0;
}

// Runs xz with the file as its input and returns its output.
Bytes RunXz(const std::string& arguments, const std::string& inputPath) {
    // The arguments go in unquoted so that several options can be given at once, while the quotes
    // around the path keep one with spaces together.
    const std::string command = "xz " + arguments + " -c < '" + inputPath + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    Bytes out;
    std::uint8_t buffer[65536];
    std::size_t n;
    // The pipe is read until it is empty before pclose waits for the program, because xz cannot
    // finish while its output is not being taken.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) != 0)
        out.insert(out.end(), buffer, buffer + n);
    // The exit status is known only here. A failure is recorded and the output is still returned
    // for the caller's comparison.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

TEST(LZMAInterop, DecodesXzOutputWithoutSizeField) {
    if (!HaveXz())
        GTEST_SKIP() << "xz is not installed";
    test::ScratchDir dir;
    for (const Bytes& plain : {CompressibleBytes(300000), RandomBytes(70000), Bytes{}}) {
        test::WriteFile(dir / "plain", std::string(plain.begin(), plain.end()));
        Bytes lzma = RunXz("--format=lzma", dir / "plain");
        // A .lzma file starts with 1 properties byte, 4 bytes of dictionary size and 8 bytes of
        // plain size, 13 in all. Checked with ASSERT because the erase below needs them to be
        // there.
        ASSERT_GE(lzma.size(), 13u);
        // Removes the size field, bytes 5 to 12, which leaves the five-byte header our decoder
        // expects. With no size stated, it has to find the end from the data itself.
        lzma.erase(lzma.begin() + 5, lzma.begin() + 13);
        EXPECT_EQ(Decompress(lzma), plain) << plain.size();
    }
}

TEST(LZMAInterop, XzDecodesOurOutput) {
    if (!HaveXz())
        GTEST_SKIP() << "xz is not installed";
    test::ScratchDir dir;
    const Bytes plain = CompressibleBytes(250000);
    // Every level is tried, as each writes another dictionary size into the header that xz has to
    // accept.
    for (int level = 1; level <= 4; ++level) {
        Bytes layer = Compress(plain, level);
        // The .lzma format has a size field after the header; all 0xFF means unknown,
        // which needs the end marker our layer carries.
        layer.insert(layer.begin() + 5, 8, 0xFF);
        test::WriteFile(dir / "layer.lzma", std::string(layer.begin(), layer.end()));
        EXPECT_EQ(RunXz("--format=lzma -d", dir / "layer.lzma"), plain) << level;
    }
}

} // namespace
} // namespace vm
