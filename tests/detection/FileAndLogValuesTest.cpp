// FILEVAL and LOGVAL against the files of a synthetic target.
#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "detection/ValueHandlers.h"
#include "tests/detection/DetectionTestSupport.h"
#include "tests/support/TestTarget.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

// The scan log: the text "Full scan finished" on lines 3 and 9.
const char* const kScanLog = "Scanner 3.1 started\r\n"
                             "Definitions: 2004/05/01\r\n"
                             "Full scan finished 2004/05/10 08:00\r\n"
                             "Quick scan finished 2004/05/12 09:00\r\n"
                             "\r\n"
                             "Update\r\n"
                             "Definitions: 2004/05/20\r\n"
                             "Quick scan finished 2004/06/19 10:00\r\n"
                             "Full scan finished 2004/06/20 14:30\r\n"
                             "Scanner stopped";

// One "key=value" line per case, good and bad, for every VALUETYPE.
const char* const kValues = "int=42\n"
                            "intbad=4x2\n"
                            "float=1.5\n"
                            "floatbad=1,5\n"
                            "bool=TRUE\n"
                            "boolbad=yes\n"
                            "date=6/1/2004 12:30\n"
                            "datebad=32/13/2004\n"
                            "za=04/06/01,12:30:00\n"
                            "zabad=no date\n"
                            "empty=\n"
                            "file=C:\\AV\\scan.log\n"
                            "filebad=C:\\AV\\none.log\n"
                            "dir=C:\\AV\n"
                            "stamp=2004/06/20 14:30\n";

// One row of a table test: the element to evaluate, its value in Show's Type:text form and the log
// line to look for.
struct HandlerCase {
    std::string element;
    std::string result;
    std::string message; // a line the log must hold; empty: nothing but the evaluation
};

// A date-time as the handlers give it for a time_t, in local time.
double LocalDate(std::time_t t) {
    std::tm parts{};
    ::localtime_r(&t, &parts);
    double date = 0;
    double time = 0;
    // tm counts years from 1900 and months from 0, so June 2004 is held as 104 and 5.
    TryEncodeDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, date);
    TryEncodeTime(parts.tm_hour, parts.tm_min, parts.tm_sec, 0, time);
    // A date is whole days and a time is a fraction of a day, so the sum is the combined value.
    return date + time;
}

// Runs FILEVAL and LOGVAL elements against files in a synthetic target with known contents and
// times. The static builders produce the element text, Evaluate loads it as the single value of a
// product and runs it, and Check compares the outcome with a table row. The log is shared by the
// fixture, so Check clears it for each row.
class FileAndLogValues : public ::testing::Test {
protected:
    // An entry is a path, an equals sign and the content; one that ends in a backslash makes a
    // folder, which is how scan-9.rpt becomes a folder whose name matches the wildcard. empty.log
    // has nothing after the sign and so is an empty file.
    FileAndLogValues()
        : target_({}, {},
                  {std::string("C:\\AV\\scan.log=") + kScanLog,
                   "C:\\AV\\empty.log=", std::string("C:\\AV\\values.log=") + kValues,
                   "C:\\AV\\ten.bin=0123456789", "C:\\AV\\Reports\\scan-1.rpt=a",
                   "C:\\AV\\Reports\\scan-2.rpt=b", "C:\\AV\\Reports\\scan-3.rpt=c",
                   "C:\\AV\\Reports\\scan-9.rpt\\", "C:\\AV\\Reports\\other.txt=d"}) {
        // Written in the order 2, 3, 1; the folder matching the wildcard is the newest.
        SetTime("C:\\AV\\Reports\\scan-1.rpt", kJune20);
        SetTime("C:\\AV\\Reports\\scan-2.rpt", kMay1);
        SetTime("C:\\AV\\Reports\\scan-3.rpt", kJune1);
        // One day (86400 seconds) after the newest scan file, so picking by date goes wrong if
        // folders are not filtered out.
        SetTime("C:\\AV\\Reports\\scan-9.rpt", kJune20 + 86400);
        // Just as new, but its name doesn't match scan-*.rpt.
        SetTime("C:\\AV\\Reports\\other.txt", kJune20 + 86400);
    }

