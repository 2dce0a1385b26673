/*
 * Turns the raw sectors of an NTFS volume into checked MFT records, attributes and cluster runs.
 * Both constructors end in Open, which works out the volume's geometry from the boot sector and
 * then calls LoadMftRuns to map the MFT; the look-ups depend on that state. A record number goes
 * through RecordToSector and ReadSectors, then ReadRecord checks the signature and applies the
 * fixups before attributes are walked. Found attributes are views into the caller's record buffer,
 * so the buffer must outlive them and must not be refilled while they are in use. Damage met while
 * opening raises through Fail, while the later look-ups mostly answer false or an empty result.
 */
#include "diskenum/LogicalNTFSDisk.h"

#include <algorithm>
#include <cstring>

#include "platform/BaseFileSystem.h"
#include "platform/ByteReader.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/KernelHandles.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

constexpr std::uint32_t kEndOfAttributes = 0xFFFFFFFFu;
// The least length NextAttribute accepts. It keeps the walk moving and guarantees that the type,
// flag and name-length fields, which lie in the first 24 bytes, can be read from any attribute it
// returns.
constexpr std::size_t kAttributeHeader = 24;
// An attribute list larger than this is damage: a record holds far fewer attributes.
constexpr std::uint64_t kMaxAttributeListBytes = 1u << 20;
// The MFT's own data is described by at most this many pieces.
constexpr std::size_t kMaxMftPieces = 4096;

const char* const kContext = "MFT record";

std::u16string Number(std::uint64_t value) {
    return FromUtf8(std::to_string(value));
}

std::u16string DriveName(char16_t drive) {
    return std::u16string(1, drive);
}

// The raw volume as a stream; the stream closes its handle.
class TVolumeStream : public THandleStream {
public:
    explicit TVolumeStream(HANDLE handle) : THandleStream(handle) {}
    ~TVolumeStream() override { CloseHandle(handle_); }
};

// Sharing for writing is needed because a mounted volume is normally in use by the system and
// other programs; without it the open would fail.
HANDLE OpenVolume(char16_t drive) {
    // Read-only: the sweep never writes to a volume.
    return BaseFileSystem().CreateFile(u"\\\\.\\" + DriveName(drive) + u":", GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, 0);
}

// Both INVALID_HANDLE_VALUE and 0 count as a failed open.
bool ValidHandle(HANDLE handle) {
    return handle != INVALID_HANDLE_VALUE && handle != 0;
}

} // namespace

// ---- attributes ----------------------------------------------------------------------

std::uint32_t TNtfsAttribute::Type() const {
    return TByteReader(record_, kContext).U32(offset_, "attribute type");
}

bool TNtfsAttribute::NonResident() const {
    return TByteReader(record_, kContext).U8(offset_ + 8, "non-resident flag") != 0;
}

std::uint16_t TNtfsAttribute::Flags() const {
    return TByteReader(record_, kContext).U16(offset_ + 12, "attribute flags");
}

std::uint8_t TNtfsAttribute::NameLength() const {
    return TByteReader(record_, kContext).U8(offset_ + 9, "attribute name length");
}

std::u16string TNtfsAttribute::Name() const {
    // The slice makes the header's offsets relative to the attribute and bounds them by its
    // length, so a bad name offset raises instead of reading the neighbouring attribute.
    const TByteReader attribute =
        TByteReader(record_, kContext).Slice(offset_, length_, "attribute");
    const std::uint8_t length = attribute.U8(9, "attribute name length");
    if (length == 0)
        return {};
    return attribute.Utf16(attribute.U16(10, "attribute name offset"), length, "attribute name");
}

std::span<const std::uint8_t> TNtfsAttribute::Value() const {
    if (NonResident())
        return {};
    const TByteReader attribute =
        TByteReader(record_, kContext).Slice(offset_, length_, "attribute");
    return attribute.Span(attribute.U16(20, "value offset"), attribute.U32(16, "value length"),
                          "attribute value");
}

std::span<const std::uint8_t> TNtfsAttribute::RunList() const {
    if (!NonResident())
        return {};
    const TByteReader attribute =
        TByteReader(record_, kContext).Slice(offset_, length_, "attribute");
    // The tail may hold padding after the last run; DecodeRun stops at the zero byte that ends the
    // list, so the end need not be exact here.
    return attribute.Tail(attribute.U16(32, "run list offset"), "run list").Bytes();
}

std::uint8_t TNtfsAttribute::CompressionUnit() const {
    if (!NonResident())
        return 0;
    return TByteReader(record_, kContext)
        .Slice(offset_, length_, "attribute")
        .U8(34, "compression unit");
}

