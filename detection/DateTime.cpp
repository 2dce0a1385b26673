#include "detection/DateTime.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/ByteReader.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// The formats, and whether each still has a separator to read with.
struct FormatState {
    TDateFormats formats;
    bool dateUsable = true;
    bool timeUsable = true;
};

std::mutex& FormatLock() {
    static std::mutex lock;
    return lock;
}

FormatState& State() {
    static FormatState state;
    return state;
}

FormatState Snapshot() {
    const std::lock_guard guard(FormatLock());
    return State();
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

bool IsLeapYear(int y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int CurrentYear() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

enum class DateOrder { MDY, DMY, YMD };

DateOrder OrderOf(const std::u16string& format) {
    for (const char16_t c : format) {
        switch (UpperChar(c)) {
        case u'D':
            return DateOrder::DMY;
        case u'M':
            return DateOrder::MDY;
        case u'Y':
            return DateOrder::YMD;
        default:
            break;
        }
    }
    return DateOrder::MDY;
}

class Scanner {
public:
    explicit Scanner(const std::u16string& text) : s_(text) {}
    void Blanks() {
        while (pos_ < s_.size() && s_[pos_] == u' ')
            ++pos_;
    }
    // At most four digits, as the platform's date scanner reads them.
    bool Number(int& value, int& digits) {
        Blanks();
        const std::size_t start = pos_;
        value = 0;
        while (pos_ < s_.size() && s_[pos_] >= u'0' && s_[pos_] <= u'9' && value < 1000)
            value = value * 10 + (s_[pos_++] - u'0');
        digits = static_cast<int>(pos_ - start);
        return digits > 0;
    }
    bool Char(char16_t c) {
        Blanks();
        if (c != 0 && pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Word(std::u16string_view word) {
        Blanks();
        if (s_.size() - pos_ < word.size() || !SameText(s_.substr(pos_, word.size()), word))
            return false;
        pos_ += word.size();
        return true;
    }
    bool AtEnd() {
        Blanks();
        return pos_ >= s_.size();
    }
    std::size_t Pos() const { return pos_; }
    void SetPos(std::size_t pos) { pos_ = pos; }

private:
    const std::u16string& s_;
    std::size_t pos_ = 0;
};

bool ScanDate(Scanner& sc, const TDateFormats& f, double& date) {
    int n1 = 0, l1 = 0, n2 = 0, l2 = 0, n3 = 0, l3 = 0;
    if (!sc.Number(n1, l1) || !sc.Char(f.DateSeparator) || !sc.Number(n2, l2))
        return false;
    const DateOrder order = OrderOf(f.ShortDateFormat);
    int y = 0, m = 0, d = 0, yearDigits = 4;
    if (sc.Char(f.DateSeparator)) {
        if (!sc.Number(n3, l3))
            return false;
        switch (order) {
        case DateOrder::MDY:
            m = n1, d = n2, y = n3, yearDigits = l3;
            break;
        case DateOrder::DMY:
            d = n1, m = n2, y = n3, yearDigits = l3;
            break;
        case DateOrder::YMD:
            y = n1, m = n2, d = n3, yearDigits = l1;
            break;
        }
    } else {
        y = CurrentYear();
        if (order == DateOrder::DMY)
            d = n1, m = n2;
        else
            m = n1, d = n2;
    }
    if (yearDigits <= 2) {
        // Two-digit years fall within fifty years of now.
        const int pivot = CurrentYear() - 50;
        int century = pivot / 100 * 100;
        if (y < pivot % 100)
            century += 100;
        y += century;
    }
    return TryEncodeDate(y, m, d, date);
}

bool ScanTime(Scanner& sc, const TDateFormats& f, double& time) {
    int h = 0, lh = 0, n = 0, s = 0, ms = 0, l = 0;
    if (!sc.Number(h, lh))
        return false;
    bool haveMinutes = false;
    if (sc.Char(f.TimeSeparator)) {
        if (!sc.Number(n, l))
            return false;
        haveMinutes = true;
        if (sc.Char(f.TimeSeparator)) {
            if (!sc.Number(s, l))
                return false;
            if (sc.Char(f.DecimalSeparator) && !sc.Number(ms, l))
                return false;
        }
    }
    int ampm = 0; // 1 AM, 2 PM
    if (sc.Word(u"AM"))
        ampm = 1;
    else if (sc.Word(u"PM"))
        ampm = 2;
    if (ampm != 0) {
        if (h < 1 || h > 12)
            return false;
        h = h % 12 + (ampm == 2 ? 12 : 0);
    }
    return (haveMinutes || ampm != 0) && TryEncodeTime(h, n, s, ms, time);
}

std::u16string Digits(int value, int width) {
    std::u16string text = WideIntToStr(value);
    while (static_cast<int>(text.size()) < width)
        text.insert(text.begin(), u'0');
    return text;
}

bool IsDateLetter(char16_t c) {
    return c == u'D' || c == u'M' || c == u'Y';
}
bool IsTimeLetter(char16_t c) {
    return c == u'H' || c == u'N' || c == u'S';
}

// Upper-case letters only: "scanning from the left, a D, M or Y before any H, N or S".
bool IsDateFormat(const std::u16string& part) {
    for (const char16_t c : part) {
        if (IsDateLetter(c))
            return true;
        if (IsTimeLetter(c))
            return false;
    }
    return false;
}

std::optional<char16_t> SeparatorOf(const std::u16string& part) {
    for (const char16_t c : part)
        if (!IsDateLetter(c) && !IsTimeLetter(c))
            return c;
    return std::nullopt;
}

void ApplyPart(FormatState& state, const std::u16string& part, bool isDate) {
    const std::optional<char16_t> separator = SeparatorOf(part);
    if (isDate) {
        state.formats.ShortDateFormat = part;
        state.dateUsable = separator.has_value();
        if (separator)
            state.formats.DateSeparator = *separator;
    } else {
        state.formats.LongTimeFormat = part;
        state.timeUsable = separator.has_value();
        if (separator)
            state.formats.TimeSeparator = *separator;
    }
}

} // namespace

bool TryEncodeDate(int year, int month, int day, double& date) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    const int last = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (day > last)
        return false;
    date = static_cast<double>(
               DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) +
           kUnixEpochDate;
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, double& time) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        msec < 0 || msec > 999)
        return false;
    time = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0;
    return true;
}

