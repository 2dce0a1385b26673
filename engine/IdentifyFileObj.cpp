// Crypto++ keeps MD5 in its "weak" namespace; here it is a file fingerprint, not a guard.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "engine/IdentifyFileObj.h"

#include <crypto++/md5.h>

#include <algorithm>

#include "defstore/CRC32.h"
#include "defstore/DefFile.h"
#include "defstore/FoundTraceList.h"
#include "defstore/RecordLayouts.h"
#include "defstore/TraceFile.h"
#include "detection/AVCommunicator.h"
#include "diskenum/DiskItem.h"
#include "diskenum/FileEnumerator.h"
#include "engine/ShellLink.h"
#include "engine/WinStartupScanner.h"
#include "platform/CSIDLs.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/FileReader.h"
#include "platform/Unicode.h"
#include "platform/WideCacheStringList.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// The shortest file head that OnFileFound offers to the shell link test.
constexpr std::int32_t kShellLinkHeaderSize = 20;

// Converts ASCII letters only, which is enough for the drive letters it is used on.
char16_t UpperLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

std::vector<std::u16string> SplitCommas(const std::u16string& text) {
    std::vector<std::u16string> parts;
    std::size_t from = 0;
    while (from <= text.size()) {
        // With no further comma, find returns npos and min turns it into the text's size, so the
        // last part is taken like the others.
        const std::size_t to = std::min(text.find(u',', from), text.size());
        std::u16string part = WideTrim(text.substr(from, to - from));
        if (!part.empty())
            parts.push_back(std::move(part));
        from = to + 1;
    }
    return parts;
}

// The folder part of a path with its trailing backslash.
std::u16string FolderOf(const std::u16string& path) {
    const std::size_t end = path.find_last_of(u'\\');
    return end == std::u16string::npos ? std::u16string() : path.substr(0, end + 1);
}

// A path without a backslash is returned whole; one that ends in a backslash gives an empty name.
std::u16string NameOf(const std::u16string& path) {
    const std::size_t end = path.find_last_of(u'\\');
    return end == std::u16string::npos ? path : path.substr(end + 1);
}

// A WideException carries its own wide text; the what() text of other exceptions is read as UTF-8.
std::u16string Message(const std::exception& e) {
    if (const auto* wide = dynamic_cast<const WideException*>(&e))
        return wide->Message();
    return FromUtf8(e.what());
}

// A file's size as the stage reads it: -1 for 4 GiB and more, or when it cannot be read.
std::int32_t FileSizeOf(const std::u16string& path) {
    TWideSearchRec rec;
    if (WideFindFirst(path, faAnyFile, rec) != 0)
        return -1;
    const bool huge = rec.FindData.nFileSizeHigh != 0 || rec.Size < 0;
    const std::int32_t size = huge ? -1 : rec.Size;
    WideFindClose(rec);
    return size;
}

} // namespace

// Makes the key for the quick CRC index. The sweep and Verify both build it here, so equal head
// bytes lead to the same candidates.
std::u16string BytesCrcText(std::span<const std::uint8_t> bytes) {
    return CrcText(Crc32(0xFFFFFFFFu, bytes.data(), bytes.size()));
}

namespace {

// Writes the high half of each byte first: 0x3A becomes "3a". The 16 bytes of an MD5 digest give
// 32 characters.
std::u16string DigestHex(const std::uint8_t (&digest)[CryptoPP::Weak::MD5::DIGESTSIZE]) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    std::u16string text;
    for (const std::uint8_t b : digest) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

} // namespace

std::u16string BytesDigestText(std::span<const std::uint8_t> bytes) {
    std::uint8_t digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5 md5;
    // Spans larger than the hash's length type are fed in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    // A span of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. An empty span skips the loop and
    // gets the digest of no data.
    for (std::size_t at = 0; at < bytes.size(); at += kPiece)
        md5.Update(bytes.data() + at, std::min(kPiece, bytes.size() - at));
    md5.Final(digest);
    return DigestHex(digest);
}

