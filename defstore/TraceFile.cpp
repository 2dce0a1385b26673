/*
 * Finds the file traces worth testing for a file and decides whether one matches. BuildIndexes
 * reads the records once and fills four sorted key lists whose entries carry record numbers;
 * FindAll and FindFirst search these lists through GetIndex, which rebuilds them after a change.
 * Match then tests each candidate against what its flags demand, ending with the folder rule. That
 * rule draws on the good and bad folder providers and the shared folder table, so locks are taken
 * in a fixed order: provider first, table second.
 */
#include "defstore/TraceFile.h"

#include <algorithm>
#include <array>
#include <vector>

#include "defstore/DefFile.h"
#include "defstore/IndexFreeThread.h"
#include "platform/CSIDLs.h"
#include "platform/WideCacheStringList.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// The record number itself is stored as the pointer value and must not be dereferenced. Record 0
// becomes a null pointer, so a null object is a valid entry.
void* RecordObject(int index) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
}

std::uint32_t ObjectRecord(void* object) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object));
}

} // namespace

std::u16string CrcText(std::uint32_t crc) {
    // Widening to 64 bits first keeps a CRC with its top bit set positive: 0xFFFFFFFF gives
    // 4294967295, not -1.
    return WideInt64ToStr(static_cast<std::int64_t>(crc));
}

// ---- TTraceFileItem --------------------------------------------------------------------

TTraceFileItem::TTraceFileItem(TDefFile& file, int index)
    : TTraceItem("TTraceFileItem", kItemKindFile, file, ttFile, index) {}

TTraceFileItem::~TTraceFileItem() = default;

std::u16string TTraceFileItem::DigestText() {
    return FromUtf8(FormatFieldBytes(GetBytes16(fields::File::Md5)));
}

std::unique_ptr<TWideStringList> TTraceFileItem::BuildFolderList(int type) {
    auto list = std::make_unique<TWideStringList>();
    const std::uint32_t id = Id();
    {
        // The provider's lock before the folder table's, as everywhere else: the sweep
        // holds a provider while it reads the table.
        TDefFile::TProviderLock provider(DefFile(), type);
        TCSIDLsLock folders(DefFile().FolderTable());
        const int count = provider->Count();
        std::uint8_t record[TTraceProvider::kMaxRecordSize];
        for (int i = 0; i < count; ++i) {
            if (!provider->GetRecord(i, record))
                break;
            // Comparing the id in the raw bytes first avoids making an item and resolving its
            // texts for folder records of other traces.
            if (RecordField(record, type, fields::Folder::FileId) != id)
                continue;
            const std::unique_ptr<TTraceItem> folder = provider->CreateItem(i);
            const std::u16string path = folder->Text(fields::Folder::Path);
            // An id the table does not know adds no folder.
            if (TWideCacheStringList* paths =
                    FolderPaths(folders.Table(), folder->GetFolderId(fields::Folder::FolderId)))
                for (int p = 0; p < paths->Count(); ++p)
                    list->Add(paths->Get(p) + path);
        }
    }
    list->SetSorted(true);
    return list;
}

TWideStringList& TTraceFileItem::GoodFolderList() {
    // The list is kept for the item's life, so folder records changed later are seen only by a new
    // item.
    if (!goodFolders_)
        goodFolders_ = BuildFolderList(ttGoodFolder);
    return *goodFolders_;
}

TWideStringList& TTraceFileItem::BadFolderList() {
    if (!badFolders_)
        badFolders_ = BuildFolderList(ttBadFolder);
    return *badFolders_;
}

bool TTraceFileItem::InAllowedFolder(const std::u16string& path) {
    const std::size_t end = path.find_last_of(u"\\:");
    std::u16string folder =
        end == std::u16string::npos ? std::u16string() : path.substr(0, end + 1);
    if (folder.empty() || folder.back() != u'\\')
        folder += u'\\';
    // The two rules treat an empty list in opposite ways: with no bad folders the trace counts
    // nowhere, with no good folders it counts everywhere.
    if (Flags() & ffBadFolders)
        return BadFolderList().IndexOf(folder) >= 0;
    return GoodFolderList().IndexOf(folder) < 0;
}

// ---- TTraceFileProvider ----------------------------------------------------------------

TTraceFileProvider::TTraceFileProvider(TDefFile& owner, std::uint32_t recordSize,
                                       std::u16string name)
    : TTraceItemProvider(owner, recordSize, std::move(name)) {
    for (auto& index : indexes_)
        index = std::make_unique<TWideCacheStringList>();
}

TTraceFileProvider::~TTraceFileProvider() {
    auto freeThread = std::make_unique<TIndexFreeThread>();
    // The lists change owner before the thread starts, so the destructor has nothing left of them
    // to free.
    for (auto& index : indexes_)
        freeThread->Add(std::move(index));
    TIndexFreeThread::Start(std::move(freeThread));
}

