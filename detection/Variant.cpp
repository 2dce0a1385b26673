#include "detection/Variant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Hex.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Being noreturn, it can end a switch case without a break: the Null cases do not fall into the
// Boolean ones below them.
[[noreturn]] void CastError(const TVariant& from, const char16_t* to) {
    throw EVariantTypeCastError(std::u16string(u"Could not convert variant of type (") +
                                from.TypeName() + u") into type (" + to + u")");
}

// Takes the two words in either case, or a number, where nonzero is true: "0" is false and "2" is
// true. The output is written only on success.
bool TryTextToBoolean(const std::u16string& text, bool& value) {
    const std::u16string t = WideTrim(text);
    if (SameText(t, u"true")) {
        value = true;
        return true;
    }
    if (SameText(t, u"false")) {
        value = false;
        return true;
    }
    double number = 0;
    if (!TryTextToNumber(t, number))
        return false;
    value = number != 0;
    return true;
}

// NaN gives 0. VarCompare relies on this for two equal infinities, whose difference is NaN.
int Sign(double d) {
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// The number a string stands for next to a numeric or date variant.
double StringAsNumber(const TVariant& text, const TVariant& other) {
    // The plain number is tried first, so "5" beside a date means the date value 5 and is not read
    // as date text.
    double value = 0;
    if (TryTextToNumber(text.StringValue(), value))
        return value;
    if (other.Type() == TVarType::Date && TryStrToDateTime(text.StringValue(), value))
        return value;
    CastError(text, u"Double");
}

} // namespace

TVariant TVariant::Null() {
    TVariant v;
    v.type_ = TVarType::Null;
    return v;
}

TVariant TVariant::Boolean(bool value) {
    TVariant v;
    v.type_ = TVarType::Boolean;
    v.bool_ = value;
    return v;
}

TVariant TVariant::Integer(std::int64_t value) {
    TVariant v;
    v.type_ = TVarType::Integer;
    v.int_ = value;
    return v;
}

TVariant TVariant::Float(double value) {
    TVariant v;
    v.type_ = TVarType::Float;
    v.float_ = value;
    return v;
}

TVariant TVariant::Date(double value) {
    TVariant v;
    v.type_ = TVarType::Date;
    // Shares the field with Float, so FloatValue serves both and the tag alone tells them apart.
    v.float_ = value;
    return v;
}

TVariant TVariant::String(std::u16string value) {
    TVariant v;
    v.type_ = TVarType::String;
    v.string_ = std::move(value);
    return v;
}

bool TVariant::ToBoolean() const {
    switch (type_) {
    case TVarType::Empty:
        return false;
    case TVarType::Null:
        CastError(*this, u"Boolean");
    case TVarType::Boolean:
        return bool_;
    case TVarType::Integer:
        return int_ != 0;
    case TVarType::Float:
    case TVarType::Date:
        return float_ != 0;
    case TVarType::String: {
        bool value = false;
        if (!TryTextToBoolean(string_, value))
            CastError(*this, u"Boolean");
        return value;
    }
    }
    return false;
}

double TVariant::ToDouble() const {
    switch (type_) {
    case TVarType::Empty:
        return 0;
    case TVarType::Null:
        CastError(*this, u"Double");
    case TVarType::Boolean:
        // The platform's variants hold true as -1.
        return bool_ ? -1 : 0;
    case TVarType::Integer:
        // Integers beyond 2^53 may be rounded here, which is why VarCompare compares two integers
        // without coming this way.
        return static_cast<double>(int_);
    case TVarType::Float:
    case TVarType::Date:
        return float_;
    case TVarType::String: {
        double value = 0;
        if (!TryTextToNumber(string_, value))
            CastError(*this, u"Double");
        return value;
    }
    }
    return 0;
}

// Does not raise for Null, so a caller that must tell Null from an empty text has to test IsNull
// first.
std::u16string TVariant::ToText() const {
    switch (type_) {
    case TVarType::Empty:
    case TVarType::Null:
        return {};
    case TVarType::Boolean:
        return bool_ ? u"True" : u"False";
    case TVarType::Integer:
        return WideInt64ToStr(int_);
    case TVarType::Float:
        return FloatToText(float_);
    case TVarType::Date:
        return DateTimeToStr(float_);
    case TVarType::String:
        return string_;
    }
    return {};
}

const char16_t* TVariant::TypeName() const {
    switch (type_) {
    case TVarType::Empty:
        return u"Empty";
    case TVarType::Null:
        return u"Null";
    case TVarType::Boolean:
        return u"Boolean";
    case TVarType::Integer:
        return u"Int64";
    case TVarType::Float:
        return u"Double";
    case TVarType::Date:
        return u"Date";
    case TVarType::String:
        return u"String";
    }
    return u"Unknown";
}