// Computes both checksums in a single pass over the file. A checksum not asked for stays empty,
// and with neither asked for the file is not even opened. Read errors are left to the caller.
TFileChecksumTexts FileChecksumTexts(const std::u16string& path, bool crc, bool digest) {
    TFileChecksumTexts texts;
    if (!crc && !digest)
        return texts;
    TFileReader file(path);
    std::uint32_t reg = 0xFFFFFFFFu;
    CryptoPP::Weak::MD5 md5;
    file.ReadAll([&](std::span<const std::uint8_t> block) {
        if (crc)
            reg = CrcUpdate(reg, block.data(), block.size());
        if (digest)
            md5.Update(block.data(), block.size());
    });
    // The register is inverted once, after the last block; inverting it between blocks would break
    // the running CRC.
    if (crc)
        texts.Crc = CrcText(~reg);
    if (digest) {
        std::uint8_t bytes[CryptoPP::Weak::MD5::DIGESTSIZE];
        md5.Final(bytes);
        texts.Digest = DigestHex(bytes);
    }
    return texts;
}

TIdentifyFileObj::TIdentifyFileObj(TIdentifyThread* thread)
    : TIdentifyObj(thread), CreateEnumerator(&TFileEnumerator::CreateEnumerator) {}

TIdentifyFileObj::~TIdentifyFileObj() = default;

// Replaces the earlier list. The paths are stored in lower case, and SweepDrive later picks those
// that start with its drive letter.
void TIdentifyFileObj::SetExclusions(const std::u16string& exclusions) {
    ExcludeList.clear();
    for (const std::u16string& part : SplitCommas(WideLowerCase(exclusions)))
        ExcludeList.push_back(part);
}

// A null argument keeps the Provider or FoundList set beforehand, while one of the wrong type
// clears it and so leads to the exception below.
void TIdentifyFileObj::Identify(TTraceProvider* section, TFoundTraceList* list) {
    if (section)
        Provider = dynamic_cast<TTraceFileProvider*>(section);
    if (list)
        FoundList = dynamic_cast<TFoundTraceFileList*>(list);
    if (!Provider || !FoundList)
        throw WideException(
            u"TIdentifyFileObj.Identify: the file section and a file found list are needed");
    FingerprintCount = 0;
    Examined = 0;
    if (TargetedFileSweep)
        TargetedSweep();
    else
        DriveSweep();
    // Written before the shortcuts are resolved: a shortcut was already counted as a file when the
    // walk met it.
    if (CounterRef)
        *CounterRef = Examined;
    if (!Cancelled())
        ResolveShortcuts();
}

// Reports the text with the current Examined as its position. The info points into the caller's
// string, so the text must outlive the Status call.
void TIdentifyFileObj::StatusText(const std::u16string& text) {
    TStatusInfo info{Examined, text.c_str()};
    Status(&info);
}

void TIdentifyFileObj::DriveSweep() {
    std::vector<TLocation> locations;
    for (std::u16string& drive : SplitCommas(Drives))
        locations.push_back({std::move(drive), true});
    SweepLocations(std::move(locations));
}

void TIdentifyFileObj::TargetedSweep() {
    std::vector<TLocation> locations;
    // Bit 0x01 of the folder's flags makes the walk include its subfolders.
    for (const TSweepFolder& folder : SuspectFolders)
        locations.push_back({folder.Path, (folder.Flags & 0x01) != 0});
    SweepLocations(std::move(locations));
    if (!Cancelled())
        ProbeLocations();
}

