#include "defstore/DefFile.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "defstore/AESDecryptor.h"
#include "defstore/BlowFishDecryptor.h"
#include "defstore/DefFileStream.h"
#include "defstore/DefPasswords.h"
#include "defstore/LZMADataDecompressor.h"
#include "defstore/Trace2700.h"
#include "defstore/TraceAddSite.h"
#include "defstore/TraceBadFolder.h"
#include "defstore/TraceCookie.h"
#include "defstore/TraceFile.h"
#include "defstore/TraceGoodFolder.h"
#include "defstore/TraceIEBad.h"
#include "defstore/TraceIEDefault.h"
#include "defstore/TraceLSP.h"
#include "defstore/TraceOffsetMaster.h"
#include "defstore/TraceOffsetMatch.h"
#include "defstore/TraceReg.h"
#include "defstore/TraceSpy.h"
#include "defstore/TraceSuspectFolder.h"
#include "platform/CSIDLs.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

constexpr std::size_t kSectionHeaderSize = 10;

// Every store in the process, so that stores that load the same file can tell each other.
struct InstanceList {
    std::recursive_mutex lock;
    std::vector<TDefFile*> items;
};

// Never destroyed: stores that outlive static destruction still find it.
InstanceList& Instances() {
    static auto* const list = new InstanceList;
    return *list;
}

std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::u16string Quoted(const std::u16string& text) {
    return u"\"" + text + u"\"";
}

std::u16string SectionName(int type) {
    if (type >= 0 && type < kProviderCount)
        return kProviderSections[static_cast<std::size_t>(type)].name;
    if (type >= kFirstLookupList && type <= kLastLookupList)
        return kLookupListNames[static_cast<std::size_t>(type - kFirstLookupList)];
    return u"section type " + WideIntToStr(type);
}

std::int64_t BytesLeft(TStream& stream) {
    return std::max<std::int64_t>(stream.Size() - stream.Position(), 0);
}

// A section's payload must lie inside the decoded data; a damaged size gets the short
// read error before anything of it is used.
void CheckPayload(TStream& stream, std::uint64_t bytes) {
    if (bytes > static_cast<std::uint64_t>(BytesLeft(stream)))
        throw WideException(u"Stream read error");
}

// Reads one record of size bytes into a cleared buffer of kMaxRecordSize bytes; bytes
// beyond the buffer are outside the format and skipped.
void ReadRecord(TStream& stream, std::uint32_t size, std::uint8_t* buffer) {
    std::fill(buffer, buffer + TTraceProvider::kMaxRecordSize, std::uint8_t{0});
    const std::uint32_t kept = std::min(size, TTraceProvider::kMaxRecordSize);
    stream.ReadBuffer(buffer, kept);
    if (size > kept)
        stream.Seek(size - kept, SeekOrigin::Current);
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

std::unique_ptr<TTraceProvider> CreateProvider(TDefFile& owner, int type) {
    const TProviderSection& section = kProviderSections[static_cast<std::size_t>(type)];
    switch (type) {
    case ttSuspectFolder:
        return std::make_unique<TTraceSuspectFolderProvider>(owner, section.recordSize,
                                                             section.name);
    case ttGoodFolder:
        return std::make_unique<TTraceGoodFolderProvider>(owner, section.recordSize, section.name);
    case ttBadFolder:
        return std::make_unique<TTraceBadFolderProvider>(owner, section.recordSize, section.name);
    case ttFile:
        return std::make_unique<TTraceFileProvider>(owner, section.recordSize, section.name);
    case ttCookie:
        return std::make_unique<TTraceCookieProvider>(owner, section.recordSize, section.name);
    case ttRegistry:
        return std::make_unique<TTraceRegProvider>(owner, section.recordSize, section.name);
    case tt2700:
        return std::make_unique<TTrace2700Provider>(owner, section.recordSize, section.name);
    case ttLSP:
        return std::make_unique<TTraceLSPProvider>(owner, section.recordSize, section.name);
    case ttIEBad:
        return std::make_unique<TTraceIEBadProvider>(owner, section.recordSize, section.name);
    case ttIEDefault:
        return std::make_unique<TTraceIEDefaultProvider>(owner, section.recordSize, section.name);
    case ttAddSite:
        return std::make_unique<TTraceAddSiteProvider>(owner, section.recordSize, section.name);
    case ttSpy:
        return std::make_unique<TTraceSpyProvider>(owner, section.recordSize, section.name);
    case ttOffsetDetail:
        return std::make_unique<TTraceOffsetMasterProvider>(owner, section.recordSize,
                                                            section.name);
    case ttOffsetMatch:
        return std::make_unique<TTraceOffsetMatchProvider>(owner, section.recordSize, section.name);
    default:
        throw WideException(u"TDefFile: no trace provider for section type " + WideIntToStr(type));
    }
}

// The nesting depth of each synchronizer's read side on this thread.
thread_local std::unordered_map<const TDefSynchronizer*, int> readDepth;

} // namespace

