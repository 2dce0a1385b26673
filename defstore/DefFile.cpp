#include "defstore/DefFile.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "defstore/DefFileStream.h"
#include "defstore/LZMADataDecompressor.h"
#include "defstore/MasterFileReader.h"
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
#include "platform/ByteReader.h"
#include "platform/CSIDLs.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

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

// The shared reader refuses a damaged section stream or constant part with the field and
// offset; the loader keeps the short-read message its callers have always seen.
template <class Read> auto AsStreamReadError(Read&& read) {
    try {
        return read();
    } catch (const EByteReadError&) {
        throw WideException(u"Stream read error");
    }
}

using TRecordBuffer = std::array<std::uint8_t, TTraceProvider::kMaxRecordSize>;

// Record index of a section into a cleared buffer: shorter records are padded with zero
// bytes, the bytes of longer ones beyond the buffer are outside the format and cut.
const TRecordBuffer& CopyRecord(const TMasterSection& section, std::uint32_t index,
                                TRecordBuffer& buffer) {
    buffer.fill(0);
    const TByteReader record = section.payload.Slice(std::size_t{index} * section.recordSize,
                                                     section.recordSize, "record");
    record.Copy(0, buffer.data(), std::min<std::size_t>(record.Size(), buffer.size()), "record");
    return buffer;
}

std::uint32_t RecordId(const TRecordBuffer& record) {
    return TByteReader(record).U32(0, "id");
}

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
    if (depth == 0) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return !writing_; });
        ++readers_;
    }
    ++depth;
}

void TDefSynchronizer::EndRead() {
    const auto it = readDepth.find(this);
    if (it == readDepth.end())
        return; // unbalanced: nothing to release
    if (--it->second == 0) {
        readDepth.erase(it);
        std::lock_guard guard(lock_);
        if (--readers_ == 0)
            changed_.notify_all();
    }
}

void TDefSynchronizer::BeginWrite() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !writing_ && readers_ == 0; });
    writing_ = true;
}

void TDefSynchronizer::EndWrite() {
    {
        std::lock_guard guard(lock_);
        writing_ = false;
    }
    changed_.notify_all();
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
        std::array<TDefLookupList*, kLookupListCount> lists{};
        for (std::size_t i = 0; i < lists.size(); ++i)
            lists[i] = lookupLists_[i].get();
        // Bytes after the last list are not looked at.
        AsStreamReadError([&] { return ReadConstantPart(constant, lists); });
    }

    ApplySections(path);
    SetFileName(path);
}

void TDefFile::ApplySections(const std::u16string& path) {
    // The body is deciphered and decompressed piece by piece and each section applied as
    // the LZMA layer yields it, so that a load of any size passes through a fixed amount
    // of memory (reused buffers, the decoder's dictionary, and only the sections that are
    // applied record by record). The master file stays open, and the stream lock held,
    // until the last section is applied. What came before a damaged section stays applied.
    const auto stream =
        std::make_unique<TDefFileStream>(path, true, MinEngineVersionHigh(), MinEngineVersionLow());
    defVersion_ = stream->DefVersion();
    minEngineVersionHigh_ = stream->MinEngineVersionHigh();
    minEngineVersionLow_ = stream->MinEngineVersionLow();
    headerReserved_ = stream->HeaderReserved();
    TDecipheringStream plain(*stream, -1, MasterLayerPasswords());
    TLZMACustomDecompressor decoder(plain);
    TMemoryStream piece;
    std::vector<std::uint8_t> discard;
    std::uint64_t offset = 0;
    for (;;) {
        std::uint8_t head[kSectionHeaderSize];
        const std::int64_t got = decoder.DecompressInto(head, kSectionHeaderSize);
        if (got == 0)
            break;
        if (got != static_cast<std::int64_t>(kSectionHeaderSize))
            throw WideException(u"Stream read error");
        const TByteReader header(std::span<const std::uint8_t>(head), "sections", offset);
        TMasterSection section;
        section.type = header.U8(0, "type");
        section.action = header.U8(1, "action");
        section.recordSize = header.U32(2, "record size");
        section.recordCount = header.U32(6, "record count");
        section.offset = static_cast<std::size_t>(offset);
        const std::uint64_t bytes = SectionPayloadSize(section.type, section.action,
                                                       section.recordSize, section.recordCount);
        offset += kSectionHeaderSize + bytes;
        if (ApplyStreamedSection(decoder, section, bytes))
            continue;
        // The payload, checked to be there in full before the section is applied; that of
        // a type nobody reads is only passed over.
        const bool read = section.type < kProviderCount || section.IsLookupList();
        std::uint64_t arrived = 0;
        piece.SetSize(0);
        if (read) {
            arrived = static_cast<std::uint64_t>(decoder.DecompressToStream(
                piece, static_cast<std::int64_t>(std::min<std::uint64_t>(
                           bytes, std::numeric_limits<std::int64_t>::max()))));
        } else {
            discard.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 65536)));
            while (arrived < bytes) {
                const auto want = static_cast<std::int64_t>(
                    std::min<std::uint64_t>(bytes - arrived, discard.size()));
                const std::int64_t n = decoder.DecompressInto(discard.data(), want);
                if (n <= 0)
                    break;
                arrived += static_cast<std::uint64_t>(n);
            }
        }
        if (arrived != bytes)
            throw WideException(u"Stream read error");
        section.payload =
            TByteReader(read ? piece.Bytes() : std::span<const std::uint8_t>(), "payload", 0);
        ApplySection(piece, section);
    }
}

