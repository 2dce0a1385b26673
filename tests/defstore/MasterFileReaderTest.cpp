/*
 * Holds two readers of definition files to the same verdict: the free functions that parse bytes
 * in memory (ReadMasterHeader, ReadSections, ReadConstantPart) and the loader, TDefFile. The
 * damage tests build a good file with TDefFileBuilder, spoil it at a known place and compare
 * complete error texts, so field names, offsets and byte counts in the messages are pinned too.
 * The fixture writes both files to a scratch directory because the loader works from disk, while
 * the free functions take a span or a stream. The remaining tests read whole input back and
 * compare it with what the builder was given.
 */
#include "defstore/MasterFileReader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "defstore/CRC32.h"
#include "defstore/DefFile.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/DefFileStream.h"
#include "defstore/DefLookupList.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

using Bytes = std::string;

constexpr std::uint8_t kCookie = 4; // 12-byte records
constexpr std::uint8_t kPhrase = 67;

// A view that owns nothing, so the string must outlive whatever still reads through the span.
std::span<const std::uint8_t> Span(const Bytes& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Four id bytes and eight filler bytes make the 12 of a cookie record, so two calls give a payload
// of 24 bytes.
Bytes Rec(std::uint32_t id) {
    return TDefFileBuilder::Le32(id) + Bytes(8, 'r');
}

// Writes offsets the way the readers' messages do, in upper case and without padding: 22 becomes
// "0x16". The longest result, 2 + 16 characters and the terminator, fits the buffer.
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The message of what read raises; "accepted" when it raises nothing.
std::string Refusal(const std::function<void()>& read) {
    // Catches WideException alone. An exception of another type leaves this helper and fails the
    // test instead of being compared as text.
    try {
        read();
    } catch (const WideException& e) {
        return U8(e.Message());
    }
    return "accepted";
}

// Twelve fresh lists, as the loader and kx defs dump hand them over.
struct Lists {
    Lists() {
        for (std::size_t i = 0; i < owned.size(); ++i) {
            owned[i] = std::make_unique<TDefLookupList>(kLookupListNames[i]);
            lists[i] = owned[i].get();
        }
    }
    // owned keeps the lists alive, while lists holds the bare pointers that ReadConstantPart
    // takes. Both share one index, where entry 0 is list id 64 and entry 11 is list id 75.
    std::array<std::unique_ptr<TDefLookupList>, kConstantListCount> owned;
    std::array<TDefLookupList*, kConstantListCount> lists{};
};

class MasterFileReaderTest : public ::testing::Test {
protected:
    std::u16string MasterPath() const { return FromUtf8(dir_ / "masters.mst"); }
    std::string MasterHost() const { return dir_ / "masters.mst"; }
    std::string ConstHost() const { return dir_ / "Masters.const"; }

    // Both files of builder; then, when given, the master file or constant part replaced.
    void Write(const TDefFileBuilder& builder, const Bytes* master = nullptr,
               const Bytes* constant = nullptr) {
        // The builder's files are written first and a replacement then overwrites one of them, so
        // the other stays whole and a failure can be blamed on the damaged one.
        builder.WriteMasterFile(MasterPath());
        builder.WriteConstantPart(FromUtf8(ConstHost()));
        if (master != nullptr)
            test::WriteFile(MasterHost(), *master);
        if (constant != nullptr)
            test::WriteFile(ConstHost(), *constant);
    }
    std::string LoaderError() {
        // A new TDefFile for each call, so nothing loaded for an earlier case affects the message.
        // Open gets the master file's path alone and finds the constant part beside it, which is
        // how damage to that second file shows up here.
        TDefFile file;
        return Refusal([&] { file.Open(MasterPath(), u"unknown"); });
    }

    test::ScratchDir dir_;
};

// A master file whose header has an extension (engine 1.4.3.300).
TDefFileBuilder ExtendedBuilder() {
    TDefFileBuilder builder;
    builder.DefVersion = 412;
    builder.MinEngineVersionHigh = 0x00010004;
    // The value packs two 16-bit numbers: 0x0003 is 3 and 0x012C is 300, the last two parts of
    // 1.4.3.300.
    builder.MinEngineVersionLow = 0x0003012C;
    builder.HeaderReserved = -3;
    // One extension byte makes the header 21 + 4 + 1 = 26 bytes: the fixed part, the extension
    // length and the extension itself.
    builder.ExtensionByte = 7;
    builder.AddRecords(kCookie, 12, {Rec(1), Rec(2)});
    builder.AddStrings(kPhrase, {u"a", u"b"});
    return builder;
}

TEST_F(MasterFileReaderTest, TheHeaderAndTheLayersReadWhatTheBuilderWrote) {
    const TDefFileBuilder builder = ExtendedBuilder();
    Write(builder);
    const Bytes file = test::ReadFile(MasterHost());
    const TMasterHeader h = ReadMasterHeader(Span(file));
    EXPECT_EQ(h.defVersion, 412);
    EXPECT_EQ(h.minEngineVersionHigh, 0x00010004u);
    EXPECT_EQ(h.minEngineVersionLow, 0x0003012Cu);
    EXPECT_EQ(h.reserved, -3);
    EXPECT_TRUE(h.HasExtension());
    EXPECT_EQ(h.extensionLength, 1u);
    EXPECT_EQ(h.extensionByte, 7);
    // Stops the test on a mismatch, because the file is cut at this offset next and substr throws
    // when it lies past the end.
    ASSERT_EQ(h.bodyOffset, static_cast<std::uint64_t>(kDefExtendedHeaderSize));
    const Bytes body = file.substr(h.bodyOffset);
    // The checksum covers the body as stored, with its layers still on, and starts from
    // 0xFFFFFFFF.
    EXPECT_EQ(h.bodyCrc, Crc32(0xFFFFFFFFu, body.data(), body.size()));

    TMemoryStream source;
    source.WriteBuffer(body.data(), static_cast<std::int64_t>(body.size()));
    // Rewound so that decoding starts at the first body byte and not behind the last one written.
    source.SetPosition(0);
    TMemoryStream plain;
    DecodeLayers(source, plain, MasterLayerPasswords());
    const auto bytes = plain.Bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), builder.Sections());
}

