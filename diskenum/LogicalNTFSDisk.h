// The raw NTFS volume reader: opens a drive's volume read-only, checks that it is NTFS,
// finds the master file table (MFT) and its extents, and serves MFT records and attribute
// look-ups to the raw enumerator. It reads sectors, never files. Compressed, sparse and
// encrypted data are not decoded here.
//
// Every value read from the volume is bounded before use: a damaged volume yields false
// or nothing from a look-up (the caller skips the record), never a read outside a buffer
// or an endless loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Stream.h"

namespace vm {

// One extent of an attribute's data: Length clusters from Lcn. In the MFT's extents
// FirstRecord is the number of the first record the extent holds; the extents end with
// an entry of Lcn 0 and Length 0 whose FirstRecord is the total record count.
struct TNtfsRun {
    std::uint64_t Lcn = 0;
    std::uint64_t Length = 0;
    std::uint64_t FirstRecord = 0;
};
using TNtfsRunArray = std::vector<TNtfsRun>;

// An attribute inside a record buffer. Found attributes lie wholly inside their record;
// the accessors check every offset the attribute header gives and raise EByteReadError
// for one that leaves the attribute.
class TNtfsAttribute {
public:
    TNtfsAttribute() = default;
    TNtfsAttribute(std::span<const std::uint8_t> record, std::size_t offset, std::size_t length)
        : record_(record), offset_(offset), length_(length) {}

    bool Valid() const { return length_ != 0; }
    std::size_t Offset() const { return offset_; }
    std::uint32_t Type() const;
    bool NonResident() const;
    std::uint16_t Flags() const;
    std::u16string Name() const;
    std::uint8_t NameLength() const;
    // Resident: the value. Non-resident: an empty span.
    std::span<const std::uint8_t> Value() const;
    // Non-resident: the run list to the end of the attribute. Resident: empty.
    std::span<const std::uint8_t> RunList() const;
    std::uint8_t CompressionUnit() const;
    // Non-resident: the first cluster this piece describes (its lowest VCN).
    std::uint64_t LowestVcn() const;
    // Non-resident: the real data size. Resident: the value length.
    std::uint64_t DataSize() const;
    // Resident or non-resident content: the value or the run list.
    std::span<const std::uint8_t> Content() const;

private:
    std::span<const std::uint8_t> record_;
    std::size_t offset_ = 0;
    std::size_t length_ = 0;
};

// One entry of an attribute list.
struct TNtfsListEntry {
    std::uint32_t Type = 0;
    std::uint8_t NameLength = 0;
    std::uint64_t LowestVcn = 0;
    // The 48-bit number of the record that holds the attribute.
    std::uint64_t Record = 0;
    // The attribute's name: tells the named streams in one extension record apart.
    std::u16string Name;
};

class TLogicalNTFSDisk {
public:
    static constexpr std::uint32_t kSectorSize = 512;
    static constexpr std::uint32_t kAttributeList = 32;
    static constexpr std::uint32_t kFileName = 48;
    static constexpr std::uint32_t kData = 128;
    static constexpr std::uint32_t kLoggedUtilityStream = 256;

    // Opens "\\.\X:" read-only. Raises, naming the operation, for every volume it cannot
    // handle (not there, not NTFS, damaged boot sector or MFT).
    explicit TLogicalNTFSDisk(char16_t drive);
    // The same checks over a volume given as a stream (an image in memory or a file).
    TLogicalNTFSDisk(char16_t drive, std::unique_ptr<TStream> volume);
    ~TLogicalNTFSDisk();
    TLogicalNTFSDisk(const TLogicalNTFSDisk&) = delete;
    TLogicalNTFSDisk& operator=(const TLogicalNTFSDisk&) = delete;

    // True when the boot sector names the NTFS file system: what this host calls a
    // partition of type 7.
    static bool IsNtfsBootSector(std::span<const std::uint8_t> sector);
    // True when the drive's raw volume opens and its boot sector names NTFS.
    static bool DriveHasNtfsVolume(char16_t drive);

    // Reads count sectors at sector into buffer (count * 512 bytes). A failed read, or one
    // beyond the volume, reports "Failed to read from disk: %s" and gives false.
    bool ReadSectors(std::uint32_t count, std::uint8_t* buffer, std::uint64_t sector);
    std::uint64_t ClusterToSector(std::uint64_t lcn) const;
    // The sector of MFT record n; maxSectors, when non-zero, is narrowed to the sectors
    // left in the record's extent. Nothing for a record past the MFT's extents.
    std::optional<std::uint64_t> RecordToSector(std::uint64_t n, std::uint32_t& maxSectors) const;
    // One MFT record into buffer (at least RecordSize bytes), checked and fixed up.
    bool ReadRecord(std::uint64_t n, std::span<std::uint8_t> buffer);

