#include "defstore/RecordLayouts.h"

#include <algorithm>

namespace vm {

namespace {

constexpr std::uint32_t kCategory = kListCategory;
constexpr std::uint32_t kSeverity = kListSeverity;
constexpr std::uint32_t kVersion = kListVersion;
constexpr std::uint32_t kPhrase = kListPhrase;
constexpr std::uint32_t kDescription = kListDescription;
constexpr std::uint32_t kSerialId = kListSerialId;
constexpr std::uint32_t kSpyName = kListSpyName;
constexpr std::uint32_t kUrl = kListUrl;
constexpr std::uint32_t kOffset = kListOffset;
constexpr std::uint32_t kSideEffectWarning = kListSideEffectWarning;
constexpr std::uint32_t kPath = kIndirectPathList;

constexpr TFieldDescriptor kSuspectFolder[] = {
    {0, 4, 0, "id"}, {4, 4, kPath, "path"}, {8, 1, 0, "folderId"}, {9, 1, 0, "flags"}};
// Good and bad folders: field 0 is the id of the file trace they belong to.
constexpr TFieldDescriptor kFolder[] = {
    {0, 4, 0, "fileId"}, {4, 4, 0, "number"}, {8, 4, kPath, "path"}, {12, 1, 0, "folderId"}};
constexpr TFieldDescriptor kFile[] = {
    {0, 4, 0, "id"},        {4, 4, 0, "spyId"},     {8, 4, kPhrase, "fileName"},
    {12, 4, 0, "quickCrc"}, {16, 4, 0, "fullCrc"},  {20, 16, 0, "md5"},
    {36, 4, kPath, "path"}, {40, 1, 0, "folderId"}, {41, 1, 0, "fileFlags"}};
constexpr TFieldDescriptor kCookie[] = {
    {0, 4, 0, "id"}, {4, 4, 0, "spyId"}, {8, 4, kPhrase, "cookieName"}};
constexpr TFieldDescriptor kRegistry[] = {{0, 4, 0, "id"},
                                          {4, 4, 0, "spyId"},
                                          {8, 4, kPath, "keyPath"},
                                          {12, 4, kPhrase, "valueName"},
                                          {16, 4, kPhrase, "valueData"},
                                          {20, 4, kPhrase, "text"},
                                          {24, 1, 0, "rootKey"},
                                          {25, 1, 0, "regFlags"}};
constexpr TFieldDescriptor k2700[] = {{0, 4, 0, "id"},          {4, 4, 0, "spyId"},
                                      {8, 4, kPath, "keyPath"}, {12, 4, kPhrase, "valueName"},
                                      {16, 4, kPhrase, "text"}, {20, 1, 0, "rootKey"},
                                      {21, 1, 0, "valueFlags"}};
constexpr TFieldDescriptor kLsp[] = {
    {0, 4, 0, "id"}, {4, 4, 0, "spyId"}, {8, 4, kPhrase, "fileName"}};
constexpr TFieldDescriptor kIEBad[] = {{0, 4, 0, "id"}, {4, 4, kUrl, "url"}, {8, 1, 0, "byte8"}};
constexpr TFieldDescriptor kIEDefault[] = {
    {0, 4, 0, "id"}, {4, 4, kUrl, "url"}, {8, 1, 0, "byte8"}, {9, 1, 0, "byte9"}};
constexpr TFieldDescriptor kAddSite[] = {{0, 4, 0, "id"}, {4, 4, kUrl, "url"}};
constexpr TFieldDescriptor kSpy[] = {{0, 4, 0, "id"},
                                     {4, 4, kSerialId, "serialId"},
                                     {8, 4, kSpyName, "spyName"},
                                     {12, 4, kDescription, "description"},
                                     {16, 1, kVersion, "version"},
                                     {17, 1, kSeverity, "severity"},
                                     {18, 1, 0, "byte18"},
                                     {19, 1, kCategory, "category"},
                                     {20, 1, 0, "typeCode"},
                                     {21, 1, kSideEffectWarning, "sideEffectWarning"},
                                     {22, 1, 0, "byte22"}};
constexpr TFieldDescriptor kOffsetDetail[] = {
    {0, 4, 0, "id"}, {4, 4, 0, "number"}, {8, 1, 0, "byte8"}, {9, 1, 0, "byte9"}};
constexpr TFieldDescriptor kOffsetMatch[] = {
    {0, 4, 0, "id"},    {4, 4, 0, "detailId"}, {8, 4, 0, "offset"}, {12, 4, kOffset, "pattern"},
    {16, 1, 0, "mode"}, {17, 1, 0, "byte17"},  {18, 4, 0, "number"}};

constexpr std::array<TRecordLayout, 14> kLayouts = {{
    {0, 10, kSuspectFolder},
    {1, 13, kFolder},
    {2, 13, kFolder},
    {3, 42, kFile},
    {4, 12, kCookie},
    {5, 26, kRegistry},
    {6, 22, k2700},
    {7, 12, kLsp},
    {8, 9, kIEBad},
    {9, 10, kIEDefault},
    {10, 8, kAddSite},
    {11, 23, kSpy},
    {12, 10, kOffsetDetail},
    {13, 22, kOffsetMatch},
}};

// Each table must cover its record exactly once, field by field, with nothing outside it.
constexpr bool LayoutsAreSound() {
    for (const TRecordLayout& layout : kLayouts) {
        if (layout.fields.empty() || layout.fields.size() > kMaxRecordFields)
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

std::uint32_t ReadLe(const std::uint8_t* p, std::uint32_t size) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return value;
}

void WriteLe(std::uint8_t* p, std::uint32_t size, std::uint32_t value) {
    for (std::uint32_t i = 0; i < size; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int TRecordLayout::FieldIndex(std::string_view name) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (name == fields[i].name)
            return static_cast<int>(i);
    return -1;
}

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
            const int hi = HexDigit(hex[at]);
            const int lo = HexDigit(hex[at + 1]);
            if (hi < 0 || lo < 0)
                throw ERecordFieldError("", "\"" + std::string(hex) +
                                                "\" is not 32 hexadecimal digits");
            bytes[word * 4 + i] = static_cast<std::uint8_t>(hi << 4 | lo);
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
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
    TRecordValues values;
    for (const TFieldDescriptor& f : layout.fields) {
        if (f.size == 16) {
            TFieldBytes raw{};
            std::copy(bytes + f.offset, bytes + f.offset + 16, raw.begin());
            values.emplace(f.name, raw);
        } else {
            values.emplace(f.name, ReadLe(bytes + f.offset, f.size));
        }
    }
    return values;
}

} // namespace vm
