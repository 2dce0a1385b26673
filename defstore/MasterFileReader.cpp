/*
 * Reads a definitions master file: its header, its encrypted and compressed layers, its sections
 * and its constant part. A body passes through AES, then Blowfish, then LZMA, either with whole
 * layers held in memory (DecodeLayers) or with the two ciphers undone piece by piece as
 * TDecipheringStream is read. The resulting plain bytes are cut into sections by TSectionReader,
 * which checks every payload against the data left. Damaged fields are refused with messages that
 * name the field and its place.
 */
#include "defstore/MasterFileReader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "defstore/AESDecryptor.h"
#include "defstore/BlowFishCipher.h"
#include "defstore/BlowFishDecryptor.h"
#include "defstore/DefFile.h"
#include "defstore/DefLookupList.h"
#include "defstore/DefPasswords.h"
#include "defstore/LZMADataDecompressor.h"
#include "platform/Unicode.h"

namespace vm {

// Breaks the build if the number of lists in the constant part and the number of lookup lists
// drift apart.
static_assert(kConstantListCount == kLookupListCount);

namespace {

constexpr char kMagic[] = "KX4";
// The digits fill offsets 3 to 6, right after the three magic characters, which is why the next
// field starts at 7.
constexpr std::size_t kVersionOffset = 3;
constexpr std::size_t kVersionDigits = 4;

// Bytes of a damaged field as a message shows them: printable ASCII as it is.
std::string Printable(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        // Where char is signed, byte 0xFF would otherwise become -1 and print as more than two hex
        // digits.
        const auto b = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped too, since messages put the text in quotes and a
        // backslash starts an escape. A line feed shows as \x0A.
        if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            text += escaped;
        }
    }
    return text;
}

std::string ByteCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Works for types read from damaged files as well: a number outside both tables is shown as it is
// rather than used as an index.
std::string TypeName(int type) {
    if (type >= 0 && type < kProviderCount)
        return ToUtf8(kProviderSections[static_cast<std::size_t>(type)].name);
    if (type >= kFirstLookupList && type <= kLastLookupList)
        return ToUtf8(kLookupListNames[static_cast<std::size_t>(type - kFirstLookupList)]);
    return "type " + std::to_string(type);
}

std::string ActionName(int action) {
    switch (action) {
    case saAdd:
        return "add";
    case saRemove:
        return "remove";
    case saUpdate:
        return "update";
    default:
        return "action " + std::to_string(action);
    }
}

// "payload of section 2 (Cookie add)"
std::string SectionField(const char* what, std::size_t index, const TMasterSection& section) {
    return std::string(what) + " of section " + std::to_string(index) + " (" +
           TypeName(section.type) + " " + ActionName(section.action) + ")";
}

// Clears a list's encoded mark however its load ends.
class EncodedMark {
public:
    explicit EncodedMark(TDefLookupList& list) : list_(list) { list_.SetEncoded(true); }
    ~EncodedMark() { list_.SetEncoded(false); }
    EncodedMark(const EncodedMark&) = delete;
    EncodedMark& operator=(const EncodedMark&) = delete;

private:
    TDefLookupList& list_;
};

} // namespace

// ---- header --------------------------------------------------------------------------

