// Trace providers: the fixed-size definition records of one section type (0..13), kept
// in ascending order of their leading 32-bit id, and the trace items made from them.
// TTraceProvider is the operation set the master file loader and the sweep stages use;
// TTraceBaseProvider implements the storage, the concrete providers add their items.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "defstore/SectionTypes.h"
#include "platform/Stream.h"

namespace vm {

class TTraceItem;

// Record indexes, as the file provider's lookups give them.
using TTraceIndexArray = std::vector<std::uint32_t>;

class TTraceProvider {
public:
    // The largest record any caller hands over or asks for; buffers are this large.
    static constexpr std::uint32_t kMaxRecordSize = 256;

    virtual ~TTraceProvider() = default;
    TTraceProvider(const TTraceProvider&) = delete;
    TTraceProvider& operator=(const TTraceProvider&) = delete;

    std::uint32_t RecordSize() const { return recordSize_; }
    // The section's name, as messages show it.
    virtual const std::u16string& Name() const = 0;

    virtual int Count() = 0;
    // The item of record index, owned by the caller; raises when the record is missing.
    virtual std::unique_ptr<TTraceItem> CreateItem(int index) = 0;
    // Marks the derived indexes stale.
    virtual void Changed() = 0;
    // Appends RecordSize bytes from record; returns the new record's index.
    virtual int Add(const void* record) = 0;
    // Raises "TTraceBaseProvider.Delete: Invalid index "%d"" outside 0..Count-1.
    virtual void Delete(int index) = 0;
    virtual void LoadFromFile(const std::u16string& path) = 0;
    // Appends count bytes from the stream's position (fewer when the stream ends
    // sooner); a count that is not a whole number of records raises and adds nothing.
    virtual void AddFromStream(TStream& stream, std::int64_t count) = 0;
    virtual void SaveToFile(const std::u16string& path, int first) = 0;
    // Writes the records from first on (nothing when first is not below Count).
    virtual void SaveToStream(TStream& stream, int first) = 0;
    // Raises "TTraceBaseProvider.Overwrite: Invalid index "%d"" outside 0..Count-1.
    virtual void Overwrite(int index, const void* record) = 0;
    // Copies record index into buffer (RecordSize bytes); false outside 0..Count-1.
    virtual bool GetRecord(int index, void* buffer) = 0;
    virtual void Clear() = 0;
    // Binary search by id; on success the record is in buffer and its index in index.
    virtual bool FindByID(std::uint32_t id, void* buffer, int& index) = 0;
    virtual bool IndexOfID(std::uint32_t id, int& index) = 0;

    // Record index as bytes; empty outside 0..Count-1.
    std::vector<std::uint8_t> Record(int index);
    // False after every change until the provider's lookups have rebuilt their indexes.
    bool IndexesValid() const { return indexesValid_; }

protected:
    explicit TTraceProvider(std::uint32_t recordSize) : recordSize_(recordSize) {}

    std::uint32_t recordSize_;
    bool indexesValid_ = false;
};

} // namespace vm
