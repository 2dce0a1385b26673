/*
 * Holds the compile-time tables that say where each field of a definition record sits, and
 * converts records between raw bytes and named values. kLayouts is indexed by section type; two
 * static assertions walk it together with the named positions of the header, so a table edit that
 * leaves a gap, shifts a field or disagrees with a position stops the build. At run time a caller
 * takes a layout from RecordLayout and hands it to EncodeRecord or DecodeRecord, which loop over
 * the same descriptors and so agree on offsets and widths. FormatFieldBytes and ParseFieldBytes
 * turn 16-byte values into text and back; neither record function calls them.
 */
#include "defstore/RecordLayouts.h"

#include <algorithm>
#include <initializer_list>

#include "platform/ByteReader.h"
#include "platform/Hex.h"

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
// Packs two list types into one number, 69 << 8 | 70 = 17734, so it cannot be mistaken for a
// single list type 64..75.
constexpr std::uint32_t kPath = kIndirectPathList;

// Each row is offset, size, list, name. The sizes add up to the record size given in kLayouts,
// here 4 + 4 + 1 + 1 = 10.
constexpr TFieldDescriptor kSuspectFolder[] = {
    {0, 4, 0, "id"}, {4, 4, kPath, "path"}, {8, 1, 0, "folderId"}, {9, 1, 0, "flags"}};
// Good and bad folders: field 0 is the id of the file trace they belong to.
constexpr TFieldDescriptor kFolder[] = {
    {0, 4, 0, "fileId"}, {4, 4, 0, "number"}, {8, 4, kPath, "path"}, {12, 1, 0, "folderId"}};
// md5 is 16 bytes wide, so path follows at 20 + 16 = 36. It is the one field in these tables that
// travels as TFieldBytes instead of a number.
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
// Close to kRegistry but without valueData, so text sits at 16 instead of 20 and the bytes after
// it move down by four as well. The two tables cannot stand in for each other.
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
// version, severity, category and sideEffectWarning are list indexes one byte wide, so such a
// field can hold only 0..255; the other three list fields have four bytes.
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
// offset is a plain number, while pattern is the field that refers to the kOffset list. number
// starts at 18, not on a multiple of four, so fields have to be reached by byte offset and not
// through an ordinary struct laid over the record.
constexpr TFieldDescriptor kOffsetMatch[] = {
    {0, 4, 0, "id"},    {4, 4, 0, "detailId"}, {8, 4, 0, "offset"}, {12, 4, kOffset, "pattern"},
    {16, 1, 0, "mode"}, {17, 1, 0, "byte17"},  {18, 4, 0, "number"}};

// A row's place in this array must equal its section type, because RecordLayout indexes by type
// without searching. Both folder kinds must name kFolder itself and not an equal copy, which
// NamedFieldsMatch tests.
constexpr std::array<TRecordLayout, kProviderCount> kLayouts = {{
    {ttSuspectFolder, 10, kSuspectFolder},
    {ttGoodFolder, 13, kFolder},
    {ttBadFolder, 13, kFolder},
    {ttFile, 42, kFile},
    {ttCookie, 12, kCookie},
    {ttRegistry, 26, kRegistry},
    {tt2700, 22, k2700},
    {ttLSP, 12, kLsp},
    {ttIEBad, 9, kIEBad},
    {ttIEDefault, 10, kIEDefault},
    {ttAddSite, 8, kAddSite},
    {ttSpy, 23, kSpy},
    {ttOffsetDetail, 10, kOffsetDetail},
    {ttOffsetMatch, 22, kOffsetMatch},
}};

