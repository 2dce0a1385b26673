// The wide string lists and the wide-name file stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Stream.h"
#include "platform/WideSysUtils.h"
#include "platform/WinTypes.h"

namespace vm {

// What a sorted list does with a text it already holds.
enum TDuplicates : std::uint8_t { dupIgnore = 0, dupAccept = 1, dupError = 2 };

// The abstract wide string list: a sequence of texts, each with an object reference.
// Lists never own their objects. Indexes outside the list raise EStringListError
// "List index out of bounds (%d)". Lists that read their entries lazily keep their
// caches mutable so that the read operations stay const.
class TWideStrings {
public:
    using TNotifyEvent = std::function<void(TWideStrings& sender)>;

    virtual ~TWideStrings() = default;

    // Replaces the contents with those of source (texts and objects).
    void Assign(const TWideStrings& source);
    // Replaces the contents with an ANSI list, converted from the target's ANSI code page.
    void Assign(const std::vector<std::string>& ansi);
    // Writes the texts as ANSI strings in the target's ANSI code page.
    void AssignTo(std::vector<std::string>& ansi) const;

    virtual std::u16string Get(int index) const = 0;
    virtual int GetCapacity() const;
    virtual int GetCount() const = 0;
    // Every entry followed by CR LF.
    virtual std::u16string GetTextStr() const;
    virtual void* GetObject(int index) const;
    virtual void Put(int index, const std::u16string& text);
    virtual void PutObject(int index, void* object);
    // Clears, then adds one entry per line; lines end at CR, LF, CR LF or the end.
    virtual void SetTextStr(const std::u16string& text);
    virtual void SetCapacity(int capacity);

protected:
    // Called by BeginUpdate (true) and EndUpdate (false) at the outermost level.
    virtual void SetUpdateState(bool updating);

public:
    // Case-insensitive unless a list says otherwise.
    virtual int CompareStrings(const std::u16string& a, const std::u16string& b) const;
    // Returns the index of the new (or, for an ignored duplicate, the existing) entry.
    virtual int Add(const std::u16string& text);
    virtual int AddObject(const std::u16string& text, void* object);
    virtual void AddStrings(const TWideStrings& strings);
    virtual void Clear() = 0;
    virtual void Delete(int index) = 0;
    virtual void Exchange(int index1, int index2);
    // -1 when absent.
    virtual int IndexOf(const std::u16string& text) const;
    virtual int IndexOfName(const std::u16string& name) const;
    virtual int IndexOfObject(const void* object) const;
    virtual void Insert(int index, const std::u16string& text) = 0;
    virtual void InsertObject(int index, const std::u16string& text, void* object);
    // UTF-16LE text, no byte-order mark expected or written (a mark that is there
    // becomes the first character of the first entry).
    virtual void LoadFromFile(const std::u16string& fileName);
    virtual void LoadFromStream(TStream& stream);
    virtual void SaveToFile(const std::u16string& fileName) const;
    virtual void SaveToStream(TStream& stream) const;
    virtual void Move(int curIndex, int newIndex);

    // Nested: only the outermost pair notifies.
    void BeginUpdate();
    void EndUpdate();
    // Same count and the same texts (ordinal); objects are not compared.
    bool Equals(const TWideStrings& other) const;

    int Count() const { return GetCount(); }
    std::u16string Strings(int index) const { return Get(index); }
    void* Objects(int index) const { return GetObject(index); }
    std::u16string Text() const { return GetTextStr(); }
    void SetText(const std::u16string& text) { SetTextStr(text); }
    // "name=value" entries: the value of the first entry with that name (empty when none).
    std::u16string Values(const std::u16string& name) const;
    // Sets or adds name=value; an empty value deletes the entry.
    void SetValue(const std::u16string& name, const std::u16string& value);
    // The part of entry index before its first '=', empty when it has none.
    std::u16string Names(int index) const;

protected:
    TWideStrings() = default;
    TWideStrings(const TWideStrings&) = default;
    TWideStrings(TWideStrings&&) = default;
    TWideStrings& operator=(const TWideStrings&) = default;
    TWideStrings& operator=(TWideStrings&&) = default;

    int UpdateCount() const { return updateCount_; }
    // Raises "List index out of bounds (%d)".
    [[noreturn]] static void IndexError(int index);

private:
    int updateCount_ = 0;
};

// The in-memory wide string list.
class TWideStringList : public TWideStrings {
public:
    // Compares the entries at two indexes; negative, zero or positive.
    using TWideStringListSortCompare = std::function<int(TWideStringList& list, int, int)>;

    TWideStringList() = default;

    std::u16string Get(int index) const override;
    int GetCapacity() const override;
    int GetCount() const override;
    void* GetObject(int index) const override;
    // Sorted lists refuse Put and Insert ("Operation not allowed on sorted list").
    void Put(int index, const std::u16string& text) override;
    void PutObject(int index, void* object) override;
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

    // Binary search of a sorted list: whether an equal entry exists, and in any case
    // the index where text belongs (that of the first equal entry when there are several).
    virtual bool Find(const std::u16string& text, int& index) const;
    // Both sort only a list that is not flagged sorted and holds more than one entry.
    virtual void Sort();
    virtual void CustomSort(const TWideStringListSortCompare& compare);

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
    struct Item {
        std::u16string text;
        void* object = nullptr;
    };
    void CheckIndex(int index) const;
    void SortItems(const TWideStringListSortCompare& compare);

    std::vector<Item> items_;
    bool sorted_ = false;
    TDuplicates duplicates_ = dupIgnore;
    bool caseSensitive_ = false;
};

// A file stream opened by wide name. mode is fmCreate, or fmOpen* | fmShare*.
// Raises EFCreateError "Cannot create file "%s". %s" or EFOpenError
// "Cannot open file "%s". %s" with the full path and the system's error text.
class TWideFileStream : public THandleStream {
public:
    TWideFileStream(const std::u16string& fileName, WORD mode);
    ~TWideFileStream() override;
    TWideFileStream(const TWideFileStream&) = delete;
    TWideFileStream& operator=(const TWideFileStream&) = delete;
};

} // namespace vm