TEST_F(MasterFileReaderTest, DamagedHeadersAreRefusedByBothReaders) {
    const TDefFileBuilder builder = ExtendedBuilder();
    Write(builder);
    const Bytes good = test::ReadFile(MasterHost());
    // 25 is the fixed header of 21 bytes plus the 4-byte extension length, so this is the largest
    // length an extension could claim and still fit.
    const std::size_t follows = good.size() - 25;
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> damage;
        std::string message; // the shared reader's
        bool shortForLoader; // the stream's message for a file shorter than a header
    };
    // The cases rely on fixed positions: magic at 0 to 2, version digits at 3 to 6, extension
    // length at 21 to 24. follows + 1 is the smallest length that cannot fit, which pins the exact
    // boundary, and 0x7FFFFFFF is one far beyond it.
    const Case cases[] = {
        {"cut inside the header", [](Bytes b) { return b.substr(0, 20); },
         "master file: field \"header\" at offset 0x0 needs 21 bytes, 20 available", true},
        {"wrong magic",
         [](Bytes b) {
             b[2] = '5';
             return b;
         },
         "master file: field \"magic\" at offset 0x0 is \"KX5\", not \"KX4\"", false},
        {"version not digits",
         [](Bytes b) {
             b[5] = '\x01';
             return b;
         },
         "master file: field \"definitions version\" at offset 0x3 is \"04\\x012\", not four "
         "decimal digits",
         false},
        {"extension length cut", [](Bytes b) { return b.substr(0, 23); },
         "master file: field \"extension length\" at offset 0x15 needs 4 bytes, 2 available",
         false},
        {"extension past the end",
         [](Bytes b) { return b.replace(21, 4, TDefFileBuilder::Le32(0x7FFFFFFF)); },
         "master file: field \"extension length\" at offset 0x15 is 2147483647, but only " +
             std::to_string(follows) + " bytes follow",
         false},
        {"extension one byte too long",
         [&](Bytes b) {
             return b.replace(21, 4,
                              TDefFileBuilder::Le32(static_cast<std::uint32_t>(follows + 1)));
         },
         "master file: field \"extension length\" at offset 0x15 is " +
             std::to_string(follows + 1) + ", but only " + std::to_string(follows) +
             " bytes follow",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes damaged = c.damage(good);
        EXPECT_EQ(Refusal([&] { ReadMasterHeader(Span(damaged)); }), c.message);

        Write(builder, &damaged);
        // Three ways into the loader must agree: Check answers -1 without raising, Open raises the
        // general text, and the stream's constructor raises its own, with the read-only remark
        // added for a file of fewer than 21 bytes.
        EXPECT_EQ(TDefFile().Check(MasterPath(), u"unknown"), -1);
        EXPECT_EQ(LoaderError(),
                  "Invalid, non existant, or out dated definition file: " + MasterHost());
        EXPECT_EQ(Refusal([&] { TDefFileStream(MasterPath(), true, 0, 0); }),
                  "TDefFileStream.Create: \"" + MasterHost() +
                      "\" does not seem to be a valid master file" +
                      (c.shortForLoader ? " or the file is flagged read only" : ""));
    }
}

