// Record stores: the fixed-size definition records of one section type, kept in ascending
// order of their leading 32-bit id. TRecordStore is what the master file loader and the
// readers need from a trace provider; TCacheRecordStore keeps the records back to back in
// a self-deleting temporary file (record i at byte i x RecordSize), never in memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CacheStream.h"
#include "platform/Stream.h"

namespace vm {

class TRecordStore {
public:
    // The largest record any caller hands over or asks for; buffers are this large.
    static constexpr std::uint32_t kMaxRecordSize = 256;

    virtual ~TRecordStore() = default;

    virtual std::uint32_t RecordSize() const = 0;
    // The section's name, as messages show it.
    virtual const std::u16string& Name() const = 0;
    virtual int Count() = 0;
    // Appends RecordSize bytes from record; returns the new record's index.
    virtual int Add(const void* record) = 0;
    // Raises "TTraceBaseProvider.Delete: Invalid index "%d"" outside 0..Count-1.
    virtual void Delete(int index) = 0;
    // Appends count bytes from the stream's position (fewer when the stream ends
    // sooner); a count that is not a whole number of records raises and adds nothing.
    virtual void AddFromStream(TStream& stream, std::int64_t count) = 0;
    // Raises "TTraceBaseProvider.Overwrite: Invalid index "%d"" outside 0..Count-1.
    virtual void Overwrite(int index, const void* record) = 0;
    // Copies record index into buffer (RecordSize bytes); false outside 0..Count-1.
    virtual bool GetRecord(int index, void* buffer) = 0;
    virtual void Clear() = 0;
    // Binary search by id; on success the record is in buffer and its index in index.
    virtual bool FindByID(std::uint32_t id, void* buffer, int& index) = 0;
    virtual bool IndexOfID(std::uint32_t id, int& index) = 0;
    // Writes the records from first on (nothing when first is not below Count).
    virtual void SaveToStream(TStream& stream, int first) = 0;

    // Record index as bytes; empty outside 0..Count-1.
    std::vector<std::uint8_t> Record(int index);
};

class TCacheRecordStore : public TRecordStore {
public:
    // recordSize 4..kMaxRecordSize: every record starts with its id.
    TCacheRecordStore(std::uint32_t recordSize, std::u16string name);

    std::uint32_t RecordSize() const override { return recordSize_; }
    const std::u16string& Name() const override { return name_; }
    int Count() override;
    int Add(const void* record) override;
    void Delete(int index) override;
    void AddFromStream(TStream& stream, std::int64_t count) override;
    void Overwrite(int index, const void* record) override;
    bool GetRecord(int index, void* buffer) override;
    void Clear() override;
    bool FindByID(std::uint32_t id, void* buffer, int& index) override;
    bool IndexOfID(std::uint32_t id, int& index) override;
    void SaveToStream(TStream& stream, int first) override;

private:
    int CountLocked();

    const std::uint32_t recordSize_;
    const std::u16string name_;
    TCacheStream records_;
    std::recursive_mutex lock_;
};

} // namespace vm