namespace {

// The payload of one section as the decoder yields it: Size is what the header claims,
// and a payload that ends early gives a short read (the stream read error of whoever
// reads it). Reading only, forward only.
class TSectionPayloadStream : public TStream {
public:
    TSectionPayloadStream(TLZMACustomDecompressor& decoder, std::int64_t bytes)
        : decoder_(decoder), left_(bytes) {}

    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t want = std::min(count, left_);
        if (want <= 0)
            return 0;
        const std::int64_t got = decoder_.DecompressInto(buffer, want);
        left_ -= got;
        position_ += got;
        if (got < want)
            left_ = 0; // the stream has ended
        return got;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        const std::int64_t target = SeekPosition(position_, Size(), offset, origin);
        return target == position_ ? position_ : -1;
    }
    std::int64_t Size() override { return position_ + left_; }
    void SetSize(std::int64_t) override {
        throw WideException(u"TSectionPayloadStream.SetSize: the stream is read only");
    }
    // Passes over what the reader left (a partial last record is no record).
    void Skip() {
        std::uint8_t scrap[4096];
        while (left_ > 0 && Read(scrap, std::min<std::int64_t>(left_, sizeof scrap)) > 0) {
        }
    }

private:
    TLZMACustomDecompressor& decoder_;
    std::int64_t left_;
    std::int64_t position_ = 0;
};

} // namespace

bool TDefFile::ApplyStreamedSection(TLZMACustomDecompressor& decoder, const TMasterSection& section,
                                    std::uint64_t bytes) {
    // Large payloads that are taken whole (lookup-list entries, bulk record appends) go
    // from the decoder to their table in pieces. Both tables drop a payload that ends
    // early, so the result is that of checking it first.
    constexpr std::uint64_t kStreamFrom = 64 * 1024;
    if (bytes < kStreamFrom ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    const auto count = static_cast<std::int64_t>(bytes);
    if (section.IsLookupList()) {
        TSectionPayloadStream payload(decoder, count);
        LookupList(section.type).LoadFromStream(payload, count);
        payload.Skip();
        return true;
    }
    if (section.type >= kProviderCount || section.action != saAdd)
        return false;
    TTraceProvider& provider = *providers_[section.type];
    // Only records of the provider's size go in bulk, and only as many as it can take: in
    // other cases the message depends on what arrives.
    if (section.recordSize != provider.RecordSize() ||
        static_cast<std::uint64_t>(provider.Count()) + section.recordCount >
            static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return false;
    TSectionPayloadStream payload(decoder, count);
    provider.AddFromStream(payload, count);
    payload.Skip();
    return true;
}

void TDefFile::ApplySection(TStream& stream, const TMasterSection& section) {
    const int type = section.type;
    const int action = section.action;
    const std::uint32_t recordCount = section.recordCount;
    const std::u16string name = SectionName(type);
    auto reportUnknownAction = [&] {
        ReportWarning(
            u"Unknown section action " + Quoted(WideIntToStr(action)) + u" in " + Quoted(name), 0);
    };

    // The reader has checked that the payload lies inside the data.
    if (section.IsLookupList()) {
        stream.SetPosition(static_cast<std::int64_t>(section.payload.Base()));
        LookupList(type).LoadFromStream(stream, static_cast<std::int64_t>(section.payload.Size()));
        return;
    }
    if (type >= kProviderCount) {
        // Sections of unknown types are skipped whole.
        if (action != saAdd && action != saUpdate && action != saRemove)
            reportUnknownAction();
        return;
    }

    TTraceProvider& provider = *providers_[static_cast<std::size_t>(type)];
    if (section.HasEmptyRecords())
        throw WideException(u"Invalid record size \"0\" in " + Quoted(name));
    TRecordBuffer buffer;
    switch (action) {
    case saAdd:
        if (section.recordSize == provider.RecordSize()) {
            stream.SetPosition(static_cast<std::int64_t>(section.payload.Base()));
            provider.AddFromStream(stream, static_cast<std::int64_t>(section.payload.Size()));
        } else {
            for (std::uint32_t i = 0; i < recordCount; ++i)
                provider.Add(CopyRecord(section, i, buffer).data());
        }
        break;
    case saRemove:
        for (std::uint32_t i = 0; i < recordCount; ++i) {
            const std::uint32_t id = section.payload.U32(std::size_t{4} * i, "id");
            int index = 0;
            if (!provider.IndexOfID(id, index))
                throw WideException(u"Failed to find to be removed def with ID " +
                                    Quoted(WideIntToStr(static_cast<std::int32_t>(id))) + u" in " +
                                    Quoted(name));
            provider.Delete(index);
        }
        break;
    case saUpdate:
        for (std::uint32_t i = 0; i < recordCount; ++i) {
            const std::uint32_t id = RecordId(CopyRecord(section, i, buffer));
            int index = 0;
            if (!provider.IndexOfID(id, index))
                throw WideException(u"Failed to find to be updated def with ID " +
                                    Quoted(WideIntToStr(static_cast<std::int32_t>(id))) + u" in " +
                                    Quoted(name));
            provider.Overwrite(index, buffer.data());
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