double CombineDateTime(double date, double time) {
    return date < 0 ? date - time : date + time;
}

bool IsValidDateTime(double value) {
    return std::isfinite(value) && value >= kMinDateTime && value < kMaxDateTime;
}

void DecodeDate(double value, int& year, int& month, int& day) {
    const auto days = static_cast<std::int64_t>(std::trunc(value));
    CivilFromDays(days - static_cast<std::int64_t>(kUnixEpochDate), year, month, day);
}

void DecodeTime(double value, int& hour, int& minute, int& second, int& msec) {
    const double fraction = std::fabs(value - std::trunc(value));
    auto total = static_cast<std::int64_t>(std::llround(fraction * 86400000.0));
    if (total >= 86400000)
        total = 86399999;
    hour = static_cast<int>(total / 3600000);
    minute = static_cast<int>(total / 60000 % 60);
    second = static_cast<int>(total / 1000 % 60);
    msec = static_cast<int>(total % 1000);
}

TDateFormats CurrentDateFormats() {
    return Snapshot().formats;
}

void SetDateFormats(const TDateFormats& formats) {
    const std::lock_guard guard(FormatLock());
    State().formats = formats;
    State().dateUsable = true;
    State().timeUsable = true;
}

TDateFormatGuard::TDateFormatGuard() {
    const FormatState state = Snapshot();
    date_ = state.formats.ShortDateFormat;
    time_ = state.formats.LongTimeFormat;
}

TDateFormatGuard::~TDateFormatGuard() {
    const std::lock_guard guard(FormatLock());
    State().formats.ShortDateFormat = date_;
    State().formats.LongTimeFormat = time_;
    State().dateUsable = true;
    State().timeUsable = true;
}

void ApplyDateFormat(const std::u16string& format) {
    std::size_t split = format.find(u' ');
    if (split == std::u16string::npos)
        split = format.find(u',');
    const std::lock_guard guard(FormatLock());
    FormatState& state = State();
    if (split == std::u16string::npos) {
        const std::u16string part = WideTrim(format);
        ApplyPart(state, part, IsDateFormat(part));
        return;
    }
    const std::u16string first = WideTrim(format.substr(0, split));
    const std::u16string second = WideTrim(format.substr(split + 1));
    const bool firstIsDate = IsDateFormat(first);
    ApplyPart(state, first, firstIsDate);
    ApplyPart(state, second, !firstIsDate);
}

bool TryStrToDateTime(const std::u16string& text, double& value) {
    const FormatState state = Snapshot();
    if (!state.dateUsable || !state.timeUsable)
        return false;
    Scanner sc(text);
    double date = 0, time = 0;
    if (ScanDate(sc, state.formats, date)) {
        if (sc.AtEnd()) {
            value = date;
            return true;
        }
        if (ScanTime(sc, state.formats, time) && sc.AtEnd()) {
            value = CombineDateTime(date, time);
            return true;
        }
    }
    sc.SetPos(0);
    if (ScanTime(sc, state.formats, time) && sc.AtEnd()) {
        value = time;
        return true;
    }
    return false;
}

double StrToDateTime(const std::u16string& text) {
    double value = 0;
    if (!TryStrToDateTime(text, value))
        throw EConvertError(u"'" + text + u"' is not a valid date and time");
    return value;
}

