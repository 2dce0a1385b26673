/*
 * Stores list entries in a stream and finds them again through a vector of offsets, so list order
 * is independent of the order in the stream. Additions and insertions meet in InsertItem, which
 * appends the bytes and places the offset. Reads go through Load, which decodes one entry into a
 * cache; operations that shift or reorder positions must drop or reset that cache. Find needs the
 * list to be in its own sort order and compares through CompareAt, which looks at entries in place
 * where it can and falls back on Load. Changes to the contents are bracketed by Changing and
 * Changed.
 */
#include "platform/WideCacheStringList.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

[[noreturn]] void SortedListError() {
    throw EStringListError(u"Operation not allowed on sorted list");
}

// Keeps BeginUpdate/EndUpdate paired when an operation raises half-way.
class UpdateScope {
public:
    explicit UpdateScope(TWideStrings& list) : list_(list) { list_.BeginUpdate(); }
    ~UpdateScope() { list_.EndUpdate(); }
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;

private:
    TWideStrings& list_;
};

// Writes the lowest byte first, whatever the host's byte order: 0x0102 in two bytes becomes 02 01.
void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t GetLittleEndian(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift, because shifts of up to 56 bits would not
    // fit in an int.
    for (int i = 0; i < bytes; ++i)
        value |= std::uint64_t{in[i]} << (8 * i);
    return value;
}

// The layout Load and EntryView rely on: 8 bytes of object, 4 of length, then 2 per code unit. The
// text "Hi" takes 8 + 4 + 4 = 16 bytes, with 02 00 00 00 as its length and 48 00 69 00 as its
// units.
std::vector<std::uint8_t> EncodeEntry(const std::u16string& text, void* object) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(12 + 2 * text.size());
    PutLittleEndian(bytes, reinterpret_cast<std::uintptr_t>(object), 8);
    PutLittleEndian(bytes, static_cast<std::uint32_t>(text.size()), 4);
    for (const char16_t c : text)
        PutLittleEndian(bytes, c, 2);
    return bytes;
}

// CompareText with a quick path: equal code units need no case mapping, and ASCII maps
// as CompareText maps it. Index keys share long prefixes, so most units are equal.
int CompareTextQuick(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = a[i];
        const char16_t y = b[i];
        if (x == y)
            continue;
        char16_t ux = 0;
        char16_t uy = 0;
        // The short mapping applies only when both units are ASCII; a mixed pair goes through
        // UpperChar on both sides, so the two are always compared under the same mapping.
        if (x < 0x80 && y < 0x80) {
            ux = (x >= u'a' && x <= u'z') ? static_cast<char16_t>(x - 32) : x;
            uy = (y >= u'a' && y <= u'z') ? static_cast<char16_t>(y - 32) : y;
        } else {
            ux = UpperChar(x);
            uy = UpperChar(y);
        }
        if (ux != uy)
            return ux < uy ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

} // namespace

TWideCacheStringList::TWideCacheStringList() : stream_(std::make_unique<TCacheStream>()) {}

TWideCacheStringList::~TWideCacheStringList() {
    // No listener hears about the teardown.
    OnChange = nullptr;
    OnChanging = nullptr;
}

// The members of the cache are replaced only after the whole entry has been read, with the index
// last. If a read raises, the cache therefore still describes the entry it held before.
void TWideCacheStringList::Load(int index) const {
    if (index < 0 || index >= count_)
        IndexError(index);
    if (cachedIndex_ == index)
        return;
    const std::int64_t offset = offsets_[static_cast<std::size_t>(index)];
    std::uint8_t header[kHeaderSize];
    stream_->SetPosition(offset);
    stream_->ReadBuffer(header, kHeaderSize);
    const auto object = static_cast<std::uintptr_t>(GetLittleEndian(header, 8));
    const auto length = static_cast<std::int64_t>(GetLittleEndian(header + 8, 4));
    // Only this list writes the stream; a length past its end means the file was damaged.
    if (offset + kHeaderSize + 2 * length > stream_->Size())
        throw WideException(u"TWideCacheStringList: damaged entry " + WideIntToStr(index));
    // The position already stands behind the header, so the units follow without another seek. An
    // entry of 3 units needs 6 bytes here.
    std::vector<std::uint8_t> units(static_cast<std::size_t>(2 * length));
    if (length > 0)
        stream_->ReadBuffer(units.data(), 2 * length);
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(GetLittleEndian(units.data() + 2 * i, 2));
    cachedText_ = std::move(text);
    cachedObject_ = reinterpret_cast<void*>(object);
    cachedIndex_ = index;
}