    void SetTime(const std::string& windowsPath, std::time_t t) {
        // utimensat takes the access time first and the modification time second; both are set to
        // the same second.
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, target_.HostPath(windowsPath).c_str(), times, 0), 0);
    }

    // Evaluates one value element alone and returns its result; the evaluation result
    // goes to code.
    std::string Evaluate(const std::string& element, int* code = nullptr) {
        // The definitions live only during this call, so the value is returned as text, not as a
        // reference.
        TAVDefinitions definitions;
        EXPECT_TRUE(LoadText(definitions, Document(Product("P", element))));
        TAVvalues& values = definitions.Items(0).Values;
        const int r = values.Evaluate(log_.Proc(), nullptr);
        // A caller that passes code checks the evaluation result itself; otherwise anything but 0
        // fails the test.
        if (code)
            *code = r;
        else
            EXPECT_EQ(r, 0);
        return Show(values.Items(0)->Value());
    }

    void Check(const HandlerCase& c, const std::string& name) {
        SCOPED_TRACE(c.element);
        log_.lines.clear();
        EXPECT_EQ(Evaluate(c.element), c.result);
        // With no message expected, the log must hold exactly the two lines of a plain run, so an
        // unexpected warning fails too. Otherwise the message must appear as a whole line among
        // the others.
        if (c.message.empty()) {
            EXPECT_EQ(log_.Joined(), "Evaluating " + name + "\nExecuting " + name + "\n");
        } else {
            EXPECT_TRUE(log_.Has(c.message)) << log_.Joined();
        }
    }

    static std::string File(const std::string& data, const std::string& file,
                            const std::string& attrs = "") {
        return "<FILEVAL NAME=\"F\" DATA=\"" + data + "\"" + attrs + "><FILE>" + file +
               "</FILE></FILEVAL>";
    }
    // Inside the fixture this name hides the struct Log, which is why log_ is declared with its
    // full name.
    static std::string Log(const std::string& search, const std::string& more,
                           const std::string& attrs = "", const std::string& file = "scan.log") {
        return "<LOGVAL NAME=\"L\"" + attrs + "><FILE>C:\\AV\\" + file + "</FILE>" + search + more +
               "</LOGVAL>";
    }
    // The value after "key=" in the values log, read as type.
    static std::string Value(const std::string& type, const std::string& key,
                             const std::string& more = "", const std::string& attrs = "") {
        // For key int the search text is int= and finds the line int=42, not intbad=4x2; POS then
        // cuts through the equals sign and leaves 42.
        return Log("<FINDFIRST>" + key + "=</FINDFIRST><POS>=</POS>", more,
                   " VALUETYPE=\"" + type + "\"" + attrs, "values.log");
    }

    static constexpr std::time_t kMay1 = 1083412800;   // 2004-05-01 12:00 UTC
    static constexpr std::time_t kJune1 = 1086091200;  // 2004-06-01 12:00 UTC
    static constexpr std::time_t kJune20 = 1087732800; // 2004-06-20 12:00 UTC

    // Members are built in this order and destroyed in reverse, so the date formats are saved
    // before the target exists and restored after it is gone.
    DateFormatsRestorer formats_;
    SyntheticTarget target_;
    vm::test::Log log_;
};

