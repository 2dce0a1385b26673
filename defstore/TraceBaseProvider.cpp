/*
 * Stores fixed-size records end to end in one stream and turns a record index into a byte offset
 * to read, append, replace or delete. The count is not kept anywhere: it comes from the stream's
 * length, so changing the length is all the bookkeeping there is. A successful change ends in
 * Changed, which marks indexes built over record numbers as stale. FindByID is a binary search, so
 * it depends on records having been added in ascending id order.
 */
#include "defstore/TraceBaseProvider.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

// An empty vector means there is no such record; it cannot be mistaken for a real one, whose size
// is at least 4.
std::vector<std::uint8_t> TTraceProvider::Record(int index) {
    std::vector<std::uint8_t> record(RecordSize());
    if (!GetRecord(index, record.data()))
        record.clear();
    return record;
}

TTraceBaseProvider::TTraceBaseProvider(TDefFile& owner, std::uint32_t recordSize,
                                       std::u16string name)
    : TTraceProvider(recordSize), defFile_(owner), name_(std::move(name)) {
    // FindByID reads four id bytes from the start of a record and holds a whole record in a stack
    // buffer of kMaxRecordSize, so both limits must hold before anything is stored.
    if (recordSize_ < 4 || recordSize_ > kMaxRecordSize)
        throw WideException(u"TTraceBaseProvider.Create: invalid record size " +
                            WideIntToStr(static_cast<std::int32_t>(recordSize_)));
}

int TTraceBaseProvider::CountLocked() {
    const std::int64_t size = records_.Seek(0, SeekOrigin::End);
    // The division drops an incomplete tail: 50 bytes of 20-byte records count as 2. A failed seek
    // counts as 0.
    const std::int64_t count = size < 0 ? 0 : size / recordSize_;
    return static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
}

int TTraceBaseProvider::Count() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    return CountLocked();
}

void TTraceBaseProvider::Changed() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    // Only the flag falls here; the rebuild waits until an index is next asked for, so a run of
    // additions costs one rebuild.
    indexesValid_ = false;
}

int TTraceBaseProvider::Add(const void* record) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    // The old count is the new record's index: with three 20-byte records the next one starts at
    // byte 60.
    const int index = CountLocked();
    if (index == std::numeric_limits<int>::max())
        throw WideException(u"TTraceBaseProvider.Add: \"" + name_ + u"\" is full");
    records_.Seek(static_cast<std::int64_t>(index) * recordSize_, SeekOrigin::Begin);
    records_.WriteBuffer(record, recordSize_);
    Changed();
    return index;
}

void TTraceBaseProvider::Delete(int index) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    const int count = CountLocked();
    if (index < 0 || index >= count)
        throw WideException(u"TTraceBaseProvider.Delete: Invalid index \"" + WideIntToStr(index) +
                            u"\"");
    // Moves the records after it down in pieces, so that a large provider never sits in
    // memory.
    constexpr std::int64_t kPiece = 0x10000;
    const std::int64_t end = static_cast<std::int64_t>(count) * recordSize_;
    std::int64_t from = static_cast<std::int64_t>(index + 1) * recordSize_;
    std::int64_t to = static_cast<std::int64_t>(index) * recordSize_;
    // The extra byte keeps the buffer from being empty when the last record is deleted and from
    // equals end.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(kPiece, end - from + 1)));
    // Going upwards is what makes the overlapping move work, as each piece is read before a later
    // write reaches it. Deleting record 1 of four 10-byte records moves bytes 20..39 to 10..29,
    // then the length is cut to 30.
    while (from < end) {
        const std::int64_t n = std::min(kPiece, end - from);
        records_.SetPosition(from);
        records_.ReadBuffer(buffer.data(), n);
        records_.SetPosition(to);
        records_.WriteBuffer(buffer.data(), n);
        from += n;
        to += n;
    }
    records_.SetSize(end - recordSize_);
    Changed();
}