// Each table must cover its record exactly once, field by field, with nothing outside it.
constexpr bool LayoutsAreSound() {
    for (std::size_t type = 0; type < kLayouts.size(); ++type) {
        const TRecordLayout& layout = kLayouts[type];
        // The type test ties each row to its place in the array. Empty tables are turned away
        // here, before the next test reads fields[0].
        if (layout.type != static_cast<int>(type) || layout.fields.empty() ||
            layout.fields.size() > kMaxRecordFields)
            return false;
        if (layout.fields[0].offset != 0 || layout.fields[0].size != 4)
            return false;
        // The offset at which the next field has to start. For the suspect folder it runs 0, 4, 8,
        // 9, 10; testing for equality refuses a gap as well as an overlap.
        std::uint32_t next = 0;
        for (const TFieldDescriptor& f : layout.fields) {
            if (f.offset != next || (f.size != 1 && f.size != 4 && f.size != 16))
                return false;
            next = f.offset + f.size;
        }
        // Catches a last field that ends short of the record size or beyond it: the spy record's
        // byte22 ends at 22 + 1 = 23, its record size.
        if (next != layout.recordSize)
            return false;
    }
    return true;
}
static_assert(LayoutsAreSound());

namespace F = fields;

// One expectation for the compile-time check: the constant index of namespace fields must lead to
// the field called name in the table of this type.
struct TNamedField {
    int type;
    int index;
    std::string_view name;
};

// Every named position of RecordLayouts.h with the name of the field it stands for, kind
// by kind in field order.
constexpr TNamedField kNamedFields[] = {
    {ttSuspectFolder, F::SuspectFolder::Id, "id"},
    {ttSuspectFolder, F::SuspectFolder::Path, "path"},
    {ttSuspectFolder, F::SuspectFolder::FolderId, "folderId"},
    {ttSuspectFolder, F::SuspectFolder::Flags, "flags"},
    {ttGoodFolder, F::Folder::FileId, "fileId"},
    {ttGoodFolder, F::Folder::Number, "number"},
    {ttGoodFolder, F::Folder::Path, "path"},
    {ttGoodFolder, F::Folder::FolderId, "folderId"},
    {ttFile, F::File::Id, "id"},
    {ttFile, F::File::SpyId, "spyId"},
    {ttFile, F::File::FileName, "fileName"},
    {ttFile, F::File::QuickCrc, "quickCrc"},
    {ttFile, F::File::FullCrc, "fullCrc"},
    {ttFile, F::File::Md5, "md5"},
    {ttFile, F::File::Path, "path"},
    {ttFile, F::File::FolderId, "folderId"},
    {ttFile, F::File::FileFlags, "fileFlags"},
    {ttCookie, F::Cookie::Id, "id"},
    {ttCookie, F::Cookie::SpyId, "spyId"},
    {ttCookie, F::Cookie::CookieName, "cookieName"},
    {ttRegistry, F::Registry::Id, "id"},
    {ttRegistry, F::Registry::SpyId, "spyId"},
    {ttRegistry, F::Registry::KeyPath, "keyPath"},
    {ttRegistry, F::Registry::ValueName, "valueName"},
    {ttRegistry, F::Registry::ValueData, "valueData"},
    {ttRegistry, F::Registry::Text, "text"},
    {ttRegistry, F::Registry::RootKey, "rootKey"},
    {ttRegistry, F::Registry::RegFlags, "regFlags"},
    {tt2700, F::Trace2700::Id, "id"},
    {tt2700, F::Trace2700::SpyId, "spyId"},
    {tt2700, F::Trace2700::KeyPath, "keyPath"},
    {tt2700, F::Trace2700::ValueName, "valueName"},
    {tt2700, F::Trace2700::Text, "text"},
    {tt2700, F::Trace2700::RootKey, "rootKey"},
    {tt2700, F::Trace2700::ValueFlags, "valueFlags"},
    {ttLSP, F::Lsp::Id, "id"},
    {ttLSP, F::Lsp::SpyId, "spyId"},
    {ttLSP, F::Lsp::FileName, "fileName"},
    {ttIEBad, F::IEBad::Id, "id"},
    {ttIEBad, F::IEBad::Url, "url"},
    {ttIEBad, F::IEBad::Byte8, "byte8"},
    {ttIEDefault, F::IEDefault::Id, "id"},
    {ttIEDefault, F::IEDefault::Url, "url"},
    {ttIEDefault, F::IEDefault::Byte8, "byte8"},
    {ttIEDefault, F::IEDefault::Byte9, "byte9"},
    {ttAddSite, F::AddSite::Id, "id"},
    {ttAddSite, F::AddSite::Url, "url"},
    {ttSpy, F::Spy::Id, "id"},
    {ttSpy, F::Spy::SerialId, "serialId"},
    {ttSpy, F::Spy::SpyName, "spyName"},
    {ttSpy, F::Spy::Description, "description"},
    {ttSpy, F::Spy::Version, "version"},
    {ttSpy, F::Spy::Severity, "severity"},
    {ttSpy, F::Spy::Byte18, "byte18"},
    {ttSpy, F::Spy::Category, "category"},
    {ttSpy, F::Spy::TypeCode, "typeCode"},
    {ttSpy, F::Spy::SideEffectWarning, "sideEffectWarning"},
    {ttSpy, F::Spy::Byte22, "byte22"},
    {ttOffsetDetail, F::OffsetDetail::Id, "id"},
    {ttOffsetDetail, F::OffsetDetail::Number, "number"},
    {ttOffsetDetail, F::OffsetDetail::Byte8, "byte8"},
    {ttOffsetDetail, F::OffsetDetail::Byte9, "byte9"},
    {ttOffsetMatch, F::OffsetMatch::Id, "id"},
    {ttOffsetMatch, F::OffsetMatch::DetailId, "detailId"},
    {ttOffsetMatch, F::OffsetMatch::Offset, "offset"},
    {ttOffsetMatch, F::OffsetMatch::Pattern, "pattern"},
    {ttOffsetMatch, F::OffsetMatch::Mode, "mode"},
    {ttOffsetMatch, F::OffsetMatch::Byte17, "byte17"},
    {ttOffsetMatch, F::OffsetMatch::Number, "number"},
};

