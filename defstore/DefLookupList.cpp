/*
 * Keeps a numbered, append-only table of UTF-16 texts: the entries lie back to back in strings_,
 * and offsets_[i] says where entry i starts. Add and LoadFromStream append bytes first and record
 * offsets afterwards; Get and SaveToStream go from an index through offsets_ back to the bytes.
 * Find scans the entries or, with quick lookup on, searches quickIndex_, which therefore has to
 * cover the whole list. The methods share the position of strings_, so each seeks before it reads
 * or writes, under lock_. With encoded_ set, loading and saving pass through DecodeInto and
 * EncodeInto.
 */
#include "defstore/DefLookupList.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "defstore/AESEncryptor.h"
#include "defstore/BlowFishEncryptor.h"
#include "defstore/DefPasswords.h"
#include "defstore/LZMADataCompressor.h"
#include "defstore/LZMADataDecompressor.h"
#include "defstore/MasterFileReader.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// The encoder library the constant part's lists are compressed with, and its level.
constexpr char16_t kEncoderLibrary[] = u"islzma.dll";
constexpr int kEncoderLevel = 4;

// The quick index has a pointer slot for each text; the entry's index travels in it as a plain
// number and is never dereferenced. ObjectIndex undoes this.
void* IndexObject(int index) {
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(index));
}

int ObjectIndex(void* object) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(object));
}

std::uint16_t EntryLength(const std::uint8_t (&bytes)[2]) {
    return TByteReader(bytes).U16(0, "entry length");
}

} // namespace

// ---- TQuickLookupList --------------------------------------------------------------

int TQuickLookupList::CompareStrings(const std::u16string& a, const std::u16string& b) const {
    // Only identical texts may compare equal here: Find has to give the same answer through the
    // quick index as through its scan, which compares unit by unit.
    return WideCompareStr(a, b);
}

// ---- TDefLookupList ----------------------------------------------------------------

TDefLookupList::TDefLookupList(std::u16string name) : name_(std::move(name)) {
    quickIndex_.SetDuplicates(dupIgnore);
    quickIndex_.SetSorted(true);
    Clear();
}

TDefLookupList::~TDefLookupList() = default;

int TDefLookupList::Count() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    return static_cast<int>(offsets_.size());
}

int TDefLookupList::Add(const std::u16string& text) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    int index = 0;
    // Looking first keeps added texts unique. Loading does not check this, so a loaded list may
    // hold equal entries under different indexes.
    if (Find(text, index))
        return index;
    if (text.size() > kMaxEntryLength)
        throw WideException(u"TDefLookupList.Add: an entry of \"" + name_ +
                            u"\" cannot be longer than 65535 characters");
    if (offsets_.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw WideException(u"TDefLookupList.Add: \"" + name_ + u"\" is full");
    // The scan in Find moves the stream position, so the end has to be sought again. Offsets are
    // stored in 32 bits, hence the limit on where an entry may start.
    const std::int64_t offset = strings_.Seek(0, SeekOrigin::End);
    if (offset < 0 || offset > std::numeric_limits<std::uint32_t>::max())
        throw WideException(u"TDefLookupList.Add: \"" + name_ + u"\" is full");
    std::vector<std::uint8_t> entry;
    entry.reserve(2 + 2 * text.size());
    // The text "ab" becomes 02 00 61 00 62 00, so the following entry starts 6 bytes further on.
    AppendU16(entry, static_cast<std::uint16_t>(text.size()));
    for (const char16_t c : text)
        AppendU16(entry, c);
    strings_.WriteBuffer(entry.data(), static_cast<std::int64_t>(entry.size()));
    index = static_cast<int>(offsets_.size());
    // Recorded only after the write succeeded, so that no offset points at an entry whose write
    // raised. The index is the number of entries before this one.
    offsets_.push_back(static_cast<std::uint32_t>(offset));
    if (quickLookup_ > 0)
        AddToQuickIndex(text, index);
    return index;
}