TEST_F(FileAndLogValues, FileFacts) {
    // Computed through LocalDate because MODIFIED gives local time, so the text fits the time zone
    // of the machine.
    const std::string june20 =
        "Date:" + ToUtf8(FormatDateTime(u"yyyy-mm-dd hh':'nn':'ss", LocalDate(kJune20)));
    // Outside the existence checks, EQUAL turns the result into a Boolean: size 10 against 10 is
    // True. A failure gives DEFAULT as a string, or Null without one, and is logged. FILENAME
    // returns a plain path as it was written, but for a wildcard the path of the file it matched.
    const HandlerCase cases[] = {
        {File("CHECKFILE", "C:\\AV\\scan.log"), "Boolean:True", ""},
        // Existence checks ignore EQUAL.
        {File("CHECKFILE", "C:\\AV\\scan.log", " EQUAL=\"False\""), "Boolean:True", ""},
        {File("CHECKFILE", "C:\\AV\\none.log", " EQUAL=\"False\""), "Boolean:False", ""},
        {File("CHECKFILE", "C:\\AV"), "Boolean:False", ""},
        {File("CHECKDIR", "C:\\AV"), "Boolean:True", ""},
        {File("FILESIZE", "C:\\AV\\ten.bin"), "Int64:10", ""},
        {File("FILESIZE", "C:\\AV\\ten.bin", " EQUAL=\"10\""), "Boolean:True", ""},
        {File("FILENAME", "c:\\av\\TEN.bin"), "String:c:\\av\\TEN.bin", ""},
        {File("MODIFIED", "C:\\AV\\Reports\\scan-1.rpt"), june20, ""},
        {File("modified", "C:\\AV\\Reports\\scan-1.rpt", " EQUAL=\"0\""), "Boolean:False", ""},
        {File("MODIFIED", "C:\\AV\\none.log", " DEFAULT=\"none\""), "String:none",
         "NOT FOUND: File not found (C:\\AV\\none.log)"},
        {File("MODIFIED", "C:\\AV\\none.log"),
         "Null:", "NOT FOUND: File not found (C:\\AV\\none.log)"},
        {File("COLOR", "C:\\AV\\ten.bin", " DEFAULT=\"d\""), "String:d",
         "*ERROR F: Unknown DATA value (COLOR)"},
        {File("", "C:\\AV\\ten.bin"), "Null:", "NOT FOUND F: DATA attribute missing."},
        {"<FILEVAL NAME=\"F\" DATA=\"CHECKFILE\" DEFAULT=\"d\"/>", "String:d",
         "*ERROR F: Can't resolve filename"},
        // The wildcard picks among the files only; the newest folder match is no file.
        {File("FILENAME", "C:\\AV\\Reports\\scan-*.rpt", " FILTER=\"LASTDATE\""),
         "String:C:\\AV\\Reports\\scan-1.rpt", ""},
        {File("MODIFIED", "C:\\AV\\Reports\\scan-*.rpt", " FILTER=\"LASTDATE\""), june20, ""},
        {File("FILENAME", "C:\\AV\\Reports\\scan-*.rpt", " FILTER=\"FIRSTDATE\""),
         "String:C:\\AV\\Reports\\scan-2.rpt", ""},
        // No filter: the first match in name order.
        {File("FILENAME", "C:\\AV\\Reports\\SCAN-*.RPT"), "String:C:\\AV\\Reports\\scan-1.rpt", ""},
        {File("MODIFIED", "C:\\AV\\Reports\\none-*.rpt", " FILTER=\"LASTDATE\""),
         "Null:", "NOT FOUND: File not found (C:\\AV\\Reports\\none-*.rpt)"},
    };
    for (const auto& c : cases)
        Check(c, "F");
}

TEST_F(FileAndLogValues, CreationTimeIsTheBirthNotTheLastWrite) {
    // The report was written back in 2004 but created on this host just now.
    TAVDefinitions definitions;
    ASSERT_TRUE(LoadText(definitions,
                         Document(Product("P", File("CREATION", "C:\\AV\\Reports\\scan-1.rpt")))));
    TAVvalues& values = definitions.Items(0).Values;
    ASSERT_EQ(values.Evaluate(), 0);
    ASSERT_EQ(values.Items(0)->Value().Type(), TVarType::Date);
    // Taken after the evaluation. Dates count days, so 60.0 / 86400 allows a difference of one
    // minute.
    const double now = LocalDate(std::time(nullptr));
    EXPECT_NEAR(values.Items(0)->Value().FloatValue(), now, 60.0 / 86400);
    // Reading files can change the access time, so only the presence of a value is checked.
    EXPECT_NE(Evaluate(File("LASTACCESS", "C:\\AV\\Reports\\scan-1.rpt")), "Null:");
}

