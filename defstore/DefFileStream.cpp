/*
 * Opens a master file under a process-wide lock, checks its header against its body, and gives a
 * writable file a fresh header at the end. Construction runs in a fixed order: lock, OpenMode,
 * file, ReadHeader. After that the body goes through the inherited stream methods, while the
 * setters change only header_ in memory. Finish, called directly or by the destructor, turns
 * header_ and the body's CRC into bytes at the front of the file.
 */
#include "defstore/DefFileStream.h"

#include <algorithm>
#include <array>

#include "defstore/CRC32.h"
#include "platform/BaseFileSystem.h"
#include "platform/ByteReader.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// At most one master file stream exists in the process at a time. Recursive, as a
// critical section is: the thread that holds it may open a second stream.
std::recursive_mutex& StreamLock() {
    // A function-local static is built on first use, so the lock exists even for a stream opened
    // while other globals are still being constructed.
    static std::recursive_mutex lock;
    return lock;
}

} // namespace

TDefFileStreamLock::TDefFileStreamLock() {
    StreamLock().lock();
}

TDefFileStreamLock::~TDefFileStreamLock() {
    StreamLock().unlock();
}

// Runs while the base classes are being built, after the lock is taken and before the file is
// open, so it is static and uses no member.
WORD TDefFileStream::OpenMode(const std::u16string& path, bool readOnly) {
    if (WideFileExists(path)) {
        // Even a reader clears the flag: a flagged master file would refuse the writer
        // that replaces it later.
        const DWORD attributes = BaseFileSystem().GetFileAttributes(path);
        // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a failed query would
        // look like a read-only file.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
            BaseFileSystem().SetFileAttributes(path, attributes & ~FILE_ATTRIBUTE_READONLY);
        return readOnly ? WORD(fmOpenRead | fmShareDenyNone)
                        : WORD(fmOpenReadWrite | fmShareDenyWrite);
    }
    if (readOnly)
        throw WideException(u"TDefFileStream.Create: Cannot create file if constructor was told "
                            u"to open the file read only");
    return fmCreate;
}

TDefFileStream::TDefFileStream(const std::u16string& path, bool readOnly,
                               std::uint32_t engineVersionHigh, std::uint32_t engineVersionLow)
    : TDefFileStreamLock(), TWideFileStream(path, OpenMode(path, readOnly)), readOnly_(readOnly) {
    // If this raises, the destructor body does not run and neither does Finish; only the bases are
    // undone, which closes the file and then releases the lock.
    ReadHeader(path, engineVersionHigh, engineVersionLow);
}

TDefFileStream::~TDefFileStream() {
    try {
        Finish();
    } catch (...) {
        ReportError(u"", 0);
    }
}

void TDefFileStream::Invalid(const std::u16string& path) {
    throw WideException(u"TDefFileStream.Create: \"" + path +
                        u"\" does not seem to be a valid master file");
}

void TDefFileStream::SetDefVersion(std::uint16_t value) {
    if (value > kMaxDefVersion)
        throw WideException(u"TDefFileStream: definitions version " +
                            WideIntToStr(static_cast<std::int32_t>(value)) +
                            u" does not fit the header");
    header_.defVersion = value;
}

void TDefFileStream::ReadHeader(const std::u16string& path, std::uint32_t engineVersionHigh,
                                std::uint32_t engineVersionLow) {
    const std::int64_t size = Size();
    if (size < kDefHeaderSize) {
        if (size != 0)
            throw WideException(u"TDefFileStream.Create: \"" + path +
                                u"\" does not seem to be a valid master file or the file is "
                                u"flagged read only");
        // An empty file gets a blank header; the fields stay zero. A reader cannot write
        // one and sees an empty body.
        if (!readOnly_) {
            // Zeros hold the header's place so that the body can be written behind it. Finish asks
            // header_.HasExtension() instead of these two arguments, so both must agree on the 5
            // extra bytes for the body to start where Finish expects it.
            const std::array<std::uint8_t, kDefHeaderSize> blank{};
            WriteBuffer(blank.data(), kDefHeaderSize);
            if (HasHeaderExtension(engineVersionHigh, engineVersionLow)) {
                const std::array<std::uint8_t, 5> extension{};
                WriteBuffer(extension.data(), 5);
            }
        }
        return;
    }

    std::array<std::uint8_t, kDefExtendedHeaderSize> head{};
    SetPosition(0);
    const auto headSize = static_cast<std::size_t>(std::min<std::int64_t>(size, head.size()));
    ReadBuffer(head.data(), static_cast<std::int64_t>(headSize));
    try {
        header_ =
            ReadMasterHeader(std::span(head.data(), headSize), static_cast<std::uint64_t>(size));
    } catch (const EByteReadError&) {
        // Callers know the one message for every fault of the header.
        Invalid(path);
    }
    SetPosition(static_cast<std::int64_t>(header_.bodyOffset));
    // The seed has to match the one Finish uses, or files written here would be refused.
    if (StreamCrc32(*this, -1, 0xFFFFFFFFu) != header_.bodyCrc)
        Invalid(path);
}

void TDefFileStream::Finish() {
    if (readOnly_ || finished_)
        return;
    // Set before the work starts, so that the destructor does not repeat a Finish that raised.
    finished_ = true;
    // The position, not the file size, marks the end of the body: a writer must stand behind its
    // last body byte, and one still at the body's start leaves an empty body.
    const std::int64_t end = Position();
    SetSize(end);

    const bool extended = header_.HasExtension();
    const std::int64_t bodyStart = extended ? kDefExtendedHeaderSize : kDefHeaderSize;
    std::uint32_t bodyCrc = Crc32(0xFFFFFFFFu, nullptr, 0);
    if (end > bodyStart) {
        SetPosition(bodyStart);
        bodyCrc = StreamCrc32(*this, -1, 0xFFFFFFFFu);
    }

    std::string header = "KX4";
    const unsigned version = std::min<unsigned>(header_.defVersion, kMaxDefVersion);
    // Picks the four digits from the left with leading zeros: 42 gives 0, 0, 4, 2, so "0042".
    for (const unsigned unit : {1000u, 100u, 10u, 1u})
        header += static_cast<char>('0' + version / unit % 10);
    AppendU32(header, header_.minEngineVersionHigh);
    AppendU32(header, header_.minEngineVersionLow);
    AppendU32(header, bodyCrc);
    AppendU16(header, static_cast<std::uint16_t>(header_.reserved));
    if (extended) {
        AppendU32(header, 1);
        AppendU8(header, header_.extensionByte);
    }
    // Comes last because the CRC is known only once the body is complete. The header must be
    // exactly bodyStart bytes long, or it would run into the body.
    SetPosition(0);
    WriteBuffer(header.data(), static_cast<std::int64_t>(header.size()));
}

} // namespace vm