bool TDefLookupList::Find(const std::u16string& text, int& index) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    index = 0;
    if (quickLookup_ > 0) {
        int at = 0;
        // A miss here is final, with no scan afterwards; this is why adding, loading and
        // SetQuickLookup must keep the quick index complete.
        if (!quickIndex_.Find(text, at))
            return false;
        index = ObjectIndex(quickIndex_.GetObject(at));
        return true;
    }
    // Only entries of the same length are read in full.
    std::vector<std::uint8_t> units;
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        std::uint8_t length[2];
        strings_.SetPosition(offsets_[i]);
        strings_.ReadBuffer(length, 2);
        // A different length rules the entry out after 2 bytes. The next round seeks by offset, so
        // the unread units need no skipping.
        if (EntryLength(length) != text.size())
            continue;
        units.resize(2 * text.size());
        strings_.ReadBuffer(units.data(), static_cast<std::int64_t>(units.size()));
        if (TByteReader(units).Utf16(0, text.size(), "entry") == text) {
            index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

void TDefLookupList::Get(int index, std::u16string& text) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    text.clear();
    // The text was cleared above, so a bad index gives an empty string. An entry of length 0 gives
    // the same result, and callers cannot tell the two apart.
    if (index < 0 || static_cast<std::size_t>(index) >= offsets_.size())
        return;
    std::uint8_t length[2];
    strings_.SetPosition(offsets_[static_cast<std::size_t>(index)]);
    strings_.ReadBuffer(length, 2);
    const std::size_t n = EntryLength(length);
    std::vector<std::uint8_t> units(2 * n);
    strings_.ReadBuffer(units.data(), static_cast<std::int64_t>(units.size()));
    text = TByteReader(units).Utf16(0, n, "entry");
}

std::u16string TDefLookupList::Get(int index) {
    std::u16string text;
    Get(index, text);
    return text;
}

// Also switches quick lookup off, so a caller that wants it after clearing has to set it again.
// The encoded_ setting stays as it was.
void TDefLookupList::Clear() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    quickIndex_.Clear();
    offsets_.clear();
    offsets_.shrink_to_fit();
    strings_.SetSize(0);
    loadedCount_ = 0;
    quickLookup_ = 0;
}

void TDefLookupList::SetQuickLookup(int value) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    const bool wasOn = quickLookup_ > 0;
    quickLookup_ = value;
    // Only a change between off and on touches the index: going from 1 to 5 just stores the
    // number, while going from 0 to 1 builds the index from the entries already present.
    if (wasOn == (value > 0))
        return;
    // The index must cover every entry whenever Find relies on it.
    quickIndex_.Clear();
    if (value > 0 && !offsets_.empty()) {
        // Sorting is off while the texts are added in bulk and comes back on at the end, also on
        // the failure path, because Find and later additions expect a sorted list.
        quickIndex_.SetSorted(false);
        try {
            for (std::size_t i = 0; i < offsets_.size(); ++i)
                quickIndex_.AddObject(Get(static_cast<int>(i)), IndexObject(static_cast<int>(i)));
        } catch (...) {
            quickIndex_.Clear();
            quickIndex_.SetSorted(true);
            // With the index emptied, quick lookup has to be off too, or Find would miss entries
            // that exist; it now falls back to scanning.
            quickLookup_ = 0;
            throw;
        }
        quickIndex_.SetSorted(true);
    }
}

void TDefLookupList::AddToQuickIndex(const std::u16string& text, int index) {
    quickIndex_.AddObject(text, IndexObject(index));
}

void TDefLookupList::LoadFromFile(const std::u16string& path) {
    TWideFileStream file(path, fmOpenRead | fmShareDenyNone);
    LoadFromStream(file, -1);
}