// ---- TDefSynchronizer ----------------------------------------------------------------

void TDefSynchronizer::BeginRead() {
    int& depth = readDepth[this];
    if (depth == 0)
        lock_.lock_shared();
    ++depth;
}

void TDefSynchronizer::EndRead() {
    const auto it = readDepth.find(this);
    if (it == readDepth.end())
        return; // unbalanced: nothing to release
    if (--it->second == 0) {
        readDepth.erase(it);
        lock_.unlock_shared();
    }
}

// ---- constant part -------------------------------------------------------------------

std::u16string FindConstantPart(const std::u16string& masterPath) {
    const std::u16string exact = WideChangeFileExt(masterPath, u".const");
    if (WideFileExists(exact))
        return exact;
    const std::u16string folder = WideExtractFilePath(exact);
    const std::u16string name = WideExtractFileName(exact);
    std::u16string found;
    TWideSearchRec rec;
    if (WideFindFirst(folder + u"*", faReadOnly | faArchive, rec) == 0) {
        do {
            if (SameText(rec.Name, name)) {
                found = folder + rec.Name;
                break;
            }
        } while (WideFindNext(rec) == 0);
        WideFindClose(rec);
    }
    return found;
}

// ---- TDefFile ------------------------------------------------------------------------

TDefFile::TDefFile() {
    for (int i = 0; i < kLookupListCount; ++i)
        lookupLists_[static_cast<std::size_t>(i)] =
            std::make_unique<TDefLookupList>(kLookupListNames[static_cast<std::size_t>(i)]);
    for (int i = 0; i < kProviderCount; ++i)
        providers_[static_cast<std::size_t>(i)] = CreateProvider(*this, i);
    refreshThread_ =
        std::make_unique<TDefFileRefreshThread>([this](TDefFileRefreshThread&) { Reload(); });
}

TDefFile::~TDefFile() {
    {
        InstanceList& instances = Instances();
        const std::lock_guard<std::recursive_mutex> guard(instances.lock);
        std::erase(instances.items, this);
    }
    // Nothing can signal it now; a reload in progress finishes before the stores go.
    refreshThread_.reset();
}

std::u16string TDefFile::FileName() const {
    const std::lock_guard<std::mutex> guard(fileNameLock_);
    return fileName_;
}

void TDefFile::SetFileName(const std::u16string& path) {
    std::u16string full = WideExpandFileName(path);
    if (full.empty())
        full = path;
    const std::lock_guard<std::mutex> guard(fileNameLock_);
    fileName_ = full;
}

void TDefFile::SetOnChange(TNotifyEvent handler) {
    const std::lock_guard<std::mutex> guard(onChangeLock_);
    onChange_ = std::move(handler);
}

int TDefFile::Check(const std::u16string& path, const std::u16string& engineVersion) {
    if (!WideFileExists(path))
        return 0;
    std::uint16_t defVersion = 0;
    std::uint32_t fileHigh = 0;
    std::uint32_t fileLow = 0;
    try {
        const TDefFileStream stream(path, true, MinEngineVersionHigh(), MinEngineVersionLow());
        defVersion = stream.DefVersion();
        fileHigh = stream.MinEngineVersionHigh();
        fileLow = stream.MinEngineVersionLow();
    } catch (...) {
        return -1;
    }
    if (SameText(engineVersion, u"unknown"))
        return defVersion;

    std::u16string rest = engineVersion + u".";
    std::uint32_t parts[4] = {};
    for (std::uint32_t& part : parts) {
        const std::size_t dot = rest.find(u'.');
        if (dot == std::u16string::npos)
            break;
        part = static_cast<std::uint32_t>(WideStrToIntDef(rest.substr(0, dot), 0));
        rest.erase(0, dot + 1);
    }
    const std::uint32_t high = (parts[0] << 16) + parts[1];
    const std::uint32_t low = (parts[2] << 16) + parts[3];
    if (static_cast<std::int32_t>(high) < static_cast<std::int32_t>(fileHigh) ||
        (high == fileHigh && low < fileLow))
        return -2;
    return defVersion;
}