// Returns where the entry starts; it belongs to the list only once the caller has put that offset
// into offsets_.
std::int64_t TWideCacheStringList::Append(const std::u16string& text, void* object) {
    const std::int64_t offset = stream_->Seek(0, SeekOrigin::End);
    const std::vector<std::uint8_t> bytes = EncodeEntry(text, object);
    stream_->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    return offset;
}

// The caller must make sure that the new entry is no longer than the one at offset, or it would
// run into the bytes of the next one.
void TWideCacheStringList::WriteAt(std::int64_t offset, const std::u16string& text, void* object) {
    const std::vector<std::uint8_t> bytes = EncodeEntry(text, object);
    stream_->SetPosition(offset);
    stream_->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// Returns a copy, which stays valid when a later Load replaces the cached text.
std::u16string TWideCacheStringList::Get(int index) const {
    Load(index);
    return cachedText_;
}

int TWideCacheStringList::GetCount() const {
    return count_;
}

void* TWideCacheStringList::GetObject(int index) const {
    // Reads just the object from the start of the header, so a scan over objects neither decodes
    // texts nor displaces the cached entry. A bad index skips this path and is raised by Load,
    // which also serves entries the stream cannot show in place.
    if (index >= 0 && index < count_ && index != cachedIndex_)
        if (const std::uint8_t* header =
                stream_->View(offsets_[static_cast<std::size_t>(index)], kHeaderSize))
            return reinterpret_cast<void*>(
                static_cast<std::uintptr_t>(GetLittleEndian(header, sizeof(Object))));
    Load(index);
    return cachedObject_;
}

void TWideCacheStringList::Put(int index, const std::u16string& text) {
    if (sorted_)
        SortedListError();
    // Besides checking the index, this fetches the object, which the rewritten entry has to carry
    // on.
    Load(index);
    void* object = cachedObject_;
    Changing();
    // A reference, because a text that has to be appended moves this index to a new place in the
    // stream.
    auto& offset = offsets_[static_cast<std::size_t>(index)];
    // A longer text does not fit in the old entry's bytes.
    if (text.size() > cachedText_.size())
        offset = Append(text, object);
    else
        WriteAt(offset, text, object);
    cachedText_ = text;
    cachedIndex_ = index;
    Changed();
}

// Overwrites only the first 8 bytes of the entry; length and text stay as they are. Sorted lists
// allow this, as objects take no part in the order.
void TWideCacheStringList::PutObject(int index, void* object) {
    Load(index);
    Changing();
    std::vector<std::uint8_t> bytes;
    PutLittleEndian(bytes, reinterpret_cast<std::uintptr_t>(object), 8);
    stream_->SetPosition(offsets_[static_cast<std::size_t>(index)]);
    stream_->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    cachedObject_ = object;
    Changed();
}

void TWideCacheStringList::SetCapacity(int) {}

int TWideCacheStringList::CompareStrings(const std::u16string& a, const std::u16string& b) const {
    return caseSensitive_ ? CompareOrdinal(a, b) : CompareTextQuick(a, b);
}

int TWideCacheStringList::Add(const std::u16string& text) {
    return AddObject(text, nullptr);
}

// In an unsorted list the search is skipped and index stays at the end. In a sorted one Find sets
// it to the place that keeps the order. With dupIgnore an equal entry's index is returned and the
// new object is dropped; with duplicates accepted the new entry goes before the equal ones.
int TWideCacheStringList::AddObject(const std::u16string& text, void* object) {
    int index = count_;
    if (sorted_ && Find(text, index)) {
        if (duplicates_ == dupIgnore)
            return index;
        if (duplicates_ == dupError)
            throw EStringListError(u"String list does not allow duplicates");
    }
    InsertItem(index, text, object);
    return index;
}

void TWideCacheStringList::Clear() {
    // Clearing an empty list fires no events.
    if (count_ == 0)
        return;
    Changing();
    offsets_.clear();
    count_ = 0;
    stream_->SetSize(0);
    ForgetCache();
    Changed();
}

void TWideCacheStringList::Delete(int index) {
    if (index < 0 || index >= count_)
        IndexError(index);
    Changing();
    --count_;
    offsets_.erase(offsets_.begin() + index);
    // Entries behind the deleted one move down by one, so the cached index may now name a
    // different entry.
    ForgetCache();
    Changed();
}

// Only the two offsets change places; the entries themselves are not rewritten.
void TWideCacheStringList::Exchange(int index1, int index2) {
    if (index1 < 0 || index1 >= count_)
        IndexError(index1);
    if (index2 < 0 || index2 >= count_)
        IndexError(index2);
    Changing();
    std::swap(offsets_[static_cast<std::size_t>(index1)],
              offsets_[static_cast<std::size_t>(index2)]);
    ForgetCache();
    Changed();
}

// Without a sort order every entry may have to be read in turn; a sorted list needs only a binary
// search and returns the first equal entry.
int TWideCacheStringList::IndexOf(const std::u16string& text) const {
    if (!sorted_)
        return TWideStrings::IndexOf(text);
    int index = 0;
    return Find(text, index) ? index : -1;
}

void TWideCacheStringList::Insert(int index, const std::u16string& text) {
    InsertObject(index, text, nullptr);
}

void TWideCacheStringList::InsertObject(int index, const std::u16string& text, void* object) {
    if (sorted_)
        SortedListError();
    // index equal to count_ is allowed and appends.
    if (index < 0 || index > count_)
        IndexError(index);
    InsertItem(index, text, object);
}

void TWideCacheStringList::InsertItem(int index, const std::u16string& text, void* object) {
    Changing();
    // The bytes are written before the offset goes in, so a failed write leaves offsets_ and
    // count_ untouched.
    const std::int64_t offset = Append(text, object);
    offsets_.insert(offsets_.begin() + index, offset);
    // The new entry becomes the cached one. This also replaces a cached index that the insertion
    // may have shifted.
    cachedText_ = text;
    cachedObject_ = object;
    cachedIndex_ = index;
    ++count_;
    Changed();
}

// The view points into the stream's own memory, so it is meant to be used at once, before the list
// is changed. CompareAt is its user and calls it only with a checked index.
bool TWideCacheStringList::EntryView(int index, std::u16string_view& text) const {
    // The stream holds code units little-endian, as this host does.
    if constexpr (std::endian::native != std::endian::little)
        return false;
    const std::int64_t offset = offsets_[static_cast<std::size_t>(index)];
    const std::uint8_t* header = stream_->View(offset, kHeaderSize);
    if (header == nullptr)
        return false;
    const auto length = static_cast<std::int64_t>(GetLittleEndian(header + 8, 4));
    // Entries lie at even offsets (header and code units are even-sized), so the units
    // are aligned in the page-aligned mapping.
    const std::uint8_t* units = stream_->View(offset + kHeaderSize, 2 * length);
    if (units == nullptr)
        return false;
    text = std::u16string_view(reinterpret_cast<const char16_t*>(units),
                               static_cast<std::size_t>(length));
    return true;
}

int TWideCacheStringList::CompareIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return CompareTextQuick(a, b);
}

