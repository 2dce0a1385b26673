#include "detection/ValueHandlers.h"

#include <array>
#include <cstring>

#include "detection/IniFile.h"
#include "detection/ValueUtils.h"
#include "platform/BaseRegistry.h"
#include "platform/Hex.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// The inputs of one handler call: attributes as they stand, parameters with their
// references substituted.
class Inputs {
public:
    Inputs(TAVValue& value, const TAVLogProc& log, void* target)
        : value_(value), log_(log), target_(target) {}
    std::u16string Attr(const std::u16string& name) const { return value_.Attributes.Values(name); }
    std::u16string Param(const std::u16string& name) const {
        return SubstituteRefs(value_, value_.Parameters.Values(name), log_, target_);
    }
    std::u16string Name() const { return value_.NameAttr(); }
    template <class MakeText> void Log(MakeText&& make) const {
        if (log_)
            log_(target_, make());
    }

private:
    TAVValue& value_;
    const TAVLogProc& log_;
    void* target_;
};

bool Is(const std::u16string& valueType, const char16_t* name) {
    return SameText(valueType, name);
}

// "EQUAL" turns the result into a comparison; a text of two double quotes is the empty
// text.
void ApplyEqual(const std::u16string& equal, TVariant& result) {
    if (equal.empty() || result.IsNull())
        return;
    const std::u16string wanted = equal == u"\"\"" ? std::u16string() : equal;
    result = TVariant::Boolean(VarEquals(TVariant::String(wanted), result));
}

// Reads text as a date-time with a rule's DATEFORMAT; the formats come back afterwards,
// the separators stay.
bool ConvertWithDateFormat(const std::u16string& text, const std::u16string& format, double& date) {
    const TDateFormatGuard guard;
    ApplyDateFormat(format);
    return TryStrToDateTime(text, date);
}

enum class TextOutcome { Done, NoValue };

// The text steps shared by REGVAL and INIVAL ("STRING", "CHKFILE", "CHKDIR").
TextOutcome TextSteps(const Inputs& in, const std::u16string& valueType, std::u16string text,
                      const std::u16string& dateFormat, const std::u16string& where,
                      const std::u16string& noValueMessage, TVariant& result) {
    result = TVariant::String(text);
    if (!dateFormat.empty()) {
        if (text.empty()) {
            in.Log([&] { return noValueMessage; });
            return TextOutcome::NoValue;
        }
        double date = 0;
        if (ConvertWithDateFormat(text, dateFormat, date))
            result = TVariant::Date(date);
        else
            in.Log([&] { return u"NOT FOUND:" + where + u" Invalid date and time format"; });
        return TextOutcome::Done;
    }
    const std::u16string returnPath = in.Attr(u"RETURNPATH");
    if (!returnPath.empty())
        text = ApplyReturnPath(text, returnPath);
    result = TVariant::String(text);
    if (Is(valueType, u"CHKFILE"))
        result = TVariant::Boolean(!text.empty() && WideFileExists(text));
    else if (Is(valueType, u"CHKDIR"))
        result = TVariant::Boolean(!text.empty() && WideDirectoryExists(text));
    return TextOutcome::Done;
}

