// Helpers of the detection tests: definitions from a text, a handler that returns its
// element's content as the kind of variant asked for, and a captured evaluation log.
#pragma once

#include <string>
#include <vector>

#include "detection/AVAppInfo.h"
#include "detection/DateTime.h"

namespace vm::test {

// Loads a definitions document from text; the result of LoadFromStream.
bool LoadText(TAVDefinitions& definitions, const std::string& xml);
// Wraps AVAPP elements in a version 2.3 document.
std::string Document(const std::string& body);
// A product of a category with the given value elements.
std::string Product(const std::string& name, const std::string& values,
                    const std::string& category = "ANTISPYWARE");

// Registers "TESTVAL" once: KIND="null|empty|bool|int|date|string" and the content as
// the value (dates as yyyy-mm-dd); KIND="throw" raises.
void RegisterTestHandler();

// "Type:text", dates as yyyy-mm-dd hh:nn:ss, so that expectations read unambiguously.
std::string Show(const TVariant& value);

struct Log {
    std::vector<std::string> lines;
    TAVLogProc Proc() {
        return [this](void*, const std::u16string& m) { lines.push_back(ToUtf8(m)); };
    }
    bool Has(const std::string& text) const;
    std::string Joined() const;
};

// Restores the process-wide date formats on destruction.
class DateFormatsRestorer {
public:
    DateFormatsRestorer() : saved_(CurrentDateFormats()) {}
    ~DateFormatsRestorer() { SetDateFormats(saved_); }

private:
    TDateFormats saved_;
};

} // namespace vm::test
