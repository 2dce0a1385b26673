/*
 * Lists the files, directories and named streams of an NTFS volume by reading its master file
 * table instead of walking directories. Enumerate runs Walk, which turns records into entries
 * (ProcessMFT, ParseRecord), prunes the tree, links entries to parents, sorts them by disk
 * position and queues directories, then files with their first bytes. Until ConvertParentIndexes
 * runs, an entry's slot in Items is its MFT record number and parents are plain numbers, so the
 * steps in Walk depend on their order. Streams and further hard links wait in streams_ and links_
 * and are appended behind the record slots.
 */
#include "diskenum/NTFSFileEnumerator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "platform/BaseFileSystem.h"
#include "platform/ByteReader.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/KernelHandles.h"
#include "platform/OSVersion.h"
#include "platform/Stream.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Records are read this many sectors at a time (1 MiB), or fewer where an extent ends.
constexpr std::uint32_t kMftReadSectors = 2048;
// Sectors read ahead for the heads: files written together lie together.
constexpr std::uint32_t kHeadReadAhead = 128;
// Records read together for resident heads.
constexpr std::uint32_t kRecordReadAhead = 64;
// The tests against this are n > 16, so records 0 to 16 count as system records and 17 is the
// first one listed as a file. Walk's minimum of 17 entries covers just those slots.
constexpr std::uint32_t kFirstUserRecord = 16;
// The bit in a $FILE_NAME's attributes that marks a directory; ConvertAttributes maps it to bit
// 13, 0x2000.
constexpr std::uint32_t kDirectoryAttribute = 0x10000000u;

// Taken from the steady clock, so a change of the system time cannot make a phase time jump or go
// negative. Only differences between two calls mean anything.
std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The format must hold exactly one conversion for a double. Text beyond 95 characters is cut off,
// not written past the buffer.
std::u16string Format(const char* format, double value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return FromUtf8(text);
}

std::u16string Number(std::uint64_t value) {
    return FromUtf8(std::to_string(value));
}

// Logs the elapsed seconds with format when it goes, also on an exception.
class TPhaseLog {
public:
    // Keeps only the pointer, so the format has to outlive the object; the callers pass string
    // literals.
    explicit TPhaseLog(const char* format)
        : format_(format), start_(std::chrono::steady_clock::now()) {}
    ~TPhaseLog() {
        ReportDebug(Format(format_, Seconds(std::chrono::steady_clock::now() - start_)));
    }
    // A copy would log the same phase a second time when it is destroyed.
    TPhaseLog(const TPhaseLog&) = delete;
    TPhaseLog& operator=(const TPhaseLog&) = delete;

private:
    const char* format_;
    std::chrono::steady_clock::time_point start_;
};

// A null slot gives false, so loops over Items can call this without a null check of their own.
bool IsDirectoryEntry(const TMFTItem* item) {
    return dynamic_cast<const TDirectoryItem*>(item);
}

// The file size as entries hold it: -1 from 4 GiB on, else the low 32 bits.
std::int32_t EntrySize(std::uint64_t size) {
    // Sizes from 2 GiB up to 4 GiB come out negative as well: 3 GiB is 0xC0000000 and is held as
    // -1073741824. ReadHeadDirect therefore takes any negative size as "at least a full head".
    return (size >> 32) != 0 ? -1 : static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
}

// A first cluster as DataPos holds it; 0 (unknown) where it would collide with the
// resident bit.
std::uint32_t ClusterPos(std::optional<std::uint64_t> lcn) {
    return lcn && *lcn < TNTFSFileEnumerator::kResident ? static_cast<std::uint32_t>(*lcn) : 0;
}

} // namespace

TNTFSFileEnumerator::TNTFSFileEnumerator(char16_t drive) : TNTFSFileEnumerator(drive, nullptr) {}

// The platform is checked before the volume is opened. A disk passed in is taken over by this
// object; with null, the volume of the drive letter is opened.
TNTFSFileEnumerator::TNTFSFileEnumerator(char16_t drive, std::unique_ptr<TLogicalNTFSDisk> disk)
    : TCustomFileEnumerator(drive) {
    if (!OSVersion().IsNT())
        throw WideException(u"TNTFSFileEnumerator is only supported on NT platforms");
    disk_ = disk ? std::move(disk) : std::make_unique<TLogicalNTFSDisk>(drive);
}

TNTFSFileEnumerator::~TNTFSFileEnumerator() {
    // The thread works on Items and the volume: it ends before they go.
    Shutdown();
}

std::uint64_t TNTFSFileEnumerator::GetRecordCount() const {
    return disk_->RecordCount();
}

std::uint32_t TNTFSFileEnumerator::GetCurrentDataPosition() const {
    // Only meaningful on the enumerator's own thread, where Items does not change under it.
    const auto index = static_cast<std::size_t>(CurrentIndex.load());
    if (index >= Items.Count() || Items[index] == nullptr)
        return 0;
    // Without the resident bit this is a first cluster for non-resident data and an MFT record
    // number for resident data.
    return Items[index]->GetDataPos() & ~kResident;
}

// Returns percent. The total is 0 until Walk has set it, which is answered with 0 rather than a
// division by zero.
double TNTFSFileEnumerator::GetProgress() const {
    const std::uint64_t total = progressTotal_.load();
    return total == 0 ? 0.0 : double(progressDone_.load()) * 100.0 / double(total);
}

// Packs the 32-bit attributes into 16 bits: bit i of the result stands for kTable[i]. For example
// 0x20 is entry 3 and gives 0x8, and 0x10000000 is entry 13 and gives 0x2000. The order of the
// table is thus part of the entry flag format, and the kFlag constants have to agree with it.
// Attributes outside the table are dropped.
std::uint16_t TNTFSFileEnumerator::ConvertAttributes(std::uint32_t attributes) {
    static constexpr std::uint32_t kTable[16] = {
        0x1,   0x2,   0x4,    0x20,   0x40,   0x80,       0x100,      0x200,
        0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x10000000, 0x20000000, 0x40000000};
    std::uint16_t flags = 0;
    for (unsigned i = 0; i < 16; ++i)
        if (attributes & kTable[i])
            flags = static_cast<std::uint16_t>(flags | (1u << i));
    return flags;
}

