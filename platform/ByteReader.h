// Bounded little-endian access to a block of bytes, for the binary formats the system
// parses (master files, hives, links, caches). Every read checks its range first, with
// arithmetic that cannot overflow; a failed read names the field and its offset. Reads
// are inline and never allocate; only the failure path is out of line.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Exceptions.h"

namespace vm {

// A read outside the bytes, or a value the format refuses at a known place. The message
// is "<context>: field "<field>" at offset 0x<offset> <problem>" (no context, no prefix);
// offsets count from the start of the whole block, also through a sub-view.
class EByteReadError : public WideException {
public:
    EByteReadError(std::string_view context, std::string_view field, std::uint64_t offset,
                   std::string_view problem);
    const std::string& Field() const noexcept { return field_; }
    std::uint64_t Offset() const noexcept { return offset_; }
    const char* ClassName() const noexcept override { return "EByteReadError"; }
    // The error of a read of needed bytes where only available are: "... needs 4 bytes,
    // 1 available".
    static EByteReadError Short(std::string_view context, std::string_view field,
                                std::uint64_t offset, std::uint64_t needed,
                                std::uint64_t available);

private:
    std::string field_;
    std::uint64_t offset_;
};

class TByteReader {
public:
    constexpr TByteReader() noexcept = default;
    // context prefixes messages ("master file", "constant part"); it must outlive the
    // reader (a literal, as a rule). base is the offset of bytes[0] within the whole.
    constexpr explicit TByteReader(std::span<const std::uint8_t> bytes, const char* context = "",
                                   std::uint64_t base = 0) noexcept
        : data_(bytes.data()), size_(bytes.size()), base_(base), context_(context) {}
    explicit TByteReader(std::string_view bytes, const char* context = "",
                         std::uint64_t base = 0) noexcept
        : TByteReader(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      context, base) {}

    std::size_t Size() const noexcept { return size_; }
    bool Empty() const noexcept { return size_ == 0; }
    std::uint64_t Base() const noexcept { return base_; }
    const char* Context() const noexcept { return context_; }
    std::span<const std::uint8_t> Bytes() const noexcept { return {data_, size_}; }

    // True when length bytes lie at offset; no sum is formed, so nothing can wrap.
    bool Has(std::size_t offset, std::uint64_t length) const noexcept {
        return offset <= size_ && length <= size_ - offset;
    }
    // The bytes from offset to the end (0 past the end).
    std::size_t Available(std::size_t offset) const noexcept {
        return offset < size_ ? size_ - offset : 0;
    }

    std::uint8_t U8(std::size_t offset, std::string_view field) const {
        return Read<std::uint8_t>(offset, field);
    }
    std::uint16_t U16(std::size_t offset, std::string_view field) const {
        return Read<std::uint16_t>(offset, field);
    }
    std::uint32_t U32(std::size_t offset, std::string_view field) const {
        return Read<std::uint32_t>(offset, field);
    }
    std::uint64_t U64(std::size_t offset, std::string_view field) const {
        return Read<std::uint64_t>(offset, field);
    }
    std::int8_t I8(std::size_t offset, std::string_view field) const {
        return static_cast<std::int8_t>(U8(offset, field));
    }
    std::int16_t I16(std::size_t offset, std::string_view field) const {
        return static_cast<std::int16_t>(U16(offset, field));
    }
    std::int32_t I32(std::size_t offset, std::string_view field) const {
        return static_cast<std::int32_t>(U32(offset, field));
    }
    std::int64_t I64(std::size_t offset, std::string_view field) const {
        return static_cast<std::int64_t>(U64(offset, field));
    }
    // An unsigned value of size bytes (0..8), as record fields of varying width are.
    std::uint64_t UIntN(std::size_t offset, std::size_t size, std::string_view field) const {
        if (size > 8)
            Refuse(offset, field, "is wider than 8 bytes");
        Need(offset, size, field);
        std::uint64_t value = 0;
        for (std::size_t i = size; i-- > 0;)
            value = value << 8 | data_[offset + i];
        return value;
    }

