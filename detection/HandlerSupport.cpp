/*
 * Supplies the steps value handlers have in common: resolving parameters, comparing with EQUAL,
 * falling back to DEFAULT, and turning a text into a date, a path or an existence test. TextSteps
 * does not apply EQUAL itself; its outcome tells the caller whether that step should follow.
 */
#include "detection/HandlerSupport.h"

#include "detection/ValueUtils.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

std::u16string THandlerInputs::Param(const std::u16string& name) const {
    return SubstituteRefs(value_, value_.Parameters.Values(name), log_, target_);
}

std::u16string THandlerInputs::FileParam(const std::u16string& name) const {
    return ExpandFileName(value_, value_.Parameters.Values(name), log_, target_);
}

bool IsKind(const std::u16string& text, const char16_t* name) {
    return SameText(text, name);
}

void ApplyEqual(const std::u16string& equal, TVariant& result) {
    if (equal.empty() || result.IsNull())
        return;
    // An empty EQUAL already means no comparison, so a rule needs the two quotes to ask for an
    // empty text.
    const std::u16string wanted = equal == u"\"\"" ? std::u16string() : equal;
    result = TVariant::Boolean(VarEquals(TVariant::String(wanted), result));
}

TVariant DefaultOrNull(const std::u16string& defaultText) {
    return defaultText.empty() ? TVariant::Null() : TVariant::String(defaultText);
}

bool ConvertWithDateFormat(const std::u16string& text, const std::u16string& format, double& date) {
    // The guard must exist before ApplyDateFormat changes the formats, and it lives until the
    // conversion has returned.
    const TDateFormatGuard guard;
    ApplyDateFormat(format);
    return TryStrToDateTime(text, date);
}

TTextOutcome TextSteps(const THandlerInputs& in, const std::u16string& valueType,
                       std::u16string text, const std::u16string& dateFormat,
                       const std::u16string& noValueMessage, const std::u16string& invalidMessage,
                       TVariant& result) {
    // Set first so that the text survives as the result when it is empty or does not convert to a
    // date.
    result = TVariant::String(text);
    if (!dateFormat.empty()) {
        if (text.empty()) {
            in.Log([&] { return noValueMessage; });
            return TTextOutcome::NoValue;
        }
        double date = 0;
        if (ConvertWithDateFormat(text, dateFormat, date))
            result = TVariant::Date(date);
        else
            in.Log([&] { return invalidMessage; });
        return TTextOutcome::Done;
    }
    const std::u16string returnPath = in.Attr(u"RETURNPATH");
    if (!returnPath.empty())
        text = ApplyReturnPath(text, returnPath);
    result = TVariant::String(text);
    // An empty text gives False without a file system query. The path tested is the one RETURNPATH
    // produced.
    if (IsKind(valueType, u"CHKFILE"))
        result = TVariant::Boolean(!text.empty() && WideFileExists(text));
    else if (IsKind(valueType, u"CHKDIR"))
        result = TVariant::Boolean(!text.empty() && WideDirectoryExists(text));
    return TTextOutcome::Done;
}

} // namespace vm
