/*
 * Splits a command line into parameters, scanning from its start at each call.
 */
#include "platform/BaseSystem.h"

namespace vm {

namespace {

// Reads one parameter starting at pos; returns the position after it.
std::size_t NextParam(const std::u16string& s, std::size_t pos, std::u16string& param) {
    param.clear();
    for (;;) {
        while (pos < s.size() && s[pos] <= u' ')
            ++pos;
        // Empty quote pairs before a parameter are skipped, so they do not count as one.
        if (pos + 1 < s.size() && s[pos] == u'"' && s[pos + 1] == u'"')
            pos += 2;
        else
            break;
    }
    while (pos < s.size() && s[pos] > u' ') {
        // Quotes only group and are dropped: a"b c"d gives ab cd. An unclosed quote runs to the
        // end.
        if (s[pos] == u'"') {
            ++pos;
            while (pos < s.size() && s[pos] != u'"')
                param += s[pos++];
            if (pos < s.size())
                ++pos;
        } else {
            param += s[pos++];
        }
    }
    return pos;
}

} // namespace

std::u16string CommandLineParam(const std::u16string& commandLine, int index) {
    std::u16string param;
    std::size_t pos = NextParam(commandLine, 0, param); // the program itself
    if (index <= 0)
        return param;
    for (;;) {
        pos = NextParam(commandLine, pos, param);
        // A parameter comes back empty only at the end of the text, which stops an index that is
        // too large.
        if (index == 1 || param.empty())
            return param;
        --index;
    }
}

} // namespace vm