std::uint64_t TNtfsAttribute::LowestVcn() const {
    if (!NonResident())
        return 0;
    return TByteReader(record_, kContext)
        .Slice(offset_, length_, "attribute")
        .U64(16, "lowest VCN");
}

// The non-resident size occupies bytes 48 to 55, beyond the 24 bytes NextAttribute guarantees, so
// a short non-resident attribute raises EByteReadError here.
std::uint64_t TNtfsAttribute::DataSize() const {
    const TByteReader attribute =
        TByteReader(record_, kContext).Slice(offset_, length_, "attribute");
    if (NonResident())
        return attribute.U64(48, "real size");
    return attribute.U32(16, "value length");
}

std::span<const std::uint8_t> TNtfsAttribute::Content() const {
    return NonResident() ? RunList() : Value();
}

// ---- opening -------------------------------------------------------------------------

TLogicalNTFSDisk::TLogicalNTFSDisk(char16_t drive) : drive_(drive) {
    const HANDLE handle = OpenVolume(drive);
    if (!ValidHandle(handle)) {
        // Taken before the message is built, because later calls could replace the thread's last
        // error.
        const DWORD error = GetLastError();
        Fail(u"Failed to open drive \"" + DriveName(drive) + u"\". " + WideSysErrorMessage(error) +
             u" (" + Number(error) + u")");
    }
    // The stream owns the handle from here on. If Open throws, the already constructed volume_
    // member is destroyed and the handle is closed with it.
    volume_ = std::make_unique<TVolumeStream>(handle);
    Open();
}

TLogicalNTFSDisk::TLogicalNTFSDisk(char16_t drive, std::unique_ptr<TStream> volume)
    : drive_(drive), volume_(std::move(volume)) {
    if (!volume_)
        Fail(u"No volume given for drive " + DriveName(drive) + u":");
    Open();
}

TLogicalNTFSDisk::~TLogicalNTFSDisk() = default;

void TLogicalNTFSDisk::Fail(const std::u16string& text) const {
    throw WideException(u"TLogicalNTFSDisk.Create: " + text);
}

bool TLogicalNTFSDisk::IsNtfsBootSector(std::span<const std::uint8_t> sector) {
    // Eleven bytes are the 3 skipped at the start plus the 8 of the name, so the comparison stays
    // inside the span.
    return sector.size() >= 11 && std::memcmp(sector.data() + 3, "NTFS    ", 8) == 0;
}

bool TLogicalNTFSDisk::DriveHasNtfsVolume(char16_t drive) {
    const HANDLE handle = OpenVolume(drive);
    if (!ValidHandle(handle))
        return false;
    TVolumeStream volume(handle);
    // A whole sector is read although only 11 bytes are examined, since raw volumes are read in
    // whole sectors.
    std::uint8_t sector[kSectorSize];
    return volume.Seek(0, SeekOrigin::Begin) == 0 &&
           volume.Read(sector, kSectorSize) == kSectorSize && IsNtfsBootSector(sector);
}

