// A read-only INI file of the target, read as Windows reads private profile files:
// sections and keys compared ignoring case, blanks around keys and values dropped, one
// pair of enclosing quotes removed from a value, ";" starting a comment line, and the
// first section and the first key of a name winning.
#pragma once

#include <string>
#include <vector>

namespace vm {

class TIniFile {
public:
    // Reads the whole file (UTF-16 with its byte-order mark, UTF-8 with its mark, else
    // the target's ANSI code page). Raises WideException when it cannot be read or is
    // larger than kMaxIniSize.
    explicit TIniFile(const std::u16string& fileName);

    bool SectionExists(const std::u16string& section) const;
    bool ValueExists(const std::u16string& section, const std::u16string& ident) const;
    std::u16string ReadString(const std::u16string& section, const std::u16string& ident,
                              const std::u16string& defaultValue) const;

    static constexpr long long kMaxIniSize = 16ll << 20;

private:
    struct Entry {
        std::u16string key;
        std::u16string value;
    };
    struct Section {
        std::u16string name;
        std::vector<Entry> entries;
    };
    const Section* FindSection(const std::u16string& section) const;
    const Entry* FindEntry(const std::u16string& section, const std::u16string& ident) const;

    std::vector<Section> sections_;
};

} // namespace vm
