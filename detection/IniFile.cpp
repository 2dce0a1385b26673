/*
 * Reads an INI file once, in the constructor, decodes it and splits it into sections of key and
 * value entries in file order. Later lookups use only that memory, so changes to the file go
 * unnoticed. ReadString and ValueExists go through FindEntry and FindSection, which ignore case
 * and trim the names asked for. The first match wins: a repeated section is not merged, and its
 * later keys cannot be reached.
 */
#include "detection/IniFile.h"

#include <string_view>

#include "platform/BaseFileSystem.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

std::u16string TrimBlanks(std::u16string_view text) {
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    std::size_t start = 0, end = text.size();
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return std::u16string(text.substr(start, end - start));
}

std::u16string Decode(const std::string& bytes) {
    // The byte order mark decides: FF FE means UTF-16 little-endian, EF BB BF means UTF-8, and
    // without either the bytes count as ANSI. For 7 bytes of UTF-16, (7 - 2) / 2 gives 2 code
    // units and the last byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // An odd last byte is no code unit.
        return TByteReader(bytes).Utf16(2, (bytes.size() - 2) / 2, "text");
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return FromUtf8(std::string_view(bytes).substr(3));
    // The target's ANSI code page, through the string list's conversion.
    TWideStringList list;
    // The whole text goes in as one item; splitting into lines is left to the constructor.
    list.Assign(std::vector<std::string>{bytes});
    return list.Count() > 0 ? list.Get(0) : std::u16string();
}

} // namespace

TIniFile::TIniFile(const std::u16string& fileName) {
    // A FIFO or device would read as an empty file (or without end): named, not read.
    if (fileName.find_first_of(u"*?") == std::u16string::npos) {
        WIN32_FIND_DATAW found{};
        // Only names without wildcards get here, since a pattern could report some other entry.
        // Finding nothing is no error at this point; opening the stream deals with that.
        const HANDLE find = BaseFileSystem().FindFirstFile(fileName, found);
        if (find != INVALID_HANDLE_VALUE) {
            BaseFileSystem().FindClose(find);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
                throw WideException(u"TIniFile.Create: " + fileName +
                                    u" is a FIFO or a device, not a file");
        }
    }
    std::string bytes;
    {
        TWideFileStream stream(fileName, fmOpenRead | fmShareDenyNone);
        const std::int64_t size = stream.Size();
        // Checked before the resize, so neither a negative nor an oversized length reaches the
        // allocation.
        if (size < 0 || size > kMaxIniSize)
            throw WideException(u"TIniFile.Create: " + fileName + u" is too large to read");
        bytes.resize(static_cast<std::size_t>(size));
        stream.ReadBuffer(bytes.data(), size);
    }
    const std::u16string text = Decode(bytes);
    // Keys before the first section header belong to a nameless section.
    sections_.push_back({});
    std::size_t pos = 0;
    // When pos equals the length, the pass sees an empty line and moves pos one past the end,
    // which stops the loop.
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", pos);
        if (end == std::u16string::npos)
            end = text.size();
        const std::u16string line = TrimBlanks(std::u16string_view(text).substr(pos, end - pos));
        // A CR LF pair counts as one break: in "a", CR, LF, "b" the end is 1 and pos becomes 3. A
        // lone CR or LF also ends a line.
        pos = end + (end + 1 < text.size() && text[end] == u'\r' && text[end + 1] == u'\n' ? 2 : 1);
        if (line.empty() || line[0] == u';')
            continue;
        if (line[0] == u'[') {
            // Text after the bracket is dropped. A header with no closing bracket is ignored, so
            // the keys below it join the section before.
            const std::size_t close = line.find(u']');
            if (close != std::u16string::npos)
                sections_.push_back({TrimBlanks(line.substr(1, close - 1)), {}});
            continue;
        }
        // Only the first equals sign splits: "a=b=c" gives key "a" and value "b=c". A line without
        // one becomes a key with an empty value.
        const std::size_t eq = line.find(u'=');
        Entry entry;
        entry.key = TrimBlanks(line.substr(0, eq));
        if (eq != std::u16string::npos) {
            entry.value = TrimBlanks(line.substr(eq + 1));
            // One matching pair of quotes is removed after trimming, so blanks inside them
            // survive. The length test keeps a lone quote character from counting as both ends.
            const std::size_t n = entry.value.size();
            if (n >= 2 && (entry.value[0] == u'"' || entry.value[0] == u'\'') &&
                entry.value[n - 1] == entry.value[0])
                entry.value = entry.value.substr(1, n - 2);
        }
        sections_.back().entries.push_back(std::move(entry));
    }
}

const TIniFile::Section* TIniFile::FindSection(const std::u16string& section) const {
    // The first section is the nameless one and answers only to a truly empty argument. A blank
    // argument passes over it and can match only a header with an empty name.
    for (const auto& s : sections_)
        if (SameText(s.name, TrimBlanks(section)) && (&s != &sections_[0] || section.empty()))
            return &s;
    return nullptr;
}

const TIniFile::Entry* TIniFile::FindEntry(const std::u16string& section,
                                           const std::u16string& ident) const {
    const Section* s = FindSection(section);
    if (!s)
        return nullptr;
    const std::u16string key = TrimBlanks(ident);
    for (const auto& e : s->entries)
        if (SameText(e.key, key))
            return &e;
    return nullptr;
}

bool TIniFile::SectionExists(const std::u16string& section) const {
    // An empty name gives true for every file, because the constructor adds the nameless section
    // first.
    return FindSection(section) != nullptr;
}

bool TIniFile::ValueExists(const std::u16string& section, const std::u16string& ident) const {
    return FindEntry(section, ident) != nullptr;
}

std::u16string TIniFile::ReadString(const std::u16string& section, const std::u16string& ident,
                                    const std::u16string& defaultValue) const {
    // The default stands in for a missing entry only; a key with an empty value returns the empty
    // text.
    const Entry* e = FindEntry(section, ident);
    return e ? e->value : defaultValue;
}

} // namespace vm