// The order of the steps matters: ReadSectors needs volumeSectors_, the cluster checks need
// sectorsPerCluster_, and LoadMftRuns needs the record size and mftStartSector_. Each value is
// checked before the next is derived from it.
void TLogicalNTFSDisk::Open() {
    const std::int64_t size = volume_->Size();
    // A stream that gives no positive size leaves 0 here, meaning unknown; the boot sector's count
    // is then used alone.
    volumeSectors_ = size > 0 ? static_cast<std::uint64_t>(size) / kSectorSize : 0;
    std::vector<std::uint8_t> boot(kSectorSize);
    if (volume_->Seek(0, SeekOrigin::Begin) != 0 ||
        volume_->Read(boot.data(), kSectorSize) != kSectorSize)
        Fail(u"Cannot read the boot sector of drive " + DriveName(drive_) + u":");
    const TByteReader reader(boot, "boot sector");
    // This host's partition type: 7 when the boot sector names NTFS.
    const unsigned partitionType = IsNtfsBootSector(boot) ? 7 : 0;
    if (partitionType != 7)
        Fail(u"Volume " + DriveName(drive_) + u": has an unexpected format (" +
             Number(partitionType) + u").");
    const std::uint16_t bytesPerSector = reader.U16(11, "bytes per sector");
    if (bytesPerSector != kSectorSize)
        Fail(u"Sector size must be 512 bytes, not " + Number(bytesPerSector));
    const std::uint16_t signature = reader.U16(510, "signature");
    if (signature != 43605)
        Fail(u"Partition signature must be 43605, not " + Number(signature));
    sectorsPerCluster_ = reader.U8(13, "sectors per cluster");
    // A power of two shares no bit with the number below it: 8 & 7 is 0 and passes, 6 & 5 is 4 and
    // is refused. Zero is tested apart because later code divides by this value.
    if (sectorsPerCluster_ == 0 || (sectorsPerCluster_ & (sectorsPerCluster_ - 1)) != 0)
        Fail(u"Sectors per cluster must be a power of two, not " + Number(sectorsPerCluster_));
    bytesPerCluster_ = kSectorSize * sectorsPerCluster_;
    if (reader.U8(16, "number of FATs") != 0)
        Fail(u"Partition was marked as NTFS but contains FAT data");
    std::uint64_t totalSectors = reader.U64(40, "total sectors");
    // The smaller count wins, so an image cut short is not read past its end and a boot sector
    // that claims too little is still respected.
    if (volumeSectors_ != 0)
        totalSectors = std::min(totalSectors, volumeSectors_);
    volumeSectors_ = totalSectors;
    totalClusters_ = totalSectors / sectorsPerCluster_;
    const std::uint64_t mftCluster = reader.U64(48, "MFT cluster");
    // This also refuses a volume of no clusters, since any cluster number is then at or above
    // totalClusters_.
    if (mftCluster == 0 || mftCluster >= totalClusters_)
        Fail(u"The MFT cluster " + Number(mftCluster) + u" lies outside the volume");
    mftStartSector_ = mftCluster * sectorsPerCluster_;
    // What the NTFS volume-data call answers: the record size from the boot sector, in
    // clusters when positive, else as a power of two.
    const auto perRecord = static_cast<std::int8_t>(reader.U8(64, "clusters per MFT record"));
    // The byte is signed. With 4096-byte clusters, 2 gives 8192 bytes, while 0xF6 is -10 and gives
    // 1 << 10 = 1024. Values of -31 and below give 0, and 0 itself gives 1; both are refused by
    // the range check that follows.
    const std::uint64_t recordSize = perRecord > 0     ? std::uint64_t(perRecord) * bytesPerCluster_
                                     : perRecord > -31 ? std::uint64_t(1) << -perRecord
                                                       : 0;
    if (recordSize < kSectorSize || recordSize > 65536 || (recordSize & (recordSize - 1)) != 0)
        Fail(u"Unsupported MFT record size " + Number(recordSize));
    recordSize_ = static_cast<std::uint32_t>(recordSize);
    sectorsPerRecord_ = recordSize_ / kSectorSize;

    // An early test that the MFT is where the boot sector puts it. The fixups are not applied to
    // this copy; LoadMftRuns reads record 0 again through ReadRecord.
    std::vector<std::uint8_t> first(4 * kSectorSize);
    if (!ReadSectors(4, first.data(), mftStartSector_) || !HasSignature(first, "FILE"))
        Fail(u"Magic ID \"FILE\" expected but not found");
    LoadMftRuns();
    if (recordCount_ == 0)
        Fail(u"The MFT of drive " + DriveName(drive_) + u": has no extents");
}

// ---- sectors and records -------------------------------------------------------------

bool TLogicalNTFSDisk::ReadSectors(std::uint32_t count, std::uint8_t* buffer,
                                   std::uint64_t sector) {
    const std::int64_t bytes = std::int64_t(count) * kSectorSize;
    // Written as a subtraction so that sector + count cannot overflow. With 1000 sectors, 4
    // sectors at 998 are refused because only 2 are left. The bound also keeps the byte offset
    // computed below in range.
    if (sector > volumeSectors_ || count > volumeSectors_ - sector) {
        ReportWarning(u"Failed to read from disk: sectors " + Number(sector) + u" to " +
                      Number(sector + count) + u" lie beyond the volume");
        return false;
    }
    // A short read counts as a failure, so true means the whole buffer was filled.
    if (volume_->Seek(std::int64_t(sector * kSectorSize), SeekOrigin::Begin) < 0 ||
        volume_->Read(buffer, bytes) != bytes) {
        const DWORD error = GetLastError();
        ReportWarning(u"Failed to read from disk: " + WideSysErrorMessage(error));
        return false;
    }
    return true;
}

std::uint64_t TLogicalNTFSDisk::ClusterToSector(std::uint64_t lcn) const {
    return lcn * sectorsPerCluster_;
}