// The sign is that of the entry against text: negative when the entry sorts before it. Find moves
// right on exactly that result.
int TWideCacheStringList::CompareAt(int index, std::u16string_view text) const {
    if (index < 0 || index >= count_)
        IndexError(index);
    std::u16string_view entry;
    if (index == cachedIndex_ || !EntryView(index, entry)) {
        Load(index);
        entry = cachedText_;
    }
    return caseSensitive_ ? CompareOrdinal(entry, text) : CompareTextQuick(entry, text);
}

// With a, b, b, c and text b, mid = 1 matches and hi drops to 0; then a at 0 is smaller and lo
// becomes 1, the first b. An empty list gives false and index 0.
bool TWideCacheStringList::Find(const std::u16string& text, int& index) const {
    bool found = false;
    int lo = 0;
    int hi = count_ - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = CompareAt(mid, text);
        if (c < 0) {
            lo = mid + 1;
        } else {
            // On equality keep searching to the left: lo ends on the first equal entry,
            // which is also where an accepted duplicate goes.
            hi = mid - 1;
            if (c == 0)
                found = true;
        }
    }
    index = lo;
    return found;
}

void TWideCacheStringList::StableSort(std::vector<TEntry>& entries) const {
    // A stable sort under the list's comparison gives the order the in-memory list's
    // merge sort gives.
    if (caseSensitive_)
        std::stable_sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
            return CompareOrdinal(a.text, b.text) < 0;
        });
    else
        std::stable_sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
            return CompareTextQuick(a.text, b.text) < 0;
        });
}

