// The INI reader (files the rules name) from outside bytes: read from a file as the rules
// read it, then asked for the sections and keys the file itself names, which must all be
// found again.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "detection/IniFile.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::TempFile file(fuzz::Text(data, size), "input.ini");
    try {
        const TIniFile ini(FromUtf8(file.Path()));
        // Plain ASCII names taken from the input's own lines (of an ANSI or UTF-8 file).
        // Every line the reader takes for a section header counts; keys are checked only
        // under the first section of a plain name, since the first of a name wins.
        const std::string text(fuzz::Text(data, size));
        if (text.rfind("\xFF\xFE", 0) == 0)
            return 0;
        const auto plain = [](std::string_view name) {
            for (unsigned char c : name)
                if (c < 0x21 || c >= 0x7F || c == ';' || c == '\'' || c == '"')
                    return false;
            return !name.empty();
        };
        std::u16string section;
        bool checkKeys = false;
        std::set<std::string> seen;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find_first_of("\r\n", pos);
            if (end == std::string::npos)
                end = text.size();
            std::string_view line = std::string_view(text).substr(pos, end - pos);
            pos = end + 1;
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            if (!line.empty() && line.front() == '[') {
                const std::size_t close = line.find(']');
                if (close == std::string_view::npos)
                    continue;
                std::string_view name = line.substr(1, close - 1);
                while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
                    name.remove_prefix(1);
                while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                    name.remove_suffix(1);
                std::string lower(name);
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const bool first = seen.insert(lower).second;
                checkKeys = first && plain(name);
                if (checkKeys) {
                    section = FromUtf8(std::string(name));
                    fuzz::Check(ini.SectionExists(section),
                                "section [" + std::string(name) + "] is not found");
                }
                continue;
            }
            if (!checkKeys || !plain(line))
                continue;
            if (const std::size_t eq = line.find('='); eq != std::string_view::npos && eq > 0) {
                const std::u16string key = FromUtf8(std::string(line.substr(0, eq)));
                fuzz::Check(ini.ValueExists(section, key),
                            "key " + std::string(line.substr(0, eq)) + " is not found");
                ini.ReadString(section, key, u"");
            }
        }
    } catch (const WideException&) {
        // A refusal with the system's own message is the expected end of bad input.
    }
    return 0;
}
