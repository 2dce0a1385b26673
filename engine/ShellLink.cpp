#include "engine/ShellLink.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Header size 0x4C followed by the link class id 00021401-0000-0000-C000-000000000046.
constexpr std::array<std::uint8_t, 20> kShellLinkHeader = {0x4C, 0x00, 0x00, 0x00, 0x01, 0x14, 0x02,
                                                           0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

constexpr std::size_t kLinkFlagsOffset = 20;
constexpr std::size_t kHeaderSize = 76;
constexpr std::uint32_t kHasTargetIdList = 0x01;
constexpr std::uint32_t kHasLinkInfo = 0x02;
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x01;
constexpr std::uint32_t kCommonNetworkRelativeLink = 0x02;
// Where the common network relative link keeps the offset of its net name.
constexpr std::size_t kNetNameOffsetField = 8;
// Longer strings are not paths Windows could open; they are dropped, not truncated.
constexpr std::size_t kMaxPathChars = 260;

[[noreturn]] void Invalid() {
    throw WideException(u"Invalid shortcut file");
}

// Offsets are summed in 64 bits, so a stored offset can never wrap.
std::uint32_t ReadU32(const TByteReader& reader, std::uint64_t offset) {
    if (offset > reader.Size())
        Invalid();
    const auto value = reader.TryU32(static_cast<std::size_t>(offset));
    if (!value)
        Invalid();
    return *value;
}

// The zero-terminated 8-bit string at offset; empty when it starts outside the bytes or
// runs past kMaxPathChars. A string the bytes end inside is a read past the end.
std::u16string ReadString(const TByteReader& reader, std::uint64_t offset, unsigned codePage) {
    if (offset >= reader.Size())
        return {};
    const auto bytes = reader.Bytes().subspan(static_cast<std::size_t>(offset));
    const std::size_t scan = std::min(bytes.size(), kMaxPathChars + 1);
    const auto end = std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(scan),
                               std::uint8_t{0});
    const auto length = static_cast<std::size_t>(end - bytes.begin());
    if (length > kMaxPathChars)
        return {};
    if (length == bytes.size())
        Invalid();
    return FromCodePage(std::string_view(reinterpret_cast<const char*>(bytes.data()), length),
                        codePage);
}

} // namespace

bool IsShellLinkHeader(std::span<const std::uint8_t> head) {
    return head.size() >= kShellLinkHeader.size() &&
           std::equal(kShellLinkHeader.begin(), kShellLinkHeader.end(), head.begin());
}

std::u16string ShellLinkTarget(std::span<const std::uint8_t> bytes, unsigned codePage) {
    if (!IsShellLinkHeader(bytes))
        return {};
    const TByteReader reader(bytes, "shortcut");
    // Only the low byte of the flags matters here, so one byte past the header suffices.
    const auto flags = reader.TryU8(kLinkFlagsOffset);
    if (!flags)
        Invalid();
    if (!(*flags & kHasLinkInfo))
        return {};
    std::uint64_t linkInfo = kHeaderSize;
    if (*flags & kHasTargetIdList) {
        const auto idListSize = reader.TryU16(kHeaderSize);
        if (!idListSize)
            Invalid();
        linkInfo = kHeaderSize + 2 + *idListSize;
    }
    const std::uint32_t infoFlags = ReadU32(reader, linkInfo + 8);
    if (infoFlags & kVolumeIdAndLocalBasePath) {
        const std::uint32_t basePath = ReadU32(reader, linkInfo + 16);
        return ReadString(reader, linkInfo + basePath, codePage);
    }
    if (infoFlags & kCommonNetworkRelativeLink) {
        const std::uint32_t relativeLink = ReadU32(reader, linkInfo + 20);
        const std::uint32_t suffix = ReadU32(reader, linkInfo + 24);
        const std::uint64_t link = linkInfo + relativeLink;
        const std::u16string netName =
            ReadString(reader, link + ReadU32(reader, link + kNetNameOffsetField), codePage);
        // A share path without its server names nothing.
        if (netName.empty())
            return {};
        return netName + u"\\" + ReadString(reader, linkInfo + suffix, codePage);
    }
    return {};
}

std::u16string ShellLinkTarget(std::span<const std::uint8_t> bytes) {
    return ShellLinkTarget(bytes, WideAnsiCodePage());
}

std::u16string ResolveShortcut(const std::u16string& path) {
    try {
        TWideFileStream file(path, fmOpenRead | fmShareDenyNone);
        const std::int64_t size = file.Size();
        if (size < 0 || size > kMaxShortcutSize)
            Invalid();
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (!bytes.empty())
            file.ReadBuffer(bytes.data(), size);
        return ShellLinkTarget(bytes);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace vm