bool TLogicalNTFSDisk::ClusterRangeValid(std::uint64_t lcn, std::uint64_t length) const {
    // Refusing a zero length matters to the callers that loop until enough clusters are gathered.
    // With 1000 clusters, 10 at cluster 990 pass and 11 do not; subtracting after the lcn test
    // avoids overflow.
    return length != 0 && lcn < totalClusters_ && length <= totalClusters_ - lcn;
}

std::optional<std::uint64_t> TLogicalNTFSDisk::RecordToSector(std::uint64_t n,
                                                              std::uint32_t& maxSectors) const {
    // Before any extent is known the MFT is taken as contiguous from its start sector. LoadMftRuns
    // relies on this to read record 0, which tells where the extents are.
    if (mftRuns_.empty())
        return mftStartSector_ + n * sectorsPerRecord_;
    // The last entry is the terminator and only supplies the end of the run before it. Example
    // with 8 sectors per cluster and 2 per record: runs at cluster 100 from record 0 and at
    // cluster 500 from record 64, terminator 96. Record 70 falls in the second run, at sector 500
    // * 8 + 6 * 2 = 4012, with (32 - 6) * 2 = 52 sectors left.
    for (std::size_t i = 0; i + 1 < mftRuns_.size(); ++i) {
        const TNtfsRun& run = mftRuns_[i];
        const std::uint64_t records = mftRuns_[i + 1].FirstRecord - run.FirstRecord;
        if (n < run.FirstRecord + records) {
            const std::uint64_t left = (records - (n - run.FirstRecord)) * sectorsPerRecord_;
            if (maxSectors != 0 && maxSectors > left)
                maxSectors = static_cast<std::uint32_t>(left);
            return ClusterToSector(run.Lcn) + (n - run.FirstRecord) * sectorsPerRecord_;
        }
    }
    return std::nullopt;
}

bool TLogicalNTFSDisk::ReadRecord(std::uint64_t n, std::span<std::uint8_t> buffer) {
    if (buffer.size() < recordSize_)
        return false;
    // Zero asks RecordToSector not to narrow the count, as exactly one record is read.
    std::uint32_t sectors = 0;
    const auto sector = RecordToSector(n, sectors);
    // The signature is tested before the fixups change the buffer. On failure the buffer may
    // already hold the bytes read, so its old contents must not be relied on.
    return sector && ReadSectors(sectorsPerRecord_, buffer.data(), *sector) &&
           HasSignature(buffer, "FILE") && ApplyFixups(buffer, "FILE", recordSize_);
}

bool TLogicalNTFSDisk::HasSignature(std::span<const std::uint8_t> buffer,
                                    std::string_view signature) {
    // Byte 5 is the high byte of the update sequence offset, so this also demands an offset below
    // 256.
    return buffer.size() >= 6 && signature.size() == 4 &&
           std::memcmp(buffer.data(), signature.data(), 4) == 0 && buffer[5] == 0;
}

bool TLogicalNTFSDisk::ApplyFixups(std::span<std::uint8_t> buffer, std::string_view signature,
                                   std::size_t length) {
    // Eight bytes cover the signature and the two 16-bit fields read below.
    if (buffer.size() < 8 || length > buffer.size())
        return false;
    if (signature.empty()) {
        bool known = false;
        for (const std::string_view s : {"FILE", "INDX", "RSTR", "RCRD"})
            known = known || std::memcmp(buffer.data(), s.data(), 4) == 0;
        if (!known)
            return false;
    } else if (signature.size() != 4 || std::memcmp(buffer.data(), signature.data(), 4) != 0) {
        return false;
    }
    const TByteReader reader(buffer, kContext);
    const std::size_t u = reader.U16(4, "update sequence offset");
    const std::size_t c = reader.U16(6, "update sequence count");
    if (c == 0 || length == 0 || length % kSectorSize != 0 || length < u || (u & 1) != 0)
        return false;
    const std::size_t s = c - 1;
    // The count covers the sequence number plus one saved word per sector, so a 1024-byte record
    // needs a count of 3. The whole array must also lie within length, which keeps the copies
    // below in bounds.
    if (s == 0 || length < u + 2 * c || length / kSectorSize != s)
        return false;
    const std::uint16_t v = reader.U16(u, "update sequence number");
    // Each sector's last two bytes must equal the sequence number and are then replaced by the
    // saved word. With the array at 48 in a 1024-byte record, the word at 50 goes to 510 and the
    // one at 52 to 1022.
    for (std::size_t k = 0; k < s; ++k) {
        const std::size_t last = kSectorSize * k + kSectorSize - 2;
        if (reader.U16(last, "sector end") != v)
            return k > 0;
        std::memcpy(buffer.data() + last, buffer.data() + u + 2 + 2 * k, 2);
    }
    return true;
}