// Tests the places the records themselves name, without walking any tree: the folder of a
// full-path record under each path its folder id stands for, and the file name of a bad-folders
// record in each of its listed folders. This reaches places outside the suspect folders, and
// AlreadyFound keeps a trace the walk has reported from being added twice.
void TIdentifyFileObj::ProbeLocations() {
    // The indexes are built before any folder list: building takes the provider's lock
    // and then the folder table, never the other way round.
    Provider->GetIndex(fiNameOnly);
    TCSIDLsAbstract& table = Provider->DefFile().FolderTable();
    const int count = Provider->Count();
    for (int i = 0; i < count && !Cancelled(); ++i) {
        const std::unique_ptr<TTraceFileItem> record = Provider->NewItem(i);
        const std::uint8_t flags = record->Flags();
        if (flags & ffFullPathIndex) {
            std::vector<std::u16string> folders;
            {
                // The paths are copied out inside this block so that the folder table is unlocked
                // again before the status callbacks and disk checks below.
                TCSIDLsLock lock(table);
                if (TWideCacheStringList* paths =
                        FolderPaths(lock.Table(), record->GetFolderId(fields::File::FolderId)))
                    for (int p = 0; p < paths->Count(); ++p)
                        folders.push_back(paths->Get(p));
            }
            const std::u16string tail = record->Text(fields::File::Path);
            for (const std::u16string& folder : folders) {
                ++Examined;
                const std::u16string path = folder + tail;
                StatusText(path);
                // The trailing backslash is dropped here so that the path has the same form as one
                // reported by OnDirectoryFound, which AlreadyFound relies on.
                const std::u16string location = WideExcludeTrailingBackslash(path);
                if (WideDirectoryExists(location) && !AlreadyFound(*record, location))
                    ReportFound(*record, Examined, location);
            }
        }
        // Not an else: a record with both flags gets both kinds of test.
        if (flags & ffBadFolders) {
            const std::u16string name = record->Text(fields::File::FileName);
            TWideStringList& bad = record->BadFolderList();
            for (int b = 0; b < bad.Count(); ++b) {
                ++Examined;
                const std::u16string path = WideIncludeTrailingBackslash(bad.Get(b)) + name;
                StatusText(path);
                // An empty name would leave just the folder's path, so such a record is passed
                // over.
                if (!name.empty() && WideFileExists(path) && !AlreadyFound(*record, path))
                    ReportFound(*record, Examined, path);
            }
        }
    }
}

// Sorts the locations by drive and sweeps one drive at a time, so that each drive gets a single
// enumerator for all its folders. Locations that do not start with a letter from C to Z are not
// swept.
void TIdentifyFileObj::SweepLocations(std::vector<TLocation> locations) {
    avCommunicator_ = std::make_unique<TAVCommunicator>();
    // Frees the communicator however the function is left, also when an exception passes through.
    struct TFree {
        std::unique_ptr<TAVCommunicator>& communicator;
        ~TFree() { communicator.reset(); }
    } freeCommunicator{avCommunicator_};
    // Drives A and B are floppy drives on every machine this runs on: never swept.
    for (char16_t letter = u'C'; letter <= u'Z' && !Cancelled(); ++letter) {
        std::vector<TLocation> driveList;
        for (auto it = locations.begin(); it != locations.end();) {
            if (!it->Path.empty() && UpperLetter(it->Path[0]) == letter) {
                // A bare letter stands for the whole drive: "d" becomes "D:\" and is walked with
                // its subfolders, whatever its Recursive flag said.
                if (it->Path.size() == 1)
                    driveList.push_back({std::u16string(1, letter) + u":\\", true});
                else
                    driveList.push_back(std::move(*it));
                // The location was copied or moved into driveList, so it is removed here; erase
                // returns the next element, which is why the iterator advances only in the other
                // branch.
                it = locations.erase(it);
            } else {
                ++it;
            }
        }
        if (driveList.empty())
            continue;
        // Remembered so that a second walk of the same drive starts from the same number;
        // otherwise its files would be counted twice.
        const std::int32_t examined = Examined;
        // A drive that is not there at all has said so once; another walk would only
        // say it again.
        if (!SweepDrive(NoRawDiskAccess, letter, driveList) &&
            WideDirectoryExists(std::u16string{letter, u':', u'\\'})) {
            Examined = examined;
            // The second attempt asks for a plain directory walk, in case the first way of reading
            // the drive failed.
            SweepDrive(true, letter, driveList);
        }
    }
}

