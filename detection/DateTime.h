// Date-times as the detection rules see them: a day count from 30 December 1899 with the
// time of day as its fraction; the process-wide date and time formats that text-to-date
// conversion follows; and the date encodings security products store.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Exceptions.h"

namespace vm {

// A text or number that does not make a date-time (or a number).
class EConvertError : public WideException {
public:
    using WideException::WideException;
    const char* ClassName() const noexcept override { return "EConvertError"; }
};

inline constexpr double kUnixEpochDate = 25569.0; // 1 January 1970
inline constexpr double kMinDateTime = -693593.0; // 1 January 0001
inline constexpr double kMaxDateTime = 2958466.0; // 1 January 10000 (exclusive)

bool TryEncodeDate(int year, int month, int day, double& date);
bool TryEncodeTime(int hour, int minute, int second, int msec, double& time);
// Date plus time, the time counted away from zero for dates before 1899-12-30.
double CombineDateTime(double date, double time);
// False for values outside years 1 to 9999 (and for NaN).
bool IsValidDateTime(double value);
// Only for valid date-times.
void DecodeDate(double value, int& year, int& month, int& day);
void DecodeTime(double value, int& hour, int& minute, int& second, int& msec);

// The formats text-to-date conversion and date texts follow. A format letter counts in
// either case; "/" and ":" in a format stand for the separators.
struct TDateFormats {
    std::u16string ShortDateFormat = u"m/d/yyyy";
    std::u16string LongTimeFormat = u"hh:nn:ss";
    char16_t DateSeparator = u'/';
    char16_t TimeSeparator = u':';
    char16_t DecimalSeparator = u'.';
};

// The process-wide formats (detection runs on one thread; the copy is taken under a lock).
TDateFormats CurrentDateFormats();
void SetDateFormats(const TDateFormats& formats);

// Saves the date and time formats and puts them back when it goes. The separators are
// deliberately not saved: a format read from the rules keeps its separators for the rest
// of the run, and later date texts show them.
class TDateFormatGuard {
public:
    TDateFormatGuard();
    ~TDateFormatGuard();
    TDateFormatGuard(const TDateFormatGuard&) = delete;
    TDateFormatGuard& operator=(const TDateFormatGuard&) = delete;

private:
    std::u16string date_;
    std::u16string time_;
};

// Sets the date and/or time format, and their separators, from a rule's DATEFORMAT text
// such as "DD.MM.YYYY HH:NN". A part without a separator character makes the following
// conversions fail.
void ApplyDateFormat(const std::u16string& format);

// Numbers separated by the date separator in the order of the date format, optionally
// followed by a time (hour, minute, second, millisecond); or a time alone.
bool TryStrToDateTime(const std::u16string& text, double& value);
// Raises EConvertError "'text' is not a valid date and time".
double StrToDateTime(const std::u16string& text);

// Format letters: d dd m mm yy yyyy h hh n nn s ss z zzz, "c" (date, and the time when it
// is not midnight), "/" and ":" for the separators, quoted text as it is.
std::u16string FormatDateTime(const std::u16string& format, double value);
// The date in the short date format, the time added when it is not midnight.
std::u16string DateTimeToStr(double value);

// ---- date encodings ----------------------------------------------------------------
// A Win32 SYSTEMTIME (16 bytes, little-endian words).
bool TryBinSystemTime(const std::uint8_t* bytes, double& value);
// 8 bytes: year - 1970, month - 1, day, hour, minute, second, two unused.
bool TryShortSystemTime(const std::uint8_t* bytes, double& value);
// YYYYMMDD (more characters ignored); a part that is not a number gives date 0.
bool TryNavDate(const std::u16string& text, double& value);
// A DOS date-time in one 32-bit number (date in the high word).
bool TryDosDate(std::uint32_t packed, double& value);
// Seconds since 1 January 1970, no time-zone adjustment.
double CillinDate(std::uint32_t seconds);
// YY/MM/DD,HH:NN:SS read with the current separators.
bool TryZaDate(const std::u16string& text, double& value);

} // namespace vm