// ---- attributes in a record ----------------------------------------------------------

bool TLogicalNTFSDisk::NextAttribute(std::span<const std::uint8_t> record,
                                     TNtfsAttribute& attribute) const {
    const TByteReader reader(record, kContext);
    // The span may be larger than a record, so the smaller of the two sizes bounds the chain.
    const std::size_t limit = std::min<std::size_t>(record.size(), recordSize_);
    std::size_t position = 0;
    // An attribute that is not valid starts the walk at the offset stored at byte 20; otherwise
    // the walk goes on from the end of the given one. On false the attribute is left unchanged, so
    // a caller must stop there rather than ask again.
    if (!attribute.Valid()) {
        const auto first = reader.TryU16(20);
        if (!first)
            return false;
        position = *first;
    } else {
        position = attribute.Offset() + reader.TryU32(attribute.Offset() + 4).value_or(0);
        // An unreadable or zero length leaves the position where it was, and would otherwise
        // return the same attribute for ever.
        if (position <= attribute.Offset())
            return false;
    }
    const auto type = reader.TryU32(position);
    const auto length = reader.TryU32(position + 4);
    // The position is compared with the limit before the subtraction, which would wrap round if
    // the position were beyond it.
    if (!type || !length || *type == 0 || *type == kEndOfAttributes || *length < kAttributeHeader ||
        position > limit || *length > limit - position)
        return false;
    attribute = TNtfsAttribute(record, position, *length);
    return true;
}

bool TLogicalNTFSDisk::FindAttribute(std::span<const std::uint8_t> record, std::uint32_t type,
                                     TNtfsAttribute& attribute, bool unnamedOnly) const {
    const TByteReader reader(record, kContext);
    // Bytes past the in-use size may be remains of older attributes, so the search stops at the
    // first attribute that reaches beyond it. A size that cannot be read becomes 0 and nothing is
    // found.
    const std::size_t inUse = std::min<std::size_t>(
        std::min<std::size_t>(record.size(), recordSize_), reader.TryU32(24).value_or(0));
    // Each step moves on by at least an attribute header, so the walk ends.
    TNtfsAttribute current;
    while (NextAttribute(record, current)) {
        if (current.Offset() + TByteReader(record, kContext).U32(current.Offset() + 4, "length") >
            inUse)
            return false;
        // The result is assigned only on a match, so the caller's attribute is untouched when the
        // search fails.
        if (current.Type() == type && !(unnamedOnly && current.NameLength() != 0)) {
            attribute = current;
            return true;
        }
    }
    return false;
}