// Walks one drive's locations with a new enumerator. True means that the walk succeeded or there
// was nothing to walk; false, for a missing enumerator, a failed run or an exception, makes
// SweepLocations consider a second walk.
bool TIdentifyFileObj::SweepDrive(bool forceDirectoryWalk, char16_t letter,
                                  const std::vector<TLocation>& driveList) {
    bool result = false;
    try {
        enumerator_ = CreateEnumerator(letter, forceDirectoryWalk);
        if (!enumerator_)
            return false;
        TCustomFileEnumerator& e = *enumerator_;
        // The handlers and ReadFileHeads are set before Run, during which the enumerator calls
        // back into this object.
        e.OnCheckpoint = [this](TCustomFileEnumerator& sender) { OnCheckpoint(sender); };
        e.OnFileFound = [this](TCustomFileEnumerator& sender, TDiskItem* item, const void* data,
                               std::int32_t length) { OnFileFound(sender, item, data, length); };
        e.OnDirectoryFound = [this](TCustomFileEnumerator& sender, TDiskItem* item) {
            OnDirectoryFound(sender, item);
        };
        e.ReadFileHeads = !NameMatchedOnly;
        for (const TLocation& location : driveList) {
            // A suspect folder that is not there is the usual case (the spyware is
            // absent), so it is passed over without a warning.
            if (location.Path.size() > 3 && !WideDirectoryExists(location.Path))
                continue;
            try {
                e.AddDirectory(location.Path, location.Recursive);
            } catch (const std::exception& error) {
                ReportWarning(Message(error));
            }
        }
        for (const std::u16string& exclusion : ExcludeList) {
            if (exclusion.empty() || UpperLetter(exclusion[0]) != letter)
                continue;
            try {
                e.AddExclusion(exclusion);
            } catch (const std::exception& error) {
                ReportWarning(Message(error));
            }
        }
        // Nothing to walk on this drive: done, and no reason to try another walk.
        if (e.Directories.Count() == 0) {
            enumerator_.reset();
            return true;
        }
        result = e.Run();
        // Run leaves behind the files of the last, not yet full batch; they are hashed here while
        // enumerator_ is still set.
        FlushPending();
    } catch (const std::exception& error) {
        ReportWarning(Message(error));
        result = false;
    }
    // After an exception there may still be queued files; they must not carry over into the next
    // walk.
    pending_.clear();
    enumerator_.reset();
    return result;
}

// Gives a cancel a chance to take effect between finds, and otherwise sends a status with the
// current count and no path.
void TIdentifyFileObj::OnCheckpoint(TCustomFileEnumerator& sender) {
    if (Cancelled()) {
        sender.Stop();
        return;
    }
    StatusText(std::u16string());
}

void TIdentifyFileObj::OnDirectoryFound(TCustomFileEnumerator& sender, TDiskItem* item) {
    if (Cancelled()) {
        sender.Stop();
        return;
    }
    ++Examined;
    const std::u16string path = item->GetFullPath();
    StatusText(path);
    // The full-path index is searched with a trailing backslash, while the path reported has none.
    if (auto record = Provider->FindFirst(fiFullPath, WideIncludeTrailingBackslash(path)))
        ReportFound(*record, Examined, path);
}

// Tries the cheap tests first. A file whose name alone identifies it is reported at once; another
// one is queued for hashing if its size, and where required its name, qualify. A shell link is
// also noted for ResolveShortcuts, whether or not it matches itself.
void TIdentifyFileObj::OnFileFound(TCustomFileEnumerator& sender, TDiskItem* item, const void* data,
                                   std::int32_t length) {
    if (Cancelled()) {
        sender.Stop();
        return;
    }
    ++Examined;
    const std::u16string path = item->GetFullPath();
    StatusText(path);
    // Null data or a length of zero or less gives an empty head, which fails the size test below.
    const std::span<const std::uint8_t> head(static_cast<const std::uint8_t*>(data),
                                             data && length > 0 ? std::size_t(length) : 0);
    if (head.size() >= kShellLinkHeaderSize && IsShellLinkHeader(head))
        shortcuts_.push_back({path, {}, false});
    const std::u16string name = item->GetName();
    auto record = Provider->FindFirst(fiNameOnly, name);
    if (record) {
        ReportFound(*record, Examined, path);
        return;
    }
    std::int32_t size = 0;
    // The two kinds of disk item hold their size in different places. Another kind is an error,
    // since guessing a size would silently skip files or hash the wrong ones.
    if (const auto* raw = dynamic_cast<const TFileItem*>(item))
        size = raw->GetFileSize();
    else if (const auto* walked = dynamic_cast<const TFATFileItem*>(item))
        size = walked->Size;
    else
        throw WideException(u"Unexpected file type in TIdentifyFileObj.OnFileFound");
    if (ShouldFingerprint(name, size))
        QueueFingerprint(path, head);
}

