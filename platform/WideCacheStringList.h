// A wide string list whose texts live in a temporary file rather than in memory: the
// per-profile special-folder lists and the trace indexes can grow large.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CacheStream.h"
#include "platform/WideClasses.h"

namespace vm {

// Entries are appended to a TCacheStream as (object, length in UTF-16 code units, code
// units); the list keeps only their offsets plus the one entry read last. Deleting or
// replacing an entry leaves its old bytes in the stream until Clear truncates it.
// Objects are stored pointer-sized, so that every object the list is given comes back
// unchanged.
class TWideCacheStringList : public TWideStrings {
public:
    TWideCacheStringList();
    ~TWideCacheStringList() override;
    TWideCacheStringList(const TWideCacheStringList&) = delete;
    TWideCacheStringList& operator=(const TWideCacheStringList&) = delete;

    std::u16string Get(int index) const override;
    int GetCount() const override;
    void* GetObject(int index) const override;
    // Sorted lists refuse Put and Insert ("Operation not allowed on sorted list").
    void Put(int index, const std::u16string& text) override;
    void PutObject(int index, void* object) override;
    // The stream grows as needed: nothing to reserve.
    void SetCapacity(int capacity) override;
    // Ordinal when CaseSensitive, otherwise case-insensitive.
    int CompareStrings(const std::u16string& a, const std::u16string& b) const override;
    int Add(const std::u16string& text) override;
    int AddObject(const std::u16string& text, void* object) override;
    void Clear() override;
    void Delete(int index) override;
    void Exchange(int index1, int index2) override;
    int IndexOf(const std::u16string& text) const override;
    void Insert(int index, const std::u16string& text) override;
    void InsertObject(int index, const std::u16string& text, void* object) override;

    // Binary search of a sorted list: whether an equal entry exists, and in any case the
    // index where text belongs (that of the first equal entry when there are several).
    // Entries are compared where they lie in the stream's mapping, without copies.
    virtual bool Find(const std::u16string& text, int& index) const;
    // The list's comparison of entry index with text (raises for an index outside).
    int CompareAt(int index, std::u16string_view text) const;
    // The comparison of a list that ignores case: CompareText's order, taken quickly.
    static int CompareIgnoringCase(std::u16string_view a, std::u16string_view b);

    struct TEntry {
        std::u16string text;
        void* object = nullptr;
    };
    // Replaces the contents with entries, sorted in memory (stably: equal texts keep their
    // order, every entry is kept) and written to the stream at once; the list is sorted
    // afterwards. One change notification.
    void AssignSorted(std::vector<TEntry> entries);
    // Sorts only a list that is not flagged sorted and holds more than one entry.
    virtual void Sort();

    bool Sorted() const { return sorted_; }
    // Setting true sorts the list.
    void SetSorted(bool value);
    TDuplicates Duplicates() const { return duplicates_; }
    void SetDuplicates(TDuplicates value) { duplicates_ = value; }
    bool CaseSensitive() const { return caseSensitive_; }
    // A sorted list is sorted again under the new comparison.
    void SetCaseSensitive(bool value);

    // Fired after and before every change, outside BeginUpdate/EndUpdate.
    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

protected:
    virtual void Changed();
    virtual void Changing();
    virtual void InsertItem(int index, const std::u16string& text, void* object);
    void SetUpdateState(bool updating) override;

private:
    using Object = std::uint64_t;
    static constexpr std::int64_t kHeaderSize = sizeof(Object) + sizeof(std::uint32_t);

    // Makes entry index the cached one (raises for an index outside the list).
    void Load(int index) const;
    void ForgetCache() const { cachedIndex_ = -1; }
    std::int64_t Append(const std::u16string& text, void* object);
    void WriteAt(std::int64_t offset, const std::u16string& text, void* object);
    // Sorts the entries whatever the sorted flag says.
    void Reorder();
    // The text of entry index where it lies in the stream; false when it cannot be shown
    // there (then Load gives it, or raises for a damaged entry).
    bool EntryView(int index, std::u16string_view& text) const;
    void StableSort(std::vector<TEntry>& entries) const;
    // Writes entries after whatever the stream holds, in one write, as entries 0..n-1.
    void WriteAll(const std::vector<TEntry>& entries);

    mutable std::u16string cachedText_;
    mutable void* cachedObject_ = nullptr;
    mutable int cachedIndex_ = -1;
    std::unique_ptr<TCacheStream> stream_;
    std::vector<std::int64_t> offsets_;
    int count_ = 0;
    bool sorted_ = false;
    TDuplicates duplicates_ = dupIgnore;
    bool caseSensitive_ = false;
};

} // namespace vm