// Only the offsets are replaced here: callers clear the list first and handle the notifications.
void TWideCacheStringList::WriteAll(const std::vector<TEntry>& entries) {
    std::int64_t offset = stream_->Seek(0, SeekOrigin::End);
    std::vector<std::uint8_t> bytes;
    std::size_t total = 0;
    for (const TEntry& entry : entries)
        total += kHeaderSize + 2 * entry.text.size();
    bytes.reserve(total);
    offsets_.clear();
    offsets_.reserve(entries.size());
    for (const TEntry& entry : entries) {
        // The start of an entry is the old stream end plus the bytes gathered so far. In an empty
        // stream, texts of 1 and 3 units start at 0 and 14, and the next would start at 32.
        offsets_.push_back(offset + static_cast<std::int64_t>(bytes.size()));
        PutLittleEndian(bytes, reinterpret_cast<std::uintptr_t>(entry.object), 8);
        PutLittleEndian(bytes, static_cast<std::uint32_t>(entry.text.size()), 4);
        for (const char16_t c : entry.text)
            PutLittleEndian(bytes, c, 2);
    }
    if (!bytes.empty())
        stream_->WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    count_ = static_cast<int>(entries.size());
    ForgetCache();
}

void TWideCacheStringList::AssignSorted(std::vector<TEntry> entries) {
    // Indexes and count_ are int, so a larger number of entries could not be addressed.
    if (entries.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw EStringListError(u"TWideCacheStringList: too many entries");
    // Sorting comes before the update scope and Clear, so the old contents remain if it raises.
    StableSort(entries);
    UpdateScope scope(*this);
    Clear();
    WriteAll(entries);
    // Set while the update scope is still open, so OnChange already sees a sorted list.
    sorted_ = true;
}

// Holds all entries in memory while it sorts, since Clear truncates the stream they are read from.
void TWideCacheStringList::Reorder() {
    std::vector<TEntry> entries;
    entries.reserve(static_cast<std::size_t>(count_));
    for (int i = 0; i < count_; ++i) {
        Load(i);
        entries.push_back({cachedText_, cachedObject_});
    }
    StableSort(entries);
    UpdateScope scope(*this);
    Clear();
    // Written one after the other, so a sorted list keeps every entry it had even when
    // the new comparison makes two of them equal.
    WriteAll(entries);
}

void TWideCacheStringList::Sort() {
    if (!sorted_ && count_ > 1)
        Reorder();
}

void TWideCacheStringList::SetSorted(bool value) {
    if (value == sorted_)
        return;
    // Sort must run before the flag is set, because it does nothing on a list flagged as sorted.
    if (value)
        Sort();
    sorted_ = value;
}

void TWideCacheStringList::SetCaseSensitive(bool value) {
    if (value == caseSensitive_)
        return;
    // The new comparison must be in force before Reorder, which sorts by it. Reorder is called
    // directly because Sort would skip a sorted list. The order really differs: '_' comes before
    // 'a' by code unit but after it when case is ignored.
    caseSensitive_ = value;
    if (sorted_ && count_ > 1)
        Reorder();
}

void TWideCacheStringList::Changed() {
    if (UpdateCount() == 0 && OnChange)
        OnChange(*this);
}

void TWideCacheStringList::Changing() {
    if (UpdateCount() == 0 && OnChanging)
        OnChanging(*this);
}

// Called at the outermost BeginUpdate and EndUpdate, so a group of changes fires one event before
// and one after.
void TWideCacheStringList::SetUpdateState(bool updating) {
    if (updating)
        Changing();
    else
        Changed();
}

} // namespace vm