std::vector<TNtfsListEntry>
TLogicalNTFSDisk::AttributeListEntries(std::span<const std::uint8_t> record, bool* readable) {
    std::vector<TNtfsListEntry> entries;
    TNtfsAttribute list;
    if (readable != nullptr)
        *readable = true;
    if (!FindAttribute(record, kAttributeList, list))
        return entries;
    const auto unreadable = [&] {
        if (readable != nullptr)
            *readable = false;
        return std::vector<TNtfsListEntry>();
    };
    // Declared outside the try block because bytes may refer to it while the entries are parsed.
    // For a resident list, bytes refers to the record itself.
    std::vector<std::uint8_t> loaded;
    std::span<const std::uint8_t> bytes;
    try {
        if (!list.NonResident()) {
            bytes = list.Value();
        } else {
            // The whole list, run by run, up to its real size.
            const std::uint64_t size = list.DataSize();
            if (size == 0 || size > kMaxAttributeListBytes)
                return unreadable();
            const std::span<const std::uint8_t> runs = list.RunList();
            std::size_t position = 0;
            std::uint32_t index = 0;
            std::int64_t lcn = 0;
            std::uint64_t length = 0;
            while (loaded.size() < size) {
                const auto next = DecodeRun(runs, position, length, index, lcn);
                // A negative lcn is refused before the cast would make it huge. The length cap
                // comes before the resize, so a damaged run cannot force a large allocation: with
                // 4096-byte clusters a run may hold at most 257 clusters.
                if (!next || lcn < 0 || !ClusterRangeValid(std::uint64_t(lcn), length) ||
                    length > kMaxAttributeListBytes / bytesPerCluster_ + 1)
                    return unreadable();
                const std::size_t at = loaded.size();
                loaded.resize(at + length * bytesPerCluster_);
                if (!ReadSectors(static_cast<std::uint32_t>(length * sectorsPerCluster_),
                                 loaded.data() + at, ClusterToSector(std::uint64_t(lcn))))
                    return unreadable();
                position = *next;
            }
            // Whole clusters were read, so the slack is cut off before parsing; a 600-byte list in
            // one 4096-byte cluster shrinks to 600. The span is taken only now because a resize
            // may move the buffer.
            loaded.resize(size);
            bytes = loaded;
        }
    } catch (const EByteReadError&) {
        return unreadable();
    }
    const TByteReader reader(bytes, "attribute list");
    std::size_t position = 0;
    // An entry's fixed part is 26 bytes, and a shorter stated length ends the parse, so each pass
    // moves forward. Damage found here keeps the entries already taken and leaves readable true.
    while (reader.Has(position, 26)) {
        const std::uint32_t type = reader.U32(position, "type");
        const std::uint16_t length = reader.U16(position + 4, "entry length");
        if (type == 0 || type == kEndOfAttributes || length < 26 || !reader.Has(position, length))
            break;
        TNtfsListEntry entry;
        entry.Type = type;
        entry.NameLength = reader.U8(position + 6, "name length");
        entry.LowestVcn = reader.U64(position + 8, "lowest VCN");
        // The low 48 bits are the record number and the upper 16 a sequence number, which is
        // dropped: 0x0005000000000123 becomes 0x123.
        entry.Record = reader.U64(position + 16, "record reference") & 0xFFFFFFFFFFFFull;
        // A name that leaves its entry ends the list: the entry is damaged.
        const std::size_t nameAt = reader.U8(position + 7, "name offset");
        // Utf16 would only check against the whole list, so the entry's own bound is tested first.
        // In a 32-byte entry, a name of 4 characters at 26 would end at 34 and is refused.
        if (nameAt + 2 * std::size_t(entry.NameLength) > length)
            break;
        entry.Name = reader.Utf16(position + nameAt, entry.NameLength, "attribute name");
        entries.push_back(std::move(entry));
        position += length;
    }
    return entries;
}

bool TLogicalNTFSDisk::FindAttributeAnywhere(std::span<const std::uint8_t>& record,
                                             std::vector<std::uint8_t>& extension,
                                             std::uint32_t type, TNtfsAttribute& attribute,
                                             bool unnamedOnly) {
    if (FindAttribute(record, type, attribute, unnamedOnly))
        return true;
    // Only the first matching entry is followed: if its record cannot be read or lacks the
    // attribute, the search ends with false. The caller's record is redirected to extension only
    // on success, and any attribute found earlier in extension becomes stale once that buffer is
    // reused.
    for (const TNtfsListEntry& entry : AttributeListEntries(record)) {
        if (entry.Type != type || (unnamedOnly && entry.NameLength != 0))
            continue;
        if (extension.size() < recordSize_)
            extension.resize(recordSize_);
        if (!ReadRecord(entry.Record, extension)) {
            extension.clear();
            return false;
        }
        const std::span<const std::uint8_t> found(extension.data(), recordSize_);
        if (FindAttribute(found, type, attribute, unnamedOnly)) {
            record = found;
            return true;
        }
        return false;
    }
    return false;
}

bool TLogicalNTFSDisk::FindStream(std::span<const std::uint8_t>& record,
                                  std::vector<std::uint8_t>& extension, std::uint64_t n,
                                  std::uint32_t index, TNtfsAttribute& attribute) {
    // The count carries over from the base record to the list entries. With two named streams in
    // the base, index 3 means the second entry that qualifies in the list.
    std::uint32_t seen = 0;
    TNtfsAttribute current;
    while (NextAttribute(record, current)) {
        if (current.Type() == kData && current.NameLength() != 0) {
            if (seen == index) {
                attribute = current;
                return true;
            }
            ++seen;
        }
    }
    // Streams the attribute list places in other records, numbered after the base
    // record's own; a stream in several pieces counts once, by its first piece. One
    // extension record may hold many streams: the entry's name tells which is meant.
    for (const TNtfsListEntry& entry : AttributeListEntries(record)) {
        // Entries that point back to record n were counted in the walk above, and those with a
        // non-zero lowest VCN continue a stream already counted.
        if (entry.Type != kData || entry.NameLength == 0 || entry.Record == n ||
            entry.LowestVcn != 0)
            continue;
        if (seen++ != index)
            continue;
        if (extension.size() < recordSize_)
            extension.resize(recordSize_);
        if (!ReadRecord(entry.Record, extension)) {
            ReportWarning(u"Failed to read ADS-MFT entry " + Number(entry.Record));
            // The count has already passed index, so no later entry can match and the call ends
            // with false instead of returning a different stream.
            continue;
        }
        const std::span<const std::uint8_t> found(extension.data(), recordSize_);
        TNtfsAttribute piece;
        while (NextAttribute(found, piece)) {
            // Comparing the name can raise EByteReadError when the name offset is damaged. It is
            // not caught here, so callers must be ready for it.
            if (piece.Type() == kData && piece.NameLength() == entry.NameLength &&
                piece.LowestVcn() == 0 && piece.Name() == entry.Name) {
                attribute = piece;
                record = found;
                return true;
            }
        }
    }
    return false;
}