// The order of the tests decides the result. Integer 10 against the string "9" is compared as
// numbers and gives 1, whereas two strings are compared as text even when both hold digits.
int VarCompare(const TVariant& a, const TVariant& b) {
    // Null against 5 gives 0 - 1 = -1, and two Nulls give 0.
    if (a.IsNull() || b.IsNull())
        return (a.IsNull() ? 0 : 1) - (b.IsNull() ? 0 : 1);
    // Comes before the numeric branch, where true would count as -1. Here true equals 1 and also
    // 5, since both become true.
    if (a.Type() == TVarType::Boolean || b.Type() == TVarType::Boolean)
        return static_cast<int>(a.ToBoolean()) - static_cast<int>(b.ToBoolean());
    const bool aText = a.IsString() || a.IsEmpty();
    const bool bText = b.IsString() || b.IsEmpty();
    if (aText && bText) {
        const int c = WideCompareStr(a.StringValue(), b.StringValue());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.Type() == TVarType::Integer && b.Type() == TVarType::Integer)
        return a.IntValue() < b.IntValue() ? -1 : a.IntValue() > b.IntValue() ? 1 : 0;
    const double x = a.IsString() ? StringAsNumber(a, b) : a.ToDouble();
    const double y = b.IsString() ? StringAsNumber(b, a) : b.ToDouble();
    // A NaN is no number (nor date): before every number, as Null is before everything.
    if (std::isnan(x) || std::isnan(y))
        return (std::isnan(x) ? 0 : 1) - (std::isnan(y) ? 0 : 1);
    return Sign(x - y);
}

namespace {

// The tag is checked first because the float field means nothing for the other types.
bool IsNaN(const TVariant& v) {
    return (v.Type() == TVarType::Float || v.Type() == TVarType::Date) &&
           std::isnan(v.FloatValue());
}

} // namespace

// VarCompare returns 0 for two NaNs so that they can be ordered, hence the separate test here.
// Null and NaN are settled before a conversion could raise.
bool VarEquals(const TVariant& a, const TVariant& b) {
    if (a.IsNull() || b.IsNull())
        return a.IsNull() && b.IsNull();
    // Not a number, not a date: equal to nothing, itself included.
    if (IsNaN(a) || IsNaN(b))
        return false;
    return VarCompare(a, b) == 0;
}

// Callers may use the output only when the result is true. With a decimal comma, "-1,5E3" is
// rebuilt as "-1.5e3" and gives -1500, while "1.5" is refused.
bool TryTextToNumber(const std::u16string& text, double& value) {
    const std::u16string t = WideTrim(text);
    if (t.empty())
        return false;
    // Hexadecimal integers as the platform's integer reader takes them.
    const bool hex =
        t[0] == u'$' || (t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X'));
    if (hex) {
        // Skips the prefix, so "$1F" and "0x1F" both give 31. A sign before the prefix is not
        // accepted.
        std::size_t pos = t[0] == u'$' ? 1 : 2;
        std::uint64_t n = 0;
        if (!ReadHexNumber(std::u16string_view(t), pos, 16, n) || pos != t.size())
            return false;
        value = static_cast<double>(n);
        return true;
    }
    const char16_t decimal = CurrentDateFormats().DecimalSeparator;
    std::string ascii;
    std::size_t i = 0;
    // Copies a run of digits and returns its length, so 0 tells that digits are missing.
    auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9')
            ascii += static_cast<char>(t[i++]);
        return i - start;
    };
    if (t[i] == u'+' || t[i] == u'-')
        ascii += static_cast<char>(t[i++]);
    std::size_t mantissa = digits();
    if (i < t.size() && t[i] == decimal) {
        ascii += '.';
        ++i;
        mantissa += digits();
    }
    // Digits on one side of the separator are enough, but a lone sign or separator is no number.
    if (mantissa == 0)
        return false;
    if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
        ascii += 'e';
        ++i;
        if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
            ascii += static_cast<char>(t[i++]);
        if (digits() == 0)
            return false;
    }
    // strtod would accept the leading part of "12abc", so leftovers have to be refused before it
    // is called.
    if (i != t.size())
        return false;
    value = std::strtod(ascii.c_str(), nullptr);
    // An overflow such as "1E999" becomes infinity and is refused, with the infinity left in the
    // output.
    return std::isfinite(value);
}

std::u16string FloatToText(double value) {
    if (std::isnan(value))
        return u"NAN";
    if (std::isinf(value))
        return value > 0 ? u"INF" : u"-INF";
    char buffer[40];
    // Fifteen digits hide binary rounding: 0.1 + 0.2 prints as "0.3".
    std::snprintf(buffer, sizeof buffer, "%.15G", value);
    std::string text = buffer;
    // "1E+020" style exponents become "1E20", as the platform writes them.
    if (const auto e = text.find('E'); e != std::string::npos) {
        std::string exponent = text.substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            if (exponent[0] == '-')
                sign = "-";
            exponent.erase(0, 1);
        }
        // "1.5E-07" becomes "1.5E-7". The min keeps one digit if the exponent were all zeros,
        // where the search finds nothing.
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        text = text.substr(0, e + 1) + sign + exponent;
    }
    // Swapping the dot for the current separator lets TryTextToNumber read the text back.
    const char16_t decimal = CurrentDateFormats().DecimalSeparator;
    std::u16string out = FromUtf8(text);
    for (auto& c : out)
        if (c == u'.')
            c = decimal;
    return out;
}

} // namespace vm