TMasterHeader ReadMasterHeader(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
    // The head span need not hold the whole file, so the extension length is judged by fileSize.
    // It must still reach the extension byte when there is one.
    const TByteReader file(head, "master file");
    file.Need(0, kDefHeaderSize, "header");
    TMasterHeader h;
    const std::string_view magic = file.Chars(0, 3, "magic");
    if (magic != kMagic)
        file.Refuse(0, "magic", "is \"" + Printable(magic) + "\", not \"" + kMagic + "\"");
    const std::string_view digits =
        file.Chars(kVersionOffset, kVersionDigits, "definitions version");
    // Four digits give at most 9999, which fits the 16-bit field; "0123" gives 123.
    unsigned version = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            file.Refuse(kVersionOffset, "definitions version",
                        "is \"" + Printable(digits) + "\", not four decimal digits");
        version = version * 10 + static_cast<unsigned>(c - '0');
    }
    h.defVersion = static_cast<std::uint16_t>(version);
    h.minEngineVersionHigh = file.U32(7, "MinEngineVersionHigh");
    h.minEngineVersionLow = file.U32(11, "MinEngineVersionLow");
    h.bodyCrc = file.U32(15, "body CRC");
    h.reserved = file.I16(19, "reserved");
    h.bodyOffset = kDefHeaderSize;
    if (!h.HasExtension())
        return h;

    h.extensionLength = file.U32(kDefHeaderSize, "extension length");
    const std::uint64_t payloadAt = kDefHeaderSize + 4;
    // A file that ends before the payload counts as 0 bytes following, where a plain subtraction
    // would wrap to a huge number.
    const std::uint64_t follows = fileSize > payloadAt ? fileSize - payloadAt : 0;
    if (h.extensionLength > follows)
        file.Refuse(kDefHeaderSize, "extension length",
                    "is " + std::to_string(h.extensionLength) + ", but only " + ByteCount(follows) +
                        " follow");
    if (h.extensionLength > 0)
        h.extensionByte = file.U8(payloadAt, "extension byte");
    // The body starts after the 4-byte length and the extension itself: a length of 10 puts it 14
    // bytes past the fixed header, a length of 0 puts it 4 bytes past.
    h.bodyOffset = payloadAt + h.extensionLength;
    return h;
}

// ---- layers --------------------------------------------------------------------------

TLayerPasswords MasterLayerPasswords() {
    return {MasterAesPassword(), MasterBlowfishPassword()};
}

TLayerPasswords ConstantLayerPasswords() {
    return {ConstantAesPassword(), ConstantBlowfishPassword()};
}

struct TDecipheringStream::Impl {
    Impl(const TLayerPasswords& passwords)
        : aes(passwords.aes), blowfish(BlowfishConstructionText()) {
        blowfish.InitKey(passwords.blowfish);
        feedback = blowfish.InitialFeedback();
    }
    TAESBlockDecryptor aes;
    TBlowFishCipher blowfish;
    // Chaining state of the Blowfish layer; it has to carry over from one piece to the next, or
    // each later piece would start decoding wrongly.
    std::uint64_t feedback = 0;
};

TDecipheringStream::TDecipheringStream(TStream& source, std::int64_t limit,
                                       const TLayerPasswords& passwords)
    : impl_(std::make_unique<Impl>(passwords)), source_(source) {
    // A negative limit means no limit beyond the end of the source.
    std::int64_t available = std::max<std::int64_t>(source.Size() - source.Position(), 0);
    if (limit >= 0)
        available = std::min(available, limit);
    // The layer opens with one AES block of its own, whose decrypted bytes 4 to 7 hold the length
    // of the data without padding.
    std::array<std::uint8_t, 16> header{};
    if (available < 16)
        throw WideException(u"Stream read error");
    source.ReadBuffer(header.data(), header.size());
    impl_->aes.Blocks(header.data(), header.data(), header.size());
    length_ = TByteReader(header).U32(4, "length");
    // A garbled length (wrong password, damaged file) must not drive the decoding beyond
    // what the source can supply.
    cipherLeft_ = (length_ + 15) / 16 * 16;
    // The available count still includes the 16 header bytes already read, hence the subtraction.
    // For a length of 20, cipherLeft_ is 32, so at least 48 bytes must have been available;
    // surplus bytes are left unread.
    if (cipherLeft_ > available - 16)
        throw WideException(u"Stream read error");
    plainLeft_ = length_;
    // A whole number of AES and Blowfish blocks: only the last piece ends in a partial one.
    constexpr std::size_t kPiece = 256 * 1024;
    // An empty layer gets an empty buffer, and Read then never calls Fill because plainLeft_ is 0.
    buffer_.resize(static_cast<std::size_t>(std::min<std::int64_t>(cipherLeft_, kPiece)));
}

TDecipheringStream::~TDecipheringStream() = default;