// Decides whether a file's content is worth reading, from its size and name alone.
bool TIdentifyFileObj::ShouldFingerprint(const std::u16string& name, std::int32_t size) {
    // As an unsigned number a size of -1 becomes 4294967295, so a file of unknown or huge size
    // fails the upper limit rather than the lower one.
    const auto bytes = static_cast<std::uint32_t>(size);
    if (bytes < kMinFingerprintSize || bytes > kMaxFingerprintSize)
        return false;
    // With NameMatchedOnly, "setup.exe" needs a record of that name, while "setup.lnk" passes on
    // its size alone.
    if (NameMatchedOnly && WideUpperCase(name).find(u".LNK") == std::u16string::npos)
        return Provider->FindFirst(fiName, name) != nullptr;
    return true;
}

// Looks up the CRC of the file's head and queues the file with the records that share it. With no
// such record the file cannot match and is dropped without being read in full.
void TIdentifyFileObj::QueueFingerprint(const std::u16string& path,
                                        std::span<const std::uint8_t> head) {
    try {
        TTraceIndexArray candidates;
        if (!Provider->FindAll(fiQuickCrc, BytesCrcText(head), candidates))
            return;
        pending_.push_back({path, std::move(candidates)});
        // Counted again when it is fingerprinted.
        --Examined;
        if (pending_.size() >= kPendingBatch)
            FlushPending();
    } catch (const std::exception& error) {
        ReportError(Message(error));
    }
}

// Hashes the queued files and reports those that match. Called when a batch is full and once more
// at the end of a drive's walk.
void TIdentifyFileObj::FlushPending() {
    if (pending_.empty())
        return;
    // The enumerator waits while the batch is hashed, so that its watchdog does not take
    // the time spent here for a stuck walk.
    const std::shared_ptr<TCustomFileEnumerator> enumerator = enumerator_;
    if (enumerator)
        enumerator->PauseEnumeration();
    // Clears the queue and resumes the walk on every way out, exceptions included. Without it, a
    // failure would leave the enumerator paused and the same files queued again.
    struct TResume {
        const std::shared_ptr<TCustomFileEnumerator>& enumerator;
        std::vector<TPending>& pending;
        ~TResume() {
            pending.clear();
            if (enumerator)
                enumerator->ContinueEnumeration();
        }
    } resume{enumerator, pending_};
    for (const TPending& file : pending_) {
        ++Examined;
        StatusText(file.Path);
        // Continues instead of leaving the loop, so that the remaining files are still counted;
        // QueueFingerprint had taken each of them off Examined.
        if (Cancelled())
            continue;
        std::unique_ptr<TTraceFileItem> record;
        if (avCommunicator_) {
            // Tells the communicator which folder is about to be read. The guard ends that state
            // as soon as the file is hashed, before the result is reported, and also if hashing
            // throws.
            avCommunicator_->BeginPath(FolderOf(file.Path));
            struct TEnd {
                TAVCommunicator& communicator;
                ~TEnd() { communicator.EndPath(); }
            } end{*avCommunicator_};
            record = Fingerprint(file.Path, file.Candidates);
        } else {
            record = Fingerprint(file.Path, file.Candidates);
        }
        if (record)
            ReportFound(*record, Examined, file.Path);
    }
}