    // The same reads for parsers that answer with codes: nothing when out of range.
    std::optional<std::uint8_t> TryU8(std::size_t offset) const noexcept {
        return TryRead<std::uint8_t>(offset);
    }
    std::optional<std::uint16_t> TryU16(std::size_t offset) const noexcept {
        return TryRead<std::uint16_t>(offset);
    }
    std::optional<std::uint32_t> TryU32(std::size_t offset) const noexcept {
        return TryRead<std::uint32_t>(offset);
    }
    std::optional<std::uint64_t> TryU64(std::size_t offset) const noexcept {
        return TryRead<std::uint64_t>(offset);
    }

    // length bytes at offset as a reader of their own; its offsets start at 0, its
    // messages still give offsets within the whole.
    TByteReader Slice(std::size_t offset, std::size_t length, std::string_view field) const {
        Need(offset, length, field);
        return SliceUnchecked(offset, length);
    }
    std::optional<TByteReader> TrySlice(std::size_t offset, std::size_t length) const noexcept {
        if (!Has(offset, length))
            return std::nullopt;
        return SliceUnchecked(offset, length);
    }
    // The bytes from offset to the end; offset may be the end itself.
    TByteReader Tail(std::size_t offset, std::string_view field) const {
        return Slice(offset, Available(offset), field);
    }
    std::span<const std::uint8_t> Span(std::size_t offset, std::size_t length,
                                       std::string_view field) const {
        Need(offset, length, field);
        return {data_ + offset, length};
    }
    std::string_view Chars(std::size_t offset, std::size_t length, std::string_view field) const {
        Need(offset, length, field);
        return {reinterpret_cast<const char*>(data_ + offset), length};
    }
    void Copy(std::size_t offset, void* dest, std::size_t length, std::string_view field) const {
        Need(offset, length, field);
        if (length != 0)
            std::memcpy(dest, data_ + offset, length);
    }
    // units little-endian UTF-16 code units at offset.
    std::u16string Utf16(std::size_t offset, std::size_t units, std::string_view field) const;

    // Raises the error of a length bytes read at offset unless the bytes are there.
    void Need(std::size_t offset, std::uint64_t length, std::string_view field) const {
        if (!Has(offset, length)) [[unlikely]]
            RefuseShort(offset, length, field);
    }
    [[noreturn]] void RefuseShort(std::size_t offset, std::uint64_t length,
                                  std::string_view field) const;
    // Raises EByteReadError for a value the caller's format refuses, at this reader's
    // offset offset: "<context>: field "<field>" at offset 0x.. <problem>".
    [[noreturn]] void Refuse(std::size_t offset, std::string_view field,
                             std::string_view problem) const;

private:
    constexpr TByteReader(const std::uint8_t* data, std::size_t size, std::uint64_t base,
                          const char* context) noexcept
        : data_(data), size_(size), base_(base), context_(context) {}

    TByteReader SliceUnchecked(std::size_t offset, std::size_t length) const noexcept {
        return TByteReader(data_ + offset, length, base_ + offset, context_);
    }

    template <class T> static T Load(const std::uint8_t* p) noexcept {
        static_assert(std::is_unsigned_v<T>);
        if constexpr (std::endian::native == std::endian::little) {
            T value;
            std::memcpy(&value, p, sizeof value);
            return value;
        } else {
            T value = 0;
            for (std::size_t i = sizeof(T); i-- > 0;)
                value = static_cast<T>(value << 8 | p[i]);
            return value;
        }
    }
    template <class T> T Read(std::size_t offset, std::string_view field) const {
        Need(offset, sizeof(T), field);
        return Load<T>(data_ + offset);
    }
    template <class T> std::optional<T> TryRead(std::size_t offset) const noexcept {
        if (!Has(offset, sizeof(T)))
            return std::nullopt;
        return Load<T>(data_ + offset);
    }
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t base_ = 0;
    const char* context_ = "";
};

// Little-endian appends for builders; Out is std::string or std::vector<std::uint8_t>.
template <class Out> void AppendU8(Out& out, std::uint8_t value) {
    out.push_back(static_cast<typename Out::value_type>(value));
}
template <class Out> void AppendU16(Out& out, std::uint16_t value) {
    for (int i = 0; i < 2; ++i)
        AppendU8(out, static_cast<std::uint8_t>(value >> (8 * i)));
}
template <class Out> void AppendU32(Out& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        AppendU8(out, static_cast<std::uint8_t>(value >> (8 * i)));
}
template <class Out> void AppendU64(Out& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        AppendU8(out, static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace vm