void TDefLookupList::LoadFromStream(TStream& stream, std::int64_t count) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    // A position beyond the end counts as nothing left instead of giving a negative length.
    const std::int64_t left = std::max<std::int64_t>(stream.Size() - stream.Position(), 0);
    if (count < 0 || count > left)
        count = left;
    // Where the new bytes will begin. It serves both as the point to cut back to on failure and as
    // the place where indexing starts, so earlier entries keep their numbers.
    const std::int64_t start = strings_.Seek(0, SeekOrigin::End);
    if (start < 0)
        throw WideException(u"Stream read error");
    if (count > 0) {
        try {
            if (encoded_)
                DecodeInto(stream, strings_, count);
            else
                strings_.CopyFrom(stream, count);
        } catch (...) {
            // Bytes of a block that failed are no entries; drop them so that the next
            // load starts right after the last indexed entry.
            strings_.SetSize(start);
            throw;
        }
    }
    IndexEntries(start);
    // Counts the whole list, including entries that were there before this load.
    loadedCount_ = static_cast<int>(offsets_.size());
}

void TDefLookupList::IndexEntries(std::int64_t start) {
    const std::int64_t end = strings_.Seek(0, SeekOrigin::End);
    if (end <= start)
        return;
    // Keeps the offsets recorded below within their 32 bits.
    if (end > std::numeric_limits<std::uint32_t>::max())
        throw WideException(u"TDefLookupList.LoadFromStream: \"" + name_ +
                            u"\" is larger than 4 GiB");
    if (quickLookup_ <= 0) {
        IndexOffsets(start, end);
        return;
    }
    // The quick index needs the texts themselves, so the new part is read into memory as a whole.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(end - start));
    strings_.SetPosition(start);
    strings_.ReadBuffer(data.data(), static_cast<std::int64_t>(data.size()));

    const bool quick = quickLookup_ > 0;
    const TByteReader entries(data);
    quickIndex_.SetSorted(false);
    std::size_t pos = 0;
    try {
        while (pos < data.size()) {
            // Stops at an entry that does not fit. With 10 new bytes holding "ab" and then a
            // length of 3, the second entry starts at 6 and would need to reach 14, so the loop
            // ends with pos at 6.
            const std::optional<std::uint16_t> length = entries.TryU16(pos);
            if (!length || !entries.Has(pos + 2, std::uint64_t{2} * *length))
                break;
            const std::size_t n = *length;
            if (offsets_.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
                break;
            const int index = static_cast<int>(offsets_.size());
            offsets_.push_back(static_cast<std::uint32_t>(start + static_cast<std::int64_t>(pos)));
            if (quick)
                AddToQuickIndex(entries.Utf16(pos + 2, n, "entry"), index);
            pos += 2 + 2 * n;
        }
    } catch (...) {
        quickIndex_.SetSorted(true);
        throw;
    }
    quickIndex_.SetSorted(true);
    if (pos < data.size()) {
        // A cut-off last entry: keep the whole ones and drop the rest, so that entries
        // appended later stay where their offsets say.
        strings_.SetSize(start + static_cast<std::int64_t>(pos));
        throw WideException(u"TDefLookupList.LoadFromStream: the last entry of \"" + name_ +
                            u"\" is incomplete");
    }
}

void TDefLookupList::IndexOffsets(std::int64_t start, std::int64_t end) {
    // Only the lengths are needed: the entries are walked through a window of the stream
    // that moves along in large reads, and no more of the list is in memory at a time.
    constexpr std::int64_t kWindow = 256 * 1024;
    std::vector<std::uint8_t> window(static_cast<std::size_t>(std::min(end - start, kWindow)));
    std::int64_t windowStart = start;
    std::int64_t windowEnd = start;
    std::int64_t pos = start;
    while (end - pos >= 2) {
        // Refills from the current entry, so its 2 length bytes are inside the window. The units
        // need not be: a long entry just moves pos past windowEnd, which triggers the next refill.
        // The longest entry takes 2 + 2 * 65535 = 131072 bytes, half a window.
        if (pos + 2 > windowEnd) {
            strings_.SetPosition(pos);
            const std::int64_t n = std::min(end - pos, kWindow);
            strings_.ReadBuffer(window.data(), n);
            windowStart = pos;
            windowEnd = pos + n;
        }
        const std::uint8_t* at = window.data() + (pos - windowStart);
        // Low byte first: 02 01 means 258 units.
        const std::int64_t n = at[0] | (at[1] << 8);
        if (end - pos - 2 < 2 * n)
            break;
        if (offsets_.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
            break;
        offsets_.push_back(static_cast<std::uint32_t>(pos));
        pos += 2 + 2 * n;
    }
    // Reached with a single stray byte, with an entry whose units run past the end, or when the
    // number of entries has hit its limit.
    if (pos < end) {
        // A cut-off last entry: keep the whole ones and drop the rest, so that entries
        // appended later stay where their offsets say.
        strings_.SetSize(pos);
        throw WideException(u"TDefLookupList.LoadFromStream: the last entry of \"" + name_ +
                            u"\" is incomplete");
    }
}

void TDefLookupList::DecodeInto(TStream& source, TStream& dest, std::int64_t count) {
    // The layers are deciphered and decompressed piece by piece straight from the source,
    // never reading past the block: a damaged length cannot make the decoder read into
    // whatever follows it. Afterwards the source stands right after the block.
    const std::int64_t start = source.Position();
    std::int64_t layer = 0;
    {
        TDecipheringStream plain(source, count, ConstantLayerPasswords());
        layer = plain.LayerBytes();
        TLZMACustomDecompressor(plain).DecompressToStream(dest, -1);
    }
    // The decoder reads in pieces, so the position it leaves behind is not used. LoadFromStream
    // limits count to what is left, so count can equal the source's size only if the block began
    // at 0; the layer's own length then decides instead of count.
    source.SetPosition(start + (count == source.Size() ? layer : count));
}

// Applies the layers in the order LZMA, Blowfish, AES. Compression has to come first, since
// enciphered bytes hardly shrink. The source is read from its current position, which SaveToStream
// sets beforehand.
void TDefLookupList::EncodeInto(TStream& source, TStream& dest, std::int64_t count) {
    TMemoryStream lzma;
    {
        TLZMADataCompressor compressor(lzma, kEncoderLibrary, kEncoderLevel);
        compressor.CompressFromStream(source, count);
        // The compressor must be finished, and is gone at the end of this block, before its output
        // is read.
        compressor.Finish();
    }
    TMemoryStream blowfish;
    // After writing, the stream stands at its end; without going back to 0 the next layer would
    // find nothing to read. The same holds for the Blowfish result below.
    lzma.SetPosition(0);
    TBlowFishEncryptor(BlowfishConstructionText(), ConstantBlowfishPassword())
        .Encode(lzma, blowfish);
    blowfish.SetPosition(0);
    TAESEncryptor(ConstantAesPassword()).Encode(blowfish, dest);
}

void TDefLookupList::SaveToFile(const std::u16string& path, int first) {
    // The file is created before first is looked at, so a first at or beyond Count leaves an empty
    // file.
    TWideFileStream file(path, fmCreate);
    SaveToStream(file, first);
}

void TDefLookupList::SaveToStream(TStream& stream, int first) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    if (first < 0)
        first = 0;
    if (static_cast<std::size_t>(first) >= offsets_.size())
        return;
    // Entries are contiguous, so everything from the first one to the end is copied without
    // parsing. For "ab", "c" and an empty text the offsets are 0, 6 and 10 and the end is 12;
    // first = 1 saves the 6 bytes from 6 on.
    const std::int64_t offset = offsets_[static_cast<std::size_t>(first)];
    const std::int64_t count = strings_.Seek(0, SeekOrigin::End) - offset;
    // Needed because measuring the length has just moved the stream to its end.
    strings_.SetPosition(offset);
    if (encoded_)
        EncodeInto(strings_, stream, count);
    else
        stream.CopyFrom(strings_, count);
}

} // namespace vm
