// The master file stream: reads, checks and writes back the master file header (see
// MasterFileReader.h for its layout).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "defstore/MasterFileReader.h"
#include "platform/WideClasses.h"

namespace vm {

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

    std::uint16_t DefVersion() const { return header_.defVersion; }
    // Raises for versions above kMaxDefVersion (they do not fit four digits).
    void SetDefVersion(std::uint16_t value);
    std::uint32_t MinEngineVersionHigh() const { return header_.minEngineVersionHigh; }
    void SetMinEngineVersionHigh(std::uint32_t value) { header_.minEngineVersionHigh = value; }
    std::uint32_t MinEngineVersionLow() const { return header_.minEngineVersionLow; }
    void SetMinEngineVersionLow(std::uint32_t value) { header_.minEngineVersionLow = value; }
    bool ReadOnly() const { return readOnly_; }
    std::int16_t HeaderReserved() const { return header_.reserved; }
    void SetHeaderReserved(std::int16_t value) { header_.reserved = value; }
    std::uint8_t ExtensionByte() const { return header_.extensionByte; }
    void SetExtensionByte(std::uint8_t value) { header_.extensionByte = value; }

private:
    static WORD OpenMode(const std::u16string& path, bool readOnly);
    void ReadHeader(const std::u16string& path, std::uint32_t engineVersionHigh,
                    std::uint32_t engineVersionLow);
    [[noreturn]] static void Invalid(const std::u16string& path);

    TMasterHeader header_;
    bool readOnly_ = false;
    bool finished_ = false;
};

} // namespace vm
