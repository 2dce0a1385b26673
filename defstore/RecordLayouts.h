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

#include "platform/Exceptions.h"

namespace vm {

// The lookup lists (section types 64..75) that record fields refer to.
inline constexpr std::uint32_t kListCategory = 64;
inline constexpr std::uint32_t kListSeverity = 65;
inline constexpr std::uint32_t kListVersion = 66;
inline constexpr std::uint32_t kListPhrase = 67;
inline constexpr std::uint32_t kListDescription = 68;
inline constexpr std::uint32_t kListBranchOrPath = 69;
inline constexpr std::uint32_t kListIndirectBoP = 70;
inline constexpr std::uint32_t kListSerialId = 71;
inline constexpr std::uint32_t kListSpyName = 72;
inline constexpr std::uint32_t kListUrl = 73;
inline constexpr std::uint32_t kListOffset = 74;
inline constexpr std::uint32_t kListSideEffectWarning = 75;

// Low byte 70 ("IndirectBoP"), high byte 69 ("BranchOrPath").
inline constexpr std::uint32_t kIndirectPathList = kListBranchOrPath << 8 | kListIndirectBoP;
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
    int FieldIndex(std::string_view name) const;
};

// Section type 0..13; raises WideException for any other type.
const TRecordLayout& RecordLayout(int type);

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

// The value of a hexadecimal digit, or -1 for any other character.
int HexDigit(char c);

} // namespace vm
