// The field layouts of the 14 record kinds (section types 0..13): for each field its
// offset, size and lookup list, in field order, so that a field is addressed by its
// position. Field 0 is always the 32-bit id the store orders and finds records by.
//
// list: 0 a plain number (or, for 16-byte fields, raw bytes); 64..75 the field is an index
// into that lookup list (one byte wide for the short lists); kIndirectPathList an indirect
// path, an index into "IndirectBoP" whose entry lists "BranchOrPath" indexes.
//
// Unnamed bytes of the layouts are named byteN after their offset N.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "defstore/SectionTypes.h"
#include "platform/Exceptions.h"

namespace vm {

// Low byte 70 ("IndirectBoP"), high byte 69 ("BranchOrPath").
inline constexpr std::uint32_t kIndirectPathList =
    static_cast<std::uint32_t>(kListBranchOrPath << 8 | kListIndirectBoP);
inline constexpr std::size_t kMaxRecordFields = 16;

// The spy type codes of field typeCode of a spy record (type 11).
enum TSpyTypeCode : std::uint8_t {
    stAdware = 1,
    stTrojan = 2,
    stSystemMonitor = 3,
    stSpyware = 4,
};

struct TFieldDescriptor {
    std::uint32_t offset;
    std::uint32_t size; // 1, 4 or 16
    std::uint32_t list; // 0, 64..75 or kIndirectPathList
    const char* name;
};

struct TRecordLayout {
    int type;
    std::uint32_t recordSize;
    std::span<const TFieldDescriptor> fields;

