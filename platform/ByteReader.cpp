/*
 * Builds the errors of failed reads and decodes UTF-16 text. The throwing methods add base_ to the
 * local offset, so a slice reports its place in the whole block. The message texts are put
 * together in Describe.
 */
#include "platform/ByteReader.h"

#include <cstdio>

namespace vm {

namespace {

std::string Describe(std::string_view context, std::string_view field, std::uint64_t offset,
                     std::string_view problem) {
    // Holds 0x, up to 16 hex digits of a 64-bit value and the NUL, 19 characters at most.
    char at[32];
    std::snprintf(at, sizeof at, "0x%llX", static_cast<unsigned long long>(offset));
    std::string text;
    if (!context.empty())
        text.append(context).append(": ");
    text.append("field \"").append(field).append("\" at offset ").append(at);
    if (!problem.empty())
        text.append(" ").append(problem);
    return text;
}

std::string Bytes(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

} // namespace

EByteReadError::EByteReadError(std::string_view context, std::string_view field,
                               std::uint64_t offset, std::string_view problem)
    : WideException(Describe(context, field, offset, problem)), field_(field), offset_(offset) {}

EByteReadError EByteReadError::Short(std::string_view context, std::string_view field,
                                     std::uint64_t offset, std::uint64_t needed,
                                     std::uint64_t available) {
    return EByteReadError(context, field, offset,
                          "needs " + Bytes(needed) + ", " + std::to_string(available) +
                              " available");
}

void TByteReader::RefuseShort(std::size_t offset, std::uint64_t length,
                              std::string_view field) const {
    // Available gives 0 for an offset past the end, so the reported count cannot underflow.
    throw EByteReadError::Short(context_, field, base_ + offset, length, Available(offset));
}

void TByteReader::Refuse(std::size_t offset, std::string_view field,
                         std::string_view problem) const {
    throw EByteReadError(context_, field, base_ + offset, problem);
}

std::u16string TByteReader::Utf16(std::size_t offset, std::size_t units,
                                  std::string_view field) const {
    // Halving the remainder avoids doubling units, which could wrap: with 5 bytes and offset 1, 4
    // / 2 allows 2 units. The length in the error is capped at UINT64_MAX for the same reason.
    if (offset > size_ || units > (size_ - offset) / 2)
        RefuseShort(offset, units > UINT64_MAX / 2 ? UINT64_MAX : std::uint64_t{2} * units, field);
    std::u16string text(units, u'\0');
    const std::uint8_t* p = data_ + offset;
    // Each unit is built by shifts, low byte first, so the host's byte order does not matter:
    // bytes 41 00 become 0x0041.
    for (std::size_t i = 0; i < units; ++i)
        text[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    return text;
}

} // namespace vm
