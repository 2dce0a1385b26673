/*
 * Checks the conversion of encoded dates, date text and variants against tables of expected
 * results. Each date is a double counting days from 1899-12-30, with the time of day as its
 * fraction, and most results are compared as text so that a mismatch is readable. The date format
 * tests work on shared format settings, which they reset before each row and put under a restorer
 * for the whole test. The variant tests cover equality, ordering, conversion errors and text
 * output, including how a NaN date or number behaves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "detection/DateTime.h"
#include "detection/Variant.h"
#include "tests/detection/DetectionTestSupport.h"

namespace vm::test {
namespace {

// Folds the success flag and the value into one string, so a table needs a single expected column.
// On failure the value is ignored.
std::string ShowDate(bool ok, double value) {
    return ok ? Show(TVariant::Date(value)) : "invalid";
}

TEST(DateEncodings, DecodeToTheDayCountFrom1899) {
    struct Case {
        const char* what;
        std::function<bool(double&)> convert;
        const char* expected;
    };
    // Little-endian 16-bit fields: 0xD4, 7 is 0x07D4 = 2004, then month 6, weekday 2, day 1,
    // 12:30:15 and zero milliseconds. The lambdas below capture these arrays by reference, so they
    // must outlive the table.
    const std::uint8_t sys[16] = {0xD4, 7, 6, 0, 2, 0, 1, 0, 12, 0, 30, 0, 15, 0, 0, 0};
    const std::uint8_t sysBad[16] = {0xD4, 7, 2, 0, 0, 0, 30, 0};
    // One byte per field, with the year counted from 1970 and the month from zero: 34 gives 2004
    // and 5 gives June. In the next array month 1 is therefore February, which has no day 30.
    const std::uint8_t shortTime[8] = {34, 5, 1, 12, 30, 15, 0, 0};
    const std::uint8_t shortBad[8] = {34, 1, 30, 0, 0, 0, 0, 0};
    // In the DOSDATE row the high word 0x30C1 holds year 24 (from 1980), month 6 and day 1; the
    // low word 0x600F holds hour 12, minute 0 and 15 two-second units, hence 12:00:30. NAVDATE
    // text that is too short or not numeric succeeds with day zero, while a numeric but impossible
    // month fails.
    const Case cases[] = {
        {"SYSTEMTIME", [&](double& d) { return TryBinSystemTime(sys, d); },
         "Date:2004-06-01 12:30:15"},
        {"SYSTEMTIME 30 February", [&](double& d) { return TryBinSystemTime(sysBad, d); },
         "invalid"},
        {"short system time", [&](double& d) { return TryShortSystemTime(shortTime, d); },
         "Date:2004-06-01 12:30:15"},
        {"short system time 30 February",
         [&](double& d) { return TryShortSystemTime(shortBad, d); }, "invalid"},
        {"NAVDATE", [](double& d) { return TryNavDate(u"20040601xyz", d); },
         "Date:2004-06-01 00:00:00"},
        {"NAVDATE month 13", [](double& d) { return TryNavDate(u"20041301", d); }, "invalid"},
        {"NAVDATE not a number", [](double& d) { return TryNavDate(u"2004O601", d); },
         "Date:1899-12-30 00:00:00"},
        {"NAVDATE too short", [](double& d) { return TryNavDate(u"200406", d); },
         "Date:1899-12-30 00:00:00"},
        {"DOSDATE", [](double& d) { return TryDosDate(0x30C16000u | 15u, d); },
         "Date:2004-06-01 12:00:30"},
        {"DOSDATE 0", [](double& d) { return TryDosDate(0, d); }, "invalid"},
        {"CILLINDATE 0",
         [](double& d) {
             d = CillinDate(0);
             return true;
         },
         "Date:1970-01-01 00:00:00"},
        {"CILLINDATE largest",
         [](double& d) {
             // The largest 32-bit count of seconds must be read as unsigned; as a signed value it
             // would be -1 and land just before 1970.
             d = CillinDate(0xFFFFFFFFu);
             return true;
         },
         "Date:2106-02-07 06:28:15"},
        {"ZADATE", [](double& d) { return TryZaDate(u"04/06/01,12:30:05", d); },
         "Date:2004-06-01 12:30:05"},
        {"ZADATE garbage", [](double& d) { return TryZaDate(u"yesterday,noon", d); }, "invalid"},
    };
    for (const auto& c : cases) {
        // Zero is itself a date, 1899-12-30, so the rows expecting that day also need a true
        // return to pass.
        double value = 0;
        const bool ok = c.convert(value);
        EXPECT_EQ(ShowDate(ok, value), c.expected) << c.what;
    }
}

TEST(DateFormats, TextToDateFollowsTheAppliedFormats) {
    // The separators set by a row outlast that row's guard, so the restorer has to live until the
    // whole loop is done.
    DateFormatsRestorer restore;
    struct Case {
        const char16_t* format; // applied before the conversion (nullptr: the defaults)
        const char16_t* text;
        const char* expected;
        char16_t dateSeparator, timeSeparator; // afterwards
    };
    // Text need not follow the order of the format: "HH-NN,DD/MM/YYYY" still reads "1/6/2004
    // 12-30", date first. A time alone falls on day zero, and the two-digit year 04 becomes 2004.
    const Case cases[] = {
        {nullptr, u"6/1/2004", "Date:2004-06-01 00:00:00", u'/', u':'},
        {nullptr, u" 6/1/2004  12:30:15 ", "Date:2004-06-01 12:30:15", u'/', u':'},
        {nullptr, u"6/1/04 1:05 PM", "Date:2004-06-01 13:05:00", u'/', u':'},
        {nullptr, u"12:30", "Date:1899-12-30 12:30:00", u'/', u':'},
        {nullptr, u"2/30/2004", "invalid", u'/', u':'},
        {nullptr, u"", "invalid", u'/', u':'},
        {nullptr, u"6/1/2004 x", "invalid", u'/', u':'},
        {u"DD.MM.YYYY", u"01.06.2004", "Date:2004-06-01 00:00:00", u'.', u':'},
        {u"YYYY-MM-DD HH.NN", u"2004-06-01 12.30", "Date:2004-06-01 12:30:00", u'-', u'.'},
        {u"HH-NN,DD/MM/YYYY", u"1/6/2004 12-30", "Date:2004-06-01 12:30:00", u'/', u'-'},
        {u"HH:NN", u"12:30", "Date:1899-12-30 12:30:00", u'/', u':'},
        // No separator character: the conversion fails, the separators stay.
        {u"YYYYMMDD", u"20040601", "invalid", u'/', u':'},
        // Letters count in upper case only: "dd.mm.yyyy" is a time format here.
        {u"dd.mm.yyyy", u"6/1/2004", "Date:2004-06-01 00:00:00", u'/', u'd'},
    };
    for (const auto& c : cases) {
        // Starts each row from the defaults; otherwise the '.' left by "DD.MM.YYYY" would carry
        // over into later rows.
        SetDateFormats(TDateFormats{});
        double value = 0;
        bool ok;
        {
            // The conversion must run inside this scope, while the applied format is in force. The
            // checks come after it, to see what remains once the guard is gone.
            const TDateFormatGuard guard;
            if (c.format)
                ApplyDateFormat(c.format);
            ok = TryStrToDateTime(c.text, value);
        }
        SCOPED_TRACE(ToUtf8(c.format ? c.format : u"(defaults)") + " " + ToUtf8(c.text));
        EXPECT_EQ(ShowDate(ok, value), c.expected);
        // The separators keep what the format set, yet the short date format reads as the default
        // again, even after a day-first row.
        const TDateFormats after = CurrentDateFormats();
        EXPECT_EQ(after.DateSeparator, c.dateSeparator);
        EXPECT_EQ(after.TimeSeparator, c.timeSeparator);
        EXPECT_EQ(after.ShortDateFormat, u"m/d/yyyy");
    }
}

TEST(Variants, EqualityFollowsThePlatformRules) {
    const TVariant text5 = TVariant::String(u"5");
    struct Case {
        TVariant a, b;
        bool equal;
    };
    // An unassigned variant equals 0 and empty text, whereas Null does not equal 0. Text against a
    // number compares by value, so " 5.0 " matches 5, but two texts compare exactly, case
    // included. Day 38139 is 2004-06-01.
    const Case cases[] = {
        {TVariant::Null(), TVariant::Null(), true},
        {TVariant::Null(), TVariant::Integer(0), false},
        {TVariant(), TVariant::Integer(0), true},
        {TVariant(), TVariant::String(u""), true},
        {TVariant(), TVariant::Boolean(true), false},
        {text5, TVariant::Integer(5), true},
        {TVariant::String(u" 5.0 "), TVariant::Float(5), true},
        {TVariant::String(u"0x1F"), TVariant::Integer(31), true},
        {TVariant::String(u"abc"), TVariant::String(u"ABC"), false},
        {TVariant::String(u"True"), TVariant::Boolean(true), true},
        {TVariant::String(u"1"), TVariant::Boolean(true), true},
        {TVariant::String(u"0"), TVariant::Boolean(true), false},
        {TVariant::Integer(1), TVariant::Boolean(true), true},
        {TVariant::Date(38139), TVariant::Integer(38139), true},
        {TVariant::String(u"6/1/2004"), TVariant::Date(38139), true},
        // A NaN is no number and no date: equal to nothing, itself included.
        {TVariant::Date(std::nan("")), TVariant::Date(38139), false},
        {TVariant::Date(38139), TVariant::Date(std::nan("")), false},
        {TVariant::Date(std::nan("")), TVariant::Date(std::nan("")), false},
        {TVariant::Float(std::nan("")), TVariant::Integer(0), false},
        {TVariant::String(u"6/1/2004"), TVariant::Date(std::nan("")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VarEquals(c.a, c.b), c.equal) << Show(c.a) << " = " << Show(c.b);
    // Text that cannot be read as the other side's type raises an error instead of comparing as
    // unequal.
    EXPECT_THROW(VarEquals(TVariant::String(u"abc"), TVariant::Integer(1)), EVariantTypeCastError);
    EXPECT_THROW(VarEquals(TVariant::String(u"maybe"), TVariant::Boolean(true)),
                 EVariantTypeCastError);
    EXPECT_THROW(TVariant::Null().ToDouble(), EVariantTypeCastError);
    // 38108 is 31 days before 38139, that is 2004-05-01.
    EXPECT_LT(VarCompare(TVariant::Date(38108), TVariant::Date(38139)), 0);
    EXPECT_GT(VarCompare(TVariant::Integer(2), TVariant::String(u"1.5")), 0);
    // Ordered before every number, as Null is before everything.
    EXPECT_LT(VarCompare(TVariant::Date(std::nan("")), TVariant::Date(-693593)), 0);
    // The same NaN rule with the operands swapped and a Float in place of a Date, so the order
    // does not depend on which side holds the NaN.
    EXPECT_GT(VarCompare(TVariant::Integer(0), TVariant::Float(std::nan(""))), 0);
}

TEST(Variants, TextForms) {
    DateFormatsRestorer restore;
    EXPECT_EQ(TVariant::Boolean(true).ToText(), u"True");
    EXPECT_EQ(TVariant::Integer(-7).ToText(), u"-7");
    EXPECT_EQ(TVariant::Float(0.1).ToText(), u"0.1");
    EXPECT_EQ(TVariant::Float(1e20).ToText(), u"1E20");
    EXPECT_EQ(TVariant::Date(38139).ToText(), u"6/1/2004");
    // The time appears only when the day has a fraction: .5 is noon, while the whole number above
    // prints the date alone.
    EXPECT_EQ(TVariant::Date(38139.5).ToText(), u"6/1/2004 12:00:00");
    EXPECT_EQ(TVariant().ToText(), u"");
    // A finite double can still lie far outside the calendar, and then the conversion throws
    // instead of returning text.
    EXPECT_THROW(TVariant::Date(1e300).ToText(), EConvertError);
}

} // namespace
} // namespace vm::test
