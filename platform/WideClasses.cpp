/*
 * Implements string lists with an object per entry, and a file stream that opens by wide name.
 * TWideStrings builds its operations (whole text, name=value pairs, streams, moving) on a few
 * virtual methods, so a derived list works once it supplies storage. TWideStringList stores items
 * in a vector, turns Add and Insert into InsertItem calls and can stay sorted, which Find depends
 * on. Changes are announced through Changing and Changed; BeginUpdate and EndUpdate nest and
 * reduce a group to one pair of events. Loading and saving files passes through TWideFileStream.
 */
#include "platform/WideClasses.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"

namespace vm {

namespace {

// Keeps BeginUpdate/EndUpdate paired when an operation raises half-way.
class UpdateScope {
public:
    // May fire the list's event before a change, so it has to stand ahead of the first
    // modification.
    explicit UpdateScope(TWideStrings& list) : list_(list) { list_.BeginUpdate(); }
    ~UpdateScope() { list_.EndUpdate(); }
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;

private:
    TWideStrings& list_;
};

[[noreturn]] void SortedListError() {
    throw EStringListError(u"Operation not allowed on sorted list");
}

} // namespace

// ---- TWideStrings ----------------------------------------------------------------

void TWideStrings::IndexError(int index) {
    throw EStringListError(u"List index out of bounds (" + WideIntToStr(index) + u")");
}

void TWideStrings::Assign(const TWideStrings& source) {
    // Clear would empty the source too if it were the same list.
    if (&source == this)
        return;
    UpdateScope scope(*this);
    Clear();
    AddStrings(source);
}

void TWideStrings::Assign(const std::vector<std::string>& ansi) {
    // The code page is asked for once, so all lines are converted under the same one.
    const UINT acp = host::GetACP();
    UpdateScope scope(*this);
    Clear();
    for (const auto& line : ansi)
        Add(FromCodePage(line, acp));
}

// Characters missing from the ANSI code page are lost here, so Assign cannot always restore the
// list from the result.
void TWideStrings::AssignTo(std::vector<std::string>& ansi) const {
    const UINT acp = host::GetACP();
    ansi.clear();
    const int n = GetCount();
    for (int i = 0; i < n; ++i)
        ansi.push_back(ToCodePage(Get(i), acp));
}

int TWideStrings::GetCapacity() const {
    return GetCount();
}

// The last entry gets a line end too: a and b give "a\r\nb\r\n". SetTextStr reads that back as two
// entries, but an entry that contains a line break comes back as several.
std::u16string TWideStrings::GetTextStr() const {
    std::u16string text;
    const int n = GetCount();
    for (int i = 0; i < n; ++i) {
        text += Get(i);
        text += u"\r\n";
    }
    return text;
}

void* TWideStrings::GetObject(int) const {
    return nullptr;
}

// For lists without a replacement of their own: the object is taken before Delete, as it goes away
// with the entry.
void TWideStrings::Put(int index, const std::u16string& text) {
    void* object = GetObject(index);
    Delete(index);
    InsertObject(index, text, object);
}

void TWideStrings::PutObject(int, void*) {}

void TWideStrings::SetTextStr(const std::u16string& text) {
    UpdateScope scope(*this);
    Clear();
    std::size_t pos = 0;
    const std::size_t n = text.size();
    // The loop ends with the text, so a final line break adds no empty entry, while an empty line
    // in the middle does: "a\r\n\nb" gives a, an empty entry and b.
    while (pos < n) {
        std::size_t end = pos;
        while (end < n && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        Add(text.substr(pos, end - pos));
        pos = end;
        // CR, LF and CR LF each count as one break, because an LF is skipped together with the CR
        // before it.
        if (pos < n && text[pos] == u'\r')
            ++pos;
        if (pos < n && text[pos] == u'\n')
            ++pos;
    }
}

void TWideStrings::SetCapacity(int) {}

void TWideStrings::SetUpdateState(bool) {}

int TWideStrings::CompareStrings(const std::u16string& a, const std::u16string& b) const {
    return CompareText(a, b);
}

int TWideStrings::Add(const std::u16string& text) {
    const int index = GetCount();
    Insert(index, text);
    return index;
}

// Goes through Add and uses the index it returns, so the object lands on the entry wherever the
// list placed it.
int TWideStrings::AddObject(const std::u16string& text, void* object) {
    const int index = Add(text);
    PutObject(index, object);
    return index;
}

void TWideStrings::AddStrings(const TWideStrings& strings) {
    UpdateScope scope(*this);
    // Counted once, so that adding a list to itself doubles it rather than looping.
    const int n = strings.GetCount();
    for (int i = 0; i < n; ++i)
        AddObject(strings.Get(i), strings.GetObject(i));
}

void TWideStrings::Exchange(int index1, int index2) {
    UpdateScope scope(*this);
    // Text and object of the first entry are saved because the next two steps overwrite them.
    const std::u16string text = Get(index1);
    void* object = GetObject(index1);
    Put(index1, Get(index2));
    PutObject(index1, GetObject(index2));
    Put(index2, text);
    PutObject(index2, object);
}

// CompareStrings is virtual, so a derived list's case rule applies here and in IndexOfName as
// well.
int TWideStrings::IndexOf(const std::u16string& text) const {
    const int n = GetCount();
    for (int i = 0; i < n; ++i)
        if (CompareStrings(Get(i), text) == 0)
            return i;
    return -1;
}

int TWideStrings::IndexOfName(const std::u16string& name) const {
    const int n = GetCount();
    for (int i = 0; i < n; ++i) {
        const std::u16string entry = Get(i);
        // The first '=' ends the name: "a=b=c" has the name a and the value "b=c". Entries without
        // '=' are passed over.
        const std::size_t eq = entry.find(u'=');
        if (eq != std::u16string::npos && CompareStrings(entry.substr(0, eq), name) == 0)
            return i;
    }
    return -1;
}

int TWideStrings::IndexOfObject(const void* object) const {
    const int n = GetCount();
    for (int i = 0; i < n; ++i)
        if (GetObject(i) == object)
            return i;
    return -1;
}

void TWideStrings::InsertObject(int index, const std::u16string& text, void* object) {
    Insert(index, text);
    PutObject(index, object);
}

void TWideStrings::LoadFromFile(const std::u16string& fileName) {
    // Others may read the file while it is being loaded but not write to it.
    TWideFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

void TWideStrings::LoadFromStream(TStream& stream) {
    UpdateScope scope(*this);
    // Loading starts at the stream's current position, not at its beginning.
    const std::int64_t size = stream.Size() - stream.Position();
    std::u16string text;
    // Fewer than two bytes hold no code unit; the text then stays empty and the list ends up
    // empty.
    if (size > 1) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        // Read may deliver less than asked, and a negative result counts as nothing. Only what
        // arrived is decoded, and an odd last byte is dropped: 7 bytes give 3 units.
        const auto got =
            static_cast<std::size_t>(std::max<std::int64_t>(stream.Read(bytes.data(), size), 0));
        text = TByteReader(std::span(bytes.data(), got)).Utf16(0, got / 2, "text");
    }
    SetTextStr(text);
}

void TWideStrings::SaveToFile(const std::u16string& fileName) const {
    TWideFileStream stream(fileName, fmCreate);
    SaveToStream(stream);
}

void TWideStrings::SaveToStream(TStream& stream) const {
    const std::u16string text = GetTextStr();
    std::vector<std::uint8_t> bytes(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Low byte first, without a byte order mark: U+20AC is written as AC 20.
        bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// newIndex counts in the list without the moved entry, which is also where the entry ends up: in
// a, b, c, d, moving 0 to 2 first leaves b, c, d and then gives b, c, a, d.
void TWideStrings::Move(int curIndex, int newIndex) {
    if (curIndex == newIndex)
        return;
    UpdateScope scope(*this);
    const std::u16string text = Get(curIndex);
    void* object = GetObject(curIndex);
    Delete(curIndex);
    InsertObject(newIndex, text, object);
}

void TWideStrings::BeginUpdate() {
    // Called before the count rises, because Changing stays silent once an update is open.
    if (updateCount_ == 0)
        SetUpdateState(true);
    ++updateCount_;
}

void TWideStrings::EndUpdate() {
    // An EndUpdate without a matching BeginUpdate is ignored, so the count cannot fall below 0.
    if (updateCount_ == 0)
        return;
    // Lowered first, so that Changed sees no open update and fires.
    --updateCount_;
    if (updateCount_ == 0)
        SetUpdateState(false);
}

// Compares texts exactly, whatever the list's case rule, and leaves the objects out.
bool TWideStrings::Equals(const TWideStrings& other) const {
    const int n = GetCount();
    if (n != other.GetCount())
        return false;
    for (int i = 0; i < n; ++i)
        if (Get(i) != other.Get(i))
            return false;
    return true;
}

std::u16string TWideStrings::Values(const std::u16string& name) const {
    const int i = IndexOfName(name);
    if (i < 0)
        return {};
    // Skips the name and its '='. This counts on CompareStrings matching only names of equal
    // length, as CompareText and CompareOrdinal do: "Path=C" asked for as PATH gives the text from
    // position 5.
    return Get(i).substr(name.size() + 1);
}

void TWideStrings::SetValue(const std::u16string& name, const std::u16string& value) {
    const int i = IndexOfName(name);
    // An empty value removes the entry, which suits Values: it returns an empty text for a missing
    // name anyway.
    if (value.empty()) {
        if (i >= 0)
            Delete(i);
        return;
    }
    if (i < 0)
        Add(name + u'=' + value);
    else
        Put(i, name + u'=' + value);
}

std::u16string TWideStrings::Names(int index) const {
    const std::u16string entry = Get(index);
    const std::size_t eq = entry.find(u'=');
    return eq == std::u16string::npos ? std::u16string() : entry.substr(0, eq);
}

// ---- TWideStringList -------------------------------------------------------------

void TWideStringList::CheckIndex(int index) const {
    if (index < 0 || index >= static_cast<int>(items_.size()))
        IndexError(index);
}

std::u16string TWideStringList::Get(int index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].text;
}

int TWideStringList::GetCapacity() const {
    return static_cast<int>(items_.capacity());
}

int TWideStringList::GetCount() const {
    return static_cast<int>(items_.size());
}

void* TWideStringList::GetObject(int index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].object;
}

// A sorted list refuses because a text replaced in place could break the order Find searches by.
void TWideStringList::Put(int index, const std::u16string& text) {
    if (sorted_)
        SortedListError();
    CheckIndex(index);
    Changing();
    items_[static_cast<std::size_t>(index)].text = text;
    Changed();
}

void TWideStringList::PutObject(int index, void* object) {
    CheckIndex(index);
    Changing();
    items_[static_cast<std::size_t>(index)].object = object;
    Changed();
}

// Only ever enlarges the storage; zero, negative and smaller values have no effect.
void TWideStringList::SetCapacity(int capacity) {
    if (capacity > 0)
        items_.reserve(static_cast<std::size_t>(capacity));
}

int TWideStringList::CompareStrings(const std::u16string& a, const std::u16string& b) const {
    return caseSensitive_ ? CompareOrdinal(a, b) : CompareText(a, b);
}

int TWideStringList::Add(const std::u16string& text) {
    return AddObject(text, nullptr);
}

// index starts as the end of the list and is moved by Find only when the list is sorted. With
// dupIgnore the caller gets the index of the existing entry, whose object is kept; accepted
// duplicates go in front of their equals.
int TWideStringList::AddObject(const std::u16string& text, void* object) {
    int index = GetCount();
    if (sorted_ && Find(text, index)) {
        if (duplicates_ == dupIgnore)
            return index;
        if (duplicates_ == dupError)
            throw EStringListError(u"String list does not allow duplicates");
    }
    InsertItem(index, text, object);
    return index;
}

void TWideStringList::Clear() {
    // An already empty list fires no events.
    if (items_.empty())
        return;
    Changing();
    items_.clear();
    Changed();
}

void TWideStringList::Delete(int index) {
    CheckIndex(index);
    Changing();
    items_.erase(items_.begin() + index);
    Changed();
}

void TWideStringList::Exchange(int index1, int index2) {
    CheckIndex(index1);
    CheckIndex(index2);
    Changing();
    std::swap(items_[static_cast<std::size_t>(index1)], items_[static_cast<std::size_t>(index2)]);
    Changed();
}

int TWideStringList::IndexOf(const std::u16string& text) const {
    if (!sorted_)
        return TWideStrings::IndexOf(text);
    int index = 0;
    return Find(text, index) ? index : -1;
}

void TWideStringList::Insert(int index, const std::u16string& text) {
    InsertObject(index, text, nullptr);
}

void TWideStringList::InsertObject(int index, const std::u16string& text, void* object) {
    if (sorted_)
        SortedListError();
    if (index < 0 || index > GetCount())
        IndexError(index);
    InsertItem(index, text, object);
}

// Always sets index, even without a match: looking for b in a, c, d gives false and 1, the place
// to insert it. The list must be ordered by CompareStrings.
bool TWideStringList::Find(const std::u16string& text, int& index) const {
    bool found = false;
    int lo = 0;
    int hi = GetCount() - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = CompareStrings(items_[static_cast<std::size_t>(mid)].text, text);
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

void TWideStringList::Sort() {
    CustomSort([](TWideStringList& list, int a, int b) {
        return list.CompareStrings(list.items_[static_cast<std::size_t>(a)].text,
                                   list.items_[static_cast<std::size_t>(b)].text);
    });
}

// A sorted list is left alone, since an order from another compare function would mislead Find.
void TWideStringList::CustomSort(const TWideStringListSortCompare& compare) {
    if (!sorted_ && GetCount() > 1)
        SortItems(compare);
}

void TWideStringList::SortItems(const TWideStringListSortCompare& compare) {
    // A stable merge sort of a permutation: the items stay in place while compare
    // looks at them by index, and a compare function that is not a consistent order
    // can only produce a strange order, never run outside the list.
    const std::size_t n = items_.size();
    std::vector<int> order(n);
    std::vector<int> merged(n);
    // order holds item indexes, not items. For c, a, b it goes from 0, 1, 2 through 1, 0, 2 to 1,
    // 2, 0, which reads a, b, c.
    std::iota(order.begin(), order.end(), 0);
    // Each pass merges neighbouring runs of width items into runs twice as long; five items take
    // passes of width 1, 2 and 4.
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Both limits are cut to n, so the last run may be short or have no partner; its items
            // are then just copied over.
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t a = lo;
            std::size_t b = mid;
            std::size_t out = lo;
            // On a tie the item of the left run goes first, which keeps equal items in their
            // earlier order.
            while (a < mid && b < hi)
                merged[out++] = compare(*this, order[a], order[b]) <= 0 ? order[a++] : order[b++];
            while (a < mid)
                merged[out++] = order[a++];
            while (b < hi)
                merged[out++] = order[b++];
        }
        order.swap(merged);
    }
    // Nothing has been changed up to here, so a compare function that raises leaves the list as it
    // was and fires no event.
    Changing();
    std::vector<Item> sortedItems;
    sortedItems.reserve(n);
    for (const int i : order)
        sortedItems.push_back(std::move(items_[static_cast<std::size_t>(i)]));
    items_ = std::move(sortedItems);
    Changed();
}

void TWideStringList::SetSorted(bool value) {
    if (value == sorted_)
        return;
    // The flag follows the sorting, because CustomSort returns at once on a list that is already
    // flagged.
    if (value)
        Sort();
    sorted_ = value;
}

void TWideStringList::SetCaseSensitive(bool value) {
    if (value == caseSensitive_)
        return;
    caseSensitive_ = value;
    // SortItems is used directly, as Sort would refuse a sorted list. Entries that become equal
    // under the new rule are all kept.
    if (sorted_ && GetCount() > 1)
        SortItems([](TWideStringList& list, int a, int b) {
            return list.CompareStrings(list.items_[static_cast<std::size_t>(a)].text,
                                       list.items_[static_cast<std::size_t>(b)].text);
        });
}

// Silent while an update is open; EndUpdate then fires once for all changes made in between.
void TWideStringList::Changed() {
    if (UpdateCount() == 0 && OnChange)
        OnChange(*this);
}

void TWideStringList::Changing() {
    if (UpdateCount() == 0 && OnChanging)
        OnChanging(*this);
}

// Expects an index from 0 to the item count: InsertObject checks it, and AddObject takes it from
// Find or the end.
void TWideStringList::InsertItem(int index, const std::u16string& text, void* object) {
    Changing();
    items_.insert(items_.begin() + index, Item{text, object});
    Changed();
}

void TWideStringList::SetUpdateState(bool updating) {
    if (updating)
        Changing();
    else
        Changed();
}

// ---- TWideFileStream -------------------------------------------------------------

namespace {

// Either returns a usable handle or raises, so the stream's constructor never has to deal with a
// failed open.
HANDLE OpenWideFile(const std::u16string& fileName, WORD mode) {
    const bool create = mode == fmCreate;
    const HANDLE handle = create ? WideFileCreate(fileName) : WideFileOpen(fileName, mode);
    if (handle != INVALID_HANDLE_VALUE && handle != 0)
        return handle;
    // Read straight after the failure, because the calls below may set an error code of their own.
    const DWORD code = GetLastError();
    std::u16string fullName = WideExpandFileName(fileName);
    // If the name cannot be expanded, the message shows it as it was given.
    if (fullName.empty())
        fullName = fileName;
    const std::u16string reason = WideSysErrorMessage(code);
    if (create)
        throw EFCreateError(u"Cannot create file \"" + fullName + u"\". " + reason);
    throw EFOpenError(u"Cannot open file \"" + fullName + u"\". " + reason);
}

} // namespace

// The file is opened while the base class is being initialised. If that raises, no stream object
// exists and its destructor does not run.
TWideFileStream::TWideFileStream(const std::u16string& fileName, WORD mode)
    : THandleStream(OpenWideFile(fileName, mode)) {}

TWideFileStream::~TWideFileStream() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != 0)
        host::CloseHandle(handle_);
}

} // namespace vm