// Works out which checksums the candidates need, computes them in one read and lets the provider
// pick the matching record. Null means no match or a file that could not be read.
std::unique_ptr<TTraceFileItem> TIdentifyFileObj::Fingerprint(const std::u16string& path,
                                                              const TTraceIndexArray& candidates) {
    ++FingerprintCount;
    try {
        bool fullCrc = false, digest = false;
        for (const std::uint32_t index : candidates) {
            // An index past the end of the section is skipped, as NewItem must not be asked for
            // it.
            if (index >= static_cast<std::uint32_t>(Provider->Count()))
                continue;
            const std::uint8_t flags = Provider->NewItem(static_cast<int>(index))->Flags();
            // The needs are added up over the candidates: if one wants the full CRC and another
            // the digest, both are computed. The loop ends early once both are needed.
            fullCrc = fullCrc || (flags & ffFullCrc);
            digest = digest || (flags & ffDigest);
            if (fullCrc && digest)
                break;
        }
        const TFileChecksumTexts texts = FileChecksumTexts(path, fullCrc, digest);
        return Provider->Match(path, texts.Crc, &candidates, texts.Digest);
    } catch (const std::exception& error) {
        // An unreadable file, perhaps one in use, costs a warning and not the rest of the batch.
        ReportWarning(u"Failed to read file \"" + path + u"\". " + Message(error));
        return nullptr;
    }
}

// True if the list already holds this record at this path, ignoring case. The same path found
// through another record does not count, as it is a different trace.
bool TIdentifyFileObj::AlreadyFound(TTraceFileItem& record, const std::u16string& path) {
    const std::u16string wanted = WideLowerCase(path);
    const std::uint32_t id = record.Id();
    for (int i = 0; i < FoundList->Count(); ++i) {
        TFoundTraceFileItem* found = FoundList->Items(i);
        if (found->TraceId != id)
            continue;
        // A fixed item keeps its whole path in Name, so adding Location in front would double it.
        const std::u16string at =
            found->FixedLocation ? found->Name : found->Location + found->Name;
        if (WideLowerCase(at) == wanted)
            return true;
    }
    return false;
}

void TIdentifyFileObj::ReportFound(TTraceFileItem& record, std::int32_t position,
                                   const std::u16string& path) {
    auto found = std::make_unique<TFoundTraceFileItem>();
    FillFound(record, *found, path);
    AddFound(std::move(found), position);
}

// Fills a found item from a record and the path it was found at. Shared by the sweep and Verify,
// so that a verified item looks the same as a new one.
void TIdentifyFileObj::FillFound(TTraceFileItem& record, TFoundTraceFileItem& found,
                                 const std::u16string& path) {
    found.Assign(record);
    found.SpyLabel = LookupSpyLabel(found.SpyId, *Provider);
    const std::uint8_t flags = record.Flags();
    found.FixedLocation = (flags & ffFullPathIndex) != 0;
    found.IsLsp = false;
    // A full-path record stands for the folder itself, so Name and Location both hold its path and
    // Disposition is 3. Otherwise "C:\Temp\a.dll" is split into "C:\Temp\" and "a.dll", with
    // Disposition 0 for a name-only record and 2 for one matched by content.
    if (found.FixedLocation) {
        found.Name = path;
        found.Location = path;
        found.UpdateExtraCount();
        found.Disposition = 3;
    } else {
        found.Name = NameOf(path);
        found.Location = FolderOf(path);
        found.Disposition = (flags & ffNameOnlyIndex) ? 0 : 2;
    }
}

// Hands the item to the list, then reports it through the pointer taken before the move. The
// start-up scanner, if set, sees the item after the found callback.
void TIdentifyFileObj::AddFound(std::unique_ptr<TFoundTraceFileItem> item, std::int32_t position) {
    TFoundTraceFileItem* added = item.get();
    const int count = FoundList->Add(std::move(item));
    // The total includes the item's extra count: with 7 items in the list and an ExtraCount of 4,
    // it is 11.
    TFoundInfo info{position, count + added->ExtraCount};
    FoundTrace(added, &info);
    if (StartupScanner)
        StartupScanner->CheckFile(*added, position, *this);
}

