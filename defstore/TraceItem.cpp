/*
 * Gives typed and text access to the fields of one definitions record. The constructor copies the
 * record's bytes from its provider, so the getters work on that copy and do not follow later
 * changes to the record. Each getter passes its field number through Field, which checks it
 * against the section's layout. Text goes further: ResolveText turns the stored value into a
 * number, a list entry or a joined path, and GetText caches the result. RecordField reads the same
 * layouts from a raw buffer, without making an item.
 */
#include "defstore/TraceItem.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "defstore/DefFile.h"
#include "platform/ByteReader.h"
#include "platform/CSIDLList.h"
#include "platform/Exceptions.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

std::u16string Unsigned(std::uint32_t value) {
    return WideInt64ToStr(static_cast<std::int64_t>(value));
}

std::u16string ListEntry(TDefFile& file, std::uint32_t list, std::uint32_t index) {
    // A value above the int range would turn negative in the cast below, so it gives an empty text
    // instead.
    if (index > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return {};
    return file.LookupList(static_cast<int>(list)).Get(static_cast<int>(index));
}

} // namespace

TTraceItem::TTraceItem(const char* className, std::uint8_t kind, TDefFile& file, int type,
                       int index)
    : className_(className), kind_(kind), defFile_(file), index_(index),
      layout_(RecordLayout(type)) {
    TTraceProvider& provider = file.Provider(type);
    // GetRecord is given no buffer size and writes a whole record, so the build must stop if data_
    // could not hold the largest one.
    static_assert(kDataSize >= TTraceProvider::kMaxRecordSize);
    if (!provider.GetRecord(index, data_.data()))
        throw WideException(
            std::u16string(FromUtf8(className)) + u".Create: Failed to get data. Record " +
            Unsigned(static_cast<std::uint32_t>(index)) + u" probably does not exist (Count: " +
            Unsigned(static_cast<std::uint32_t>(provider.Count())) + u").");
}

// The operation name serves only the exception text, where it tells which getter was given the bad
// field.
const TFieldDescriptor& TTraceItem::Field(int field, const char* operation) const {
    if (field < 0 || field >= FieldCount())
        throw WideException(std::string(className_) + "." + operation + ": invalid field " +
                            std::to_string(field));
    return layout_.fields[static_cast<std::size_t>(field)];
}

std::uint32_t TTraceItem::FieldValue(const TFieldDescriptor& f) const {
    // At most four bytes are read: a one-byte field is widened with zeros, and a 16-byte field
    // gives only the value of its first four.
    return static_cast<std::uint32_t>(
        TByteReader(data_, "record").UIntN(f.offset, std::min<std::uint32_t>(f.size, 4), f.name));
}

TFieldBytes TTraceItem::GetBytes16(int field) {
    const TFieldDescriptor& f = Field(field, "GetBytes16");
    TFieldBytes bytes{};
    // A shorter field gives its own bytes followed by zeros, never its neighbours'.
    for (std::uint32_t i = 0; i < f.size && i < bytes.size(); ++i)
        bytes[i] = data_[f.offset + i];
    return bytes;
}

std::uint8_t TTraceItem::GetFileFlags(int field) {
    // Like the other one-byte getters below, this takes the field's first byte whatever size the
    // layout gives it.
    return data_[Field(field, "GetFileFlags").offset];
}

std::uint8_t TTraceItem::GetRegistryFlags(int field) {
    return data_[Field(field, "GetRegistryFlags").offset];
}

std::uint8_t TTraceItem::GetOtherFlags(int field) {
    return data_[Field(field, "GetOtherFlags").offset];
}

std::uint8_t TTraceItem::GetValueFlags(int field) {
    return data_[Field(field, "GetValueFlags").offset];
}

std::uint8_t TTraceItem::GetByte(int field) {
    return data_[Field(field, "GetByte").offset];
}

std::uint8_t TTraceItem::GetFolderId(int field) {
    // The byte comes back unsigned; FolderPaths restores the sign that folder ids carry.
    return data_[Field(field, "GetFolderId").offset];
}

std::uint8_t TTraceItem::GetSuspectFlags(int field) {
    return data_[Field(field, "GetSuspectFlags").offset];
}