// Walk must have set phaseTimer_ and phaseStart_ before the first call. With n = 0 only the phase
// time moves.
void TNTFSFileEnumerator::AdvanceProgress(std::uint32_t n) {
    phaseTimer_->store(static_cast<std::uint32_t>(NowMs() - phaseStart_));
    progressDone_ += n;
}

// The warnings follow Walk even when it returned early, but an exception from Walk skips them.
// Incomplete is only ever set here, not cleared.
void TNTFSFileEnumerator::Enumerate() {
    unreadLists_ = 0;
    Walk();
    // What could not be read is said once, at the end; the entries it held are missing.
    const std::uint64_t records = disk_->UnreachableRecords();
    if (records != 0)
        ReportWarning(Number(records) + u" MFT records could not be read: the MFT's extents " +
                      u"end before its size (an image cut short or a damaged run list)");
    if (unreadLists_ != 0)
        ReportWarning(u"The attribute lists of " + Number(unreadLists_) +
                      u" MFT records could not be read: their further names and streams are " +
                      u"not listed");
    if (records != 0 || unreadLists_ != 0)
        Incomplete = true;
}

void TNTFSFileEnumerator::Walk() {
    MftPhaseTime = 0;
    FilePhaseTime = 0;
    progressDone_ = 0;
    // Each record weighs 31 units: 1 for reading the table and 30 for the file phase. With 1,000
    // records the table phase ends at 1,000 of 31,000, about 3 percent.
    progressTotal_ = GetRecordCount() * 31;
    phaseTimer_ = &MftPhaseTime;
    phaseStart_ = NowMs();
    ProcessMFT();
    MftPhaseTime = static_cast<std::uint32_t>(NowMs() - phaseStart_);
    // Appending waits until all records have been read, as an entry added in between would shift
    // every later record away from the slot of its own number.
    ExpandStreams();
    if (Items.Count() < 17) {
        ReportWarning(u"Fewer than 17 MFT entries were found");
        return;
    }
    if (IsTerminated())
        return;
    RemoveSuspiciousEntries();
    // Excluding a directory only empties its own slot. RemoveInvalidEntries has to come
    // afterwards, because it is what removes everything below that slot.
    if (ExcludedPaths.Count() > 0)
        ExcludePaths();
    RemoveInvalidEntries();
    // Parent numbers are slot numbers, so they have to become pointers before Pack and
    // SortByDataPos move the entries. SetFileSelectFlags needs the pointers too, as it looks at
    // GetParent.
    ConvertParentIndexes();
    if (PartialSweep)
        SetFileSelectFlags();
    // Directories and entries without a position first, then the files by first cluster,
    // then the resident ones by record number.
    Items.Pack();
    Items.SortByDataPos();
    QueueDirectories();
    if (IsTerminated())
        return;
    // The total is set anew because Items now also holds streams and links and has lost the
    // removed entries. Starting at Count and adding 30 per entry ends exactly at Count * 31.
    progressDone_ = Items.Count();
    progressTotal_ = Items.Count() * 31;
    phaseTimer_ = &FilePhaseTime;
    phaseStart_ = NowMs();
    ProcessFiles();
    FilePhaseTime = static_cast<std::uint32_t>(NowMs() - phaseStart_);
}

// ---- the table -----------------------------------------------------------------------