TEST_F(MasterFileReaderTest, DamagedSectionStreamsAreRefusedByBothReaders) {
    struct Case {
        const char* name;
        std::function<void(TDefFileBuilder&)> sections;
        const char* shared;
        const char* loader;
        int cookiesApplied; // what the loader keeps of the sections before the damage
    };
    // A section header takes 10 bytes: type, action, a 4-byte size at offset 2 and a 4-byte count.
    // For records the payload is size times count, so 12 * 0x7FFFFFFF needs 25769803764 bytes,
    // more than 32 bits can hold. A record size of 0 needs a check of its own, since 0 times any
    // count is 0 bytes and would seem to fit.
    const Case cases[] = {
        {"cut header",
         [](TDefFileBuilder& b) {
             // One whole section ends at 10 + 12 = 22 = 0x16, where the next header is expected
             // and 3 bytes are found.
             b.AddRecords(kCookie, 12, {Rec(1)});
             b.AddRawBytes(Bytes("\x04\x00\x0c", 3));
         },
         "sections: field \"header of section 1\" at offset 0x16 needs 10 bytes, 3 available",
         "Stream read error", 1},
        {"records past the end",
         [](TDefFileBuilder& b) { b.AddSection(kCookie, saAdd, 12, 0x7FFFFFFF, Rec(1)); },
         "sections: field \"payload of section 0 (Cookie add)\" at offset 0xA needs 25769803764 "
         "bytes, 12 available",
         "Stream read error", 0},
        {"second section cut short",
         [](TDefFileBuilder& b) {
             // This section is whole and ends at 10 + 24 = 34, so the payload of the next one
             // starts at 44 = 0x2C. The loader has applied these two records by the time it fails.
             b.AddRecords(kCookie, 12, {Rec(1), Rec(2)});
             b.AddSection(kCookie, saUpdate, 12, 2, Rec(1));
         },
         "sections: field \"payload of section 1 (Cookie update)\" at offset 0x2C needs 24 "
         "bytes, 12 available",
         "Stream read error", 2},
        {"ids past the end",
         [](TDefFileBuilder& b) {
             // A remove section holds 4-byte ids: three are claimed, which is 12 bytes, and one is
             // there.
             b.AddSection(kCookie, saRemove, 4, 3, TDefFileBuilder::Le32(1));
         },
         "sections: field \"payload of section 0 (Cookie remove)\" at offset 0xA needs 12 bytes, "
         "4 available",
         "Stream read error", 0},
        {"list past the end",
         [](TDefFileBuilder& b) {
             // For a text list the size field alone gives the payload length and the count is 0.
             // Multiplying the two, as for records, would ask for 0 bytes and miss the cut.
             b.AddSection(kPhrase, saAdd, 1000, 0, TDefFileBuilder::EncodeEntries({u"x"}));
         },
         "sections: field \"payload of section 0 (Phrase add)\" at offset 0xA needs 1000 bytes, "
         "4 available",
         "Stream read error", 0},
        {"unknown type past the end",
         [](TDefFileBuilder& b) {
             // An unknown action has no payload, so the next section starts right behind this
             // header at 10 and its payload at 20 = 0x14.
             b.AddSection(30, 9, 0, 0, "");
             // Shows that the product is formed in 64 bits: 0xFFFFFFFF squared is
             // 18446744065119617025, while 32-bit arithmetic would wrap it to 1.
             b.AddSection(30, saAdd, 0xFFFFFFFFu, 0xFFFFFFFFu, "");
         },
         "sections: field \"payload of section 1 (type 30 add)\" at offset 0x14 needs "
         "18446744065119617025 bytes, 0 available",
         "Stream read error", 0},
        {"records of no bytes",
         [](TDefFileBuilder& b) { b.AddSection(kCookie, saAdd, 0, 0xFFFFFFFFu, ""); },
         "sections: field \"record size of section 0 (Cookie add)\" at offset 0x2 is 0 for "
         "4294967295 records",
         "Invalid record size \"0\" in \"Cookie\"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDefFileBuilder builder;
        c.sections(builder);
        const Bytes plain = builder.Sections();
        EXPECT_EQ(Refusal([&] { ReadSections(Span(plain)); }), c.shared);

        Write(builder);
        TDefFile file;
        EXPECT_EQ(Refusal([&] { file.Open(MasterPath(), u"unknown"); }), c.loader);
        // Looks into the file object after Open has failed. A failed load is not rolled back:
        // sections ahead of the damaged one stay applied.
        TDefFile::TProviderLock cookies(file, kCookie);
        EXPECT_EQ(cookies->Count(), c.cookiesApplied);
    }
}

TEST_F(MasterFileReaderTest, SectionsCarryTheirPayloadWhereverItLies) {
    TDefFileBuilder builder;
    builder.AddRecords(kCookie, 12, {Rec(1), Rec(2)});
    builder.AddSection(kCookie, 7, 12, 5, ""); // an unknown action carries nothing
    builder.RemoveIds(kCookie, {2});
    builder.AddStrings(kPhrase, {u"xy"});
    builder.AddSection(30, saUpdate, 3, 1, "abc");
    const Bytes plain = builder.Sections();
    const std::vector<TMasterSection> sections = ReadSections(Span(plain));
    struct Expected {
        int type, action;
        std::size_t offset, payloadSize;
    };
    // Each offset is the one before plus 10 header bytes and that section's payload: 0, then 34,
    // 44, 58 and 74. The second entry claims 12 * 5 = 60 bytes and still moves the position by its
    // header alone.
    const Expected expected[] = {
        {kCookie, saAdd, 0, 24}, {kCookie, 7, 34, 0},   {kCookie, saRemove, 44, 4},
        {kPhrase, saAdd, 58, 6}, {30, saUpdate, 74, 3},
    };
    ASSERT_EQ(sections.size(), std::size(expected));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sections[i].type, expected[i].type);
        EXPECT_EQ(sections[i].action, expected[i].action);
        EXPECT_EQ(sections[i].offset, expected[i].offset);
        // Base counts from the start of the whole section stream, which lets error texts quote
        // absolute offsets, while the reads below count from the start of the payload.
        EXPECT_EQ(sections[i].payload.Base(), expected[i].offset + kSectionHeaderSize);
        EXPECT_EQ(sections[i].payload.Size(), expected[i].payloadSize);
    }
    // Offset 12 is where the second cookie record begins, and a record begins with its id.
    EXPECT_EQ(sections[0].payload.U32(12, "id"), 2u);
    EXPECT_EQ(sections[2].payload.U32(0, "id"), 2u);
    EXPECT_EQ(sections[4].payload.Chars(0, 3, "record"), "abc");
    EXPECT_TRUE(ReadSections({}).empty());
}

