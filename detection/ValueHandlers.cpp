/*
 * Turns the parameters of a definition into one variant, taken from a registry value, an INI entry
 * or a choice among options already evaluated, and supplies the table that pairs handler names
 * with functions. The registry and INI handlers set a starting result, locate their source,
 * convert by VALUETYPE and then let ApplyEqual work on the outcome. OptionValue converts nothing
 * and folds the options' results into one. The handlers share no state; result carries everything,
 * so an early return hands back whatever it holds by then. Registry errors end as Null, while INI
 * errors reach the caller.
 */
#include "detection/ValueHandlers.h"

#include <array>
#include <cstring>

#include "detection/HandlerSupport.h"
#include "detection/IniFile.h"
#include "detection/ValueUtils.h"
#include "platform/BaseRegistry.h"
#include "platform/Hex.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Hexadecimal byte pairs up to the first character that is not a hexadecimal digit.
std::vector<std::uint8_t> HexBytes(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    // Stops before an unpaired last digit, so "4A6" gives the single byte 4A, and "4AZZ10" also
    // gives just 4A because nothing after a bad pair is read.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int byte = HexByteValue(text[i], text[i + 1]);
        if (byte < 0)
            break;
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

// Relies on its caller in two ways: result is Null on entry, which is what a mismatch between
// stored type and VALUETYPE often leaves, and exceptions from the registry calls are caught there.
void RegistryValueBody(const THandlerInputs& in, TVariant& result) {
    const std::u16string valueType = in.Attr(u"VALUETYPE");
    const std::u16string defaultText = in.Attr(u"DEFAULT");
    const HKEY root = RootKeyOfName(in.Param(u"ROOT"));
    std::u16string path = in.Param(u"PATH");
    std::u16string key = in.Param(u"KEY");
    const std::u16string dateFormat = in.Param(u"DATEFORMAT");
    // Reads path and key when it is called, not here, so messages logged later show the values
    // they have at that time.
    auto where = [&] { return path + u"\\" + key; };
    if (!dateFormat.empty() && !IsKind(valueType, u"STRING")) {
        in.Log([&] {
            return u"*WARNING:" + where() +
                   u" \"DATEFORMAT\" must be used only with STRING valuetypes";
        });
        // Here a misplaced DATEFORMAT ends the work with Null; the INI and log handlers merely
        // warn and carry on.
        return;
    }
    ResolveRegistryWildcards(root, path, key);
    // Reading needs no more than read rights: asking for all access would fail for a user
    // without administrator rights, and on read-only hives.
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(root);
    TRegDataInfo info;
    // The error code has to be fetched directly after the failed open, before another system call
    // can replace it.
    const bool opened = registry->OpenKey(path, false);
    // The store's answer to links that lead round in a loop.
    const bool linkLoop = !opened && GetLastError() == ERROR_CANTOPEN;
    // The order matters: the value can be looked up only in an opened key, and info is filled by
    // the last call, so everything below may depend on it.
    if (!opened || !registry->ValueExists(key) || !registry->GetDataInfo(key, info)) {
        // DEFAULT goes in first and EXISTS then overwrites it, so EXISTS answers false for a
        // missing value even when a default is given. The default stays a string whatever
        // VALUETYPE says.
        if (!defaultText.empty())
            result = TVariant::String(defaultText);
        if (IsKind(valueType, u"EXISTS"))
            result = TVariant::Boolean(false);
        else
            in.Log([&] {
                return u"NOT FOUND:" + where() +
                       (linkLoop ? u" (the key's symbolic links form a loop)" : u"");
            });
        return;
    }
    // The stored type decides which branches can read the data. A mismatch is not an error:
    // INTEGER then gives 0, BOOLEAN false and FLOAT Null.
    const bool isString = info.RegData == rdString || info.RegData == rdExpandString;
    const bool isInteger = info.RegData == rdInteger;
    const bool isBinary = info.RegData == rdBinary;
    // Just logs; result keeps the Null it came with.
    auto invalidDate = [&] {
        in.Log([&] { return u"NOT FOUND:" + where() + u" Invalid date and time format"; });
    };
    // Binary data of at most `limit` bytes, zero-filled; false when larger or not binary.
    auto readBinary = [&](std::size_t limit, std::array<std::uint8_t, 16>& bytes) {
        // The zero fill lets shorter data be decoded as if padded: 6 bytes read with limit 8 leave
        // the last two at 0. The limit must not exceed the array's 16 bytes, since it is what
        // keeps ReadBinaryData within them.
        bytes.fill(0);
        if (!isBinary || info.DataSize > limit)
            return false;
        if (info.DataSize > 0)
            registry->ReadBinaryData(key, bytes.data(), static_cast<int>(info.DataSize));
        return true;
    };
    double date = 0;
    std::array<std::uint8_t, 16> bytes{};
    if (IsKind(valueType, u"EXISTS")) {
        result = TVariant::Boolean(true);
    } else if (IsKind(valueType, u"STRING") || IsKind(valueType, u"CHKFILE") ||
               IsKind(valueType, u"CHKDIR")) {
        // A value of another type is treated as empty text and left to TextSteps.
        const std::u16string text = isString ? registry->ReadString(key) : std::u16string();
        if (TextSteps(in, valueType, text, dateFormat, u"NO VALUE at:" + where(),
                      u"NOT FOUND:" + where() + u" Invalid date and time format",
                      result) == TTextOutcome::NoValue)
            return;
    } else if (IsKind(valueType, u"INTEGER")) {
        result = TVariant::Integer(isInteger ? registry->ReadInteger(key) : 0);
    } else if (IsKind(valueType, u"FLOAT")) {
        // The size must match exactly, because the bytes are copied straight into the double.
        if (isBinary && info.DataSize == sizeof(double)) {
            double number = 0;
            registry->ReadBinaryData(key, &number, sizeof number);
            result = TVariant::Float(number);
        }
    } else if (IsKind(valueType, u"BOOLEAN")) {
        result = TVariant::Boolean(isInteger && registry->ReadInteger(key) != 0);
    } else if (IsKind(valueType, u"DATE")) {
        // Data that is not exactly 8 binary bytes leaves this at 0, which then passes through the
        // same check as a stored number.
        double stored = 0;
        if (isBinary && info.DataSize == sizeof(double))
            registry->ReadBinaryData(key, &stored, sizeof stored);
        // NaN, infinite or beyond the years 1..9999: stored, but no date.
        if (IsValidDateTime(stored))
            result = TVariant::Date(stored);
        else
            invalidDate();
    } else if (IsKind(valueType, u"BINSYSTEMTIME")) {
        // Data that does not fit and data that does not decode both give Null without a message.
        if (readBinary(16, bytes) && TryBinSystemTime(bytes.data(), date))
            result = TVariant::Date(date);
    } else if (IsKind(valueType, u"SHORTSYSTEMTIME")) {
        // Only a failed decoding is logged here; data of the wrong type or over 8 bytes stays Null
        // in silence.
        if (readBinary(8, bytes)) {
            if (TryShortSystemTime(bytes.data(), date))
                result = TVariant::Date(date);
            else
                invalidDate();
        }
    } else if (IsKind(valueType, u"NAVDATE")) {
        if (isString) {
            if (TryNavDate(registry->ReadString(key), date))
                result = TVariant::Date(date);
            else
                invalidDate();
        }
    } else if (IsKind(valueType, u"DOSDATE") || IsKind(valueType, u"CILLINDATE")) {
        // The cast keeps the bit pattern, so a stored value that reads as -1 becomes 0xFFFFFFFF.
        // Other types count as 0. CILLINDATE has no failure path, while TryDosDate can refuse the
        // number.
        const auto number = static_cast<std::uint32_t>(isInteger ? registry->ReadInteger(key) : 0);
        if (IsKind(valueType, u"CILLINDATE"))
            result = TVariant::Date(CillinDate(number));
        else if (TryDosDate(number, date))
            result = TVariant::Date(date);
        else
            invalidDate();
    } else {
        return;
    }
    // Also reached with Null after a failed conversion, so EQUAL is applied to that as well; only
    // an unknown VALUETYPE and text without a value return earlier.
    ApplyEqual(in.Param(u"EQUAL"), result);
}

} // namespace

void RegistryValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    result = TVariant::Null();
    const THandlerInputs in(value, log, target);
    try {
        RegistryValueBody(in, result);
    } catch (...) {
        // Needed because the body may have stored a default or a converted value before the
        // exception came.
        result = TVariant::Null();
    }
}

void IniValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    // Starts unassigned, not Null, so a caller can tell "nothing was read" from a date that failed
    // to convert, which failed() below turns into Null.
    result = TVariant();
    const THandlerInputs in(value, log, target);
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
    if (!dateFormat.empty() && !IsKind(valueType, u"STRING"))
        in.Log([&] {
            return u"*WARNING:" + where +
                   u" \"DATEFORMAT\" must be used only with STRING valuetypes";
        });
    // Reads and parses the whole file on each call; an exception from it passes to the caller with
    // result still unassigned.
    const TIniFile ini(file);
    if (!ini.ValueExists(section, ident)) {
        in.Log([&] { return u"NOT FOUND:" + where; });
        // The default is stored as a string without conversion, and the return below keeps it from
        // EQUAL.
        if (!defaultText.empty())
            result = TVariant::String(defaultText);
        return;
    }
    const std::u16string text = ini.ReadString(section, ident, u"");
    // Unlike invalidDate in the registry handler this also sets result, which would otherwise
    // remain unassigned. compare stays true, so EQUAL is still applied to the Null.
    auto failed = [&] {
        in.Log([&] { return u"NOT FOUND:" + where + u" Invalid date and time format"; });
        result = TVariant::Null();
    };
    double date = 0;
    // Turned off just for text steps that did not finish and for DATE text that does not parse.
    bool compare = true;
    if (IsKind(valueType, u"STRING") || IsKind(valueType, u"CHKFILE") ||
        IsKind(valueType, u"CHKDIR")) {
        compare = TextSteps(in, valueType, text, dateFormat, u"NO VALUE at " + where,
                            u"NOT FOUND:" + where + u" Invalid date and time format",
                            result) == TTextOutcome::Done;
    } else if (IsKind(valueType, u"INTEGER")) {
        // Text that is no whole number gives 0, without a message and without DEFAULT.
        result = TVariant::Integer(WideStrToIntDef(WideTrim(text), 0));
    } else if (IsKind(valueType, u"FLOAT")) {
        double number = 0;
        result = TVariant::Float(TryTextToNumber(text, number) ? number : 0);
    } else if (IsKind(valueType, u"BOOLEAN")) {
        // Goes by number, not by word: "1" and "-1" are true, while "true" is no number, reads as
        // 0 and so gives false.
        result = TVariant::Boolean(WideStrToIntDef(WideTrim(text), 0) != 0);
    } else if (IsKind(valueType, u"DATE")) {
        // Text that is no date-time reads as date 0, as the INI reader's default.
        compare = TryStrToDateTime(text, date);
        // The substitute date 0 is returned but not compared with EQUAL, because compare is false
        // in that case.
        result = TVariant::Date(compare ? date : 0);
    } else if (IsKind(valueType, u"BINSYSTEMTIME") || IsKind(valueType, u"SHORTSYSTEMTIME")) {
        const bool full = IsKind(valueType, u"BINSYSTEMTIME");
        const std::vector<std::uint8_t> bytes = HexBytes(text);
        // The full form needs 32 hexadecimal digits, the short one 16. Extra bytes are ignored,
        // where the registry handler refuses larger data; too few leave result unassigned and log
        // nothing.
        if (bytes.size() >= (full ? 16u : 8u)) {
            if (full ? TryBinSystemTime(bytes.data(), date)
                     : TryShortSystemTime(bytes.data(), date))
                result = TVariant::Date(date);
            else
                failed();
        }
    } else if (IsKind(valueType, u"NAVDATE")) {
        if (TryNavDate(text, date))
            result = TVariant::Date(date);
        else
            failed();
    } else if (IsKind(valueType, u"DOSDATE")) {
        if (TryDosDate(static_cast<std::uint32_t>(WideStrToIntDef(WideTrim(text), 0)), date))
            result = TVariant::Date(date);
        else
            failed();
    } else if (IsKind(valueType, u"ZADATE")) {
        // Without a comma the text is not tried at all and result stays unassigned; with one, a
        // failed conversion is logged and gives Null.
        if (text.find(u',') != std::u16string::npos) {
            if (TryZaDate(text, date))
                result = TVariant::Date(date);
            else
                failed();
        }
    } else {
        // Does not return: result is still unassigned, but ApplyEqual below runs on it.
        in.Log([&] {
            return u"*ERROR " + in.Name() + u": Unknown ValueType " + valueType + u" for " + where;
        });
    }
    if (compare)
        ApplyEqual(equal, result);
}

void OptionValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    result = TVariant::Null();
    const THandlerInputs in(value, log, target);
    if (value.OptionList.empty()) {
        in.Log([&] {
            return u"*SYNTAX ERROR " + in.Name() +
                   u": The OPTION tag must have at least one child value tags!";
        });
        return;
    }
    const std::u16string condition = in.Attr(u"CONDITION");
    const TVariant yes = TVariant::Boolean(true);
    const TVariant no = TVariant::Boolean(false);
    // The options were evaluated just before, so their results are current.
    for (const TAVValue* option : value.OptionList) {
        const TVariant& v = option->Value();
        // A Null option has no say, so result stays Null only until the first option that can
        // decide.
        if (v.IsNull())
            continue;
        if (IsKind(condition, u"biggest")) {
            // The strict comparison keeps the earlier option on a tie. Results 3, 7, 5 leave 7 for
            // "biggest" and 3 for "smallest".
            if (result.IsNull() || VarCompare(v, result) > 0)
                result = v;
        } else if (IsKind(condition, u"smallest")) {
            if (result.IsNull() || VarCompare(v, result) < 0)
                result = v;
        } else if (IsKind(condition, u"nonnull")) {
            // The loop goes on, so the last option that is not Null wins.
            result = v;
        } else if (IsKind(condition, u"or")) {
            // A yes always overwrites, a no only fills an undecided result, so no, yes, no ends as
            // yes whatever the order. Values equal to neither change nothing.
            if (VarEquals(v, yes))
                result = yes;
            else if (result.IsNull() && VarEquals(v, no))
                result = no;
        } else if (IsKind(condition, u"and")) {
            // The mirror image of "or": one no settles it, and a yes counts only while nothing is
            // decided.
            if (VarEquals(v, no))
                result = no;
            else if (result.IsNull() && VarEquals(v, yes))
                result = yes;
        } else {
            // Noticed only at the first option that is not Null; if all are Null, the result is
            // Null without this message.
            in.Log([&] { return u"*SYNTAX ERROR " + in.Name() + u": Unknown SELECT method"; });
            return;
        }
    }
}

// Each row pairs a name with a function of the shared handler signature, so a new handler must
// take the same four parameters to fit in.
std::vector<std::pair<std::u16string, TAvValueHandlerProc>> StandardValueHandlers() {
    return {
        {u"REGVAL", RegistryValue}, {u"INIVAL", IniValue}, {u"FILEVAL", FileValue},
        {u"OLEVAL", OleValue},      {u"LOGVAL", LogValue}, {u"TASKVAL", TaskValue},
        {u"OPTION", OptionValue},
    };
}

} // namespace vm