// Adds a found item for each noted shortcut whose target contains the path of a found file, so
// that links to spyware are reported with it.
void TIdentifyFileObj::ResolveShortcuts() {
    for (TShortcut& shortcut : shortcuts_) {
        if (Cancelled())
            return;
        // Fixed before the inner loop because AddFound appends to this same list; the links added
        // for this shortcut are not compared with it. The next shortcut takes a new count and does
        // see them.
        const int count = FoundList->Count();
        for (int i = 0; i < count; ++i) {
            TFoundTraceFileItem* found = FoundList->Items(i);
            // Resolved at most once, and not at all while the found list is empty. An empty target
            // ends the work on this shortcut.
            if (!shortcut.Resolved) {
                shortcut.Target = WideLowerCase(ResolveShortcut(shortcut.Path));
                shortcut.Resolved = true;
            }
            if (shortcut.Target.empty())
                break;
            const std::u16string full =
                WideLowerCase(WideIncludeTrailingBackslash(found->Location) + found->Name);
            if (shortcut.Target.find(full) == std::u16string::npos)
                continue;
            auto link = std::make_unique<TFoundTraceFileItem>();
            // The cast picks the Assign for the base type, which carries over the common trace
            // fields; the link's own file fields are set below.
            link->Assign(static_cast<const TFoundTraceItem&>(*found));
            link->SpyLabel = found->SpyLabel;
            link->Name = NameOf(shortcut.Path);
            link->Location = FolderOf(shortcut.Path);
            link->FixedLocation = false;
            link->IsLsp = false;
            link->Kind = 0;
            link->UpdateExtraCount();
            // Position 0, since no new file was examined for this hit.
            AddFound(std::move(link), 0);
        }
    }
}

// Looks a stored item up again by the same steps as the sweep: the full path for a fixed item,
// else the name, else the content. On success the item is refilled from the record; on failure its
// fields stay as they were.
bool TIdentifyFileObj::Verify(TFoundTraceItem* item, TTraceProvider* section) {
    auto* found = dynamic_cast<TFoundTraceFileItem*>(item);
    auto* provider = dynamic_cast<TTraceFileProvider*>(section);
    if (!found || !provider)
        return false;
    // Replaces the object's provider, because the helpers called below search through that member.
    Provider = provider;
    std::unique_ptr<TTraceFileItem> record;
    std::u16string path;
    if (found->FixedLocation) {
        path = WideExcludeTrailingBackslash(found->Location);
        record = Provider->FindFirst(fiFullPath, WideIncludeTrailingBackslash(found->Location));
    } else {
        path = NormalizeFolder(found->Location) + found->Name;
        record = Provider->FindFirst(fiNameOnly, found->Name);
        if (!record) {
            try {
                const std::u16string file =
                    IsADSPath(path) ? path.substr(0, path.find(u':', 2)) : path;
                const std::int32_t size = FileSizeOf(file);
                if (WideFileExists(file) && ShouldFingerprint(found->Name, size)) {
                    TFileReader reader(file);
                    // Reads at most kHeadSize bytes, or the whole file if it is shorter.
                    std::vector<std::uint8_t> head(std::min<std::size_t>(
                        static_cast<std::size_t>(reader.Size()), TCustomFileEnumerator::kHeadSize));
                    reader.ReadAt(0, head.data(), head.size());
                    TTraceIndexArray candidates;
                    if (Provider->FindAll(fiQuickCrc, BytesCrcText(head), candidates))
                        record = Fingerprint(path, candidates);
                }
            } catch (const std::exception& error) {
                // A file that cannot be checked counts as not verified and does not stop the
                // caller.
                ReportWarning(u"Failed to check file \"" + path + u"\". " + Message(error));
                record.reset();
            }
        }
    }
    if (!record)
        return false;
    FillFound(*record, *found, path);
    return true;
}

} // namespace vm
