// The fast enumerator: reads the drive's whole master file table in large sequential
// reads, makes one entry per in-use record (and per further hard link and named stream),
// rebuilds the directory tree from the parent references, drops what cannot be trusted,
// marks what lies under the requested directories, and reads the first bytes of every
// file straight from the volume in the order of their positions on the disk. Files whose
// data is compressed, sparse, encrypted or not to be found are read through the file
// system instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "diskenum/CustomFileEnumerator.h"
#include "diskenum/DiskItem.h"
#include "diskenum/LogicalNTFSDisk.h"

namespace vm {

class TNTFSFileEnumerator : public TCustomFileEnumerator {
public:
    // Flags-word bits (the file attributes, folded into 16 bits).
    static constexpr std::uint16_t kFlagSparse = 1u << 7;
    static constexpr std::uint16_t kFlagCompressed = 1u << 9;
    static constexpr std::uint16_t kFlagEncrypted = 1u << 12;
    static constexpr std::uint16_t kFlagSelected = 1u << 15;
    // DataPos of an entry whose data is resident: its record number with this bit.
    static constexpr std::uint32_t kResident = 0x80000000u;
    static constexpr std::uint32_t kRootRecord = 5;

    // Opens the drive's raw volume; raises (through TLogicalNTFSDisk) when it cannot.
    explicit TNTFSFileEnumerator(char16_t drive);
    // Over a volume already open.
    TNTFSFileEnumerator(char16_t drive, std::unique_ptr<TLogicalNTFSDisk> disk);
    ~TNTFSFileEnumerator() override;

    virtual std::uint64_t GetRecordCount() const;
    // DataPos of the entry being worked on, without the resident bit; 0 for none.
    virtual std::uint32_t GetCurrentDataPosition() const;
    // Percent done, over both phases.
    virtual double GetProgress() const;

    // The 32-bit file attributes as a flags word.
    static std::uint16_t ConvertAttributes(std::uint32_t attributes);

    // One slot per MFT record while the table is read; afterwards the surviving entries,
    // streams and further hard links included, in the order their heads are read.
    TMFTItemList Items;
    // Files read through the file system because their data is stored so.
    std::atomic<std::int32_t> EncryptedCount{0};
    std::atomic<std::int32_t> SparseCount{0};
    std::atomic<std::int32_t> CompressedCount{0};
    std::atomic<std::uint32_t> MftPhaseTime{0};
    std::atomic<std::uint32_t> FilePhaseTime{0};

protected:
    void Enumerate() override;

private:
    struct TName {
        std::uint32_t Parent = 0;
        std::uint8_t Namespace = 0;
        std::uint32_t Attributes = 0;
        std::uint64_t Size = 0;
        std::u16string Name;
    };
    struct TMftInfo {
        std::uint8_t Kind = 0;
        std::u16string Name;
        std::uint32_t DataPos = 0;
        std::uint16_t Flags = 0;
        std::uint32_t Parent = 0;
        std::uint64_t Size = 0;
        std::vector<std::unique_ptr<TMFTItem>> Streams;
        // Further names of the same file in other directories or under other spellings.
        std::vector<TName> Links;
    };

    void AdvanceProgress(std::uint32_t n);
    // The phases of Enumerate, which then reports what could not be read.
    void Walk();
    void ProcessMFT();
    void ParseRecord(std::span<std::uint8_t> record, std::uint32_t n, TMftInfo& info);
    // The record's names, with those its attribute list (list) places in extension records.
    void ParseFileNames(std::span<const std::uint8_t> record, std::uint32_t n,
                        const std::vector<TNtfsListEntry>& list, TMftInfo& info);
    void ParseData(const TNtfsAttribute& data, std::uint32_t n, TMftInfo& info);
    void ParseStreams(std::span<const std::uint8_t> record, std::uint32_t n, TMftInfo& info);
    void ExpandStreams();
    void RemoveSuspiciousEntries();
    void ExcludePaths();
    void RemoveInvalidEntries();
    void ConvertParentIndexes();
    void SetFileSelectFlags();
    void QueueDirectories();
    void ProcessFiles();
    // The path of slot a from the record numbers in the parent slots.
    std::u16string BuildPath(std::size_t a) const;
    // Up to kHeadSize bytes of the entry's data from the volume; false when they must be
    // read through the file system.
    bool ReadHeadDirect(TMFTItem& item, std::uint8_t* head, std::int32_t& bytes);
    bool ReadSectorCached(std::uint64_t sector, std::uint8_t* out);
    bool ReadRecordCached(std::uint32_t n, std::vector<std::uint8_t>& record);
    std::int32_t ReadHeadThroughFileSystem(TMFTItem& item, std::uint8_t* head);

    std::unique_ptr<TLogicalNTFSDisk> disk_;
    std::atomic<std::uint32_t>* phaseTimer_ = &MftPhaseTime;
    std::uint64_t phaseStart_ = 0;
    std::atomic<std::uint64_t> progressDone_{0};
    std::atomic<std::uint64_t> progressTotal_{0};
    // The streams and further links found while the table is read; ExpandStreams hands
    // them to Items.
    std::vector<std::unique_ptr<TMFTItem>> streams_;
    std::vector<std::unique_ptr<TMFTItem>> links_;
    // Sectors read ahead for the heads, and a run of MFT records for resident heads.
    std::vector<std::uint8_t> sectorCache_;
    std::uint64_t sectorCacheStart_ = 0;
    std::uint32_t sectorCacheCount_ = 0;
    std::vector<std::uint8_t> recordCache_;
    // An extension record being read for the names of its base record.
    std::vector<std::uint8_t> extension_;
    // Records whose attribute list is there but could not be read.
    std::uint64_t unreadLists_ = 0;
    std::uint64_t recordCacheFirst_ = 0;
    std::uint32_t recordCacheCount_ = 0;
};

} // namespace vm
