// The storage every trace provider shares: records back to back in a self-deleting
// temporary file (record i at byte i x RecordSize), never in memory, with every
// operation under the provider's own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "defstore/TraceProvider.h"
#include "platform/CacheStream.h"

namespace vm {

class TDefFile;

class TTraceBaseProvider : public TTraceProvider {
public:
    // recordSize 4..kMaxRecordSize: every record starts with its id. owner resolves the
    // texts of the items and must outlive the provider.
    TTraceBaseProvider(TDefFile& owner, std::uint32_t recordSize, std::u16string name);

    const std::u16string& Name() const override { return name_; }
    int Count() override;
    void Changed() override;
    int Add(const void* record) override;
    void Delete(int index) override;
    void LoadFromFile(const std::u16string& path) override;
    void AddFromStream(TStream& stream, std::int64_t count) override;
    void SaveToFile(const std::u16string& path, int first) override;
    void SaveToStream(TStream& stream, int first) override;
    void Overwrite(int index, const void* record) override;
    bool GetRecord(int index, void* buffer) override;
    void Clear() override;
    bool FindByID(std::uint32_t id, void* buffer, int& index) override;
    bool IndexOfID(std::uint32_t id, int& index) override;

    TDefFile& DefFile() const { return defFile_; }

protected:
    // Re-entrant: lookups that build indexes read records under the same lock.
    std::recursive_mutex& Lock() { return lock_; }

private:
    int CountLocked();

    TDefFile& defFile_;
    const std::u16string name_;
    TCacheStream records_;
    std::recursive_mutex lock_;
};

// A provider whose items are of one class; TItem is made from (owner, record index).
template <class TItem> class TTraceItemProvider : public TTraceBaseProvider {
public:
    using TTraceBaseProvider::TTraceBaseProvider;

    std::unique_ptr<TTraceItem> CreateItem(int index) override { return NewItem(index); }
    // CreateItem with the item's own class.
    std::unique_ptr<TItem> NewItem(int index) { return std::make_unique<TItem>(DefFile(), index); }
};

} // namespace vm
