/*
 * Checks how TDetect picks the anti-spyware product to report and how it writes the result. The
 * detection tests load products built from TESTVAL elements into the detector's own definitions,
 * call DetectAntiSpyware and compare the fragment added to the report. TESTVAL must be registered
 * before such a run, or INSTALLED would stay Null. Other tests cover loading from a file that is
 * deleted after use, loading from a resource, and turning a day count into text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "detection/Detect.h"
#include "tests/detection/DetectionTestSupport.h"
#include "tests/support/TestTarget.h"

namespace vm::test {
namespace {

std::string Installed(bool yes) {
    return std::string("<TESTVAL NAME=\"INSTALLED\" KIND=\"bool\">") + (yes ? "true" : "false") +
           "</TESTVAL>";
}
std::string Val(const std::string& name, const std::string& kind, const std::string& text = "") {
    return "<TESTVAL NAME=\"" + name + "\" KIND=\"" + kind + "\">" + text + "</TESTVAL>";
}

// A product counts when its category matches, INSTALLED is true and its evaluation succeeds;
// Broken fails the last condition because X throws. Among those left, a strictly later VIRUSDEF
// date wins, so equal dates keep the earlier product.
TEST(Detect, ChoosesTheInstalledProductWithTheNewestDefinitions) {
    RegisterTestHandler();
    struct Case {
        const char* what;
        std::string products;
        const char* fragment;
    };
    const Case cases[] = {
        {"newer definitions win",
         Product("May", Installed(true) + Val("VIRUSDEF", "date", "2004-05-01")) +
             Product("June", Installed(true) + Val("VIRUSDEF", "date", "2004-06-01")),
         "ASname=June;ASdefdate=6/1/2004;ASfullscan=unknown;"},
        {"equal dates keep the earlier product",
         Product("First", Installed(true) + Val("VIRUSDEF", "date", "2004-06-01")) +
             Product("Second", Installed(true) + Val("VIRUSDEF", "date", "2004-06-01")),
         "ASname=First;ASdefdate=6/1/2004;ASfullscan=unknown;"},
        {"a dated product beats an undated earlier one",
         Product("Undated", Installed(true)) +
             Product("Dated", Installed(true) + Val("VIRUSDEF", "date", "2004-06-01")),
         "ASname=Dated;ASdefdate=6/1/2004;ASfullscan=unknown;"},
        {"no VIRUSDEF value: never; no LASTSCAN value: unknown", Product("Plain", Installed(true)),
         "ASname=Plain;ASdefdate=never;ASfullscan=unknown;"},
        {"Null VIRUSDEF and LASTSCAN: never",
         Product("Nulls", Installed(true) + Val("VIRUSDEF", "null") + Val("LASTSCAN", "null")),
         "ASname=Nulls;ASdefdate=never;ASfullscan=never;"},
        {"zero VIRUSDEF and unassigned LASTSCAN: never",
         Product("Zeros", Installed(true) + Val("VIRUSDEF", "int", "0") + Val("LASTSCAN", "empty")),
         "ASname=Zeros;ASdefdate=never;ASfullscan=never;"},
        {"a LASTSCAN text is read as a date",
         Product("Text", Installed(true) + Val("LASTSCAN", "string", "6/20/2004 10:00")),
         "ASname=Text;ASdefdate=never;ASfullscan=6/20/2004;"},
        {"a numeric VIRUSDEF text is a day count",
         Product("Count", Installed(true) + Val("VIRUSDEF", "string", "38139")),
         "ASname=Count;ASdefdate=6/1/2004;ASfullscan=unknown;"},
        {"not installed, unassigned, other category, failed evaluation",
         Product("No", Installed(false) + Val("VIRUSDEF", "date", "2004-06-01")) +
             Product("Unassigned", Val("INSTALLED", "empty")) +
             Product("Virus", Installed(true), "ANTIVIRUS") +
             Product("Broken", Installed(true) + Val("X", "throw")),
         "ASname=none;ASdefdate=unknown;ASfullscan=unknown;"},
        {"the category is compared ignoring case", Product("Lower", Installed(true), "antiSpyware"),
         "ASname=Lower;ASdefdate=never;ASfullscan=unknown;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TDetect detect;
        ASSERT_TRUE(LoadText(detect.Definitions(), Document(c.products)));
        detect.SetReportDetect(true);
        // Text already in the report shows that the fragment is appended. ASFragment has no final
        // semicolon, so one is added for the comparison below.
        std::string report = "before;";
        const bool found = detect.DetectAntiSpyware(report);
        EXPECT_EQ(report, std::string("before;") + c.fragment);
        EXPECT_EQ(detect.ASFragment() + ";", c.fragment);
        // A fragment starting with ASname=none is the sign that nothing was found, so the expected
        // return value is derived from the same row.
        EXPECT_EQ(found, std::string(c.fragment).rfind("ASname=none", 0) != 0);
    }
}

TEST(Detect, NothingIsAppendedWithReportDetectOff) {
    TDetect detect;
    std::string report = "x";
    // No definitions are loaded, so nothing is found either way; the switch decides whether the
    // fragment is written.
    EXPECT_FALSE(detect.DetectAntiSpyware(report));
    EXPECT_EQ(report, "x");
    EXPECT_EQ(detect.ASName(), u"none");
    detect.SetReportDetect(true);
    EXPECT_FALSE(detect.DetectAntiSpyware(report));
    EXPECT_EQ(report, "xASname=none;ASdefdate=unknown;ASfullscan=unknown;");
}

// A VIRUSDEF text has to be a day count such as 38139, whereas a LASTSCAN text is parsed as a
// date, so June can't be converted and the error reaches the caller.
TEST(Detect, AVirusDefTextThatIsNoNumberRaises) {
    RegisterTestHandler();
    TDetect detect;
    ASSERT_TRUE(
        LoadText(detect.Definitions(),
                 Document(Product("P", Installed(true) + Val("VIRUSDEF", "string", "June")))));
    std::string report;
    EXPECT_THROW(detect.DetectAntiSpyware(report), WideException);
}

TEST(Detect, LoadFromFileDeletesTheFileOnlyAfterALoad) {
    ScratchDir dir;
    const std::string good = dir / "definitions.xml";
    const std::string wrong = dir / "wrong.xml";
    const std::string broken = dir / "broken.xml";
    WriteFile(good, Document(Product("P", Installed(true))));
    WriteFile(wrong, "<DEFINITIONS VERSION=\"2.2\"/>");
    WriteFile(broken, "<DEFINITIONS VERSION=\"2.3\">");
    TDetect detect;
    EXPECT_TRUE(detect.LoadFromFile(FromUtf8(good)));
    EXPECT_FALSE(std::filesystem::exists(good));
    EXPECT_EQ(detect.Definitions().Count(), 1);
    // The first load removed this file, so loading the same path again fails.
    EXPECT_FALSE(detect.LoadFromFile(FromUtf8(good)));
    EXPECT_FALSE(detect.LoadFromFile(FromUtf8(broken)));
    EXPECT_TRUE(std::filesystem::exists(broken));
    try {
        detect.LoadFromFile(FromUtf8(wrong));
        ADD_FAILURE() << "no version error";
    } catch (const WideException& e) {
        EXPECT_STREQ(e.what(), "Wrong XML version, 2.3 expected. 2.2 found.");
    }
    EXPECT_TRUE(std::filesystem::exists(wrong));
}

TEST(Detect, LoadFromResourceNeedsARegisteredText) {
    TDetect detect;
    // Unlike TAVDefinitions, which raises for an unknown resource name, the detector returns
    // false.
    EXPECT_FALSE(detect.LoadFromResource(u"NOT_REGISTERED"));
    RegisterDefinitionsResource(u"DETECT_TEST", Document(Product("P", Installed(true))));
    EXPECT_TRUE(detect.LoadFromResource(u"DETECT_TEST"));
    RegisterDefinitionsResource(u"DETECT_BROKEN", "<DEFINITIONS");
    EXPECT_FALSE(detect.LoadFromResource(u"DETECT_BROKEN"));
}

TEST(Detect, DateTextUsesTheCurrentDateSeparator) {
    // ApplyDateFormat below changes process-wide formats; the restorer puts them back even if an
    // expectation fails, so later tests see the old ones.
    DateFormatsRestorer restore;
    struct Case {
        double date;
        const char* text;
    };
    // 0 and -1 stand for never; -2 and numbers that are no valid date give unknown. A time of day
    // is dropped: 38139.99 is still June 1.
    const Case cases[] = {{0, "never"},        {-1, "never"},          {-2, "unknown"},
                          {38139, "6/1/2004"}, {38139.99, "6/1/2004"}, {36526, "1/1/2000"},
                          {1e300, "unknown"},  {NAN, "unknown"}};
    for (const auto& c : cases)
        EXPECT_EQ(TDetect::DateText(c.date), c.text) << c.date;
    // Just the separator is taken from the format; the month still comes first, so June 1 reads
    // 6.1.2004 despite DD.MM.
    ApplyDateFormat(u"DD.MM.YYYY");
    EXPECT_EQ(TDetect::DateText(38139), "6.1.2004");
}

} // namespace
} // namespace vm::test