// FindDatedFile works on the path in place: a match replaces the wildcard path, and without one it
// is left as it was.
TEST_F(FileAndLogValues, FindDatedFileKeepsThePathWithoutAMatch) {
    struct Case {
        const char16_t* filter;
        const char16_t* data;
        const char16_t* result;
    };
    // Among the files, scan-1 has the newest date and scan-2 the oldest. Filter names ignore case,
    // and an empty filter takes the first match by name, which is also scan-1.
    const Case cases[] = {
        {u"LASTDATE", u"MODIFIED", u"C:\\AV\\Reports\\scan-1.rpt"},
        {u"lastdate", u"FILENAME", u"C:\\AV\\Reports\\scan-1.rpt"},
        {u"FIRSTDATE", u"MODIFIED", u"C:\\AV\\Reports\\scan-2.rpt"},
        {u"", u"", u"C:\\AV\\Reports\\scan-1.rpt"},
        // Data without a date and an unknown filter match nothing.
        {u"LASTDATE", u"FILESIZE", u"C:\\AV\\Reports\\scan-*.rpt"},
        {u"NEWEST", u"MODIFIED", u"C:\\AV\\Reports\\scan-*.rpt"},
    };
    // Equal dates: the later match wins either way.
    target_.AddFile("C:\\AV\\Ties\\a.rpt", "a");
    target_.AddFile("C:\\AV\\Ties\\b.rpt", "b");
    SetTime("C:\\AV\\Ties\\a.rpt", kJune1);
    SetTime("C:\\AV\\Ties\\b.rpt", kJune1);
    for (const char16_t* filter : {u"LASTDATE", u"FIRSTDATE"}) {
        std::u16string path = u"C:\\AV\\Ties\\*.rpt";
        FindDatedFile(path, filter, u"MODIFIED");
        EXPECT_EQ(path, u"C:\\AV\\Ties\\b.rpt") << ToUtf8(filter);
    }
    for (const auto& c : cases) {
        // Renewed for each row, since the call overwrites it on a match.
        std::u16string path = u"C:\\AV\\Reports\\scan-*.rpt";
        FindDatedFile(path, c.filter, c.data);
        EXPECT_EQ(path, c.result) << ToUtf8(c.filter) << " " << ToUtf8(c.data);
    }
}