// ---- run lists -----------------------------------------------------------------------

std::optional<std::size_t> TLogicalNTFSDisk::DecodeRun(std::span<const std::uint8_t> runs,
                                                       std::size_t position, std::uint64_t& length,
                                                       std::uint32_t& runIndex, std::int64_t& lcn) {
    if (position >= runs.size())
        return std::nullopt;
    const std::uint8_t header = runs[position];
    const std::size_t l = header & 15;
    const std::size_t o = header >> 4;
    // A sparse run (no offset) ends the list, as does a field wider than 8 bytes.
    if (l == 0 || o == 0 || l > 8 || o > 8 || runs.size() - position - 1 < l + o)
        return std::nullopt;
    const TByteReader reader(runs, "run list");
    length = reader.UIntN(position + 1, l, "run length");
    std::uint64_t raw = reader.UIntN(position + 1 + l, o, "run offset");
    if (runIndex == 0) {
        lcn = static_cast<std::int64_t>(raw);
    } else {
        // Extends the sign of a short delta: F0 in one byte becomes -16. An 8-byte field already
        // fills the value, and shifting by 64 bits would be undefined.
        if (o < 8 && (raw >> (8 * o - 1)) != 0)
            raw |= ~std::uint64_t(0) << (8 * o);
        // Added as unsigned because damaged deltas could overflow, which is undefined for signed
        // numbers. Callers must check the result for a negative or out-of-range cluster.
        lcn = static_cast<std::int64_t>(static_cast<std::uint64_t>(lcn) + raw);
    }
    ++runIndex;
    return position + 1 + l + o;
}