void TTraceBaseProvider::LoadFromFile(const std::u16string& path) {
    TWideFileStream file(path, fmOpenRead | fmShareDenyNone);
    AddFromStream(file, 0x7FFFFFFF);
}

void TTraceBaseProvider::AddFromStream(TStream& stream, std::int64_t count) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::int64_t left = std::max<std::int64_t>(stream.Size() - stream.Position(), 0);
    // A negative count means the rest of the stream, and a larger one is cut to it; LoadFromFile
    // relies on this.
    if (count < 0 || count > left)
        count = left;
    // Both checks come before the first write, so a rejected stream leaves the records as they
    // were.
    if (count % recordSize_ != 0)
        throw WideException(u"TTraceBaseProvider.AddFromStream: Stream's size is not an integer "
                            u"multiple of record size");
    if (CountLocked() + count / recordSize_ > std::numeric_limits<int>::max())
        throw WideException(u"TTraceBaseProvider.AddFromStream: \"" + name_ + u"\" is full");
    const std::int64_t end = static_cast<std::int64_t>(CountLocked()) * recordSize_;
    records_.SetPosition(end);
    try {
        if (count > 0)
            records_.CopyFrom(stream, count);
    } catch (...) {
        records_.SetSize(end); // all or nothing
        throw;
    }
    Changed();
}

void TTraceBaseProvider::SaveToFile(const std::u16string& path, int first) {
    // The file is created before first is looked at, so a first at or past the count leaves an
    // empty file.
    TWideFileStream file(path, fmCreate);
    SaveToStream(file, first);
}

void TTraceBaseProvider::SaveToStream(TStream& stream, int first) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    const int count = CountLocked();
    if (first < 0)
        first = 0;
    if (first >= count)
        return;
    const std::int64_t from = static_cast<std::int64_t>(first) * recordSize_;
    records_.SetPosition(from);
    stream.CopyFrom(records_, static_cast<std::int64_t>(count) * recordSize_ - from);
}

void TTraceBaseProvider::Overwrite(int index, const void* record) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    if (index < 0 || index >= CountLocked())
        throw WideException(u"TTraceBaseProvider.Overwrite: Invalid index \"" +
                            WideIntToStr(index) + u"\"");
    records_.SetPosition(static_cast<std::int64_t>(index) * recordSize_);
    records_.WriteBuffer(record, recordSize_);
    Changed();
}

bool TTraceBaseProvider::GetRecord(int index, void* buffer) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    // Unlike Delete and Overwrite, a bad index is an ordinary answer here: false, with the buffer
    // untouched.
    if (index < 0 || index >= CountLocked())
        return false;
    records_.SetPosition(static_cast<std::int64_t>(index) * recordSize_);
    records_.ReadBuffer(buffer, recordSize_);
    return true;
}

void TTraceBaseProvider::Clear() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    records_.SetSize(0);
    Changed();
}

// The lock is held for the whole search so that no record moves between probes. With ids 5, 9, 12,
// 20 a search for 12 probes index 1, then finds it at index 2. On a miss buffer and index keep
// their values.
bool TTraceBaseProvider::FindByID(std::uint32_t id, void* buffer, int& index) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    std::uint8_t record[kMaxRecordSize];
    int lo = 0;
    int hi = CountLocked() - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (!GetRecord(mid, record))
            return false;
        // Ids ascend as unsigned numbers; a signed difference of the two would send the
        // search the wrong way for ids more than 2^31 apart.
        const std::uint32_t found = TByteReader(record).U32(0, "id");
        if (id == found) {
            std::copy(record, record + recordSize_, static_cast<std::uint8_t*>(buffer));
            index = mid;
            return true;
        }
        if (id < found)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return false;
}

bool TTraceBaseProvider::IndexOfID(std::uint32_t id, int& index) {
    // FindByID copies out the whole record, so the scratch buffer must take the largest one
    // although only the index is wanted.
    std::uint8_t scratch[kMaxRecordSize];
    return FindByID(id, scratch, index);
}

} // namespace vm