void TNTFSFileEnumerator::ProcessMFT() {
    const TPhaseLog log("ProcessMFT:       %6fs");
    const std::uint64_t count = GetRecordCount();
    const std::uint32_t recordSize = disk_->RecordSize();
    const std::uint32_t sectorsPerRecord = disk_->SectorsPerRecord();
    Items.Reserve(static_cast<std::size_t>(count) + 64);
    std::vector<std::uint8_t> buffer(std::size_t(kMftReadSectors) * TLogicalNTFSDisk::kSectorSize);
    std::uint64_t i = 0;
    while (i < count) {
        CurrentIndex = static_cast<std::int32_t>(std::min<std::uint64_t>(i, INT32_MAX));
        std::uint32_t sectors = kMftReadSectors;
        // The call lowers sectors to what is left of the extent. No result means that the known
        // extents end before this record; the loop then stops, and Enumerate reports the records
        // that could not be reached.
        const auto sector = disk_->RecordToSector(i, sectors);
        if (!sector)
            break;
        // Only whole records are read. With 2 sectors per record, a run of 2,047 sectors is cut to
        // 2,046, which is 1,023 records, and the next round begins at the record after them.
        sectors -= sectors % sectorsPerRecord;
        if (sectors == 0 || !disk_->ReadSectors(sectors, buffer.data(), *sector)) {
            const DWORD error = GetLastError();
            throw EWideOSError(u"TNTFSFileEnumerator.ProcessMFT: cannot read MFT record " +
                                   Number(i) + u": " + WideSysErrorMessage(error) + u" (" +
                                   Number(count - i) + u" of " + Number(count) +
                                   u" MFT records not read)",
                               error);
        }
        for (std::uint32_t r = 0; r < sectors / sectorsPerRecord && i < count; ++r, ++i) {
            TMftInfo info;
            const auto n = static_cast<std::uint32_t>(i);
            ParseRecord(std::span(buffer.data() + std::size_t(r) * recordSize, recordSize), n,
                        info);
            // Stays null for a record of kind 0: unused, damaged, an extension, or without
            // anything to list.
            std::unique_ptr<TMFTItem> entry;
            if (info.Kind == 1 || info.Kind == 2) {
                const bool withStreams = !info.Streams.empty();
                if (info.Kind == 1) {
                    if (withStreams)
                        entry = std::make_unique<TADSFileItem>();
                    else
                        entry = std::make_unique<TFileItem>();
                    entry->SetFielSize(EntrySize(info.Size));
                } else if (withStreams) {
                    entry = std::make_unique<TADSDirectoryItem>();
                } else {
                    entry = std::make_unique<TDirectoryItem>();
                }
                entry->SetDataPos(info.DataPos);
                entry->SetName(info.Name);
                entry->SetFlags(info.Flags);
                entry->SetParentRecord(info.Parent);
                if (withStreams) {
                    TMFTItemArray streams;
                    for (auto& stream : info.Streams) {
                        // The host gets plain pointers while streams_ owns the objects. Growth of
                        // streams_ moves the owners, not the streams, so the pointers stay good
                        // until ExpandStreams hands the ownership to Items.
                        streams.push_back(stream.get());
                        streams_.push_back(std::move(stream));
                    }
                    entry->SetADSArray(streams);
                }
                // Each further hard link becomes an entry of its own with its own name and parent
                // but the same size and position. Named streams are attached to the first name
                // only.
                for (const TName& link : info.Links) {
                    auto copy = std::make_unique<TFileItem>();
                    copy->SetFielSize(EntrySize(info.Size));
                    copy->SetDataPos(info.DataPos);
                    copy->SetName(link.Name);
                    // Whether the data is compressed, encrypted or sparse is a property of the
                    // file, so these three bits come from the flags worked out for the record. The
                    // remaining bits come from the link's own $FILE_NAME.
                    copy->SetFlags(static_cast<std::uint16_t>(
                        (ConvertAttributes(link.Attributes) &
                         ~(kFlagCompressed | kFlagEncrypted | kFlagSparse)) |
                        (info.Flags & (kFlagCompressed | kFlagEncrypted | kFlagSparse))));
                    copy->SetParentRecord(link.Parent);
                    links_.push_back(std::move(copy));
                }
            }
            // A null entry is added as well. Skipping it would break the rule that slot number
            // equals record number, on which all parent lookups rest.
            Items.Add(std::move(entry));
            ++progressDone_;
            if (IsTerminated())
                return;
        }
        // Adds nothing, as the records were counted one by one above; it only refreshes the phase
        // time once per block.
        AdvanceProgress(0);
        // A heartbeat per read rather than per record: the consumer only checks for
        // cancellation there, and a queue entry per record costs more than the record.
        Enqueue(nullptr, nullptr, 0);
    }
    // With an empty Items, Count() - 1 wraps to the largest value and top becomes 16; the Count()
    // > 0 test in the loop is what prevents any access then. With 10 entries top is 9.
    const std::size_t top = std::min<std::size_t>(kFirstUserRecord, Items.Count() - 1);
    for (std::size_t slot = 0; Items.Count() > 0 && slot <= top; ++slot) {
        if (slot != kRootRecord) {
            // Entries whose parent is one of these slots are not touched here;
            // RemoveInvalidEntries drops them later because their chain ends at an empty slot.
            Items.Replace(slot, nullptr);
            continue;
        }
        if (Items[slot] == nullptr || !IsDirectoryEntry(Items[slot])) {
            auto root = std::make_unique<TDirectoryItem>();
            // Bits 1, 2 and 13 of ConvertAttributes' table: hidden, system and directory.
            root->SetFlags(0x2006);
            Items.Replace(slot, std::move(root));
        }
        // Parent 0 marks the top of the tree: BuildPath stops there. The drive name, such as "C:",
        // becomes the first part of each path.
        Items[slot]->SetParentRecord(0);
        Items[slot]->SetName(std::u16string{static_cast<char16_t>(Drive), u':'});
    }
}

// Fills info from one base record and leaves kind 0 where nothing is to be listed. ApplyFixups
// changes the record in place, so the span is writable and a record may go through here only once
// per read.
void TNTFSFileEnumerator::ParseRecord(std::span<std::uint8_t> record, std::uint32_t n,
                                      TMftInfo& info) {
    if (!TLogicalNTFSDisk::HasSignature(record, "FILE"))
        return;
    const TByteReader header(record, "MFT record");
    // Bit 0 of the flags says that the record is in use, bit 1 that it is a directory. A base
    // record other than 0 marks an extension record; what it holds is reached through the
    // attribute list of its base record instead.
    const std::uint16_t recordFlags = header.U16(22, "record flags");
    if (!(recordFlags & 1) || !TLogicalNTFSDisk::ApplyFixups(record, "FILE", record.size()) ||
        header.U64(32, "base record") != 0)
        return;
    // A record whose attributes contradict their own bounds is skipped like any other
    // damaged record.
    try {
        if (recordFlags & 2)
            info.Kind = 2;
        std::vector<std::uint8_t> extension;
        // Most records hold neither an attribute list, nor a logged utility stream, nor a
        // named stream: one look at the attribute types spares the searches for them.
        bool hasList = false, hasUtility = false, hasNamedData = false;
        TNtfsAttribute attribute;
        while (disk_->NextAttribute(record, attribute)) {
            const std::uint32_t type = attribute.Type();
            hasList |= type == TLogicalNTFSDisk::kAttributeList;
            hasUtility |= type == TLogicalNTFSDisk::kLoggedUtilityStream;
            hasNamedData |= type == TLogicalNTFSDisk::kData && attribute.NameLength() != 0;
        }
        attribute = TNtfsAttribute();
        // The list is read once here; its names go to ParseFileNames, and one that cannot
        // be read is counted, as the names and streams it holds are lost.
        std::vector<TNtfsListEntry> list;
        if (hasList) {
            bool readable = true;
            list = disk_->AttributeListEntries(record, &readable);
            if (!readable)
                ++unreadLists_;
        }
        // This has to run before the steps below: it assigns Flags, Size and Kind outright, and
        // would wipe the encrypted flag and the data size if it came later.
        ParseFileNames(record, n, list, info);
        // The $EFS attribute may lie in an extension record, so the search is also made when there
        // is just an attribute list.
        std::span<const std::uint8_t> holder = record;
        if ((hasList || hasUtility) &&
            disk_->FindAttributeAnywhere(holder, extension, TLogicalNTFSDisk::kLoggedUtilityStream,
                                         attribute) &&
            attribute.Name() == u"$EFS")
            info.Flags |= kFlagEncrypted;
        // A list alone is reason enough to search, since named streams may lie in extension
        // records only, where the loop above cannot see them.
        if (n > kFirstUserRecord && (hasList || hasNamedData))
            ParseStreams(record, n, info);
        // The search starts from the base record again, whatever the one before left in holder.
        holder = record;
        if (disk_->FindAttributeAnywhere(holder, extension, TLogicalNTFSDisk::kData, attribute,
                                         true))
            ParseData(attribute, n, info);
    } catch (const EByteReadError& e) {
        ReportDebug(u"TNTFSFileEnumerator.ParseRecord: MFT record " + Number(n) + u" skipped: " +
                    e.Message());
        // Drops everything gathered so far, names and streams included, so that a half-read record
        // does not turn into an entry.
        info = TMftInfo();
    }
}