// Replaces the buffer with the next piece, so it may run only when at_ has reached end_. For a
// length of 20 it reads and AES-decrypts 32 bytes, but passes only 20 to Blowfish and drops the 12
// bytes of padding.
void TDecipheringStream::Fill() {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(cipherLeft_, static_cast<std::int64_t>(buffer_.size())));
    source_.ReadBuffer(buffer_.data(), static_cast<std::int64_t>(n));
    cipherLeft_ -= static_cast<std::int64_t>(n);
    impl_->aes.Blocks(buffer_.data(), buffer_.data(), n);
    // The padding of the last AES block is no data.
    const auto plain = static_cast<std::size_t>(std::min<std::int64_t>(plainLeft_, n));
    plainLeft_ -= static_cast<std::int64_t>(plain);
    impl_->blowfish.DecodeChunk(buffer_.data(), buffer_.data(), plain, impl_->feedback);
    at_ = 0;
    end_ = plain;
}

// Refills as often as needed, so fewer than count bytes come back only at the end of the data.
std::int64_t TDecipheringStream::Read(void* buffer, std::int64_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t total = 0;
    while (total < count) {
        if (at_ == end_) {
            if (plainLeft_ == 0)
                break;
            Fill();
        }
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(count - total, static_cast<std::int64_t>(end_ - at_)));
        std::memcpy(out + total, buffer_.data() + at_, n);
        at_ += n;
        total += static_cast<std::int64_t>(n);
    }
    position_ += total;
    return total;
}

std::int64_t TDecipheringStream::Write(const void*, std::int64_t) {
    return 0;
}

// Deciphered bytes are not kept, so the stream only runs forward. Seeking to the current position
// succeeds, which lets callers ask for it; other targets give -1 and move nothing.
std::int64_t TDecipheringStream::Seek(std::int64_t offset, SeekOrigin origin) {
    const std::int64_t target = SeekPosition(position_, length_, offset, origin);
    return target == position_ ? position_ : -1;
}

void TDecipheringStream::SetSize(std::int64_t) {
    throw WideException(u"TDecipheringStream.SetSize: the stream is read only");
}

void DecipherLayers(TStream& source, TMemoryStream& lzma, const TLayerPasswords& passwords) {
    // Both ciphers work in one buffer: the AES layer is read and decrypted into it, and
    // the Blowfish layer decoded where it lies.
    TMemoryStream deciphered;
    TAESDecryptor(passwords.aes).Decode(source, deciphered);
    TBlowFishDecryptor(BlowfishConstructionText(), passwords.blowfish).DecodeInPlace(deciphered);
    deciphered.SetPosition(0);
    // An empty destination takes over the buffer without a copy; otherwise the bytes are written
    // at the destination's current position.
    if (lzma.Size() == 0)
        lzma.Swap(deciphered);
    else
        lzma.WriteBuffer(deciphered.Memory(), deciphered.Size());
    // The decompressor reads from the current position and derives its output limit from the bytes
    // after it, so the stream must be rewound first.
    lzma.SetPosition(0);
}

void DecompressLayer(TMemoryStream& lzma, TStream& dest) {
    TLZMADataDecompressor(lzma).DecompressToStream(dest, -1);
}

void DecodeLayers(TStream& source, TStream& dest, const TLayerPasswords& passwords) {
    TMemoryStream lzma;
    DecipherLayers(source, lzma, passwords);
    DecompressLayer(lzma, dest);
}

// ---- sections ------------------------------------------------------------------------

bool TMasterSection::IsLookupList() const {
    return type >= kFirstLookupList && type <= kLastLookupList;
}

// Such a section has a payload of 0 bytes whatever its count says, so the payload check could not
// catch an absurd record count.
bool TMasterSection::HasEmptyRecords() const {
    return type < kProviderCount && (action == saAdd || action == saUpdate) && recordSize == 0 &&
           recordCount != 0;
}