TEST_F(MasterFileReaderTest, DamagedConstantPartsAreRefusedByBothReaders) {
    TDefFileBuilder builder;
    builder.AddConstantString(64, u"Adware");
    builder.AddConstantString(66, u"1.0");
    builder.AddConstantString(75, u"none");
    const Bytes good = builder.ConstantPart();
    // Where each list's length stands.
    std::array<std::size_t, kConstantListCount> at{};
    const TByteReader part(good);
    // Walks the part block by block, a 4-byte length and then that many bytes. A list without
    // strings still has its length field, so twelve steps reach the last list.
    for (std::size_t i = 0, pos = 0; i < at.size(); ++i) {
        at[i] = pos;
        pos += 4 + part.U32(pos, "length");
    }
    const std::uint32_t lastLength = part.U32(at[11], "length");
    struct Case {
        const char* name;
        Bytes damaged;
        std::string message;
    };
    // The expected texts are computed from the positions found above, so they hold whatever size
    // the encoded blocks have. A block's offset is that of its length plus 4.
    const Case cases[] = {
        {"cut length", good.substr(0, 2),
         "constant part: field \"Category length\" at offset 0x0 needs 4 bytes, 2 available"},
        {"last block cut short", good.substr(0, good.size() - 3),
         "constant part: field \"SideEffectWarning block\" at offset " + Hex(at[11] + 4) +
             " needs " + std::to_string(lastLength) + " bytes, " + std::to_string(lastLength - 3) +
             " available"},
        // The block itself is whole; only its length claims more than the part holds.
        {"length beyond a whole last block",
         Bytes(good).replace(at[11], 4, TDefFileBuilder::Le32(lastLength + 5)),
         "constant part: field \"SideEffectWarning block\" at offset " + Hex(at[11] + 4) +
             " needs " + std::to_string(lastLength + 5) + " bytes, " + std::to_string(lastLength) +
             " available"},
        {"huge length in the middle",
         Bytes(good).replace(at[2], 4, TDefFileBuilder::Le32(0xFFFFFFFFu)),
         "constant part: field \"Version block\" at offset " + Hex(at[2] + 4) +
             " needs 4294967295 bytes, " + std::to_string(good.size() - at[2] - 4) + " available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lists lists;
        TMemoryStream stream;
        stream.WriteBuffer(c.damaged.data(), static_cast<std::int64_t>(c.damaged.size()));
        stream.SetPosition(0);
        EXPECT_EQ(Refusal([&] { ReadConstantPart(stream, lists.lists); }), c.message);
        // No list may be filled after a refusal, not even those ahead of the damage, so the part
        // has to be checked as a whole before any list takes its block.
        for (TDefLookupList* list : lists.lists)
            EXPECT_FALSE(list->Encoded());

        // The null keeps the builder's master file, so the loader gets past that one and fails on
        // the constant part.
        Write(builder, nullptr, &c.damaged);
        EXPECT_EQ(LoaderError(), "Stream read error");
    }

    // Whole, with bytes after the last block: those are left to the caller.
    Lists lists;
    TMemoryStream stream;
    const Bytes trailing = good + "xyz";
    stream.WriteBuffer(trailing.data(), static_cast<std::int64_t>(trailing.size()));
    stream.SetPosition(0);
    EXPECT_EQ(ReadConstantPart(stream, lists.lists), 3);
    EXPECT_EQ(lists.lists[0]->Get(0), u"Adware");
    EXPECT_EQ(lists.lists[2]->Get(0), u"1.0");
    EXPECT_EQ(lists.lists[11]->Get(0), u"none");
    // A list without strings comes out empty and keeps its place, which is why id 66 is found at
    // index 2 and not 1.
    EXPECT_EQ(lists.lists[1]->Count(), 0);
}

} // namespace
} // namespace vm