// Gathers the names from the record and its extension records, then picks those that are paths of
// their own. The first one picked gives the entry its name, parent, flags and provisional size;
// the others become links.
void TNTFSFileEnumerator::ParseFileNames(std::span<const std::uint8_t> record, std::uint32_t n,
                                         const std::vector<TNtfsListEntry>& list, TMftInfo& info) {
    std::vector<TName> names;
    const auto add = [](std::vector<TName>& to, const TNtfsAttribute& attribute) {
        if (attribute.NonResident())
            return;
        const TByteReader value(attribute.Value(), "$FILE_NAME");
        TName name;
        // A file reference holds the record number in its low 48 bits and a sequence number in the
        // top 16. Reading 32 bits leaves the sequence number out.
        name.Parent = value.U32(0, "parent reference");
        name.Size = value.U64(48, "real size");
        name.Attributes = value.U32(56, "file attributes");
        name.Namespace = value.U8(65, "namespace");
        // The length at offset 64 counts UTF-16 units, not bytes. A length that runs past the
        // value raises EByteReadError, which skips the extension record or, for a name in the base
        // record, the whole record.
        name.Name = value.Utf16(66, value.U8(64, "name length"), "name");
        to.push_back(std::move(name));
    };
    TNtfsAttribute attribute;
    while (disk_->NextAttribute(record, attribute))
        if (attribute.Type() == TLogicalNTFSDisk::kFileName)
            add(names, attribute);
    // A file with many hard links keeps most of its names in extension records. Each is
    // read once, and only when it says it extends this record: a damaged one is skipped
    // and the names found elsewhere stay.
    std::unordered_set<std::uint64_t> seen;
    for (const TNtfsListEntry& entry : list) {
        if (entry.Type != TLogicalNTFSDisk::kFileName || entry.Record == n ||
            !seen.insert(entry.Record).second)
            continue;
        const auto skip = [&](const std::u16string& why) {
            ReportDebug(u"TNTFSFileEnumerator.ParseRecord: extension record " +
                        Number(entry.Record) + u" of MFT record " + Number(n) + u" skipped: " +
                        why);
        };
        // The upper limit also protects the cast to 32 bits below, which would otherwise turn a
        // larger number into that of an unrelated record.
        if (entry.Record == 0 || entry.Record >= GetRecordCount() || entry.Record > UINT32_MAX) {
            skip(u"no such record");
            continue;
        }
        if (!ReadRecordCached(static_cast<std::uint32_t>(entry.Record), extension_)) {
            skip(u"not a readable file record");
            continue;
        }
        try {
            const TByteReader header(extension_, "MFT extension record");
            const std::uint64_t base = header.U64(32, "base record");
            // The mask takes the sequence number off the reference: 0x0003000000000040 becomes
            // 0x40, so the extension belongs to record 64.
            if (!(header.U16(22, "record flags") & 1) || base == 0 ||
                (base & 0xFFFFFFFFFFFFull) != n) {
                skip(u"it is not an extension of this record");
                continue;
            }
            // Names are collected apart and appended only when the whole extension has been read,
            // so an exception halfway leaves none of its names behind.
            std::vector<TName> more;
            TNtfsAttribute part;
            while (disk_->NextAttribute(extension_, part))
                if (part.Type() == TLogicalNTFSDisk::kFileName)
                    add(more, part);
            std::move(more.begin(), more.end(), std::back_inserter(names));
        } catch (const EByteReadError& e) {
            skip(e.Message());
        }
    }
    if (names.empty())
        return;
    // Every name a directory lists is a path of this file: the DOS 8.3 alias of a long
    // name is not, unless it is all the file has in that directory.
    std::vector<TName> chosen;
    // Pass 0 takes the names that are not DOS aliases, leaving out repeats of the same name in the
    // same directory. Pass 1 takes an alias only if its directory has no chosen name yet. With
    // "Long name.txt" and "LONGNA~1.TXT" both in directory 40, pass 0 picks the long name and pass
    // 1 drops the alias; alone in directory 40, the alias would be picked. As names is not empty,
    // chosen never is either.
    for (int pass = 0; pass < 2; ++pass)
        for (TName& name : names) {
            const bool dosAlias = name.Namespace == 2;
            if ((pass == 0) == dosAlias)
                continue;
            const bool known = std::any_of(chosen.begin(), chosen.end(), [&](const TName& c) {
                return c.Parent == name.Parent && (pass == 1 || c.Name == name.Name);
            });
            if (!known)
                chosen.push_back(std::move(name));
        }
    const TName& first = chosen.front();
    info.Size = first.Size;
    // In a partial sweep it is not yet known which entries are wanted; SetFileSelectFlags counts
    // them there.
    if (!PartialSweep)
        ++ItemCount;
    // The attributes in the name override the kind taken from the record flags. A system record
    // that is not a directory gets no kind here.
    if (first.Attributes & kDirectoryAttribute) {
        info.Kind = 2;
        if (first.Size != 0)
            ReportDebug(u"This directory has a data stream. MFT Num: " + Number(n));
    } else if (n > kFirstUserRecord) {
        info.Kind = 1;
    }
    info.Flags = ConvertAttributes(first.Attributes);
    info.Parent = first.Parent;
    info.Name = first.Name;
    // Directories have one name; further names of a file are further entries.
    if (info.Kind == 1)
        for (std::size_t i = 1; i < chosen.size(); ++i) {
            info.Links.push_back(chosen[i]);
            if (!PartialSweep)
                ++ItemCount;
        }
}

