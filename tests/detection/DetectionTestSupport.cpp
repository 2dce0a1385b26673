/*
 * Builds definitions documents from strings, loads them, and gives the detection tests a TESTVAL
 * handler whose result is dictated by the element itself. Product output goes into Document, and
 * that text into LoadText; the handler then answers during evaluation, and Show and Log turn
 * results into comparable text.
 */
#include "tests/detection/DetectionTestSupport.h"

#include <mutex>

#include "platform/Stream.h"

namespace vm::test {

bool LoadText(TAVDefinitions& definitions, const std::string& xml) {
    TMemoryStream stream;
    stream.WriteBuffer(xml.data(), static_cast<std::int64_t>(xml.size()));
    // Writing leaves the position at the end, so the load would find nothing to read without this.
    stream.SetPosition(0);
    return definitions.LoadFromStream(stream);
}

// body goes in unescaped, which lets tests pass markup, entities and several elements.
std::string Document(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<DEFINITIONS VERSION=\"2.3\">" + body + "</DEFINITIONS>";
}

std::string Product(const std::string& name, const std::string& values,
                    const std::string& category) {
    return "<AVAPP CATEGORY=\"" + category + "\"><APPNAMES>" + name + "</APPNAMES>" + values +
           "</AVAPP>";
}

void RegisterTestHandler() {
    static std::once_flag once;
    // Many tests call this in one process; the flag makes the later calls do nothing.
    std::call_once(once, [] {
        RegisterValueHandler(
            u"TESTVAL", [](TAVValue& value, TVariant& result, const TAVLogProc&, void*) {
                const std::u16string kind = value.Attributes.Values(u"KIND");
                const std::u16string& text = value.Content;
                if (kind == u"null")
                    result = TVariant::Null();
                else if (kind == u"empty")
                    result = TVariant();
                else if (kind == u"bool")
                    result = TVariant::Boolean(text == u"true");
                else if (kind == u"int")
                    result = TVariant::Integer(std::stoll(ToUtf8(text)));
                else if (kind == u"date") {
                    const std::string t = ToUtf8(text);
                    double d = 0;
                    // Fixed positions in yyyy-mm-dd: 2004-06-01 gives 2004, 6 and 1.
                    TryEncodeDate(std::stoi(t.substr(0, 4)), std::stoi(t.substr(5, 2)),
                                  std::stoi(t.substr(8, 2)), d);
                    result = TVariant::Date(d);
                } else if (kind == u"throw")
                    throw WideException("handler failed");
                else
                    result = TVariant::String(text);
            });
    });
}

std::string Show(const TVariant& value) {
    std::string text;
    // The quoted colons are literals, so the text doesn't change with the current time separator.
    if (value.Type() == TVarType::Date)
        text = IsValidDateTime(value.FloatValue())
                   ? ToUtf8(FormatDateTime(u"yyyy-mm-dd hh':'nn':'ss", value.FloatValue()))
                   : "invalid";
    else
        text = ToUtf8(value.ToText());
    return ToUtf8(value.TypeName()) + ":" + text;
}

// Compares whole lines, not parts of them.
bool Log::Has(const std::string& text) const {
    for (const auto& line : lines)
        if (line == text)
            return true;
    return false;
}

std::string Log::Joined() const {
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    return all;
}

} // namespace vm::test