void TDefFile::Open(const std::u16string& path, const std::u16string& engineVersion) {
    if (Check(path, engineVersion) < 1)
        throw WideException(u"Invalid, non existant, or out dated definition file: " + path);
    Load(path);
    Publish();
}

TTraceProvider& TDefFile::LockProvider(int type) {
    if (type < 0 || type >= kProviderCount)
        throw WideException(u"TDefFile.LockProvider: invalid provider type " + WideIntToStr(type));
    synchronizer_.BeginRead();
    return *providers_[static_cast<std::size_t>(type)];
}

TTraceProvider& TDefFile::Provider(int type) {
    if (type < 0 || type >= kProviderCount)
        throw WideException(u"TDefFile.Provider: invalid provider type " + WideIntToStr(type));
    return *providers_[static_cast<std::size_t>(type)];
}

TTraceFileProvider& TDefFile::FileProvider() {
    return static_cast<TTraceFileProvider&>(*providers_[ttFile]);
}

TTraceCookieProvider& TDefFile::CookieProvider() {
    return static_cast<TTraceCookieProvider&>(*providers_[ttCookie]);
}

TTraceLSPProvider& TDefFile::LSPProvider() {
    return static_cast<TTraceLSPProvider&>(*providers_[ttLSP]);
}

TTraceSpyProvider& TDefFile::SpyProvider() {
    return static_cast<TTraceSpyProvider&>(*providers_[ttSpy]);
}

TCSIDLsAbstract& TDefFile::FolderTable() const {
    TCSIDLsAbstract* table = folderTable_.load();
    return table != nullptr ? *table : CSIDLs();
}

void TDefFile::UnlockProvider() {
    synchronizer_.EndRead();
}

TDefLookupList& TDefFile::LookupList(int type) {
    if (type < kFirstLookupList || type > kLastLookupList)
        throw WideException(u"TDefFile.LookupList: invalid lookup list type " + WideIntToStr(type));
    return *lookupLists_[static_cast<std::size_t>(type - kFirstLookupList)];
}

void TDefFile::DoChange() {
    TNotifyEvent handler;
    {
        const std::lock_guard<std::mutex> guard(onChangeLock_);
        handler = onChange_;
    }
    if (!handler)
        return;
    try {
        handler(*this);
    } catch (...) {
        ReportError(u"", 0);
    }
}

void TDefFile::Load(const std::u16string& path) {
    synchronizer_.BeginWrite();
    struct WriteGuard {
        TDefSynchronizer& lock;
        ~WriteGuard() { lock.EndWrite(); }
    } guard{synchronizer_};

    const std::u16string constPath = FindConstantPart(path);
    if (constPath.empty())
        throw WideException(u"Cannot find constant part of master file " +
                            Quoted(WideChangeFileExt(path, u".const")));

    for (auto& provider : providers_)
        provider->Clear();
    for (auto& list : lookupLists_)
        list->Clear();

    {
        TWideFileStream constant(constPath, fmOpenRead | fmShareDenyWrite);
        for (auto& list : lookupLists_) {
            const EncodedMark mark(*list);
            std::uint8_t length[4];
            constant.ReadBuffer(length, 4);
            list->LoadFromStream(constant, Get32(length));
        }
    }

    ApplySections(path);
    SetFileName(path);
}

void TDefFile::DecodeMasterFile(const std::u16string& path, TStream& dest) {
    TMemoryStream blowfishPlain;
    {
        const auto stream = std::make_unique<TDefFileStream>(path, true, MinEngineVersionHigh(),
                                                             MinEngineVersionLow());
        defVersion_ = stream->DefVersion();
        minEngineVersionHigh_ = stream->MinEngineVersionHigh();
        minEngineVersionLow_ = stream->MinEngineVersionLow();
        headerReserved_ = stream->HeaderReserved();
        TMemoryStream aesPlain;
        TAESDecryptor(MasterAesPassword()).Decode(*stream, aesPlain);
        aesPlain.SetPosition(0);
        TBlowFishDecryptor(BlowfishConstructionText(), MasterBlowfishPassword())
            .Decode(aesPlain, blowfishPlain);
        // Leaving the scope frees the first layer and the file stream, which releases
        // the master file stream lock before the longest step.
    }
    blowfishPlain.SetPosition(0);
    TLZMADataDecompressor(blowfishPlain).DecompressToStream(dest, -1);
}

