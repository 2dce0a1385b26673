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

// Section type 0..13; raises WideException for any other type.
const TRecordLayout& RecordLayout(int type);

// The position of every field of every record kind, named after the field in its table
// (RecordLayouts.cpp checks each against the table when it compiles).
namespace fields {
namespace SuspectFolder {
inline constexpr int Id = 0, Path = 1, FolderId = 2, Flags = 3;
}
// Good and bad folders (types 1 and 2 share one table).
namespace Folder {
inline constexpr int FileId = 0, Number = 1, Path = 2, FolderId = 3;
}
namespace File {
inline constexpr int Id = 0, SpyId = 1, FileName = 2, QuickCrc = 3, FullCrc = 4, Md5 = 5, Path = 6,
                     FolderId = 7, FileFlags = 8;
}
namespace Cookie {
inline constexpr int Id = 0, SpyId = 1, CookieName = 2;
}
namespace Registry {
inline constexpr int Id = 0, SpyId = 1, KeyPath = 2, ValueName = 3, ValueData = 4, Text = 5,
                     RootKey = 6, RegFlags = 7;
}
namespace Trace2700 {
inline constexpr int Id = 0, SpyId = 1, KeyPath = 2, ValueName = 3, Text = 4, RootKey = 5,
                     ValueFlags = 6;
}
namespace Lsp {
inline constexpr int Id = 0, SpyId = 1, FileName = 2;
}
namespace IEBad {
inline constexpr int Id = 0, Url = 1, Byte8 = 2;
}
namespace IEDefault {
inline constexpr int Id = 0, Url = 1, Byte8 = 2, Byte9 = 3;
}
namespace AddSite {
inline constexpr int Id = 0, Url = 1;
}
namespace Spy {
inline constexpr int Id = 0, SerialId = 1, SpyName = 2, Description = 3, Version = 4, Severity = 5,
                     Byte18 = 6, Category = 7, TypeCode = 8, SideEffectWarning = 9, Byte22 = 10;
}
namespace OffsetDetail {
inline constexpr int Id = 0, Number = 1, Byte8 = 2, Byte9 = 3;
}
namespace OffsetMatch {
inline constexpr int Id = 0, DetailId = 1, Offset = 2, Pattern = 3, Mode = 4, Byte17 = 5,
                     Number = 6;
}
// Of every kind the stages report (file, cookie, registry, 2700 and LSP traces).
namespace Trace {
inline constexpr int Id = 0, SpyId = 1;
}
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