// Hexadecimal byte pairs up to the first character that is not a hexadecimal digit.
std::vector<std::uint8_t> HexBytes(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int byte = HexByteValue(text[i], text[i + 1]);
        if (byte < 0)
            break;
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

void RegistryValueBody(const Inputs& in, TVariant& result) {
    const std::u16string valueType = in.Attr(u"VALUETYPE");
    const std::u16string defaultText = in.Attr(u"DEFAULT");
    const HKEY root = RootKeyOfName(in.Param(u"ROOT"));
    std::u16string path = in.Param(u"PATH");
    std::u16string key = in.Param(u"KEY");
    const std::u16string dateFormat = in.Param(u"DATEFORMAT");
    auto where = [&] { return path + u"\\" + key; };
    if (!dateFormat.empty() && !Is(valueType, u"STRING")) {
        in.Log([&] {
            return u"*WARNING:" + where() +
                   u" \"DATEFORMAT\" must be used only with STRING valuetypes";
        });
        return;
    }
    ResolveRegistryWildcards(root, path, key);
    // Reading needs no more than read rights: asking for all access would fail for a user
    // without administrator rights, and on read-only hives.
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(root);
    TRegDataInfo info;
    if (!registry->OpenKey(path, false) || !registry->ValueExists(key) ||
        !registry->GetDataInfo(key, info)) {
        if (!defaultText.empty())
            result = TVariant::String(defaultText);
        if (Is(valueType, u"EXISTS"))
            result = TVariant::Boolean(false);
        else
            in.Log([&] { return u"NOT FOUND:" + where(); });
        return;
    }
    const bool isString = info.RegData == rdString || info.RegData == rdExpandString;
    const bool isInteger = info.RegData == rdInteger;
    const bool isBinary = info.RegData == rdBinary;
    auto invalidDate = [&] {
        in.Log([&] { return u"NOT FOUND:" + where() + u" Invalid date and time format"; });
    };
    // Binary data of at most `limit` bytes, zero-filled; false when larger or not binary.
    auto readBinary = [&](std::size_t limit, std::array<std::uint8_t, 16>& bytes) {
        bytes.fill(0);
        if (!isBinary || info.DataSize > limit)
            return false;
        if (info.DataSize > 0)
            registry->ReadBinaryData(key, bytes.data(), static_cast<int>(info.DataSize));
        return true;
    };
    double date = 0;
    std::array<std::uint8_t, 16> bytes{};
    if (Is(valueType, u"EXISTS")) {
        result = TVariant::Boolean(true);
    } else if (Is(valueType, u"STRING") || Is(valueType, u"CHKFILE") || Is(valueType, u"CHKDIR")) {
        const std::u16string text = isString ? registry->ReadString(key) : std::u16string();
        if (TextSteps(in, valueType, text, dateFormat, where(), u"NO VALUE at:" + where(),
                      result) == TextOutcome::NoValue)
            return;
    } else if (Is(valueType, u"INTEGER")) {
        result = TVariant::Integer(isInteger ? registry->ReadInteger(key) : 0);
    } else if (Is(valueType, u"FLOAT")) {
        if (isBinary && info.DataSize == sizeof(double)) {
            double number = 0;
            registry->ReadBinaryData(key, &number, sizeof number);
            result = TVariant::Float(number);
        }
    } else if (Is(valueType, u"BOOLEAN")) {
        result = TVariant::Boolean(isInteger && registry->ReadInteger(key) != 0);
    } else if (Is(valueType, u"DATE")) {
        double stored = 0;
        if (isBinary && info.DataSize == sizeof(double))
            registry->ReadBinaryData(key, &stored, sizeof stored);
        result = TVariant::Date(stored);
    } else if (Is(valueType, u"BINSYSTEMTIME")) {
        if (readBinary(16, bytes) && TryBinSystemTime(bytes.data(), date))
            result = TVariant::Date(date);
    } else if (Is(valueType, u"SHORTSYSTEMTIME")) {
        if (readBinary(8, bytes)) {
            if (TryShortSystemTime(bytes.data(), date))
                result = TVariant::Date(date);
            else
                invalidDate();
        }
    } else if (Is(valueType, u"NAVDATE")) {
        if (isString) {
            if (TryNavDate(registry->ReadString(key), date))
                result = TVariant::Date(date);
            else
                invalidDate();
        }
    } else if (Is(valueType, u"DOSDATE") || Is(valueType, u"CILLINDATE")) {
        const auto number = static_cast<std::uint32_t>(isInteger ? registry->ReadInteger(key) : 0);
        if (Is(valueType, u"CILLINDATE"))
            result = TVariant::Date(CillinDate(number));
        else if (TryDosDate(number, date))
            result = TVariant::Date(date);
        else
            invalidDate();
    } else {
        return;
    }
    ApplyEqual(in.Param(u"EQUAL"), result);
}

} // namespace

void RegistryValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    result = TVariant::Null();
    const Inputs in(value, log, target);
    try {
        RegistryValueBody(in, result);
    } catch (...) {
        result = TVariant::Null();
    }
}

void IniValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    result = TVariant();
    const Inputs in(value, log, target);
    const std::u16string file =
        ExpandFileName(value, value.Parameters.Values(u"FILE"), log, target);
    if (file.empty() || !WideFileExists(file))
        return;
    const std::u16string valueType = in.Attr(u"VALUETYPE");
    const std::u16string defaultText = in.Attr(u"DEFAULT");
    const std::u16string section = in.Param(u"SECTION");
    const std::u16string ident = in.Param(u"IDENT");
    const std::u16string equal = in.Param(u"EQUAL");
    const std::u16string dateFormat = in.Param(u"DATEFORMAT");
    const std::u16string where = u"[" + section + u"]:" + ident;
    if (!dateFormat.empty() && !Is(valueType, u"STRING"))
        in.Log([&] {
            return u"*WARNING:" + where +
                   u" \"DATEFORMAT\" must be used only with STRING valuetypes";
        });
    const TIniFile ini(file);
    if (!ini.ValueExists(section, ident)) {
        in.Log([&] { return u"NOT FOUND:" + where; });
        if (!defaultText.empty())
            result = TVariant::String(defaultText);
        return;
    }
    const std::u16string text = ini.ReadString(section, ident, u"");
    auto failed = [&] {
        in.Log([&] { return u"NOT FOUND:" + where + u" Invalid date and time format"; });
        result = TVariant::Null();
    };
    double date = 0;
    bool compare = true;
    if (Is(valueType, u"STRING") || Is(valueType, u"CHKFILE") || Is(valueType, u"CHKDIR")) {
        compare = TextSteps(in, valueType, text, dateFormat, where, u"NO VALUE at " + where,
                            result) == TextOutcome::Done;
    } else if (Is(valueType, u"INTEGER")) {
        result = TVariant::Integer(WideStrToIntDef(WideTrim(text), 0));
    } else if (Is(valueType, u"FLOAT")) {
        double number = 0;
        result = TVariant::Float(TryTextToNumber(text, number) ? number : 0);
    } else if (Is(valueType, u"BOOLEAN")) {
        result = TVariant::Boolean(WideStrToIntDef(WideTrim(text), 0) != 0);
    } else if (Is(valueType, u"DATE")) {
        // Text that is no date-time reads as date 0, as the INI reader's default.
        compare = TryStrToDateTime(text, date);
        result = TVariant::Date(compare ? date : 0);
    } else if (Is(valueType, u"BINSYSTEMTIME") || Is(valueType, u"SHORTSYSTEMTIME")) {
        const bool full = Is(valueType, u"BINSYSTEMTIME");
        const std::vector<std::uint8_t> bytes = HexBytes(text);
        if (bytes.size() >= (full ? 16u : 8u)) {
            if (full ? TryBinSystemTime(bytes.data(), date)
                     : TryShortSystemTime(bytes.data(), date))
                result = TVariant::Date(date);
            else
                failed();
        }
    } else if (Is(valueType, u"NAVDATE")) {
        if (TryNavDate(text, date))
            result = TVariant::Date(date);
        else
            failed();
    } else if (Is(valueType, u"DOSDATE")) {
        if (TryDosDate(static_cast<std::uint32_t>(WideStrToIntDef(WideTrim(text), 0)), date))
            result = TVariant::Date(date);
        else
            failed();
    } else if (Is(valueType, u"ZADATE")) {
        if (text.find(u',') != std::u16string::npos) {
            if (TryZaDate(text, date))
                result = TVariant::Date(date);
            else
                failed();
        }
    } else {
        in.Log([&] {
            return u"*ERROR " + in.Name() + u": Unknown ValueType " + valueType + u" for " + where;
        });
    }
    if (compare)
        ApplyEqual(equal, result);
}

std::vector<std::pair<std::u16string, TAvValueHandlerProc>> StandardValueHandlers() {
    return {
        {u"REGVAL", RegistryValue},
        {u"INIVAL", IniValue},
        {u"FILEVAL", {}},
        {u"OLEVAL", {}},
        {u"LOGVAL", {}},
        {u"TASKVAL", {}},
        {u"OPTION", {}},
    };
}

} // namespace vm