// GetIndex calls this with the provider's lock held, which keeps record numbers steady during the
// pass and puts that lock ahead of the folder table's.
void TTraceFileProvider::BuildIndexes() {
    // Keys are gathered in memory, each index sorted there in one pass and written to its
    // file at once; only the files stay when the build is done.
    using TEntry = TWideCacheStringList::TEntry;
    std::array<std::vector<TEntry>, kFileIndexCount> entries;
    {
        TCSIDLsLock folders(DefFile().FolderTable());
        const int count = Count();
        for (int i = 0; i < count; ++i) {
            const std::unique_ptr<TTraceFileItem> item = NewItem(i);
            const std::uint8_t flags = item->Flags();
            void* const object = RecordObject(i);
            // The flag tests are independent, so one record can be listed in several indexes.
            if (flags & ffQuickCrcIndex)
                entries[fiQuickCrc].push_back({item->QuickCrcText(), object});
            const std::u16string name = item->Text(fields::File::FileName);
            if (!name.empty())
                entries[fiName].push_back({name, object});
            if (flags & ffNameOnlyIndex)
                entries[fiNameOnly].push_back({name, object});
            if (flags & ffFullPathIndex) {
                if (TWideCacheStringList* paths =
                        FolderPaths(folders.Table(), item->GetFolderId(fields::File::FolderId))) {
                    const std::u16string path = item->Text(fields::File::Path);
                    // A folder id can stand for several paths, one per profile for instance, and
                    // each gives its own key for the same record.
                    for (int p = 0; p < paths->Count(); ++p) {
                        std::u16string key = paths->Get(p) + path;
                        // Trimming serves only this test for a blank key; the stored key keeps its
                        // spaces.
                        if (!WideTrim(key).empty())
                            entries[fiFullPath].push_back({std::move(key), object});
                    }
                }
            }
        }
    }
    // The sort is stable: entries of one key stay in record order.
    for (std::size_t k = 0; k < indexes_.size(); ++k)
        indexes_[k]->AssignSorted(std::move(entries[k]));
    // Set last, so that an exception during the build leaves the indexes stale and the next
    // GetIndex builds them again.
    indexesValid_ = true;
}

TWideCacheStringList* TTraceFileProvider::GetIndex(int kind) {
    const std::lock_guard<std::recursive_mutex> guard(Lock());
    if (kind < 0 || kind >= kFileIndexCount)
        return nullptr;
    if (!indexesValid_)
        BuildIndexes();
    // The provider still owns the list, and a later rebuild refills the same object. FindAll and
    // FindFirst therefore keep the lock while they read it.
    return indexes_[static_cast<std::size_t>(kind)].get();
}

bool TTraceFileProvider::FindAll(int kind, const std::u16string& key, TTraceIndexArray& indexes) {
    const std::lock_guard<std::recursive_mutex> guard(Lock());
    TWideCacheStringList* index = GetIndex(kind);
    int at = 0;
    if (index == nullptr || !index->Find(key, at))
        return false;
    TTraceIndexArray found;
    // Equal keys stand together in a sorted list, so the run begins at the entry Find reports and
    // ends at the first different key.
    for (int i = at; i < index->Count() && index->CompareAt(i, key) == 0; ++i)
        found.push_back(ObjectRecord(index->GetObject(i)));
    // A record listed under one key more than once (two profiles sharing a folder)
    // is a candidate once.
    std::sort(found.begin(), found.end());
    // unique removes only neighbouring duplicates and so needs the sort: 7, 4, 7 becomes 4, 7, 7
    // and then 4, 7.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    indexes = std::move(found);
    return true;
}

std::unique_ptr<TTraceFileItem> TTraceFileProvider::FindFirst(int kind, const std::u16string& key) {
    const std::lock_guard<std::recursive_mutex> guard(Lock());
    TWideCacheStringList* index = GetIndex(kind);
    int at = 0;
    if (index == nullptr || !index->Find(key, at))
        return nullptr;
    return NewItem(static_cast<int>(ObjectRecord(index->GetObject(at))));
}

std::unique_ptr<TTraceFileItem> TTraceFileProvider::Match(const std::u16string& path,
                                                          const std::u16string& fullCrcText,
                                                          const TTraceIndexArray* candidates,
                                                          const std::u16string& digestText) {
    const std::lock_guard<std::recursive_mutex> guard(Lock());
    // The comparisons that need only the record come first; the folder test is last because it may
    // scan a whole folder provider. A record with neither ffFullCrc nor ffDigest is decided by its
    // folder alone. An empty fullCrcText fails ffFullCrc, since a CRC's text has at least one
    // digit.
    auto test = [&](int record) -> std::unique_ptr<TTraceFileItem> {
        std::unique_ptr<TTraceFileItem> item = NewItem(record);
        const std::uint8_t flags = item->Flags();
        if ((flags & ffFullCrc) && item->FullCrcText() != fullCrcText)
            return nullptr;
        if ((flags & ffDigest) && WideUpperCase(digestText) != WideUpperCase(item->DigestText()))
            return nullptr;
        if (!item->InAllowedFolder(path))
            return nullptr;
        return item;
    };
    // Null and empty differ: null tries every record, while an empty candidate list matches
    // nothing. The first hit in list order wins, which for the ascending result of FindAll is the
    // lowest record number.
    if (candidates != nullptr) {
        for (const std::uint32_t record : *candidates) {
            // An index no record has (the candidates of other definitions) matches nothing.
            if (record >= static_cast<std::uint32_t>(Count()))
                continue;
            if (auto item = test(static_cast<int>(record)))
                return item;
        }
        return nullptr;
    }
    const int count = Count();
    for (int i = 0; i < count; ++i)
        if (auto item = test(i))
            return item;
    return nullptr;
}

} // namespace vm