std::u16string FormatDateTime(const std::u16string& format, double value) {
    if (!IsValidDateTime(value))
        throw EConvertError(u"Invalid argument to date encode");
    const TDateFormats f = CurrentDateFormats();
    int year, month, day, hour, minute, second, msec;
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, minute, second, msec);
    std::u16string out;
    for (std::size_t i = 0; i < format.size();) {
        const char16_t c = format[i];
        const char16_t up = UpperChar(c);
        std::size_t run = 1;
        while (i + run < format.size() && UpperChar(format[i + run]) == up)
            ++run;
        switch (up) {
        case u'"':
        case u'\'': {
            const std::size_t end = format.find(c, i + 1);
            const std::size_t stop = end == std::u16string::npos ? format.size() : end;
            out += format.substr(i + 1, stop - i - 1);
            i = stop == format.size() ? stop : stop + 1;
            continue;
        }
        case u'/':
            out += f.DateSeparator;
            i += 1;
            continue;
        case u':':
            out += f.TimeSeparator;
            i += 1;
            continue;
        case u'Y':
            out += run <= 2 ? Digits(year % 100, 2) : Digits(year, 4);
            break;
        case u'M':
            out += Digits(month, run >= 2 ? 2 : 1);
            break;
        case u'D':
            out += Digits(day, run >= 2 ? 2 : 1);
            break;
        case u'H':
            out += Digits(hour, run >= 2 ? 2 : 1);
            break;
        case u'N':
            out += Digits(minute, run >= 2 ? 2 : 1);
            break;
        case u'S':
            out += Digits(second, run >= 2 ? 2 : 1);
            break;
        case u'Z':
            out += Digits(msec, run >= 2 ? 3 : 1);
            break;
        case u'C':
            if (run == 1) {
                out += DateTimeToStr(value);
                break;
            }
            [[fallthrough]];
        default:
            out += format.substr(i, run);
            break;
        }
        i += run;
    }
    return out;
}

std::u16string DateTimeToStr(double value) {
    const TDateFormats f = CurrentDateFormats();
    const bool hasDate = std::trunc(value) != 0;
    const bool hasTime = value != std::trunc(value);
    if (!hasDate && hasTime)
        return FormatDateTime(f.LongTimeFormat, value);
    std::u16string text = FormatDateTime(f.ShortDateFormat, value);
    if (hasTime)
        text += u" " + FormatDateTime(f.LongTimeFormat, value);
    return text;
}

bool TryBinSystemTime(const std::uint8_t* bytes, double& value) {
    const TByteReader fields(std::span(bytes, 16), "SYSTEMTIME");
    auto word = [&fields](int i) { return fields.U16(2 * static_cast<std::size_t>(i), "word"); };
    double date = 0, time = 0;
    if (!TryEncodeDate(word(0), word(1), word(3), date) ||
        !TryEncodeTime(word(4), word(5), word(6), word(7), time))
        return false;
    value = CombineDateTime(date, time);
    return true;
}

bool TryShortSystemTime(const std::uint8_t* bytes, double& value) {
    double date = 0, time = 0;
    if (!TryEncodeDate(bytes[0] + 1970, bytes[1] + 1, bytes[2], date) ||
        !TryEncodeTime(bytes[3], bytes[4], bytes[5], 0, time))
        return false;
    value = date + time;
    return true;
}

bool TryNavDate(const std::u16string& text, double& value) {
    auto part = [&text](std::size_t start, std::size_t count) -> int {
        const std::u16string digits = start < text.size() ? text.substr(start, count) : u"";
        if (digits.empty())
            return -1;
        int n = 0;
        for (const char16_t c : digits) {
            if (c < u'0' || c > u'9')
                return -1;
            n = n * 10 + (c - u'0');
        }
        return n;
    };
    const int year = part(0, 4), month = part(4, 2), day = part(6, 2);
    if (year < 0 || month < 0 || day < 0) {
        value = 0;
        return true;
    }
    return TryEncodeDate(year, month, day, value);
}

bool TryDosDate(std::uint32_t packed, double& value) {
    const auto date = static_cast<std::uint16_t>(packed >> 16);
    const auto time = static_cast<std::uint16_t>(packed & 0xFFFF);
    double d = 0, t = 0;
    if (!TryEncodeDate((date >> 9) + 1980, (date >> 5) & 15, date & 31, d) ||
        !TryEncodeTime(time >> 11, (time >> 5) & 63, (time & 31) * 2, 0, t))
        return false;
    value = d + t;
    return true;
}

double CillinDate(std::uint32_t seconds) {
    return kUnixEpochDate + seconds / 86400.0;
}

bool TryZaDate(const std::u16string& text, double& value) {
    std::u16string spaced = text;
    if (const std::size_t comma = spaced.find(u','); comma != std::u16string::npos)
        spaced[comma] = u' ';
    const TDateFormatGuard guard;
    {
        const std::lock_guard lock(FormatLock());
        State().formats.ShortDateFormat = u"YY/MM/DD";
        State().formats.LongTimeFormat = u"HH:NN:SS";
        State().dateUsable = true;
        State().timeUsable = true;
    }
    return TryStrToDateTime(spaced, value);
}

} // namespace vm
