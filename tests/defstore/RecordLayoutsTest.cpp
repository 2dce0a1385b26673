/*
 * Pins the byte layout of the definition records and the text form of digests. DistinctValues
 * makes a set of values whose encoding is predictable byte by byte, EncodeRecord turns it into a
 * record and DecodeRecord must return the same values. The later tests take one such set and spoil
 * a single value at a time to check which field the error names.
 */
#include "defstore/RecordLayouts.h"

#include <gtest/gtest.h>

#include <string>

#include "defstore/DefFile.h"

namespace vm {
namespace {

// Every field set to a value that fills its width with distinct bytes, so that a wrong
// offset, size or byte order shows up as a different record.
TRecordValues DistinctValues(const TRecordLayout& layout) {
    TRecordValues values;
    // Numbering runs on across fields: a 4-byte first field becomes 0x04030201 and a one-byte
    // field after it 5. The counter has 8 bits, so the bytes stay distinct for records of up to
    // 255 bytes.
    std::uint8_t next = 1;
    for (const TFieldDescriptor& f : layout.fields) {
        if (f.size == 16) {
            TFieldBytes bytes{};
            for (auto& b : bytes)
                b = next++;
            values.emplace(f.name, bytes);
        } else {
            std::uint32_t v = 0;
            // Puts the lowest number into the lowest byte, so a little-endian encoder writes the
            // numbers in ascending order.
            for (std::uint32_t i = 0; i < f.size; ++i)
                v |= static_cast<std::uint32_t>(next++) << (8 * i);
            values.emplace(f.name, v);
        }
    }
    return values;
}

TEST(RecordLayoutsTest, EveryKindRoundTripsAndPlacesFieldsLittleEndianAtTheirOffsets) {
    for (int type = 0; type < kProviderCount; ++type) {
        SCOPED_TRACE(type);
        const TRecordLayout& layout = RecordLayout(type);
        EXPECT_EQ(layout.type, type);
        // The layout and the provider table state the record size separately, and the two must not
        // drift apart.
        EXPECT_EQ(layout.recordSize, kProviderSections[static_cast<std::size_t>(type)].recordSize);
        const TRecordValues values = DistinctValues(layout);
        const std::string record = EncodeRecord(layout, values);
        ASSERT_EQ(record.size(), layout.recordSize);
        // Distinct values numbered in field order land as the bytes 1, 2, 3, ...
        for (std::size_t i = 0; i < record.size(); ++i)
            EXPECT_EQ(static_cast<std::uint8_t>(record[i]), i + 1) << "byte " << i;
        EXPECT_EQ(DecodeRecord(layout, record), values);
    }
}

TEST(RecordLayoutsTest, KnownFieldsOfTheSpyAndFileRecords) {
    const TRecordLayout& spy = RecordLayout(ttSpy);
    const TFieldDescriptor& typeCode =
        spy.fields[static_cast<std::size_t>(spy.FieldIndex("typeCode"))];
    EXPECT_EQ(spy.FieldIndex("typeCode"), fields::Spy::TypeCode);
    EXPECT_EQ(typeCode.offset, 20u);
    // The list a field's number indexes is part of its descriptor. The file record's path goes
    // through the indirect path list, while its name is a plain Phrase index.
    EXPECT_EQ(spy.fields[fields::Spy::Category].list, std::uint32_t{kListCategory}); // one byte
    EXPECT_EQ(spy.fields[fields::Spy::Category].size, 1u);
    const TRecordLayout& file = RecordLayout(ttFile);
    EXPECT_EQ(file.fields[static_cast<std::size_t>(file.FieldIndex("path"))].list,
              kIndirectPathList);
    EXPECT_EQ(file.fields[static_cast<std::size_t>(file.FieldIndex("fileName"))].list,
              std::uint32_t{kListPhrase});
    EXPECT_EQ(file.FieldIndex("nonsense"), -1);
    // The first value past the end and the one before the start are both refused, so a bad type
    // cannot index the layout table.
    EXPECT_THROW(RecordLayout(kProviderCount), WideException);
    EXPECT_THROW(RecordLayout(-1), WideException);
}

TEST(RecordLayoutsTest, DigestHexIsFourLittleEndianWordsMostSignificantDigitFirst) {
    // The text is read as words of eight digits: "01234567" is 0x01234567 and is stored as 67 45
    // 23 01. The last word, "76543210", therefore ends with 0x76 in byte 15. Letter case is
    // accepted either way and comes back as upper case.
    const TFieldBytes bytes = ParseFieldBytes("0123456789abcdefFEDCBA9876543210");
    EXPECT_EQ(bytes[0], 0x67);
    EXPECT_EQ(bytes[3], 0x01);
    EXPECT_EQ(bytes[4], 0xEF);
    EXPECT_EQ(bytes[15], 0x76);
    EXPECT_EQ(FormatFieldBytes(bytes), "0123456789ABCDEFFEDCBA9876543210");
    EXPECT_THROW(ParseFieldBytes("0123"), ERecordFieldError);
    EXPECT_THROW(ParseFieldBytes("0123456789abcdefFEDCBA98765432g0"), ERecordFieldError);
}

TEST(RecordLayoutsTest, BadValuesNameTheField) {
    const TRecordLayout& spy = RecordLayout(ttSpy);
    const TRecordValues good = DistinctValues(spy);
    struct Case {
        const char* what;
        std::string field;
        TRecordValues values;
    };
    TRecordValues missing = good;
    missing.erase("spyName");
    TRecordValues unknown = good;
    unknown.emplace("colour", 1u);
    TRecordValues tooLarge = good;
    tooLarge["typeCode"] = 256u;
    TRecordValues bytesForNumber = good;
    bytesForNumber["id"] = TFieldBytes{};
    // Each set differs from the good one in a single field, so the name in the error can point to
    // nothing else.
    const Case cases[] = {{"missing", "spyName", missing},
                          {"unknown", "colour", unknown},
                          {"too large for one byte", "typeCode", tooLarge},
                          {"bytes for a number", "id", bytesForNumber}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            EncodeRecord(spy, c.values);
            // Reached when nothing was raised, which would otherwise let the case pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ERecordFieldError& e) {
            EXPECT_EQ(e.field, c.field);
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
    // The largest values that fit are accepted, next to 256, which is refused for the same
    // one-byte field.
    TRecordValues largest = good;
    largest["typeCode"] = 255u;
    largest["id"] = 0xFFFFFFFFu;
    EXPECT_EQ(DecodeRecord(spy, EncodeRecord(spy, largest)), largest);
    // A spy record has 23 bytes, so this one is a single byte short.
    EXPECT_THROW(DecodeRecord(spy, std::string(22, '\0')), ERecordFieldError);
}

} // namespace
} // namespace vm