std::uint32_t TTraceItem::GetCardinal(int field) {
    return FieldValue(Field(field, "GetCardinal"));
}

std::int32_t TTraceItem::GetInteger(int field) {
    // The same 32 bits are read as signed, so 0xFFFFFFFF gives -1. A narrower field was widened
    // with zeros before, so a single byte 0xFF gives 255.
    return static_cast<std::int32_t>(FieldValue(Field(field, "GetInteger")));
}

std::u16string TTraceItem::ResolveText(const TFieldDescriptor& f) const {
    // List code 0 means that the field holds its own value: 16 bytes are written out as a digest,
    // any other size as an unsigned decimal.
    if (f.list == 0) {
        if (f.size == 16) {
            TFieldBytes bytes{};
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = data_[f.offset + i];
            return FromUtf8(FormatFieldBytes(bytes));
        }
        return Unsigned(FieldValue(f));
    }
    const std::uint32_t value = FieldValue(f);
    // The code packs up to two list numbers. With an empty high byte it names one list directly;
    // 0x4546 would name list 70 for the indexes and list 69 for the path components.
    if ((f.list >> 8) == 0)
        return ListEntry(defFile_, f.list, value);

    // An indirect path: the entry of the low byte's list holds 32-bit indexes (two code
    // units each, low word first) into the high byte's list.
    const std::u16string units = ListEntry(defFile_, f.list & 0xFF, value);
    std::u16string path;
    // A leftover single unit at the end is ignored. The units 0x0005 and 0x0001 make the index
    // 0x00010005, which is 65541.
    for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
        const std::uint32_t index =
            static_cast<std::uint32_t>(units[i]) | static_cast<std::uint32_t>(units[i + 1]) << 16;
        const std::u16string component = ListEntry(defFile_, f.list >> 8, index) + u'\\';
        // Paths beyond the limit are outside the format: keep the components that fit.
        if (path.size() + component.size() > kMaxIndirectPathLength)
            break;
        path += component;
    }
    return path;
}

void TTraceItem::GetText(int field, std::u16string& text) {
    const TFieldDescriptor& f = Field(field, "GetText");
    const auto i = static_cast<std::size_t>(field);
    // A separate flag is needed because an empty text is a valid result. It is set only after
    // ResolveText returns, so a lookup that throws is tried again next time.
    if (!textCached_[i]) {
        textCache_[i] = ResolveText(f);
        textCached_[i] = true;
    }
    text = textCache_[i];
}

std::u16string TTraceItem::Text(int field) {
    std::u16string text;
    GetText(field, text);
    return text;
}

void TTraceItem::GetAnsiText(int field, std::string& text) {
    // The string list converts through the target's ANSI code page.
    TWideStringList list;
    list.Add(Text(field));
    std::vector<std::string> ansi;
    list.AssignTo(ansi);
    // The list was given exactly one text, so the first converted string is the whole answer.
    text = ansi.front();
}

std::uint32_t RecordField(const std::uint8_t* record, int type, int field) {
    const TRecordLayout& layout = RecordLayout(type);
    if (field < 0 || static_cast<std::size_t>(field) >= layout.fields.size())
        throw WideException("RecordField: section type " + std::to_string(type) + " has no field " +
                            std::to_string(field));
    const TFieldDescriptor& f = layout.fields[static_cast<std::size_t>(field)];
    // The caller's buffer must hold at least the layout's recordSize bytes, since the span is
    // built from that size and not from the buffer.
    return static_cast<std::uint32_t>(
        TByteReader(std::span(record, layout.recordSize), "record")
            .UIntN(f.offset, std::min<std::uint32_t>(f.size, 4), f.name));
}

TWideCacheStringList* FolderPaths(TCSIDLList& table, std::uint8_t folderId) {
    // Reading the byte as signed lets the table use negative ids: 0xFE becomes -2, not 254. The
    // range check then keeps Folder from being asked for an id outside the table.
    const int id = static_cast<std::int8_t>(folderId);
    if (id < kFirstFolderId || id > kLastFolderId)
        return nullptr;
    // The pointer leads into the table itself, so it is to be used only under the table's lock, as
    // BuildFolderList and BuildIndexes do.
    return &table.Folder(id);
}

} // namespace vm
