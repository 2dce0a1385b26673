// What the value handlers share: their inputs (attributes as written, parameters with
// references substituted), the "EQUAL" comparison and the text steps of a string result.
#pragma once

#include <string>

#include "detection/AVAppInfo.h"

namespace vm {

class THandlerInputs {
public:
    THandlerInputs(TAVValue& value, const TAVLogProc& log, void* target)
        : value_(value), log_(log), target_(target) {}
    std::u16string Attr(const std::u16string& name) const { return value_.Attributes.Values(name); }
    // The parameter's text with its references substituted.
    std::u16string Param(const std::u16string& name) const;
    // A file name parameter: references and special-folder keywords expanded.
    std::u16string FileParam(const std::u16string& name) const;
    std::u16string Name() const { return value_.NameAttr(); }
    TAVValue& Value() const { return value_; }
    // The message is only built when somebody listens.
    template <class MakeText> void Log(MakeText&& make) const {
        if (log_)
            log_(target_, make());
    }

private:
    TAVValue& value_;
    const TAVLogProc& log_;
    void* target_;
};

// VALUETYPE, DATA, FILTER and the like compare ignoring case.
bool IsKind(const std::u16string& text, const char16_t* name);

// "EQUAL" turns a result that is not Null into a comparison; a text of two double quotes
// is the empty text.
void ApplyEqual(const std::u16string& equal, TVariant& result);

// The DEFAULT text as a result, Null when none is given.
TVariant DefaultOrNull(const std::u16string& defaultText);

// Reads text as a date-time with a rule's DATEFORMAT; the formats come back afterwards,
// the separators stay.
bool ConvertWithDateFormat(const std::u16string& text, const std::u16string& format, double& date);

enum class TTextOutcome { Done, NoValue };

// The steps of a text result ("STRING", "CHKFILE", "CHKDIR"): with a DATEFORMAT the text
// becomes a date (an empty text logs noValueMessage and ends without "EQUAL"; a text that
// is no date logs invalidMessage and stays), otherwise RETURNPATH applies and CHKFILE /
// CHKDIR test the path.
TTextOutcome TextSteps(const THandlerInputs& in, const std::u16string& valueType,
                       std::u16string text, const std::u16string& dateFormat,
                       const std::u16string& noValueMessage, const std::u16string& invalidMessage,
                       TVariant& result);

} // namespace vm