    static bool HasSignature(std::span<const std::uint8_t> buffer, std::string_view signature);
    // The update-sequence check over the first length bytes; an empty signature accepts
    // any of FILE, INDX, RSTR and RCRD. True when at least the first sector was restored.
    static bool ApplyFixups(std::span<std::uint8_t> buffer, std::string_view signature,
                            std::size_t length);

    // The attribute after current (the first when current is not valid); false at the end
    // of the chain or where the chain leaves the record.
    bool NextAttribute(std::span<const std::uint8_t> record, TNtfsAttribute& attribute) const;
    // The first attribute of the type; for $DATA, unnamedOnly skips the named streams.
    bool FindAttribute(std::span<const std::uint8_t> record, std::uint32_t type,
                       TNtfsAttribute& attribute, bool unnamedOnly = false) const;
    // The record's attribute list entries (resident or non-resident list); empty when the
    // record has none or the list cannot be read. readable, when given, is set false for a
    // list that is there but could not be read (a failed read, clusters beyond the volume).
    std::vector<TNtfsListEntry> AttributeListEntries(std::span<const std::uint8_t> record,
                                                     bool* readable = nullptr);

    // The first attribute of the type in the record or, through its attribute list, in
    // one of its extension records. record then refers to the buffer that holds it
    // (extension, RecordSize bytes, is allocated on first use).
    bool FindAttributeAnywhere(std::span<const std::uint8_t>& record,
                               std::vector<std::uint8_t>& extension, std::uint32_t type,
                               TNtfsAttribute& attribute, bool unnamedOnly = false);
    // The index-th named $DATA attribute of record n, counting those of the base record
    // first and then those its attribute list places in other records.
    bool FindStream(std::span<const std::uint8_t>& record, std::vector<std::uint8_t>& extension,
                    std::uint64_t n, std::uint32_t index, TNtfsAttribute& attribute);

    // Decodes one run at position of a run list. Nothing at the end of the list, at a
    // sparse run, and at a run whose fields leave the list. lcn carries the running
    // cluster number (later runs hold signed deltas).
    static std::optional<std::size_t> DecodeRun(std::span<const std::uint8_t> runs,
                                                std::size_t position, std::uint64_t& length,
                                                std::uint32_t& runIndex, std::int64_t& lcn);
    // The first cluster of a run list; nothing for an empty list or a sparse first run.
    static std::optional<std::uint64_t> FirstRunLcn(std::span<const std::uint8_t> runs);
    // The runs of the record's first non-resident attribute of the type (unnamed for
    // $DATA). Runs that leave the volume end the list.
    TNtfsRunArray ExtractRunList(std::span<const std::uint8_t> record, std::uint32_t type) const;

    std::uint64_t RecordCount() const { return recordCount_; }
    // Records the MFT's own size names that lie in no extent that could be read (an image
    // cut short, a damaged piece of the MFT's run list).
    std::uint64_t UnreachableRecords() const { return unreachableRecords_; }
    std::uint32_t RecordSize() const { return recordSize_; }
    std::uint32_t SectorsPerRecord() const { return sectorsPerRecord_; }
    std::uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }
    std::uint32_t BytesPerCluster() const { return bytesPerCluster_; }
    std::uint64_t MftStartSector() const { return mftStartSector_; }
    // Sectors of the volume that may be read.
    std::uint64_t VolumeSectors() const { return volumeSectors_; }
    const TNtfsRunArray& MftRuns() const { return mftRuns_; }
    char16_t Drive() const { return drive_; }

private:
    void Open();
    [[noreturn]] void Fail(const std::u16string& text) const;
    // The MFT's own extents from record 0, following its attribute list.
    void LoadMftRuns();
    // Appends piece to the MFT's extents, keeping the terminator and the record numbers.
    // Refuses the volume when an extent overlaps one taken before: the records there would
    // be read twice.
    void AppendMftRuns(const TNtfsRunArray& piece);
    bool ClusterRangeValid(std::uint64_t lcn, std::uint64_t length) const;

    char16_t drive_;
    std::unique_ptr<TStream> volume_;
    std::uint64_t volumeSectors_ = 0;
    std::uint64_t totalClusters_ = 0;
    std::uint32_t sectorsPerCluster_ = 0;
    std::uint32_t bytesPerCluster_ = 0;
    std::uint64_t mftStartSector_ = 0;
    std::uint32_t recordSize_ = 0;
    std::uint32_t sectorsPerRecord_ = 0;
    std::uint64_t recordCount_ = 0;
    std::uint64_t unreachableRecords_ = 0;
    TNtfsRunArray mftRuns_;
};

} // namespace vm
