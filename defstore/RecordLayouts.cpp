#include "defstore/RecordLayouts.h"

#include <algorithm>
#include <initializer_list>

#include "platform/ByteReader.h"
#include "platform/Hex.h"

namespace vm {

namespace {

using layouts::kLayouts;

// Each table must cover its record exactly once, field by field, with nothing outside it.
constexpr bool LayoutsAreSound() {
    for (std::size_t type = 0; type < kLayouts.size(); ++type) {
        const TRecordLayout& layout = kLayouts[type];
        if (layout.type != static_cast<int>(type) || layout.fields.empty() ||
            layout.fields.size() > kMaxRecordFields)
            return false;
        if (layout.fields[0].offset != 0 || layout.fields[0].size != 4)
            return false;
        std::uint32_t next = 0;
        for (const TFieldDescriptor& f : layout.fields) {
            if (f.offset != next || (f.size != 1 && f.size != 4 && f.size != 16))
                return false;
            next = f.offset + f.size;
        }
        if (next != layout.recordSize)
            return false;
    }
    return true;
}
static_assert(LayoutsAreSound());

// Every reported kind keeps its id and its spy's id where fields::Trace says, and the bad
// folders share the good folders' table.
constexpr bool TraceFieldsMatch() {
    for (const int type : {ttFile, ttCookie, ttRegistry, tt2700, ttLSP}) {
        const TRecordLayout& layout = kLayouts[static_cast<std::size_t>(type)];
        if (layout.FieldIndex("id") != fields::Trace::Id ||
            layout.FieldIndex("spyId") != fields::Trace::SpyId)
            return false;
    }
    return kLayouts[ttBadFolder].fields.data() == kLayouts[ttGoodFolder].fields.data();
}
static_assert(TraceFieldsMatch());

void WriteLe(std::uint8_t* p, std::uint32_t size, std::uint32_t value) {
    for (std::uint32_t i = 0; i < size; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

const TRecordLayout& RecordLayout(int type) {
    if (type < 0 || type >= static_cast<int>(kLayouts.size()))
        throw WideException("RecordLayout: no record layout for section type " +
                            std::to_string(type));
    return kLayouts[static_cast<std::size_t>(type)];
}

std::string FormatFieldBytes(const TFieldBytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t word = 0; word < 4; ++word) {
        // Most significant byte of the little-endian word first.
        for (std::size_t i = 4; i-- > 0;) {
            const std::uint8_t b = bytes[word * 4 + i];
            hex += kDigits[b >> 4];
            hex += kDigits[b & 0x0F];
        }
    }
    return hex;
}

TFieldBytes ParseFieldBytes(std::string_view hex) {
    if (hex.size() != 32)
        throw ERecordFieldError("", "expected 32 hexadecimal digits, got " +
                                        std::to_string(hex.size()) + " characters");
    TFieldBytes bytes{};
    for (std::size_t word = 0; word < 4; ++word) {
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t at = word * 8 + (3 - i) * 2;
            const int value = HexByteValue(hex[at], hex[at + 1]);
            if (value < 0)
                throw ERecordFieldError("", "\"" + std::string(hex) +
                                                "\" is not 32 hexadecimal digits");
            bytes[word * 4 + i] = static_cast<std::uint8_t>(value);
        }
    }
    return bytes;
}

std::string EncodeRecord(const TRecordLayout& layout, const TRecordValues& values) {
    for (const auto& [name, value] : values)
        if (layout.FieldIndex(name) < 0)
            throw ERecordFieldError(name, "unknown field \"" + name + "\"");
    std::string record(layout.recordSize, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(record.data());
    for (const TFieldDescriptor& f : layout.fields) {
        const auto it = values.find(f.name);
        if (it == values.end())
            throw ERecordFieldError(f.name, std::string("missing field \"") + f.name + "\"");
        if (f.size == 16) {
            const auto* raw = std::get_if<TFieldBytes>(&it->second);
            if (raw == nullptr)
                throw ERecordFieldError(f.name, std::string("field \"") + f.name +
                                                    "\" takes 32 hexadecimal digits");
            std::copy(raw->begin(), raw->end(), bytes + f.offset);
            continue;
        }
        const auto* number = std::get_if<std::uint32_t>(&it->second);
        if (number == nullptr)
            throw ERecordFieldError(f.name, std::string("field \"") + f.name + "\" takes a number");
        const std::uint32_t max = f.size == 4 ? 0xFFFFFFFFu : (1u << (8 * f.size)) - 1;
        if (*number > max)
            throw ERecordFieldError(f.name, std::string("field \"") + f.name + "\" value " +
                                                std::to_string(*number) + " is out of range 0.." +
                                                std::to_string(max));
        WriteLe(bytes + f.offset, f.size, *number);
    }
    return record;
}

TRecordValues DecodeRecord(const TRecordLayout& layout, std::string_view record) {
    if (record.size() != layout.recordSize)
        throw ERecordFieldError("", "a record of section type " + std::to_string(layout.type) +
                                        " is " + std::to_string(layout.recordSize) +
                                        " bytes long, not " + std::to_string(record.size()));
    const TByteReader bytes(record, "record");
    TRecordValues values;
    for (const TFieldDescriptor& f : layout.fields) {
        if (f.size == 16) {
            TFieldBytes raw{};
            bytes.Copy(f.offset, raw.data(), raw.size(), f.name);
            values.emplace(f.name, raw);
        } else {
            values.emplace(f.name,
                           static_cast<std::uint32_t>(bytes.UIntN(f.offset, f.size, f.name)));
        }
    }
    return values;
}

} // namespace vm