// A lookup list holds one block whose byte length stands in recordSize, and its count is ignored.
// Otherwise 3 added records of 100 bytes take 300 bytes, and 3 removals take 12, 4 for each. Other
// actions carry no payload.
std::uint64_t SectionPayloadSize(std::uint8_t type, std::uint8_t action, std::uint32_t recordSize,
                                 std::uint32_t recordCount) {
    if (type >= kFirstLookupList && type <= kLastLookupList)
        return recordSize;
    if (action == saAdd || action == saUpdate)
        return std::uint64_t{recordSize} * recordCount; // below 2^64: no overflow
    if (action == saRemove)
        return std::uint64_t{4} * recordCount;
    return 0;
}

// Returns false at the end of the data. The reader moves on only after header and payload have
// passed their checks, so a refused section leaves it where it was.
bool TSectionReader::Next(TMasterSection& section) {
    if (at_ >= data_.Size())
        return false;
    const TByteReader header =
        data_.Slice(at_, kSectionHeaderSize, "header of section " + std::to_string(index_));
    section.type = header.U8(0, "type");
    section.action = header.U8(1, "action");
    section.recordSize = header.U32(2, "record size");
    section.recordCount = header.U32(6, "record count");
    section.offset = at_;
    const std::size_t payloadAt = at_ + kSectionHeaderSize;
    const std::uint64_t bytes =
        SectionPayloadSize(section.type, section.action, section.recordSize, section.recordCount);
    // Compared as a 64-bit size before the casts below, which could cut it short where size_t is
    // 32 bits wide.
    if (!data_.Has(payloadAt, bytes))
        data_.RefuseShort(payloadAt, bytes, SectionField("payload", index_, section));
    section.payload = data_.Slice(payloadAt, static_cast<std::size_t>(bytes), "payload");
    at_ = payloadAt + static_cast<std::size_t>(bytes);
    ++index_;
    return true;
}

std::vector<TMasterSection> ReadSections(std::span<const std::uint8_t> plain) {
    std::vector<TMasterSection> sections;
    TSectionReader reader(plain);
    TMasterSection section;
    while (reader.Next(section)) {
        // The record size sits 2 bytes into the section header, after type and action, so the
        // message points at that field.
        if (section.HasEmptyRecords())
            TByteReader(plain, "sections")
                .Refuse(section.offset + 2, SectionField("record size", sections.size(), section),
                        "is 0 for " + std::to_string(section.recordCount) + " records");
        sections.push_back(section);
    }
    return sections;
}

// ---- constant part -------------------------------------------------------------------

std::int64_t ReadConstantPart(TStream& part,
                              const std::array<TDefLookupList*, kConstantListCount>& lists) {
    // The blocks carry no names, so the order of the lists must match their order in the part. The
    // result is the number of bytes left after the last block.
    const std::int64_t size = part.Size();
    for (TDefLookupList* list : lists) {
        const std::int64_t at = part.Position();
        const std::string name = ToUtf8(list->Name());
        std::uint8_t lengthBytes[4];
        const std::int64_t got = part.Read(lengthBytes, 4);
        // A short or failed read becomes a span of 0 to 4 bytes, so the length field is refused at
        // its own offset instead of being built from unset bytes.
        const TByteReader field(
            std::span(lengthBytes, static_cast<std::size_t>(std::clamp<std::int64_t>(got, 0, 4))),
            "constant part", static_cast<std::uint64_t>(at));
        const std::uint32_t length = field.U32(0, name + " length");
        // Checked here rather than left to the layers: a block must not be cut short.
        const std::int64_t left = std::max<std::int64_t>(size - part.Position(), 0);
        if (length > left)
            throw EByteReadError::Short("constant part", name + " block",
                                        static_cast<std::uint64_t>(at) + 4, length,
                                        static_cast<std::uint64_t>(left));
        // Declared before the load so that it also covers a load that throws; it ends with this
        // pass of the loop.
        const EncodedMark mark(*list);
        // The next length is read from wherever this leaves the part, so the load has to end
        // exactly at the end of its block.
        list->LoadFromStream(part, length);
    }
    return std::max<std::int64_t>(size - part.Position(), 0);
}

} // namespace vm