// Each kind's named positions must name its table's fields in order and cover them all
// (the bad folders share the good folders' table); every reported kind keeps its id and
// its spy's id where fields::Trace says.
constexpr bool NamedFieldsMatch() {
    // Counts the rows seen so far for each kind. The count before a row is also the position that
    // row must name, so rows of one kind have to stand in field order.
    std::array<std::size_t, kProviderCount> named{};
    for (const TNamedField& f : kNamedFields) {
        const auto type = static_cast<std::size_t>(f.type);
        const std::span<const TFieldDescriptor> fields = kLayouts[type].fields;
        const std::size_t at = named[type]++;
        // The bound is tested before fields[at] is read, so a surplus row fails the check instead
        // of reading past the table. The names are compared as text, since f.name is a
        // string_view.
        if (f.index != static_cast<int>(at) || at >= fields.size() || fields[at].name != f.name)
            return false;
    }
    // kNamedFields has no rows for the bad folders. Comparing the table addresses proves that the
    // good folders' rows hold for them too, and their count is then taken over for the loop below.
    if (kLayouts[ttBadFolder].fields.data() != kLayouts[ttGoodFolder].fields.data())
        return false;
    named[ttBadFolder] = named[ttGoodFolder];
    // Finds a field added to a table without a row here: a tenth field in kFile would leave named
    // at 9 against 10.
    for (std::size_t type = 0; type < kLayouts.size(); ++type)
        if (named[type] != kLayouts[type].fields.size())
            return false;
    // These five kinds can be read through fields::Trace without knowing which one is at hand. A
    // kind lacking either name gives -1, which matches neither position and fails as well.
    for (const int type : {ttFile, ttCookie, ttRegistry, tt2700, ttLSP}) {
        const TRecordLayout& layout = kLayouts[static_cast<std::size_t>(type)];
        if (layout.FieldIndex("id") != F::Trace::Id ||
            layout.FieldIndex("spyId") != F::Trace::SpyId)
            return false;
    }
    return true;
}
static_assert(NamedFieldsMatch());

