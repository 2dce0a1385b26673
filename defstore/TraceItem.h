// A trace item: a snapshot of one definition record that reads its fields through the
// kind's field table and resolves text fields through the owning store's lookup lists,
// once per field.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "defstore/RecordLayouts.h"
#include "defstore/TraceProvider.h"

namespace vm {

class TDefFile;
class TCSIDLList;
class TWideCacheStringList;

// Item kind bytes, as found traces carry them.
inline constexpr std::uint8_t kItemKindFile = 0;
inline constexpr std::uint8_t kItemKindRegistry = 1;
inline constexpr std::uint8_t kItemKindMemory = 2;
inline constexpr std::uint8_t kItemKindCookie = 3;
inline constexpr std::uint8_t kItemKind2700 = 5;
inline constexpr std::uint8_t kItemKindLSP = 6;
inline constexpr std::uint8_t kItemKindOffsetMatch = 7;
inline constexpr std::uint8_t kItemKindNone = 255; // kinds that are never reported

// The longest path text an indirect path builds, in UTF-16 units.
inline constexpr std::size_t kMaxIndirectPathLength = 2048;

class TTraceItem {
public:
    static constexpr std::size_t kDataSize = 256;

    virtual ~TTraceItem() = default;
    TTraceItem(const TTraceItem&) = delete;
    TTraceItem& operator=(const TTraceItem&) = delete;

    // Fields are addressed by their position in the kind's layout; a position outside it
    // raises "<class>.<operation>: invalid field %d".
    virtual TFieldBytes GetBytes16(int field);
    virtual std::uint8_t GetFileFlags(int field);
    virtual std::uint8_t GetRegistryFlags(int field);
    virtual std::uint8_t GetOtherFlags(int field);
    virtual std::uint8_t GetValueFlags(int field);
    virtual std::uint8_t GetByte(int field);
    virtual std::uint8_t GetFolderId(int field);
    // The field's bytes (at most 4) as an unsigned number.
    virtual std::uint32_t GetCardinal(int field);
    virtual std::int32_t GetInteger(int field);
    // Fields of a lookup list: the entry (an index past the list gives empty text); an
    // indirect path: its components, each followed by a backslash. Plain fields give
    // their number in decimal, 16-byte fields their 32 hexadecimal digits.
    virtual void GetText(int field, std::u16string& text);
    // GetText in the target's ANSI code page.
    virtual void GetAnsiText(int field, std::string& text);
    virtual std::uint8_t GetSuspectFlags(int field);

    std::u16string Text(int field);
    std::uint32_t Id() { return GetCardinal(0); }

    std::uint8_t Kind() const { return kind_; }
    TDefFile& DefFile() const { return defFile_; }
    const TRecordLayout& Layout() const { return layout_; }
    int FieldCount() const { return static_cast<int>(layout_.fields.size()); }
    // The record index the item was made from.
    int Index() const { return index_; }
    const char* ClassName() const { return className_; }

protected:
    // Copies record index of section type from the store's provider; raises "%s.Create:
    // Failed to get data. Record %u probably does not exist (Count: %u)." when missing.
    TTraceItem(const char* className, std::uint8_t kind, TDefFile& file, int type, int index);

private:
    const TFieldDescriptor& Field(int field, const char* operation) const;
    std::uint32_t FieldValue(const TFieldDescriptor& f) const;
    std::u16string ResolveText(const TFieldDescriptor& f) const;

    const char* className_;
    std::uint8_t kind_;
    TDefFile& defFile_;
    int index_;
    std::array<std::uint8_t, kDataSize> data_{};
    std::array<std::u16string, kMaxRecordFields> textCache_;
    std::array<bool, kMaxRecordFields> textCached_{};
    const TRecordLayout& layout_;
};

// Field field (a number of at most 4 bytes) of a raw record of section type type, for
// scans that look at many records and make items of few.
std::uint32_t RecordField(const std::uint8_t* record, int type, int field);

// The paths of a folder id byte of a record (the pseudo-ids -1..-5 are stored as bytes
// 255..251); null for a byte that names no folder of the table.
TWideCacheStringList* FolderPaths(TCSIDLList& table, std::uint8_t folderId);

} // namespace vm