std::optional<std::uint64_t> TLogicalNTFSDisk::FirstRunLcn(std::span<const std::uint8_t> runs) {
    std::uint64_t length = 0;
    std::uint32_t index = 0;
    std::int64_t lcn = 0;
    // Cluster 0 is refused as well as a negative one, unlike in ExtractRunList, which accepts it.
    if (!DecodeRun(runs, 0, length, index, lcn) || lcn <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(lcn);
}

TNtfsRunArray TLogicalNTFSDisk::ExtractRunList(std::span<const std::uint8_t> record,
                                               std::uint32_t type) const {
    TNtfsRunArray runs;
    TNtfsAttribute attribute;
    // A run outside the volume keeps the runs before it, while an unreadable header gives none. An
    // empty result can thus mean no such attribute, a resident one or damage. Only this record's
    // piece is covered; runs held in extension records are not followed.
    try {
        if (!FindAttribute(record, type, attribute, type == kData) || !attribute.NonResident())
            return runs;
        const std::span<const std::uint8_t> list = attribute.RunList();
        std::size_t position = 0;
        std::uint32_t index = 0;
        std::int64_t lcn = 0;
        std::uint64_t length = 0;
        // Every run takes at least two bytes of the list, so this ends.
        while (const auto next = DecodeRun(list, position, length, index, lcn)) {
            if (lcn < 0 || !ClusterRangeValid(std::uint64_t(lcn), length))
                break;
            // FirstRecord stays 0 here; AppendMftRuns fills it in for the MFT's own runs.
            runs.push_back({std::uint64_t(lcn), length, 0});
            position = *next;
        }
    } catch (const EByteReadError&) {
        runs.clear();
    }
    return runs;
}

void TLogicalNTFSDisk::AppendMftRuns(const TNtfsRunArray& piece) {
    std::uint64_t bytes = 0;
    if (!mftRuns_.empty()) {
        // The terminator's FirstRecord is the record count so far, so it gives the byte position
        // where the new piece begins. It is removed here and a new one is added at the end.
        bytes = mftRuns_.back().FirstRecord * recordSize_;
        mftRuns_.pop_back();
    }
    for (const TNtfsRun& run : piece) {
        // A record past the end of the volume cannot be read; nor can a table of more
        // records than the volume has room for.
        if (bytes / recordSize_ >= volumeSectors_ / sectorsPerRecord_)
            break;
        const auto overlaps = [&](const TNtfsRun& other) {
            // Two half-open ranges overlap when each starts before the other ends. Clusters 100 to
            // 115 and a run starting at 116 only touch and are accepted. Runs of the same piece
            // are compared too, since each is added before the next is tested.
            return run.Lcn < other.Lcn + other.Length && other.Lcn < run.Lcn + run.Length;
        };
        if (std::any_of(mftRuns_.begin(), mftRuns_.end(), overlaps))
            Fail(u"The MFT of drive " + DriveName(drive_) + u": is corrupt: its extent of " +
                 Number(run.Length) + u" clusters at cluster " + Number(run.Lcn) +
                 u" overlaps an earlier extent");
        mftRuns_.push_back({run.Lcn, run.Length, bytes / recordSize_});
        // With 4096-byte clusters and 1024-byte records, a first run of 16 clusters adds 65536
        // bytes, so the next run starts at record 64.
        bytes += run.Length * bytesPerCluster_;
    }
    // Added even for an empty piece: RecordToSector then finds no record, and a count of 0 makes
    // Open refuse the volume.
    mftRuns_.push_back({0, 0, bytes / recordSize_});
    recordCount_ = bytes / recordSize_;
}

void TLogicalNTFSDisk::LoadMftRuns() {
    // The runs must be empty before record 0 is read, so that RecordToSector falls back to the
    // MFT's start sector.
    mftRuns_.clear();
    recordCount_ = 0;
    unreachableRecords_ = 0;
    std::vector<std::uint8_t> base(recordSize_);
    if (!ReadRecord(0, base))
        Fail(u"MFT record 0 of drive " + DriveName(drive_) + u": cannot be read");
    // The records the MFT's first piece says there are; those its extents do not reach
    // are counted as unreachable.
    std::uint64_t described = 0;
    const auto describe = [&](const TNtfsAttribute& attribute) {
        try {
            if (attribute.NonResident() && attribute.LowestVcn() == 0)
                described = attribute.DataSize() / recordSize_;
        } catch (const EByteReadError&) {
        }
    };
    // Must run after the last append, hence the call on both ways out. If 1000 records are
    // described and the extents reach 600, 400 are unreachable.
    const auto count = [&] {
        if (described > recordCount_)
            unreachableRecords_ = described - recordCount_;
    };
    std::vector<TNtfsListEntry> entries;
    // A list that cannot be read looks the same as no list here. The runs in record 0 are then
    // used alone, and the shortfall shows up in unreachableRecords_.
    for (const TNtfsListEntry& entry : AttributeListEntries(base))
        if (entry.Type == kData && entry.NameLength == 0)
            entries.push_back(entry);
    if (entries.empty()) {
        TNtfsAttribute attribute;
        if (FindAttribute(base, kData, attribute, true))
            describe(attribute);
        AppendMftRuns(ExtractRunList(base, kData));
        count();
        return;
    }
    // The pieces in list order; each must go on where the last ended. Extension records
    // are read through the extents known so far.
    std::vector<std::uint8_t> extension(recordSize_);
    // Counts the clusters mapped so far, which is the lowest VCN the next piece must have: after
    // 300 clusters the next must start at 300. A piece cut short by a bad run makes the following
    // one fail this test, so records after a gap do not get wrong numbers.
    std::uint64_t clusters = 0;
    for (std::size_t i = 0; i < entries.size() && i < kMaxMftPieces; ++i) {
        TNtfsRunArray piece;
        std::span<const std::uint8_t> holder = base;
        // Record 0 is the base, already in memory. Another record can be found only if the pieces
        // appended so far cover it, so each piece must be appended before the next is read. Any
        // break keeps the extents gathered up to then.
        if (entries[i].Record != 0) {
            if (!ReadRecord(entries[i].Record, extension))
                break;
            holder = extension;
        }
        TNtfsAttribute attribute;
        if (!FindAttribute(holder, kData, attribute, true) || !attribute.NonResident())
            break;
        try {
            if (attribute.LowestVcn() != clusters)
                break;
        } catch (const EByteReadError&) {
            break;
        }
        describe(attribute);
        piece = ExtractRunList(holder, kData);
        if (piece.empty())
            break;
        for (const TNtfsRun& run : piece)
            clusters += run.Length;
        AppendMftRuns(piece);
    }
    count();
}

} // namespace vm