    // The field's position, or -1.
    constexpr int FieldIndex(std::string_view name) const {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (name == fields[i].name)
                return static_cast<int>(i);
        return -1;
    }
};

// The tables, by section type; RecordLayout gives them out.
namespace layouts {

inline constexpr std::uint32_t kCategory = kListCategory;
inline constexpr std::uint32_t kSeverity = kListSeverity;
inline constexpr std::uint32_t kVersion = kListVersion;
inline constexpr std::uint32_t kPhrase = kListPhrase;
inline constexpr std::uint32_t kDescription = kListDescription;
inline constexpr std::uint32_t kSerialId = kListSerialId;
inline constexpr std::uint32_t kSpyName = kListSpyName;
inline constexpr std::uint32_t kUrl = kListUrl;
inline constexpr std::uint32_t kOffset = kListOffset;
inline constexpr std::uint32_t kSideEffectWarning = kListSideEffectWarning;
inline constexpr std::uint32_t kPath = kIndirectPathList;

inline constexpr TFieldDescriptor kSuspectFolder[] = {
    {0, 4, 0, "id"}, {4, 4, kPath, "path"}, {8, 1, 0, "folderId"}, {9, 1, 0, "flags"}};
// Good and bad folders: field 0 is the id of the file trace they belong to.
inline constexpr TFieldDescriptor kFolder[] = {
    {0, 4, 0, "fileId"}, {4, 4, 0, "number"}, {8, 4, kPath, "path"}, {12, 1, 0, "folderId"}};
inline constexpr TFieldDescriptor kFile[] = {
    {0, 4, 0, "id"},        {4, 4, 0, "spyId"},     {8, 4, kPhrase, "fileName"},
    {12, 4, 0, "quickCrc"}, {16, 4, 0, "fullCrc"},  {20, 16, 0, "md5"},
    {36, 4, kPath, "path"}, {40, 1, 0, "folderId"}, {41, 1, 0, "fileFlags"}};
inline constexpr TFieldDescriptor kCookie[] = {
    {0, 4, 0, "id"}, {4, 4, 0, "spyId"}, {8, 4, kPhrase, "cookieName"}};
inline constexpr TFieldDescriptor kRegistry[] = {{0, 4, 0, "id"},
                                                 {4, 4, 0, "spyId"},
                                                 {8, 4, kPath, "keyPath"},
                                                 {12, 4, kPhrase, "valueName"},
                                                 {16, 4, kPhrase, "valueData"},
                                                 {20, 4, kPhrase, "text"},
                                                 {24, 1, 0, "rootKey"},
                                                 {25, 1, 0, "regFlags"}};
inline constexpr TFieldDescriptor k2700[] = {
    {0, 4, 0, "id"},          {4, 4, 0, "spyId"},
    {8, 4, kPath, "keyPath"}, {12, 4, kPhrase, "valueName"},
    {16, 4, kPhrase, "text"}, {20, 1, 0, "rootKey"},
    {21, 1, 0, "valueFlags"}};
inline constexpr TFieldDescriptor kLsp[] = {
    {0, 4, 0, "id"}, {4, 4, 0, "spyId"}, {8, 4, kPhrase, "fileName"}};
inline constexpr TFieldDescriptor kIEBad[] = {
    {0, 4, 0, "id"}, {4, 4, kUrl, "url"}, {8, 1, 0, "byte8"}};
inline constexpr TFieldDescriptor kIEDefault[] = {
    {0, 4, 0, "id"}, {4, 4, kUrl, "url"}, {8, 1, 0, "byte8"}, {9, 1, 0, "byte9"}};
inline constexpr TFieldDescriptor kAddSite[] = {{0, 4, 0, "id"}, {4, 4, kUrl, "url"}};
inline constexpr TFieldDescriptor kSpy[] = {{0, 4, 0, "id"},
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
inline constexpr TFieldDescriptor kOffsetDetail[] = {
    {0, 4, 0, "id"}, {4, 4, 0, "number"}, {8, 1, 0, "byte8"}, {9, 1, 0, "byte9"}};
inline constexpr TFieldDescriptor kOffsetMatch[] = {
    {0, 4, 0, "id"},    {4, 4, 0, "detailId"}, {8, 4, 0, "offset"}, {12, 4, kOffset, "pattern"},
    {16, 1, 0, "mode"}, {17, 1, 0, "byte17"},  {18, 4, 0, "number"}};

inline constexpr std::array<TRecordLayout, kProviderCount> kLayouts = {{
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

} // namespace layouts

// Section type 0..13; raises WideException for any other type.
const TRecordLayout& RecordLayout(int type);

// The position of a field of a record kind by its name; in a constant expression, a name
// the kind's table lacks stops the build.
consteval int FieldPosition(int type, std::string_view name) {
    const int position = layouts::kLayouts.at(static_cast<std::size_t>(type)).FieldIndex(name);
    if (position < 0)
        throw "no field of this name in the record layout";
    return position;
}

// Every field of every record kind, by the name of its table.
namespace fields {
namespace SuspectFolder {
inline constexpr int Id = FieldPosition(ttSuspectFolder, "id"),
                     Path = FieldPosition(ttSuspectFolder, "path"),
                     FolderId = FieldPosition(ttSuspectFolder, "folderId"),
                     Flags = FieldPosition(ttSuspectFolder, "flags");
} // namespace SuspectFolder
// Good and bad folders (types 1 and 2 share one table).
namespace Folder {
inline constexpr int FileId = FieldPosition(ttGoodFolder, "fileId"),
                     Number = FieldPosition(ttGoodFolder, "number"),
                     Path = FieldPosition(ttGoodFolder, "path"),
                     FolderId = FieldPosition(ttGoodFolder, "folderId");
} // namespace Folder
namespace File {
inline constexpr int Id = FieldPosition(ttFile, "id"), SpyId = FieldPosition(ttFile, "spyId"),
                     FileName = FieldPosition(ttFile, "fileName"),
                     QuickCrc = FieldPosition(ttFile, "quickCrc"),
                     FullCrc = FieldPosition(ttFile, "fullCrc"), Md5 = FieldPosition(ttFile, "md5"),
                     Path = FieldPosition(ttFile, "path"),
                     FolderId = FieldPosition(ttFile, "folderId"),
                     FileFlags = FieldPosition(ttFile, "fileFlags");
} // namespace File
namespace Cookie {
inline constexpr int Id = FieldPosition(ttCookie, "id"), SpyId = FieldPosition(ttCookie, "spyId"),
                     CookieName = FieldPosition(ttCookie, "cookieName");
} // namespace Cookie
namespace Registry {
inline constexpr int Id = FieldPosition(ttRegistry, "id"),
                     SpyId = FieldPosition(ttRegistry, "spyId"),
                     KeyPath = FieldPosition(ttRegistry, "keyPath"),
                     ValueName = FieldPosition(ttRegistry, "valueName"),
                     ValueData = FieldPosition(ttRegistry, "valueData"),
                     Text = FieldPosition(ttRegistry, "text"),
                     RootKey = FieldPosition(ttRegistry, "rootKey"),
                     RegFlags = FieldPosition(ttRegistry, "regFlags");
} // namespace Registry
namespace Trace2700 {
inline constexpr int Id = FieldPosition(tt2700, "id"), SpyId = FieldPosition(tt2700, "spyId"),
                     KeyPath = FieldPosition(tt2700, "keyPath"),
                     ValueName = FieldPosition(tt2700, "valueName"),
                     Text = FieldPosition(tt2700, "text"),
                     RootKey = FieldPosition(tt2700, "rootKey"),
                     ValueFlags = FieldPosition(tt2700, "valueFlags");
} // namespace Trace2700
namespace Lsp {
inline constexpr int Id = FieldPosition(ttLSP, "id"), SpyId = FieldPosition(ttLSP, "spyId"),
                     FileName = FieldPosition(ttLSP, "fileName");
} // namespace Lsp
namespace IEBad {
inline constexpr int Id = FieldPosition(ttIEBad, "id"), Url = FieldPosition(ttIEBad, "url"),
                     Byte8 = FieldPosition(ttIEBad, "byte8");
} // namespace IEBad
namespace IEDefault {
inline constexpr int Id = FieldPosition(ttIEDefault, "id"), Url = FieldPosition(ttIEDefault, "url"),
                     Byte8 = FieldPosition(ttIEDefault, "byte8"),
                     Byte9 = FieldPosition(ttIEDefault, "byte9");
} // namespace IEDefault
namespace AddSite {
inline constexpr int Id = FieldPosition(ttAddSite, "id"), Url = FieldPosition(ttAddSite, "url");
} // namespace AddSite
namespace Spy {
inline constexpr int Id = FieldPosition(ttSpy, "id"), SerialId = FieldPosition(ttSpy, "serialId"),
                     SpyName = FieldPosition(ttSpy, "spyName"),
                     Description = FieldPosition(ttSpy, "description"),
                     Version = FieldPosition(ttSpy, "version"),
                     Severity = FieldPosition(ttSpy, "severity"),
                     Byte18 = FieldPosition(ttSpy, "byte18"),
                     Category = FieldPosition(ttSpy, "category"),
                     TypeCode = FieldPosition(ttSpy, "typeCode"),
                     SideEffectWarning = FieldPosition(ttSpy, "sideEffectWarning"),
                     Byte22 = FieldPosition(ttSpy, "byte22");
} // namespace Spy
namespace OffsetDetail {
inline constexpr int Id = FieldPosition(ttOffsetDetail, "id"),
                     Number = FieldPosition(ttOffsetDetail, "number"),
                     Byte8 = FieldPosition(ttOffsetDetail, "byte8"),
                     Byte9 = FieldPosition(ttOffsetDetail, "byte9");
} // namespace OffsetDetail
namespace OffsetMatch {
inline constexpr int Id = FieldPosition(ttOffsetMatch, "id"),
                     DetailId = FieldPosition(ttOffsetMatch, "detailId"),
                     Offset = FieldPosition(ttOffsetMatch, "offset"),
                     Pattern = FieldPosition(ttOffsetMatch, "pattern"),
                     Mode = FieldPosition(ttOffsetMatch, "mode"),
                     Byte17 = FieldPosition(ttOffsetMatch, "byte17"),
                     Number = FieldPosition(ttOffsetMatch, "number");
} // namespace OffsetMatch
// Of every kind the stages report (file, cookie, registry, 2700 and LSP traces; checked
// against each in RecordLayouts.cpp).
namespace Trace {
inline constexpr int Id = File::Id;
inline constexpr int SpyId = File::SpyId;
} // namespace Trace
} // namespace fields

// A 16-byte field's value: four little-endian 32-bit words, shown as 32 hexadecimal
// digits, eight per word (the form file traces compare digest texts in).
using TFieldBytes = std::array<std::uint8_t, 16>;
using TFieldValue = std::variant<std::uint32_t, TFieldBytes>;
using TRecordValues = std::map<std::string, TFieldValue, std::less<>>;

// Raised by EncodeRecord and ParseFieldBytes; field is the offending field's name (empty
// when the fault is not one field's).
class ERecordFieldError : public WideException {
public:
    ERecordFieldError(std::string fieldName, const std::string& message)
        : WideException(message), field(std::move(fieldName)) {}
    const char* ClassName() const noexcept override { return "ERecordFieldError"; }
    std::string field;
};

// One record of the layout's size from values: every field present, no other names,
// each number within its field's size (16-byte fields take TFieldBytes).
std::string EncodeRecord(const TRecordLayout& layout, const TRecordValues& values);
// The fields of a record; raises when record is not recordSize bytes long.
TRecordValues DecodeRecord(const TRecordLayout& layout, std::string_view record);

// A 16-byte value to and from its 32 hexadecimal digits (either letter case read,
// upper case written).
std::string FormatFieldBytes(const TFieldBytes& bytes);
TFieldBytes ParseFieldBytes(std::string_view hex);

} // namespace vm