// Replaces the size from $FILE_NAME, which NTFS does not keep current, with that of the data
// itself and notes where the data starts.
void TNTFSFileEnumerator::ParseData(const TNtfsAttribute& data, std::uint32_t n, TMftInfo& info) {
    if (data.NonResident()) {
        const std::uint64_t size = data.DataSize();
        // A record without a usable name but with clusters of data is still listed, as a file.
        if (info.Kind == 0 && size != 0)
            info.Kind = 1;
        info.Size = size;
        info.DataPos = ClusterPos(TLogicalNTFSDisk::FirstRunLcn(data.RunList()));
        const std::uint16_t flags = data.Flags();
        if (flags & 0x4000)
            info.Flags |= kFlagEncrypted;
        if (flags & 0x8000)
            info.Flags |= kFlagSparse;
        // The compression unit decides, not the attribute: a file can carry the compressed
        // attribute while its data is stored plainly, and its head can then be read straight from
        // the cluster.
        if (data.CompressionUnit() != 0)
            info.Flags |= kFlagCompressed;
        else
            info.Flags &= static_cast<std::uint16_t>(~kFlagCompressed);
    } else {
        info.Flags &= static_cast<std::uint16_t>(~kFlagCompressed);
        // Resident data has no cluster. The record number with the resident bit tells
        // ReadHeadDirect which record to read.
        info.DataPos = n | kResident;
        info.Size = data.DataSize();
    }
}

// Makes one entry per named stream, with record n as its parent. The loop ends at the first index
// FindStream does not find.
void TNTFSFileEnumerator::ParseStreams(std::span<const std::uint8_t> record, std::uint32_t n,
                                       TMftInfo& info) {
    std::vector<std::uint8_t> extension;
    // A record of 64 KiB holds fewer than 2,731 attributes of 24 bytes.
    for (std::uint32_t s = 0; s < 4096; ++s) {
        std::span<const std::uint8_t> holder = record;
        TNtfsAttribute stream;
        if (!disk_->FindStream(holder, extension, n, s, stream))
            break;
        auto item = std::make_unique<TADSItem>();
        // ReadHeadDirect passes this number to FindStream again to get the same stream back, so
        // both have to count streams in the same way.
        item->StreamIndex = s;
        std::uint16_t flags = 0;
        if (stream.Flags() & 0x4000)
            flags |= kFlagEncrypted;
        // A resident stream has no run list and no compression unit, so these two flags are looked
        // at for non-resident streams only.
        if (stream.NonResident() && stream.CompressionUnit() != 0)
            flags |= kFlagCompressed;
        if (stream.NonResident() && (stream.Flags() & 0x8000))
            flags |= kFlagSparse;
        item->SetFlags(flags);
        item->SetParentRecord(n);
        if (stream.NonResident()) {
            item->SetFielSize(EntrySize(stream.DataSize()));
            item->SetDataPos(ClusterPos(TLogicalNTFSDisk::FirstRunLcn(stream.RunList())));
        } else {
            item->SetFielSize(EntrySize(stream.DataSize()));
            item->SetDataPos(n | kResident);
        }
        if (!PartialSweep)
            ++ItemCount;
        item->SetName(stream.Name());
        info.Streams.push_back(std::move(item));
    }
}

// Moves the waiting entries behind the record slots, streams first. Streams therefore lie behind
// their hosts, which the second loop of SetFileSelectFlags counts on.
void TNTFSFileEnumerator::ExpandStreams() {
    Items.Reserve(Items.Count() + streams_.size() + links_.size());
    // Hosts come in record order, and each host's streams were gathered in that order.
    for (auto& stream : streams_)
        Items.Add(std::move(stream));
    streams_.clear();
    for (auto& link : links_)
        Items.Add(std::move(link));
    links_.clear();
}

// ---- the tree ------------------------------------------------------------------------

void TNTFSFileEnumerator::RemoveSuspiciousEntries() {
    const TPhaseLog log("Removing suspicious entries lasted %fs");
    const std::size_t count = Items.Count();
    // good: the chain above the entry was checked and found sound. mark: the walk that
    // started at the slot of that number is passing through.
    std::vector<bool> good(count, false);
    // Holding the number of the walk rather than a yes or no means that nothing has to be reset
    // between walks. SIZE_MAX is no slot number, so it matches no walk.
    std::vector<std::size_t> mark(count, SIZE_MAX);
    std::vector<std::size_t> path;
    // The exact class of every entry, worked out once.
    enum : std::uint8_t { kOther, kPlainDirectory, kStreamHost, kStream };
    std::vector<std::uint8_t> kind(count, kOther);
    for (std::size_t i = 0; i < count; ++i) {
        if (Items[i] == nullptr)
            continue;
        const std::type_info& own = typeid(*Items[i]);
        kind[i] = own == typeid(TDirectoryItem) ? kPlainDirectory
                  : own == typeid(TADSFileItem) || own == typeid(TADSDirectoryItem) ? kStreamHost
                  : own == typeid(TADSItem)                                         ? kStream
                                                                                    : kOther;
    }
    for (std::size_t i = 0; i < count; ++i) {
        path.clear();
        std::size_t a = i;
        // The class of the entry whose parent a is; none at the start.
        int childKind = -1;
        bool remove = false;
        while (true) {
            TMFTItem* e = Items[a];
            if (e == nullptr || a == kRootRecord)
                break;
            // Example: directory 40 has parent 50 and directory 50 has parent 40. The walk from 40
            // marks both with 40, comes back to 40, finds its own mark and removes both slots.
            if (mark[a] == i) {
                ReportDebug(u"MFT entry " + Number(a) + u" causes a circular reference");
                remove = true;
                break;
            }
            mark[a] = i;
            path.push_back(a);
            const std::uint64_t p = e->GetParentRecord();
            if (p >= count) {
                ReportDebug(u"MFT entry " + Number(a) + u"'s parent index is " + Number(p) +
                            u". The number of entries in the MFT is only " + Number(count));
                remove = true;
                break;
            }
            if (childKind >= 0) {
                const bool fits =
                    childKind == kStream ? kind[a] == kStreamHost : kind[a] == kPlainDirectory;
                if (!fits) {
                    remove = true;
                    break;
                }
            }
            if (good[a])
                break;
            childKind = kind[a];
            a = static_cast<std::size_t>(p);
        }
        // The verdict holds for every slot the walk went through. Slots found good end later walks
        // early, so shared upper directories are not climbed again for each file.
        for (const std::size_t slot : path) {
            if (remove)
                Items.Replace(slot, nullptr);
            else
                good[slot] = true;
        }
    }
}