TEST_F(FileAndLogValues, LogSearch) {
    // POS keeps what follows its text, so the line Full scan finished 2004/06/20 14:30 is cut to
    // 2004/06/20 14:30.
    const std::string finished = "<POS>finished </POS>";
    // With a format the cut text is parsed, and the result is a Date instead of a String.
    const std::string stamp = finished + "<DATEFORMAT>YYYY/MM/DD HH:NN</DATEFORMAT>";
    const HandlerCase cases[] = {
        {Log("<FINDLAST>Full scan finished</FINDLAST>", finished), "String:2004/06/20 14:30", ""},
        {Log("<FINDFIRST>Full scan finished</FINDFIRST>", finished), "String:2004/05/10 08:00", ""},
        {Log("<FINDLAST>Full scan finished</FINDLAST>", stamp, " VALUETYPE=\"STRING\""),
         "Date:2004-06-20 14:30:00", ""},
        // Containment is case-sensitive.
        {Log("<FINDFIRST>full scan</FINDFIRST>", ""),
         "Null:", "NOT FOUND: Text not found in (C:\\AV\\scan.log:full scan)"},
        {Log("<FINDFIRST>full scan</FINDFIRST>", "", " DEFAULT=\"d\""), "String:d",
         "NOT FOUND: Text not found in (C:\\AV\\scan.log:full scan)"},
        {Log("<FINDLAST>Definitions: </FINDLAST>", "<POS>: </POS><UPTO>/</UPTO>"), "String:2004",
         ""},
        {Log("<FINDLAST>Definitions: </FINDLAST>", "<POS>none</POS><UPTO>none</UPTO>"),
         "String:Definitions: 2004/05/20", ""},
        // The scan ends at LINENUMBER: FINDFIRST takes that line, FINDLAST what it saw.
        {Log("<FINDFIRST>never</FINDFIRST>", "<LINENUMBER>2</LINENUMBER>"),
         "String:Definitions: 2004/05/01", ""},
        {Log("<FINDFIRST>Definitions</FINDFIRST>", "<LINENUMBER>9</LINENUMBER>"),
         "String:Definitions: 2004/05/01", ""},
        {Log("<FINDLAST>Full scan finished</FINDLAST>", finished + "<LINENUMBER>5</LINENUMBER>"),
         "String:2004/05/10 08:00", ""},
        {Log("<FINDLAST>Full scan</FINDLAST>", "<LINENUMBER>2</LINENUMBER>"),
         "Null:", "NOT FOUND: Text not found in (C:\\AV\\scan.log:Full scan)"},
        // The last line has no line end.
        {Log("<FINDLAST>Scanner</FINDLAST>", ""), "String:Scanner stopped", ""},
        {Log("<FINDFIRST>a</FINDFIRST><FINDLAST>b</FINDLAST>", "", " DEFAULT=\"d\""), "String:d",
         "*SYNTAX ERROR L: Use either \"findfirst\" or \"findlast\", not both"},
        {Log("", ""), "Null:",
         "*SYNTAX ERROR L: Search method not specified, use \"findfirst\" or \"findlast\""},
        {Log("<FINDFIRST>x</FINDFIRST>", "", " DEFAULT=\"d\"", "none.log"), "String:d",
         "NOT FOUND: LOG file not found (C:\\AV\\none.log)"},
        // An empty log: Null and no message.
        {Log("<FINDFIRST>x</FINDFIRST>", "", " DEFAULT=\"d\"", "empty.log"), "Null:", ""},
        {Log("<FINDLAST>Full scan finished</FINDLAST>",
             finished + "<EQUAL>2004/06/20 14:30</EQUAL>"),
         "Boolean:True", ""},
    };
    for (const auto& c : cases)
        Check(c, "L");
}

