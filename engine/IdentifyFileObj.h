// The file stage: finds spyware files and folders by name, by fingerprint (a quick CRC
// of the file's head picks candidate records, the whole-file CRC and MD5 confirm one) and
// at the fixed locations and bad folders that records name. The targeted mode walks only
// the suspect folders and probes the named locations; the whole-drive mode walks every
// listed drive. Found files are looked up among the start-up entries, and shortcuts met on
// the way are reported when they point at a found file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "defstore/TraceProvider.h"
#include "engine/IdentifyClasses.h"

namespace vm {

class TAVCommunicator;
class TCustomFileEnumerator;
class TDiskItem;
class TFoundTraceFileItem;
class TFoundTraceFileList;
class TTraceFileItem;
class TTraceFileProvider;
class TWinStartupScanner;

// Files outside these sizes are never fingerprinted: tiny files say nothing, and large
// ones would hold up the walk.
inline constexpr std::uint32_t kMinFingerprintSize = 10;
inline constexpr std::uint32_t kMaxFingerprintSize = 0x3FFFFFF;
// Files with candidates wait in a batch of this many before they are hashed together.
inline constexpr std::size_t kPendingBatch = 25;

// The CRC text of bytes: the standard CRC-32 as an unsigned decimal number.
std::u16string BytesCrcText(std::span<const std::uint8_t> bytes);
// The MD5 digest of bytes as md5sum prints it: 32 lower-case hexadecimal digits in the
// digest's byte order. A record's digest text (its four words, most significant digit
// first) equals it, letter case aside.
std::u16string BytesDigestText(std::span<const std::uint8_t> bytes);

struct TFileChecksumTexts {
    std::u16string Crc;
    std::u16string Digest;
};
// The CRC text and the digest text of a whole file, each only when asked for (else
// empty), in one pass of positioned reads. Raises as TFileReader does, also when the
// file shrinks meanwhile; bytes it gains after the open are not hashed.
TFileChecksumTexts FileChecksumTexts(const std::u16string& path, bool crc, bool digest);

// Makes the enumerator for a drive; replaceable for tests.
using TEnumeratorFactory =
    std::function<std::shared_ptr<TCustomFileEnumerator>(char16_t drive, bool forceDirectoryWalk)>;

class TIdentifyFileObj : public TIdentifyObj {
public:
    explicit TIdentifyFileObj(TIdentifyThread* thread = nullptr);
    ~TIdentifyFileObj() override;

    void Identify(TTraceProvider* section, TFoundTraceList* list) override;
    // Re-identifies a found file from its name and folder (or its fixed location).
    bool Verify(TFoundTraceItem* item, TTraceProvider* section) override;

    // The comma-separated exclusions, lower-cased.
    void SetExclusions(const std::u16string& exclusions);

    // Whether a file of this name and size gets a fingerprint; size -1 is 4 GiB or more.
    bool ShouldFingerprint(const std::u16string& name, std::int32_t size);
    // Looks up candidates by the CRC of the delivered head bytes and, with any, queues the
    // file; the batch is hashed when it is full.
    void QueueFingerprint(const std::u16string& path, std::span<const std::uint8_t> head);
    // Hashes the queued files with the enumerator paused, and reports what matches.
    void FlushPending();
    std::size_t PendingCount() const { return pending_.size(); }
    // The record one of the candidates a file matches, or null. Reads the whole file only
    // for the checksums some candidate needs.
    std::unique_ptr<TTraceFileItem> Fingerprint(const std::u16string& path,
                                                const TTraceIndexArray& candidates);

    std::int32_t FingerprintCount = 0;
    TFoundTraceFileList* FoundList = nullptr;
    TWinStartupScanner* StartupScanner = nullptr;
    TTraceFileProvider* Provider = nullptr;
    bool TargetedFileSweep = false;
    // Comma-separated drive roots for the whole-drive mode.
    std::u16string Drives;
    std::vector<std::u16string> ExcludeList;
    std::vector<TSweepFolder> SuspectFolders;
    bool NameMatchedOnly = true;
    // Items examined: the stage's count and the position of its statuses and traces.
    std::int32_t Examined = 0;
    bool NoRawDiskAccess = false;
    TEnumeratorFactory CreateEnumerator;

private:
    struct TLocation {
        std::u16string Path;
        bool Recursive = false;
    };
    struct TShortcut {
        std::u16string Path;
        std::u16string Target;
        bool Resolved = false;
    };
    struct TPending {
        std::u16string Path;
        TTraceIndexArray Candidates;
    };

    void TargetedSweep();
    void DriveSweep();
    void ProbeLocations();
    void SweepLocations(std::vector<TLocation> locations);
    bool SweepDrive(bool forceDirectoryWalk, char16_t letter,
                    const std::vector<TLocation>& driveList);
    void OnCheckpoint(TCustomFileEnumerator& sender);
    void OnDirectoryFound(TCustomFileEnumerator& sender, TDiskItem* item);
    void OnFileFound(TCustomFileEnumerator& sender, TDiskItem* item, const void* data,
                     std::int32_t length);
    void ResolveShortcuts();
    void StatusText(const std::u16string& text);
    // True when the list already holds the record's trace at this place.
    bool AlreadyFound(TTraceFileItem& record, const std::u16string& path);
    void ReportFound(TTraceFileItem& record, std::int32_t position, const std::u16string& path);
    void FillFound(TTraceFileItem& record, TFoundTraceFileItem& found, const std::u16string& path);
    void AddFound(std::unique_ptr<TFoundTraceFileItem> item, std::int32_t position);

    std::vector<TShortcut> shortcuts_;
    std::vector<TPending> pending_;
    std::unique_ptr<TAVCommunicator> avCommunicator_;
    std::shared_ptr<TCustomFileEnumerator> enumerator_;
};

} // namespace vm