// Works on parent numbers, so it is usable only before ConvertParentIndexes and the sort; later
// code uses GetFullPath. Returns an empty path if the chain meets an empty slot. The depth limit
// ends the walk even on a circular chain.
std::u16string TNTFSFileEnumerator::BuildPath(std::size_t a) const {
    std::vector<const TMFTItem*> chain;
    for (std::size_t depth = 0; depth <= Items.Count(); ++depth) {
        if (a >= Items.Count() || Items[a] == nullptr)
            return {};
        chain.push_back(Items[a]);
        const std::uint64_t parent = Items[a]->GetParentRecord();
        if (parent == 0)
            break;
        a = static_cast<std::size_t>(parent);
    }
    std::u16string path;
    // The chain was gathered from the entry upwards, so it is joined backwards: "Logs", "Data",
    // "C:" gives "C:\Data\Logs".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += u'\\';
        path += (*it)->GetName();
    }
    return path;
}

void TNTFSFileEnumerator::ExcludePaths() {
    const TPhaseLog log("Excluding paths to ignore lasted %fs");
    for (std::size_t i = 0; i < Items.Count(); ++i) {
        if (!IsDirectoryEntry(Items[i]))
            continue;
        const std::u16string path = BuildPath(i);
        int index = 0;
        // A directory below one already excluded gets an empty path from BuildPath and is passed
        // over here; it goes in RemoveInvalidEntries.
        if (!path.empty() && ExcludedPaths.Find(path, index)) {
            ReportDebug(u"Found path to exclude: \"" + path + u"\"");
            Items.Replace(i, nullptr);
        }
    }
}

// Removes every entry whose chain of parents does not reach the root. Each slot is settled once
// and its state reused, so the work grows with the number of entries, not with their depth.
void TNTFSFileEnumerator::RemoveInvalidEntries() {
    const TPhaseLog log("Removing invalid entries lasted %fs");
    const std::size_t count = Items.Count();
    enum : std::uint8_t { kUnknown, kOnPath, kValid, kInvalid };
    std::vector<std::uint8_t> state(count, kUnknown);
    std::vector<std::size_t> path;
    for (std::size_t i = 0; i < count; ++i) {
        path.clear();
        std::size_t a = i;
        bool invalid = false;
        while (true) {
            if (a == kRootRecord)
                break;
            if (a >= count || Items[a] == nullptr) {
                invalid = true;
                break;
            }
            // Meeting kOnPath would mean a circle, and the walk would then count as valid.
            // RemoveSuspiciousEntries has to run first, as it takes the circles out.
            if (state[a] == kValid || state[a] == kOnPath)
                break;
            if (state[a] == kInvalid) {
                invalid = true;
                break;
            }
            state[a] = kOnPath;
            path.push_back(a);
            a = static_cast<std::size_t>(Items[a]->GetParentRecord());
        }
        // Example: slot 40 was emptied, 50 lies in 40 and 30 lies in 50. The walk from 30 collects
        // 30 and 50, meets the empty 40 and removes both.
        for (const std::size_t slot : path) {
            state[slot] = invalid ? kInvalid : kValid;
            if (invalid)
                Items.Replace(slot, nullptr);
        }
    }
}

void TNTFSFileEnumerator::ConvertParentIndexes() {
    const TPhaseLog log("Converting parent indexes lasted %fs");
    const std::size_t count = Items.Count();
    // All pointers are looked up before the first SetParent, so no lookup depends on what
    // SetParent does to the stored number. The root and entries with a number out of range get
    // null.
    std::vector<TMFTItem*> parents(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        if (Items[i] == nullptr)
            continue;
        const std::uint64_t p = Items[i]->GetParentRecord();
        parents[i] = i != kRootRecord && p < count ? Items[p] : nullptr;
    }
    // The stream arrays of the hosts are rebuilt from the streams that are left.
    for (std::size_t i = 0; i < count; ++i)
        if (Items[i] != nullptr && !Items[i]->GetADSArray().empty())
            Items[i]->SetADSArray({});
    for (std::size_t i = 0; i < count; ++i) {
        if (Items[i] == nullptr)
            continue;
        Items[i]->SetParent(parents[i]);
        if (dynamic_cast<TADSItem*>(Items[i]) != nullptr && parents[i] != nullptr) {
            // The array is copied, extended and stored back, one stream at a time, which keeps the
            // streams in slot order.
            TMFTItemArray streams = parents[i]->GetADSArray();
            streams.push_back(Items[i]);
            parents[i]->SetADSArray(streams);
        }
    }
}

