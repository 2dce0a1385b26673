// Host file names and their Windows form: what each kind of byte sequence becomes, and
// that every name comes back to its own bytes.
#include "platform/host/HostNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Unicode.h"

namespace vm::host {
namespace {

TEST(HostNames, EveryHostNameHasAWindowsFormThatMapsBack) {
    struct Case {
        const char* name;
        std::string host;
        std::u16string wide;
    };
    const std::vector<Case> cases = {
        {"plain and accented UTF-8", "Caf\xC3\xA9 \xE2\x82\xAC.txt", u"Caf\u00E9 \u20AC.txt"},
        {"beyond the basic plane", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a Latin-1 byte", "Caf\xE9.txt", u"Caf\xDCE9.txt"},
        {"a cut sequence", "a\xE2\x82", u"a\xDCE2\xDC82"},
        {"an overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
        {"characters Windows names cannot hold", "a\\b:c*d?e\"f<g>h|i",
         u"a\uF05Cb\uF03Ac\uF02Ad\uF03Fe\uF022f\uF03Cg\uF03Eh\uF07Ci"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostNameToWide(c.host), c.wide);
        EXPECT_EQ(WideToHostName(c.wide), c.host);
    }
    // Path separators pass through, so that whole paths convert; lone surrogates that
    // stand for no byte become U+FFFD as in any UTF-8 text.
    EXPECT_EQ(WideToHostName(u"/x/y\\z"), "/x/y\\z");
    EXPECT_EQ(WideToHostName(u"a\xD800"
                             u"b\xDC10"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

} // namespace
} // namespace vm::host
