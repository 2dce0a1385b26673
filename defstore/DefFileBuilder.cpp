/*
 * Collects definition sections and lookup strings in memory and writes them out as a master file
 * and its constant part. The add, update and remove calls append finished sections to one byte
 * string in call order, while constant strings wait in one list per lookup type. Nothing reaches
 * the disk until one of the two write methods runs. The master path compresses and encrypts the
 * joined sections and puts a header before them; the constant path encodes each list as a block of
 * its own.
 */
#include "defstore/DefFileBuilder.h"

#include <limits>

#include "defstore/AESEncryptor.h"
#include "defstore/BlowFishEncryptor.h"
#include "defstore/DefFileStream.h"
#include "defstore/DefLookupList.h"
#include "defstore/DefPasswords.h"
#include "defstore/LZMADataCompressor.h"
#include "platform/BaseFileSystem.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// The level the definitions are compressed with.
constexpr int kCompressionLevel = 4;

void WriteBytes(TStream& stream, const std::string& bytes) {
    stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

std::string BytesOf(const TMemoryStream& stream) {
    const auto bytes = stream.Bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Maps section types 64..75 to indexes 0..11, so 66 gives 2. The range check comes first because a
// smaller type would wrap to a huge index in the unsigned cast.
std::size_t ListSlot(int listType) {
    if (listType < kFirstLookupList || listType > kLastLookupList)
        throw WideException(u"TDefFileBuilder: invalid lookup list type " + WideIntToStr(listType));
    return static_cast<std::size_t>(listType - kFirstLookupList);
}

} // namespace

std::string TDefFileBuilder::Le32(std::uint32_t value) {
    std::string bytes;
    AppendU32(bytes, value);
    return bytes;
}

// Each entry is a 16-bit length followed by that many UTF-16 units, with no terminator. The length
// counts units, not bytes or code points: "ab" takes 2 + 4 = 6 bytes, an empty text just 2.
std::string TDefFileBuilder::EncodeEntries(const std::vector<std::u16string>& texts) {
    std::string bytes;
    for (const auto& text : texts) {
        if (text.size() > TDefLookupList::kMaxEntryLength)
            throw WideException(u"TDefFileBuilder: an entry cannot be longer than 65535 "
                                u"characters");
        AppendU16(bytes, static_cast<std::uint16_t>(text.size()));
        for (const char16_t c : text)
            AppendU16(bytes, c);
    }
    return bytes;
}

// The length is checked here as well as in EncodeEntries, so that an oversized text fails at the
// call that adds it, not when the part is built.
void TDefFileBuilder::AddConstantString(int listType, const std::u16string& text) {
    if (text.size() > TDefLookupList::kMaxEntryLength)
        throw WideException(u"TDefFileBuilder: an entry cannot be longer than 65535 characters");
    constant_[ListSlot(listType)].push_back(text);
}

// A section is a 10-byte header (1 + 1 + 4 + 4) and its payload. The sizes are written as given,
// so the caller must pass values that agree with the payload.
void TDefFileBuilder::AddSection(std::uint8_t type, std::uint8_t action, std::uint32_t recordSize,
                                 std::uint32_t recordCount, const std::string& payload) {
    AppendU8(sections_, type);
    AppendU8(sections_, action);
    AppendU32(sections_, recordSize);
    AppendU32(sections_, recordCount);
    sections_ += payload;
}

// Every record must have exactly recordSize bytes, since no separators are stored: three 12-byte
// records give a 36-byte payload. A wrong record raises before AddSection runs, which leaves the
// earlier sections unchanged.
void TDefFileBuilder::AddRecordSection(std::uint8_t type, std::uint8_t action,
                                       std::uint32_t recordSize,
                                       const std::vector<std::string>& records) {
    if (records.size() > std::numeric_limits<std::uint32_t>::max())
        throw WideException(u"TDefFileBuilder: too many records");
    std::string payload;
    for (const auto& record : records) {
        if (record.size() != recordSize)
            throw WideException(u"TDefFileBuilder: a record is not " +
                                WideIntToStr(static_cast<std::int32_t>(recordSize)) +
                                u" bytes long");
        payload += record;
    }
    AddSection(type, action, recordSize, static_cast<std::uint32_t>(records.size()), payload);
}

void TDefFileBuilder::AddRecords(std::uint8_t type, std::uint32_t recordSize,
                                 const std::vector<std::string>& records) {
    AddRecordSection(type, saAdd, recordSize, records);
}

void TDefFileBuilder::UpdateRecords(std::uint8_t type, std::uint32_t recordSize,
                                    const std::vector<std::string>& records) {
    AddRecordSection(type, saUpdate, recordSize, records);
}

void TDefFileBuilder::RemoveIds(std::uint8_t type, const std::vector<std::uint32_t>& ids) {
    std::string payload;
    for (const std::uint32_t id : ids)
        AppendU32(payload, id);
    // The payload holds bare ids, so the record size is 4 whatever size the type's own records
    // have.
    AddSection(type, saRemove, 4, static_cast<std::uint32_t>(ids.size()), payload);
}

void TDefFileBuilder::AddStrings(std::uint8_t listType, const std::vector<std::u16string>& texts) {
    // Called only for its range check; the slot itself is not needed.
    ListSlot(listType);
    const std::string payload = EncodeEntries(texts);
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        throw WideException(u"TDefFileBuilder: lookup list section too large");
    // Lookup sections carry their payload's byte length in the record size field and 0 as the
    // count: "ab" and an empty text give 8 and 0.
    AddSection(listType, saAdd, static_cast<std::uint32_t>(payload.size()), 0, payload);
}

std::string TDefFileBuilder::MasterBody() const {
    TMemoryStream plain;
    WriteBytes(plain, sections_);
    // Writing left the position at the end; the encoder has to read from the start.
    plain.SetPosition(0);
    return EncodeBody(plain, kCompressionLevel);
}

// Compression must come first, because encrypted bytes hardly shrink. Reading the body back means
// undoing AES, then Blowfish, then LZMA.
std::string TDefFileBuilder::EncodeBody(TStream& plain, int level) {
    TMemoryStream lzma;
    {
        TLZMADataCompressor compressor(lzma, level);
        compressor.CompressFromStream(plain, -1);
        compressor.Finish();
    }
    lzma.SetPosition(0);
    TMemoryStream blowfish;
    TBlowFishEncryptor(BlowfishConstructionText(), MasterBlowfishPassword()).Encode(lzma, blowfish);
    blowfish.SetPosition(0);
    TMemoryStream body;
    TAESEncryptor(MasterAesPassword()).Encode(blowfish, body);
    return BytesOf(body);
}

// Every list gets a size and a block, even an empty one. No type is stored, so a list is known
// only by its place and the order must stay that of the section types.
std::string TDefFileBuilder::ConstantPart() const {
    std::string part;
    for (std::size_t i = 0; i < constant_.size(); ++i) {
        // Loaded plainly, so that duplicates stay, then saved through the layers.
        TDefLookupList list(kLookupListNames[i]);
        TMemoryStream entries;
        WriteBytes(entries, EncodeEntries(constant_[i]));
        entries.SetPosition(0);
        list.LoadFromStream(entries, -1);
        list.SetEncoded(true);
        TMemoryStream block;
        list.SaveToStream(block, 0);
        if (block.Size() > std::numeric_limits<std::uint32_t>::max())
            throw WideException(u"TDefFileBuilder: lookup list too large");
        // The size is that of the encoded block, not of the plain entries.
        AppendU32(part, static_cast<std::uint32_t>(block.Size()));
        part += BytesOf(block);
    }
    return part;
}

void TDefFileBuilder::WriteMasterFile(const std::u16string& path) const {
    if (DefVersion > kMaxDefVersion)
        throw WideException(u"TDefFileBuilder: definitions version " + WideIntToStr(DefVersion) +
                            u" does not fit the header");
    // Built before the old file is deleted, so a failure while encoding leaves that file in place.
    const std::string body = MasterBody();
    // A fresh file gets its header from the stream, extension included when the engine
    // version asks for one.
    if (WideFileExists(path) && !BaseFileSystem().DeleteFile(path))
        RaiseLastWideOSError();
    TDefFileStream stream(path, false, MinEngineVersionHigh, MinEngineVersionLow);
    stream.SetDefVersion(DefVersion);
    stream.SetMinEngineVersionHigh(MinEngineVersionHigh);
    stream.SetMinEngineVersionLow(MinEngineVersionLow);
    stream.SetHeaderReserved(HeaderReserved);
    stream.SetExtensionByte(ExtensionByte);
    WriteBytes(stream, body);
    stream.Finish();
}

void TDefFileBuilder::WriteConstantPart(const std::u16string& path) const {
    // Encoded before fmCreate truncates an existing file, so an error here does not destroy it.
    const std::string part = ConstantPart();
    TWideFileStream file(path, fmCreate);
    WriteBytes(file, part);
}

} // namespace vm