// Marks and counts the entries a partial sweep is to report: first the wanted directories, then
// what lies in them. An entry of Directories with an object attached includes its subdirectories.
void TNTFSFileEnumerator::SetFileSelectFlags() {
    const TPhaseLog log("Setting FileSelect flags lasted %fs");
    struct TWanted {
        std::u16string prefix;
        bool recursive;
    };
    std::vector<TWanted> wanted;
    // The backslash at the end of both strings keeps a wanted "C:\Data" from also matching
    // "C:\Database".
    for (int i = 0; i < Directories.Count(); ++i)
        wanted.push_back({Directories.Strings(i) + u"\\", Directories.Objects(i) != nullptr});
    const auto select = [&](TMFTItem* item) {
        item->SetFlags(static_cast<std::uint16_t>(item->GetFlags() | kFlagSelected));
        ++ItemCount;
    };
    for (std::size_t i = 0; i < Items.Count(); ++i) {
        TMFTItem* item = Items[i];
        if (!IsDirectoryEntry(item))
            continue;
        const std::u16string path = item->GetFullPath() + u"\\";
        for (auto it = wanted.begin(); it != wanted.end(); ++it) {
            const bool match = it->recursive
                                   ? path.size() >= it->prefix.size() &&
                                         SameText(path.substr(0, it->prefix.size()), it->prefix)
                                   : SameText(path, it->prefix);
            if (!match)
                continue;
            select(item);
            // A path names one directory, so a plain entry has done its work once it matched, and
            // a shorter list speeds up the rest. The erase invalidates the iterator; the break
            // must follow at once. It also keeps a directory from being counted twice when several
            // entries match.
            if (!it->recursive)
                wanted.erase(it);
            break;
        }
    }
    // One pass is enough for streams too: a stream is selected through its host, and the host
    // comes earlier in Items. This holds only while the entries are in their original order,
    // before the sort.
    for (std::size_t i = 0; i < Items.Count(); ++i) {
        TMFTItem* item = Items[i];
        if (item == nullptr || IsDirectoryEntry(item))
            continue;
        const auto* parent = dynamic_cast<const TMFTItem*>(item->GetParent());
        if (parent != nullptr && (parent->GetFlags() & kFlagSelected))
            select(item);
    }
}

// Directories go out before any file, without a head, and in a partial sweep only the selected
// ones.
void TNTFSFileEnumerator::QueueDirectories() {
    for (std::size_t i = 0; i < Items.Count() && !IsTerminated(); ++i) {
        TMFTItem* item = Items[i];
        if (IsDirectoryEntry(item) && (!PartialSweep || (item->GetFlags() & kFlagSelected)))
            Enqueue(item, nullptr, 0);
    }
}

// ---- the heads -----------------------------------------------------------------------

bool TNTFSFileEnumerator::ReadSectorCached(std::uint64_t sector, std::uint8_t* out) {
    constexpr std::uint32_t kSector = TLogicalNTFSDisk::kSectorSize;
    if (sectorCacheCount_ == 0 || sector < sectorCacheStart_ ||
        sector >= sectorCacheStart_ + sectorCacheCount_) {
        const std::uint64_t volume = disk_->VolumeSectors();
        if (sector >= volume)
            return false;
        // Near the end of the volume the read is shortened: with 50 sectors left, 50 are read
        // instead of 128.
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kHeadReadAhead, volume - sector));
        sectorCache_.resize(std::size_t(kHeadReadAhead) * kSector);
        // Set to 0 before the read, as a failed read may have overwritten part of the buffer. The
        // cache then counts as empty instead of serving mixed data.
        sectorCacheCount_ = 0;
        if (!disk_->ReadSectors(count, sectorCache_.data(), sector))
            return false;
        sectorCacheStart_ = sector;
        sectorCacheCount_ = count;
    }
    std::memcpy(out, sectorCache_.data() + (sector - sectorCacheStart_) * kSector, kSector);
    return true;
}

// Returns false if the record cannot be read, has no FILE signature or fails its fixups. Used both
// for extension records during the table phase and for resident heads afterwards.
bool TNTFSFileEnumerator::ReadRecordCached(std::uint32_t n, std::vector<std::uint8_t>& record) {
    const std::uint32_t size = disk_->RecordSize();
    if (recordCacheCount_ == 0 || n < recordCacheFirst_ ||
        n >= recordCacheFirst_ + recordCacheCount_) {
        // RecordToSector may lower this where the extent ends, so the cache can hold fewer records
        // than asked for.
        std::uint32_t sectors = kRecordReadAhead * disk_->SectorsPerRecord();
        const auto sector = disk_->RecordToSector(n, sectors);
        recordCacheCount_ = 0;
        if (!sector)
            return false;
        sectors -= sectors % disk_->SectorsPerRecord();
        recordCache_.resize(std::size_t(sectors) * TLogicalNTFSDisk::kSectorSize);
        if (sectors == 0 || !disk_->ReadSectors(sectors, recordCache_.data(), *sector))
            return false;
        recordCacheFirst_ = n;
        recordCacheCount_ = sectors / disk_->SectorsPerRecord();
    }
    // The cache keeps the records as they are on disk, and the fixups go into the copy. Applied in
    // the cache, they would be checked again on the next request for the same record and no longer
    // match.
    record.assign(recordCache_.begin() + std::ptrdiff_t(n - recordCacheFirst_) * size,
                  recordCache_.begin() + std::ptrdiff_t(n - recordCacheFirst_ + 1) * size);
    return TLogicalNTFSDisk::HasSignature(record, "FILE") &&
           TLogicalNTFSDisk::ApplyFixups(record, "FILE", size);
}

// Gets the head without opening the file, from the first cluster or from the MFT record. False
// means that the caller has to go through the file system; bytes is set only when the result is
// true.
bool TNTFSFileEnumerator::ReadHeadDirect(TMFTItem& item, std::uint8_t* head, std::int32_t& bytes) {
    const std::uint32_t pos = item.GetDataPos();
    const std::int32_t size = item.GetFileSize();
    // Only one sector is read for non-resident data, so kHeadSize must not exceed kSectorSize, or
    // the copy below would run past the sector buffer.
    const std::int32_t wanted = size < 0 || size > kHeadSize ? kHeadSize : size;
    if (pos == 0)
        return false;
    if ((pos & kResident) == 0) {
        std::uint8_t sector[TLogicalNTFSDisk::kSectorSize];
        if (!ReadSectorCached(disk_->ClusterToSector(pos), sector))
            return false;
        std::memcpy(head, sector, static_cast<std::size_t>(wanted));
        bytes = wanted;
        return true;
    }
    // An empty resident file needs no record read at all.
    if (size == 0) {
        bytes = 0;
        return true;
    }
    const std::uint32_t n = pos & ~kResident;
    std::vector<std::uint8_t> record;
    if (!ReadRecordCached(n, record))
        return false;
    try {
        std::span<const std::uint8_t> holder = record;
        std::vector<std::uint8_t> extension;
        TNtfsAttribute data;
        // Main data is looked up with the same search as in ParseRecord, and a stream by the index
        // ParseStreams gave it, so the head belongs to the attribute the entry was made from.
        const auto* stream = dynamic_cast<const TADSItem*>(&item);
        const bool found = stream != nullptr
                               ? disk_->FindStream(holder, extension, n, stream->StreamIndex, data)
                               : disk_->FindAttributeAnywhere(holder, extension,
                                                              TLogicalNTFSDisk::kData, data, true);
        // The record is read anew, so on a volume in use the data may have gone or moved out to
        // clusters since the entry was made.
        if (!found || data.NonResident())
            return false;
        const std::span<const std::uint8_t> value = data.Value();
        bytes = static_cast<std::int32_t>(std::min<std::size_t>(kHeadSize, value.size()));
        std::memcpy(head, value.data(), static_cast<std::size_t>(bytes));
        return true;
    } catch (const EByteReadError&) {
        return false;
    }
}

