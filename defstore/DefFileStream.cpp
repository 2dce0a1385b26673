#include "defstore/DefFileStream.h"

#include <array>
#include <cstring>

#include "defstore/CRC32.h"
#include "platform/BaseFileSystem.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// At most one master file stream exists in the process at a time. Recursive, as a
// critical section is: the thread that holds it may open a second stream.
std::recursive_mutex& StreamLock() {
    static std::recursive_mutex lock;
    return lock;
}

constexpr char kMagic[3] = {'K', 'X', '4'};

std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void Put32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

TDefFileStreamLock::TDefFileStreamLock() {
    StreamLock().lock();
}

TDefFileStreamLock::~TDefFileStreamLock() {
    StreamLock().unlock();
}

WORD TDefFileStream::OpenMode(const std::u16string& path, bool readOnly) {
    if (WideFileExists(path)) {
        // Even a reader clears the flag: a flagged master file would refuse the writer
        // that replaces it later.
        const DWORD attributes = BaseFileSystem().GetFileAttributes(path);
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
    defVersion_ = value;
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
            const std::array<std::uint8_t, kDefHeaderSize> blank{};
            WriteBuffer(blank.data(), kDefHeaderSize);
            if (HasHeaderExtension(engineVersionHigh, engineVersionLow)) {
                const std::array<std::uint8_t, 5> extension{};
                WriteBuffer(extension.data(), 5);
            }
        }
        return;
    }

    std::uint8_t header[kDefHeaderSize];
    SetPosition(0);
    ReadBuffer(header, kDefHeaderSize);
    if (std::memcmp(header, kMagic, 3) != 0)
        Invalid(path);
    std::uint32_t version = 0;
    for (int i = 3; i < 7; ++i) {
        if (header[i] < '0' || header[i] > '9')
            Invalid(path);
        version = version * 10 + (header[i] - '0');
    }
    if (version == 0xFFFF)
        Invalid(path);
    defVersion_ = static_cast<std::uint16_t>(version);
    minEngineVersionHigh_ = Get32(header + 7);
    minEngineVersionLow_ = Get32(header + 11);
    const std::uint32_t bodyCrc = Get32(header + 15);
    headerReserved_ = static_cast<std::int16_t>(header[19] | header[20] << 8);
    extensionByte_ = 0;

    if (HasHeaderExtension(minEngineVersionHigh_, minEngineVersionLow_)) {
        std::uint8_t lengthBytes[4];
        if (Read(lengthBytes, 4) != 4)
            Invalid(path);
        const std::uint32_t length = Get32(lengthBytes);
        // The payload must lie inside the file.
        if (static_cast<std::int64_t>(length) > size - (kDefHeaderSize + 4))
            Invalid(path);
        if (length > 0)
            ReadBuffer(&extensionByte_, 1);
        if (length > 1)
            Seek(static_cast<std::int64_t>(length) - 1, SeekOrigin::Current);
    }

    if (StreamCrc32(*this, -1, 0xFFFFFFFFu) != bodyCrc)
        Invalid(path);
}

void TDefFileStream::Finish() {
    if (readOnly_ || finished_)
        return;
    finished_ = true;
    const std::int64_t end = Position();
    SetSize(end);

    const bool extended = HasHeaderExtension(minEngineVersionHigh_, minEngineVersionLow_);
    const std::int64_t bodyStart = extended ? kDefExtendedHeaderSize : kDefHeaderSize;
    std::uint32_t bodyCrc = Crc32(0xFFFFFFFFu, nullptr, 0);
    if (end > bodyStart) {
        SetPosition(bodyStart);
        bodyCrc = StreamCrc32(*this, -1, 0xFFFFFFFFu);
    }

    std::uint8_t header[kDefExtendedHeaderSize] = {};
    std::memcpy(header, kMagic, 3);
    const unsigned version = defVersion_ > kMaxDefVersion ? kMaxDefVersion : defVersion_;
    header[3] = static_cast<std::uint8_t>('0' + version / 1000);
    header[4] = static_cast<std::uint8_t>('0' + version / 100 % 10);
    header[5] = static_cast<std::uint8_t>('0' + version / 10 % 10);
    header[6] = static_cast<std::uint8_t>('0' + version % 10);
    Put32(header + 7, minEngineVersionHigh_);
    Put32(header + 11, minEngineVersionLow_);
    Put32(header + 15, bodyCrc);
    header[19] = static_cast<std::uint8_t>(headerReserved_ & 0xFF);
    header[20] = static_cast<std::uint8_t>((headerReserved_ >> 8) & 0xFF);
    Put32(header + 21, 1);
    header[25] = extensionByte_;
    SetPosition(0);
    WriteBuffer(header, extended ? kDefExtendedHeaderSize : kDefHeaderSize);
}

} // namespace vm