void TDefFile::ApplySections(const std::u16string& path) {
    TMemoryStream sections;
    DecodeMasterFile(path, sections);
    sections.SetPosition(0);
    while (sections.Position() < sections.Size())
        ApplySection(sections);
}

void TDefFile::ApplySection(TStream& stream) {
    std::uint8_t header[kSectionHeaderSize];
    stream.ReadBuffer(header, kSectionHeaderSize);
    const int type = header[0];
    const int action = header[1];
    const std::uint32_t recordSize = Get32(header + 2);
    const std::uint32_t recordCount = Get32(header + 6);
    const std::u16string name = SectionName(type);
    auto reportUnknownAction = [&] {
        ReportWarning(
            u"Unknown section action " + Quoted(WideIntToStr(action)) + u" in " + Quoted(name), 0);
    };

    if (type >= kFirstLookupList && type <= kLastLookupList) {
        CheckPayload(stream, recordSize);
        LookupList(type).LoadFromStream(stream, recordSize);
        return;
    }

    const std::uint64_t records = std::uint64_t{recordSize} * recordCount;
    const std::uint64_t ids = std::uint64_t{4} * recordCount;
    if (type >= kProviderCount) {
        switch (action) {
        case saAdd:
        case saUpdate:
            CheckPayload(stream, records);
            stream.Seek(static_cast<std::int64_t>(records), SeekOrigin::Current);
            break;
        case saRemove:
            CheckPayload(stream, ids);
            stream.Seek(static_cast<std::int64_t>(ids), SeekOrigin::Current);
            break;
        default:
            reportUnknownAction();
        }
        return;
    }

    TTraceProvider& provider = *providers_[static_cast<std::size_t>(type)];
    // Records of no bytes would only make count zero records or lookups of id 0.
    if ((action == saAdd || action == saUpdate) && recordSize == 0 && recordCount != 0)
        throw WideException(u"Invalid record size \"0\" in " + Quoted(name));
    std::uint8_t buffer[TTraceProvider::kMaxRecordSize];
    switch (action) {
    case saAdd:
        CheckPayload(stream, records);
        if (recordSize == provider.RecordSize()) {
            provider.AddFromStream(stream, static_cast<std::int64_t>(records));
        } else {
            // Shorter records are padded with zero bytes, longer ones cut.
            for (std::uint32_t i = 0; i < recordCount; ++i) {
                ReadRecord(stream, recordSize, buffer);
                provider.Add(buffer);
            }
        }
        break;
    case saRemove:
        CheckPayload(stream, ids);
        for (std::uint32_t i = 0; i < recordCount; ++i) {
            std::uint8_t id[4];
            stream.ReadBuffer(id, 4);
            int index = 0;
            if (!provider.IndexOfID(Get32(id), index))
                throw WideException(u"Failed to find to be removed def with ID " +
                                    Quoted(WideIntToStr(static_cast<std::int32_t>(Get32(id)))) +
                                    u" in " + Quoted(name));
            provider.Delete(index);
        }
        break;
    case saUpdate:
        CheckPayload(stream, records);
        for (std::uint32_t i = 0; i < recordCount; ++i) {
            ReadRecord(stream, recordSize, buffer);
            int index = 0;
            if (!provider.IndexOfID(Get32(buffer), index))
                throw WideException(u"Failed to find to be updated def with ID " +
                                    Quoted(WideIntToStr(static_cast<std::int32_t>(Get32(buffer)))) +
                                    u" in " + Quoted(name));
            provider.Overwrite(index, buffer);
        }
        break;
    default:
        reportUnknownAction();
    }
}

void TDefFile::Publish() {
    InstanceList& instances = Instances();
    bool registered = false;
    {
        const std::lock_guard<std::recursive_mutex> guard(instances.lock);
        registered = std::find(instances.items.begin(), instances.items.end(), this) !=
                     instances.items.end();
        if (!registered) {
            instances.items.push_back(this);
            return;
        }
        const std::u16string fileName = FileName();
        for (TDefFile* other : instances.items)
            if (other != this && SameText(other->FileName(), fileName))
                other->refreshThread_->Signal();
    }
    // Outside the list lock: a change handler may create or destroy stores.
    DoChange();
}

void TDefFile::Reload() {
    Load(FileName());
    DoChange();
}

} // namespace vm