// Writes the low size bytes of value, lowest first, whatever the byte order of the machine:
// 0x01020304 with size 4 becomes 04 03 02 01. Higher bytes are dropped silently, so the caller
// checks the range beforehand.
void WriteLe(std::uint8_t* p, std::uint32_t size, std::uint32_t value) {
    for (std::uint32_t i = 0; i < size; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

// The reference points into the constant table and stays valid for the whole run. Negative types
// are refused before the cast to an unsigned index, which would turn them into huge numbers.
const TRecordLayout& RecordLayout(int type) {
    if (type < 0 || type >= static_cast<int>(kLayouts.size()))
        throw WideException("RecordLayout: no record layout for section type " +
                            std::to_string(type));
    return kLayouts[static_cast<std::size_t>(type)];
}

// Goes through the value word by word and reverses the bytes within each word, not across the
// whole value: leading bytes 78 56 34 12 give "12345678" as the first eight digits.
std::string FormatFieldBytes(const TFieldBytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t word = 0; word < 4; ++word) {
        // Most significant byte of the little-endian word first.
        for (std::size_t i = 4; i-- > 0;) {
            // For word 1 and i = 3 this is byte 7, which supplies digits 8 and 9 of the text.
            const std::uint8_t b = bytes[word * 4 + i];
            hex += kDigits[b >> 4];
            hex += kDigits[b & 0x0F];
        }
    }
    return hex;
}

// The inverse of FormatFieldBytes. The length test comes first because the loops index the text
// without further checks, up to character 31. Errors carry an empty field name, as only the text
// is known here.
TFieldBytes ParseFieldBytes(std::string_view hex) {
    if (hex.size() != 32)
        throw ERecordFieldError("", "expected 32 hexadecimal digits, got " +
                                        std::to_string(hex.size()) + " characters");
    TFieldBytes bytes{};
    for (std::size_t word = 0; word < 4; ++word) {
        for (std::size_t i = 0; i < 4; ++i) {
            // Byte i of a word comes from the digit pair counted from the word's right end: in
            // "12345678" byte 0 is read at 6 ("78") and byte 3 at 0 ("12").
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

// Works in two passes, first over the given names and then over the layout, so that the two sets
// of names must match exactly. Nothing is returned unless every field passes; the first fault
// raises ERecordFieldError with the field's name.
std::string EncodeRecord(const TRecordLayout& layout, const TRecordValues& values) {
    // The second pass looks up only names the layout knows, so without this one an extra or
    // misspelt optional-looking entry would be dropped unnoticed.
    for (const auto& [name, value] : values)
        if (layout.FieldIndex(name) < 0)
            throw ERecordFieldError(name, "unknown field \"" + name + "\"");
    // Sized once and not resized afterwards, so the bytes pointer taken from it stays valid
    // through the loop.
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
            // Copied as stored, with no swapping: the reversal within words belongs to the text
            // form only.
            std::copy(raw->begin(), raw->end(), bytes + f.offset);
            continue;
        }
        const auto* number = std::get_if<std::uint32_t>(&it->second);
        if (number == nullptr)
            throw ERecordFieldError(f.name, std::string("field \"") + f.name + "\" takes a number");
        // Four-byte fields get their limit directly, since shifting a 32-bit value by 32 bits is
        // undefined. For one byte the formula gives (1 << 8) - 1 = 255.
        const std::uint32_t max = f.size == 4 ? 0xFFFFFFFFu : (1u << (8 * f.size)) - 1;
        // Without this test WriteLe would store 256 in a one-byte field as 0.
        if (*number > max)
            throw ERecordFieldError(f.name, std::string("field \"") + f.name + "\" value " +
                                                std::to_string(*number) + " is out of range 0.." +
                                                std::to_string(max));
        WriteLe(bytes + f.offset, f.size, *number);
    }
    return record;
}

// The result holds an entry for each field of the layout, in the types EncodeRecord accepts, so
// passing it back with the same layout gives the same bytes. List fields come out as bare indexes;
// no list is consulted.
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
            // Sizes here are 1 or 4 bytes, so the value fits in 32 bits and the cast loses
            // nothing. It also selects the number alternative of TFieldValue.
            values.emplace(f.name,
                           static_cast<std::uint32_t>(bytes.UIntN(f.offset, f.size, f.name)));
        }
    }
    return values;
}

} // namespace vm