// Lets the file system do the decompression, decryption and filling of sparse ranges. Failures
// give a warning and 0 bytes, so the entry is still queued, only without a head.
std::int32_t TNTFSFileEnumerator::ReadHeadThroughFileSystem(TMFTItem& item, std::uint8_t* head) {
    const std::u16string path = item.GetFullPath();
    const HANDLE file = BaseFileSystem().CreateFile(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, 0);
    if (file == INVALID_HANDLE_VALUE || file == 0) {
        const DWORD error = GetLastError();
        ReportWarning(u"Failed to open file \"" + path + u"\". " + WideSysErrorMessage(error));
        return 0;
    }
    THandleStream stream(file);
    // A short read at the end of a small file is normal. Clearing the error first makes sure that
    // a code left over from an earlier call does not turn it into a warning.
    SetLastError(ERROR_SUCCESS);
    const auto bytes = static_cast<std::int32_t>(stream.Read(head, kHeadSize));
    // Fetched right after the read, before other calls can change it.
    const DWORD error = GetLastError();
    if (bytes < kHeadSize && error != ERROR_SUCCESS)
        ReportWarning(u"Failed to read file \"" + path + u"\". " + WideSysErrorMessage(error));
    CloseHandle(file);
    return bytes < 0 ? 0 : bytes;
}

// Visits the sorted entries, reads a head for each wanted file or stream and queues it. Every
// entry adds 30 to the progress, skipped ones too, so that the phase ends at 100 percent.
void TNTFSFileEnumerator::ProcessFiles() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::duration fileName{}, createFile{}, readSector{}, queueItems{};
    // Holds references to the locals above and is declared after them, so it is destroyed first
    // and still finds them alive. The times are thus logged on an exception as well.
    struct TLogAtEnd {
        const Clock::time_point& start;
        Clock::duration &fileName, &createFile, &readSector, &queueItems;
        ~TLogAtEnd() {
            ReportDebug(Format("ProcessFiles:     %6fs", Seconds(Clock::now() - start)));
            ReportDebug(Format("Perf total:       %6fs",
                               Seconds(fileName + createFile + readSector + queueItems)));
            ReportDebug(Format("Perf file name:   %6fs", Seconds(fileName)));
            ReportDebug(Format("Perf create file: %6fs", Seconds(createFile)));
            ReportDebug(Format("Perf read sector: %6fs", Seconds(readSector)));
            ReportDebug(Format("Perf decompress:  %6fs", 0.0));
            ReportDebug(Format("Perf queue items: %6fs", Seconds(queueItems)));
        }
    } logAtEnd{start, fileName, createFile, readSector, queueItems};

    std::uint8_t head[kHeadSize];
    for (std::size_t i = 0; i < Items.Count() && !IsTerminated(); ++i) {
        CurrentIndex = static_cast<std::int32_t>(std::min<std::size_t>(i, INT32_MAX));
        TMFTItem* item = Items[i];
        if (item == nullptr || IsDirectoryEntry(item) ||
            (PartialSweep && !(item->GetFlags() & kFlagSelected))) {
            progressDone_ += 30;
            continue;
        }
        std::int32_t bytes = 0;
        if (ReadFileHeads) {
            WaitWhilePaused();
            const std::uint16_t flags = item->GetFlags();
            // Clusters of compressed, sparse or encrypted files do not hold the plain contents at
            // their start, so such files go through the file system unless their data is resident.
            const bool stored = (flags & (kFlagCompressed | kFlagSparse | kFlagEncrypted)) != 0;
            bool done = false;
            if (!stored || item->GetDataPos() == 0 || (item->GetDataPos() & kResident) != 0) {
                const Clock::time_point t = Clock::now();
                done = !stored || (item->GetDataPos() & kResident) != 0
                           ? ReadHeadDirect(*item, head, bytes)
                           : false;
                readSector += Clock::now() - t;
            }
            if (!done) {
                // Counts the heads that could not be taken directly, even if the file system then
                // delivers them. A file that is both compressed and sparse raises both of those
                // counters.
                ++UnreadCount;
                if (flags & kFlagCompressed)
                    ++CompressedCount;
                if (flags & kFlagSparse)
                    ++SparseCount;
                if (flags & kFlagEncrypted)
                    ++EncryptedCount;
                const Clock::time_point t = Clock::now();
                bytes = ReadHeadThroughFileSystem(*item, head);
                createFile += Clock::now() - t;
            }
        }
        // The phase timer moves every 1,024 entries: a clock read per entry would cost more
        // than the progress it shows.
        if ((i & 1023) == 0)
            AdvanceProgress(30);
        else
            progressDone_ += 30;
        const Clock::time_point t = Clock::now();
        // Only the first bytes of head belong to this entry. The buffer is not cleared between
        // files, so what lies behind them is left from earlier ones; with ReadFileHeads off, bytes
        // is 0.
        Enqueue(item, head, bytes);
        queueItems += Clock::now() - t;
    }
}

} // namespace vm
