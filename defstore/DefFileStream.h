// The master file stream: reads, checks and writes back the master file header.
//
// Header (little-endian), 21 bytes:
//   0  3  "KX4"
//   3  4  definitions version, four ASCII decimal digits ("0412" for 412)
//   7  4  MinEngineVersionHigh: (major shl 16) + minor of the oldest engine allowed
//  11  4  MinEngineVersionLow: (release shl 16) + build of that engine
//  15  4  CRC-32 of the body
//  19  2  reserved, carried and written back
// followed, when HasHeaderExtension(high, low), by a 32-bit payload length and the
// payload, whose first byte is the extension byte. The body runs from there to the end.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/WideClasses.h"

namespace vm {

inline constexpr std::int64_t kDefHeaderSize = 21;
// Header plus an extension of the length the writer always uses (1).
inline constexpr std::int64_t kDefExtendedHeaderSize = 26;
inline constexpr std::uint16_t kMaxDefVersion = 9999;

// Two separate unsigned comparisons, not a version ordering.
constexpr bool HasHeaderExtension(std::uint32_t high, std::uint32_t low) {
    return high >= 0x00010000u && low >= 0x00030108u;
}

// Holds the process-wide master file stream lock for its lifetime. A base of
// TDefFileStream so that the lock is taken before the file is touched and released only
// after it is closed.
class TDefFileStreamLock {
protected:
    TDefFileStreamLock();
    ~TDefFileStreamLock();
    TDefFileStreamLock(const TDefFileStreamLock&) = delete;
    TDefFileStreamLock& operator=(const TDefFileStreamLock&) = delete;
};

class TDefFileStream : private TDefFileStreamLock, public TWideFileStream {
public:
    // Opens (or, unless readOnly, creates) the master file and reads or creates its
    // header; on return the stream is at the first byte of the body. The engine version
    // words matter only when an empty writable file gets its first header. Raises
    //   "TDefFileStream.Create: Cannot create file if constructor was told to open the
    //    file read only",
    //   "TDefFileStream.Create: "%s" does not seem to be a valid master file or the file
    //    is flagged read only" (shorter than a header, not empty), or
    //   "TDefFileStream.Create: "%s" does not seem to be a valid master file" (magic,
    //    digits, extension or CRC wrong).
    // A stream whose construction raised writes nothing.
    TDefFileStream(const std::u16string& path, bool readOnly, std::uint32_t engineVersionHigh,
                   std::uint32_t engineVersionLow);
    // A writable stream is finished first (see Finish); errors there are reported, not
    // raised. Releases the stream lock.
    ~TDefFileStream() override;

    // Writable streams: cuts the file at the current position and writes the header from
    // the fields, with the CRC of the body. Later calls do nothing; read-only streams
    // never write.
    void Finish();

    std::uint16_t DefVersion() const { return defVersion_; }
    // Raises for versions above kMaxDefVersion (they do not fit four digits).
    void SetDefVersion(std::uint16_t value);
    std::uint32_t MinEngineVersionHigh() const { return minEngineVersionHigh_; }
    void SetMinEngineVersionHigh(std::uint32_t value) { minEngineVersionHigh_ = value; }
    std::uint32_t MinEngineVersionLow() const { return minEngineVersionLow_; }
    void SetMinEngineVersionLow(std::uint32_t value) { minEngineVersionLow_ = value; }
    bool ReadOnly() const { return readOnly_; }
    std::int16_t HeaderReserved() const { return headerReserved_; }
    void SetHeaderReserved(std::int16_t value) { headerReserved_ = value; }
    std::uint8_t ExtensionByte() const { return extensionByte_; }
    void SetExtensionByte(std::uint8_t value) { extensionByte_ = value; }

private:
    static WORD OpenMode(const std::u16string& path, bool readOnly);
    void ReadHeader(const std::u16string& path, std::uint32_t engineVersionHigh,
                    std::uint32_t engineVersionLow);
    [[noreturn]] static void Invalid(const std::u16string& path);

    std::uint16_t defVersion_ = 0;
    std::uint32_t minEngineVersionHigh_ = 0;
    std::uint32_t minEngineVersionLow_ = 0;
    bool readOnly_ = false;
    std::int16_t headerReserved_ = 0;
    std::uint8_t extensionByte_ = 0;
    bool finished_ = false;
};

} // namespace vm
