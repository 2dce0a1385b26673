// The master file and its constant part read from bytes: the header, the layers around
// the body and around each list, the section stream and the constant part's blocks. The
// loader (TDefFile, TDefFileStream) and kx defs both read through these, so that they
// accept and refuse the same files. A refusal raises EByteReadError naming the part, the
// field and its offset; the loader turns it into its own older messages.
//
// Header (little-endian), 21 bytes:
//   0  3  "KX4"
//   3  4  definitions version, four ASCII decimal digits ("0412" for 412)
//   7  4  MinEngineVersionHigh: (major shl 16) + minor of the oldest engine allowed
//  11  4  MinEngineVersionLow: (release shl 16) + build of that engine
//  15  4  CRC-32 of the body
//  19  2  reserved, carried and written back
// followed, when HasHeaderExtension(high, low), by a 32-bit payload length and the
// payload, whose first byte is the extension byte. The body runs from there to the end:
// AES, Blowfish and LZMA layers around the section stream.
//
// Section: type (1), action (1), record size (4), record count (4), then the payload:
// a lookup-list section (types 64..75) carries record size bytes of entries; add and
// update carry count records of record size bytes, remove count 32-bit ids; any other
// action carries nothing.
//
// Constant part: for each list of types 64..75 in turn, a 32-bit length and one block of
// that length in the same three layers (with passwords of its own).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "defstore/SectionTypes.h"
#include "platform/ByteReader.h"
#include "platform/Stream.h"

namespace vm {

class TDefLookupList;

inline constexpr std::int64_t kDefHeaderSize = 21;
// Header plus an extension of the length the writer always uses (1).
inline constexpr std::int64_t kDefExtendedHeaderSize = 26;
inline constexpr std::uint16_t kMaxDefVersion = 9999;
inline constexpr std::size_t kSectionHeaderSize = 10;
inline constexpr std::size_t kConstantListCount = kLookupListCount;

// Two separate unsigned comparisons, not a version ordering.
constexpr bool HasHeaderExtension(std::uint32_t high, std::uint32_t low) {
    return high >= 0x00010000u && low >= 0x00030108u;
}

struct TMasterHeader {
    std::uint16_t defVersion = 0;
    std::uint32_t minEngineVersionHigh = 0;
    std::uint32_t minEngineVersionLow = 0;
    std::uint32_t bodyCrc = 0;
    std::int16_t reserved = 0;
    std::uint32_t extensionLength = 0; // 0 as well without an extension
    std::uint8_t extensionByte = 0;
    std::uint64_t bodyOffset = kDefHeaderSize;

    bool HasExtension() const {
        return HasHeaderExtension(minEngineVersionHigh, minEngineVersionLow);
    }
};

// The header of a master file of fileSize bytes; head holds its first bytes (at least
// kDefExtendedHeaderSize of them, or all of a shorter file). Refuses a cut header, a
// wrong magic, a version that is not four digits and an extension that runs past the
// end. The body CRC is the caller's to compare.
TMasterHeader ReadMasterHeader(std::span<const std::uint8_t> head, std::uint64_t fileSize);
inline TMasterHeader ReadMasterHeader(std::span<const std::uint8_t> file) {
    return ReadMasterHeader(file, file.size());
}

// ---- layers --------------------------------------------------------------------------

// The passwords of one kind of block.
struct TLayerPasswords {
    std::u16string aes;
    std::u16string blowfish;
};
TLayerPasswords MasterLayerPasswords();
TLayerPasswords ConstantLayerPasswords();

// The plain bytes of the cipher layers (AES, then Blowfish) of the block at source's
// position, read from the source and deciphered piece by piece in one reused buffer, so
// that a layer of any size passes through a few hundred KiB of memory. limit bounds the
// bytes the block may take from the source (-1: up to its end). The constructor reads
// the AES header block and refuses ("Stream read error") a block cut short or a length
// beyond the bytes available; later reads raise what the source raises. Reading only.
class TDecipheringStream : public TStream {
public:
    TDecipheringStream(TStream& source, std::int64_t limit, const TLayerPasswords& passwords);
    ~TDecipheringStream() override;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    // Reports the position; moves nowhere else.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override { return length_; }
    void SetSize(std::int64_t size) override;
    // The bytes the layer takes in the source: the header block and the data blocks.
    std::int64_t LayerBytes() const { return 16 + (length_ + 15) / 16 * 16; }

private:
    void Fill();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    TStream& source_;
    std::int64_t length_ = 0;     // plain bytes of the layer
    std::int64_t cipherLeft_ = 0; // AES block bytes not read yet
    std::int64_t plainLeft_ = 0;  // plain bytes not deciphered yet
    std::int64_t position_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// The cipher layers (AES, then Blowfish) of the block at source's position: leaves the
// LZMA layer in lzma, positioned at its start. Raises what the layers raise.
void DecipherLayers(TStream& source, TMemoryStream& lzma, const TLayerPasswords& passwords);
// The plain bytes of the LZMA layer from lzma's position, written to dest.
void DecompressLayer(TMemoryStream& lzma, TStream& dest);
// Both in turn: the plain bytes of one encoded block.
void DecodeLayers(TStream& source, TStream& dest, const TLayerPasswords& passwords);

// ---- sections ------------------------------------------------------------------------

struct TMasterSection {
    std::uint8_t type = 0;
    std::uint8_t action = 0;
    std::uint32_t recordSize = 0;
    std::uint32_t recordCount = 0;
    std::size_t offset = 0; // of the section header in the decoded stream
    TByteReader payload;    // payload.Base() is its offset in the decoded stream

    bool IsLookupList() const;
    // An add or update section of a trace type whose count records have no bytes: they
    // could only make empty records or lookups of id 0.
    bool HasEmptyRecords() const;
};

// The payload length a section header announces.
std::uint64_t SectionPayloadSize(std::uint8_t type, std::uint8_t action, std::uint32_t recordSize,
                                 std::uint32_t recordCount);

// Walks a decoded section stream the way the loader applies it, one section at a time.
class TSectionReader {
public:
    explicit TSectionReader(std::span<const std::uint8_t> plain) : data_(plain, "sections") {}
    // The next section; false at the end of the data. Refuses a cut section header and a
    // payload that runs past the end.
    bool Next(TMasterSection& section);

private:
    TByteReader data_;
    std::size_t at_ = 0;
    std::size_t index_ = 0;
};

// Every section of a decoded stream, each also refused when HasEmptyRecords.
std::vector<TMasterSection> ReadSections(std::span<const std::uint8_t> plain);

// ---- constant part -------------------------------------------------------------------

// Loads the blocks of a constant part from part's position into lists (lists[i] takes
// the list of type 64 + i), each list marked Encoded while it loads. A length that runs
// past the end of the part is refused before its block is read. Returns the bytes left
// after the last block.
std::int64_t ReadConstantPart(TStream& part,
                              const std::array<TDefLookupList*, kConstantListCount>& lists);

} // namespace vm