TEST_F(FileAndLogValues, LogValueTypesWithGoodAndBadLines) {
    // DEFAULT replaces text that can't be read as the asked type, but an empty value under ZADATE
    // stays Null in spite of it. STRING with a DATEFORMAT that doesn't fit falls back to the raw
    // text, here 42. In the empty STRING and bad DATE rows EQUAL is not applied: the result would
    // otherwise be a Boolean. The two-digit year 04 is read as 2004.
    const HandlerCase cases[] = {
        {Value("STRING", "file", "", " RETURNPATH=\"extract\""), "String:C:\\AV", ""},
        {Value("", "file"), "String:C:\\AV\\scan.log", ""},
        {Value("STRING", "stamp", "<DATEFORMAT>YYYY/MM/DD HH:NN</DATEFORMAT>"),
         "Date:2004-06-20 14:30:00", ""},
        {Value("STRING", "int", "<DATEFORMAT>YYYY/MM/DD HH:NN</DATEFORMAT>"), "String:42",
         "NOT FOUND L: Invalid date and time format"},
        {Value("STRING", "empty", "<DATEFORMAT>YYYY/MM/DD</DATEFORMAT><EQUAL>x</EQUAL>"),
         "String:", "NO VALUE for:L"},
        {Value("CHKFILE", "file"), "Boolean:True", ""},
        {Value("CHKFILE", "filebad"), "Boolean:False", ""},
        {Value("CHKFILE", "empty"), "Boolean:False", ""},
        {Value("CHKDIR", "dir"), "Boolean:True", ""},
        {Value("CHKDIR", "file"), "Boolean:False", ""},
        {Value("DATE", "date"), "Date:2004-06-01 12:30:00", ""},
        {Value("DATE", "datebad", "<EQUAL>x</EQUAL>"),
         "Null:", "NOT FOUND L: Invalid date time format"},
        {Value("DATE", "empty"), "Null:", "NO VALUE for L"},
        {Value("ZADATE", "za"), "Date:2004-06-01 12:30:00", ""},
        {Value("ZADATE", "zabad", "", " DEFAULT=\"d\""), "String:d",
         "NOT FOUND L: Parsed text is not in datetime format"},
        {Value("ZADATE", "empty", "", " DEFAULT=\"d\""), "Null:", "NO VALUE for:L"},
        {Value("INTEGER", "int"), "Int64:42", ""},
        {Value("INTEGER", "int", "<EQUAL>42</EQUAL>"), "Boolean:True", ""},
        {Value("INTEGER", "intbad", "", " DEFAULT=\"-1\""), "String:-1",
         "NOT FOUND L: The value found was not an INTEGER."},
        {Value("FLOAT", "float"), "Double:1.5", ""},
        {Value("FLOAT", "floatbad"), "Null:", "NOT FOUND L: The value found was not a FLOAT."},
        {Value("BOOLEAN", "bool"), "Boolean:True", ""},
        {Value("BOOLEAN", "boolbad", "", " DEFAULT=\"d\""), "String:d",
         "NOT FOUND L: The value found was not a BOOLEAN."},
        {Value("COLOR", "int"), "Null:", "*ERROR: invalid or missing VALUETYPE"},
        // DATEFORMAT belongs to STRING: a warning, and the value is read as asked.
        {Value("INTEGER", "int", "<DATEFORMAT>YYYY/MM/DD</DATEFORMAT>"), "Int64:42",
         "*WARNING L: \"DATEFORMAT\" must be used only with STRING valuetypes"},
    };
    for (const auto& c : cases)
        Check(c, "L");
}

TEST_F(FileAndLogValues, ALineNumberThatIsNoNumberFailsTheValue) {
    // Passing code keeps Evaluate from expecting 0. The 3 is the same result that a throwing
    // handler gives, and the value stays Null.
    int code = 0;
    EXPECT_EQ(Evaluate(Log("<FINDFIRST>x</FINDFIRST>", "<LINENUMBER>two</LINENUMBER>"), &code),
              "Null:");
    EXPECT_EQ(code, 3);
}

TEST_F(FileAndLogValues, LogEncodingsAndLineEnds) {
    struct Case {
        const char* what;
        // A std::string, because the UTF-16 row contains zero bytes: its length of 22 is given
        // explicitly, or the text would end at the first of them.
        std::string bytes;
        const char* result;
    };
    // The rows differ in encoding and line end: LF, a lone CR, then CR LF. E9 alone is é in the
    // ANSI code page, C3 A9 is the same letter in UTF-8, and E9 00 in little-endian UTF-16. A mark
    // must not count as text, or the last row would not be an empty log.
    const Case cases[] = {
        {"ANSI code page", "x\nstamp=caf\xE9\n", "String:café"},
        {"UTF-8 with its mark", "\xEF\xBB\xBFx\rstamp=caf\xC3\xA9\r", "String:café"},
        {"UTF-16 with its mark", std::string("\xFF\xFEx\0\r\0\n\0s\0t\0a\0m\0p\0=\0\xE9\0", 22),
         "String:é"},
        {"a mark alone is an empty log", "\xEF\xBB\xBF", "Null:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row replaces the content of the same file; HostPath gives the place where the
        // target keeps it.
        WriteFile(target_.HostPath("C:\\AV\\enc.log"), c.bytes);
        EXPECT_EQ(Evaluate(Log("<FINDFIRST>stamp=</FINDFIRST><POS>=</POS>", "", "", "enc.log")),
                  c.result);
    }
}

} // namespace
} // namespace vm::test
