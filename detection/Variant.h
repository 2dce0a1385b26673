// The variant results of value handlers: unassigned, Null, boolean, integer, float,
// date-time and string, with the conversion and comparison rules the rules rely on.
#pragma once

#include <cstdint>
#include <string>

#include "detection/DateTime.h"

namespace vm {

// A variant that cannot become the type asked for.
class EVariantTypeCastError : public EConvertError {
public:
    using EConvertError::EConvertError;
    const char* ClassName() const noexcept override { return "EVariantTypeCastError"; }
};

enum class TVarType : std::uint8_t { Empty, Null, Boolean, Integer, Float, Date, String };

class TVariant {
public:
    // Unassigned: reads as an empty text and as 0.
    TVariant() = default;
    static TVariant Null();
    static TVariant Boolean(bool value);
    static TVariant Integer(std::int64_t value);
    static TVariant Float(double value);
    static TVariant Date(double value);
    static TVariant String(std::u16string value);

    TVarType Type() const { return type_; }
    bool IsNull() const { return type_ == TVarType::Null; }
    bool IsEmpty() const { return type_ == TVarType::Empty; }
    bool IsString() const { return type_ == TVarType::String; }
    bool IsNumeric() const {
        return type_ == TVarType::Integer || type_ == TVarType::Float || type_ == TVarType::Date;
    }

    // Conversions; each raises EVariantTypeCastError where no value results (Null, a
    // text that is not a number or not "true"/"false").
    bool ToBoolean() const;
    double ToDouble() const;
    // Null and unassigned give the empty text; booleans "True"/"False"; dates in the
    // current date and time formats.
    std::u16string ToText() const;
    // "Null", "Boolean", ... as the platform names variant types.
    const char16_t* TypeName() const;

    // The stored payload (only meaningful for the matching type).
    bool BoolValue() const { return bool_; }
    std::int64_t IntValue() const { return int_; }
    double FloatValue() const { return float_; }
    const std::u16string& StringValue() const { return string_; }

private:
    TVarType type_ = TVarType::Empty;
    bool bool_ = false;
    std::int64_t int_ = 0;
    double float_ = 0;
    std::u16string string_;
};

// Equality: Null equals only Null; against a boolean the other side becomes a boolean;
// a string against a number or date is read as a number (against a date, as a date-time
// text when it is no number); two strings compare case-sensitively; unassigned is "" or 0.
// Raises EVariantTypeCastError when a side cannot be converted.
bool VarEquals(const TVariant& a, const TVariant& b);
// Ordering under the same conversions (<0, 0, >0); Null sorts before everything.
int VarCompare(const TVariant& a, const TVariant& b);
// A text number as the platform reads it (blanks around, sign, decimals with the
// decimal separator, exponent, "$"/"0x" hexadecimal integers); false when it is none.
bool TryTextToNumber(const std::u16string& text, double& value);
// 15 significant digits, no trailing zeros.
std::u16string FloatToText(double value);

} // namespace vm
