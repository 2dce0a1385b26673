// The spy definitions in memory: 14 trace providers (section types 0..13) and 12 lookup
// lists (section types 64..75), filled from the master file and its constant part.
//
// The constant part is the file of the same path with the extension ".const"; both files
// are read through MasterFileReader.h, which describes their layout.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "defstore/DefFileRefreshThread.h"
#include "defstore/DefLookupList.h"
#include "defstore/SectionTypes.h"
#include "defstore/TraceProvider.h"
#include "platform/Stream.h"

namespace vm {

class TLZMACustomDecompressor;

class TCSIDLsAbstract;
struct TMasterSection;
class TTraceCookieProvider;
class TTraceFileProvider;
class TTraceLSPProvider;
class TTraceSpyProvider;

enum TSectionAction : std::uint8_t { saAdd = 0, saRemove = 1, saUpdate = 2 };

struct TProviderSection {
    const char16_t* name;
    std::uint32_t recordSize;
};

// By section type 0..13: the name messages show and the record size stored.
inline constexpr std::array<TProviderSection, kProviderCount> kProviderSections = {{
    {u"SuspectFolder", 10},
    {u"GoodFolder", 13},
    {u"BadFolder", 13},
    {u"File", 42},
    {u"Cookie", 12},
    {u"Registry", 26},
    {u"2700", 22},
    {u"Lsp", 12},
    {u"IEBad", 9},
    {u"IEDefault", 10},
    {u"AddSite", 8},
    {u"Spy", 23},
    {u"OffsetDetail", 10},
    {u"OffsetMatch", 22},
}};

// By section type 64..75.
inline constexpr std::array<const char16_t*, kLookupListCount> kLookupListNames = {
    u"Category",    u"Severity", u"Version", u"Phrase", u"Description", u"BranchOrPath",
    u"IndirectBoP", u"SerialID", u"SpyName", u"URL",    u"Offset",      u"SideEffectWarning"};

// A multi-reader, exclusive-writer lock whose read side nests: a thread that already
// reads takes it again without touching the lock. Readers wait only while a writer holds
// it, never for one that waits: a stage's thread reads on behalf of the sweep thread that
// started it and waits for it, and a waiting writer must not come between the two. The
// write side does not nest and must not be taken by a thread that reads.
class TDefSynchronizer {
public:
    void BeginRead();
    void EndRead();
    void BeginWrite();
    void EndWrite();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int readers_ = 0; // threads that read
    bool writing_ = false;
};

class TDefFile {
public:
    using TNotifyEvent = std::function<void(TDefFile& sender)>;

    // All stores and lists empty; the refresh thread is running.
    TDefFile();
    virtual ~TDefFile();
    TDefFile(const TDefFile&) = delete;
    TDefFile& operator=(const TDefFile&) = delete;

    // The definitions version (0..9999) when path is a valid master file that an engine
    // of the given version ("a.b.c.d", or "unknown" in any case to skip the comparison)
    // may read; 0 when the file does not exist; -1 when it cannot be opened or is
    // damaged; -2 when it needs a newer engine.
    int Check(const std::u16string& path, const std::u16string& engineVersion);
    // Check, then load both files and tell the other stores that hold the same file.
    // Raises "Invalid, non existant, or out dated definition file: %s" when Check gives
    // less than 1, and the loader's errors.
    void Open(const std::u16string& path, const std::u16string& engineVersion);

    // Takes the read lock and returns the provider of section type 0..13; every use of a
    // provider and of its items happens before the matching UnlockProvider. Pairs nest.
    TTraceProvider& LockProvider(int type);
    void UnlockProvider();
    // For readers that hold a provider lock: the provider of section type 0..13, the
    // list of section type 64..75, and the providers with lookups of their own.
    TTraceProvider& Provider(int type);
    TDefLookupList& LookupList(int type);
    TTraceFileProvider& FileProvider();
    TTraceCookieProvider& CookieProvider();
    TTraceLSPProvider& LSPProvider();
    TTraceSpyProvider& SpyProvider();

    // The special-folder table that file traces resolve folder ids with: the process's
    // table unless one was set (null: the process's again). It must outlive its use.
    TCSIDLsAbstract& FolderTable() const;
    void SetFolderTable(TCSIDLsAbstract* table) { folderTable_ = table; }

    std::uint16_t DefVersion() const { return defVersion_.load(); }
    std::uint32_t MinEngineVersionHigh() const { return minEngineVersionHigh_.load(); }
    std::uint32_t MinEngineVersionLow() const { return minEngineVersionLow_.load(); }
    std::int16_t HeaderReserved() const { return headerReserved_.load(); }
    // Full path of the loaded master file; empty until the first load.
    std::u16string FileName() const;

    // Called after a reload (from the refresh thread after a signalled one).
    void SetOnChange(TNotifyEvent handler);

    // The read lock alone, for a thread that uses providers another thread locked for it:
    // the locks it takes below nest in its own read lock, as they do on the locking thread.
    class TReadLock {
    public:
        explicit TReadLock(TDefFile& file) : file_(file) { file_.synchronizer_.BeginRead(); }
        ~TReadLock() { file_.synchronizer_.EndRead(); }
        TReadLock(const TReadLock&) = delete;
        TReadLock& operator=(const TReadLock&) = delete;

    private:
        TDefFile& file_;
    };

    // The scoped form of LockProvider/UnlockProvider.
    class TProviderLock {
    public:
        TProviderLock(TDefFile& file, int type) : file_(file), store_(file.LockProvider(type)) {}
        ~TProviderLock() { file_.UnlockProvider(); }
        TProviderLock(const TProviderLock&) = delete;
        TProviderLock& operator=(const TProviderLock&) = delete;
        TTraceProvider* operator->() const { return &store_; }
        TTraceProvider& operator*() const { return store_; }

    private:
        TDefFile& file_;
        TTraceProvider& store_;
    };

protected:
    // Calls the change handler; what it raises is reported, not passed on.
    virtual void DoChange();

private:
    void Load(const std::u16string& path);
    void ApplySections(const std::u16string& path);
    void ApplySection(TStream& stream, const TMasterSection& section);
    // Applies a section whose payload can go to its table straight from the decoder;
    // false, with nothing read, for the others.
    bool ApplyStreamedSection(TLZMACustomDecompressor& decoder, const TMasterSection& section,
                              std::uint64_t bytes);
    void Publish();
    void Reload();
    void SetFileName(const std::u16string& path);

    TDefSynchronizer synchronizer_;
    std::array<std::unique_ptr<TDefLookupList>, kLookupListCount> lookupLists_;
    std::array<std::unique_ptr<TTraceProvider>, kProviderCount> providers_;
    std::atomic<TCSIDLsAbstract*> folderTable_{nullptr};
    std::atomic<std::uint16_t> defVersion_{0};
    std::atomic<std::uint32_t> minEngineVersionHigh_{0};
    std::atomic<std::uint32_t> minEngineVersionLow_{0};
    mutable std::mutex fileNameLock_;
    std::u16string fileName_;
    std::atomic<std::int16_t> headerReserved_{0};
    mutable std::mutex onChangeLock_;
    TNotifyEvent onChange_;
    // Last: created when everything it reloads exists, and stopped first.
    std::unique_ptr<TDefFileRefreshThread> refreshThread_;
};

// The file of the constant part that belongs to a master file: the path with the
// extension ".const", or, when that name does not exist, a file of that name in another
// letter case in the same folder (the sweep writes "Masters.const" beside "masters.mst").
// Empty when there is none.
std::u16string FindConstantPart(const std::u16string& masterPath);

} // namespace vm
