// The definitions' string tables: append-only lists of UTF-16 entries kept in a temporary
// file. Trace records hold indexes into them instead of text.
//
// Entry format (in the cache file, in the constant part and in lookup-list sections):
// an unsigned 16-bit length n in UTF-16 code units, then n code units, little-endian,
// no terminator. Entries are numbered from 0 in the order they were appended.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CacheStream.h"
#include "platform/Stream.h"
#include "platform/WideClasses.h"

namespace vm {

// A sorted list that orders by code unit (ordinal): the first differing UTF-16 unit
// decides, and a prefix sorts before the longer text.
class TQuickLookupList : public TWideStringList {
public:
    int CompareStrings(const std::u16string& a, const std::u16string& b) const override;
};

class TDefLookupList {
public:
    // The longest entry the format can hold, in code units.
    static constexpr std::size_t kMaxEntryLength = 0xFFFF;

    // name identifies the list in messages; the cache file's name does not depend on it.
    explicit TDefLookupList(std::u16string name);
    virtual ~TDefLookupList();
    TDefLookupList(const TDefLookupList&) = delete;
    TDefLookupList& operator=(const TDefLookupList&) = delete;

    virtual int Count();
    // The index of an equal entry when there is one, else of a new entry appended.
    // Texts longer than kMaxEntryLength raise.
    virtual int Add(const std::u16string& text);
    // Case-sensitive. index is 0 when nothing was found.
    virtual bool Find(const std::u16string& text, int& index);
    virtual void LoadFromFile(const std::u16string& path);
    // Appends the entries of count bytes from the stream's position (fewer when the
    // stream ends sooner; -1 for all). With Encoded set the bytes are one encoded block.
    virtual void LoadFromStream(TStream& stream, std::int64_t count);
    virtual void SaveToFile(const std::u16string& path, int first);
    // Writes the entries from first on (nothing when first is not below Count), encoded
    // into one block when Encoded is set.
    virtual void SaveToStream(TStream& stream, int first);

    // The entry's text; empty for an index outside 0..Count-1 (only damaged definitions
    // refer to one).
    void Get(int index, std::u16string& text);
    std::u16string Get(int index);
    void Clear();

    const std::u16string& Name() const { return name_; }
    // While set, loading and saving go through the constant part's three layers.
    bool Encoded() const { return encoded_; }
    void SetEncoded(bool value) { encoded_ = value; }
    // Above 0: appended entries also go into a sorted index that Find searches.
    // Clear sets it back to 0.
    int QuickLookup() const { return quickLookup_; }
    void SetQuickLookup(int value);
    // The number of entries after the last load.
    int LoadedCount() const { return loadedCount_; }

private:
    void IndexEntries(std::int64_t start);
    // IndexEntries without the quick index: offsets only, read in large pieces.
    void IndexOffsets(std::int64_t start, std::int64_t end);
    void DecodeInto(TStream& source, TStream& dest, std::int64_t count);
    void EncodeInto(TStream& source, TStream& dest, std::int64_t count);
    void AddToQuickIndex(const std::u16string& text, int index);

    std::u16string name_;
    int quickLookup_ = 0;
    int loadedCount_ = 0;
    TQuickLookupList quickIndex_;
    TCacheStream strings_;
    std::vector<std::uint32_t> offsets_;
    // Recursive: Add finds before it appends.
    std::recursive_mutex lock_;
    bool encoded_ = false;
};

} // namespace vm
