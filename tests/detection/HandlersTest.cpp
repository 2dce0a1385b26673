/*
 * Runs registry and INI rules end to end against a synthetic Windows drive. The fixture builds the
 * drive from registry and INI text, wraps one XML element in a product, evaluates it, and compares
 * the resulting value, printed as type and text, and the log lines it caused. Tables hold the
 * value type rules, one row per element. Later tests call reference substitution, folder expansion
 * and the path modes directly. The current target and the date formats are process-wide state, so
 * set-up has to come before the calls that read them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "detection/IniFile.h"
#include "detection/ValueHandlers.h"
#include "detection/ValueUtils.h"
#include "platform/Platform.h"
#include "platform/host/Target.h"
#include "tests/detection/DetectionTestSupport.h"
#include "tests/support/TestTarget.h"

namespace vm::test {
namespace {

// Machine registry text in the Wine .reg form, where a backslash is written twice; the raw string
// keeps both. Value lengths matter as much as contents: SysTime holds 16 bytes and Big the same
// bytes plus one, so a reader that accepts exactly 16 can be told from one that accepts at least
// 16.
const char* const kMachine = R"(
[Software\\Vendor\\AV] 1700000000
"Str"="C:\\Program Files\\AV\\scan.exe"
"Empty"=""
"Num"=dword:0000001f
"Zero"=dword:00000000
"Bin8"=hex:00,00,00,00,70,9f,e2,40
"BinNaN"=hex:ff,ff,ff,ff,ff,ff,ff,7f
"BinInf"=hex:00,00,00,00,00,00,f0,7f
"BinHuge"=hex:00,00,00,00,00,00,e0,47
"Short"=hex:22,05,01,0c,00,00,00,00
"ShortBad"=hex:22,0c,01,00,00,00,00,00
"SysTime"=hex:d4,07,06,00,02,00,01,00,0c,00,00,00,00,00,00,00
"Big"=hex:d4,07,06,00,02,00,01,00,0c,00,00,00,00,00,00,00,00
"Nav"="20040601"
"NavBad"="20041301"
"NavText"="2004xx01"
"Dos"=dword:30c16000
"DateText"="01.06.2004"
"Multi"=str(7):"a\0b\0"

[Software\\Wild\\Alpha] 1700000000
"Ver"="alpha"
[Software\\Wild\\avx] 1700000000
"Ver"="lower case"
[Software\\Wild\\AVShield 3] 1700000000
"Ver"="shield"
"Name"="n"
"DefDate"="d"
)";

// Holds a Str under the same path as the machine text but with other contents, so a result shows
// which root was read.
const char* const kUser = R"(
[Software\\Vendor\\AV] 1700000000
"Str"="from the user"
)";

// Written to probe the INI reader: a comment line, spaces around a name and its equals sign, a
// quoted value, and a second [MAIN] section that differs from [Main] only in case. A lookup of
// count in main must give 31 (0x1F) from the first section, never 99 from the second. Dos is the
// decimal form of the registry's 0x30c16000.
const char* const kIni = "; a comment line\r\n"
                         "[Main]\r\n"
                         "  Count = 0x1F\r\n"
                         "Name = \"Quoted Value\"\r\n"
                         "Flag=1\r\n"
                         "When=6/1/2004 12:30\r\n"
                         "Nav=20040601\r\n"
                         "Dos=817979392\r\n"
                         "Za=04/06/01,12:30:00\r\n"
                         "ZaNoComma=04/06/01\r\n"
                         "Sys=D4070600020001000C00000000000000\r\n"
                         "Short=2205010C0000\r\n"
                         "Float=1.5\r\n"
                         "Empty=\r\n"
                         "[MAIN]\r\n"
                         "Count=99\r\n";

class Handlers : public ::testing::Test {
protected:
    // An entry of the form path=text makes a file and one ending in a backslash makes a directory.
    // The INI text contains equals signs of its own, so only the first one can part path from
    // contents.
    Handlers()
        : target_(kMachine, kUser,
                  {"C:\\Program Files\\AV\\scan.exe=x", "C:\\Program Files\\AV\\Defs\\",
                   std::string("C:\\Program Files\\AV\\av.ini=") + kIni}) {}

    // Evaluates one value element inside a product that also holds a value REF
    // resolving to the registry path, and returns its result.
    std::string Evaluate(const std::string& element) {
        // Each call loads a fresh document, while log_ belongs to the fixture and keeps growing.
        // Callers that look at the log therefore clear it first.
        TAVDefinitions definitions;
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns a string.
        EXPECT_TRUE(LoadText(definitions, Document(Product("P", element))));
        TAVvalues& values = definitions.Items(0).Values;
        // Zero is required even for rules that find nothing or are badly formed: those problems
        // show up in the value and the log, not in the return code.
        EXPECT_EQ(values.Evaluate(log_.Proc(), nullptr), 0);
        return Show(values.Items(0)->Value());
    }
    // The attrs text is glued directly to the closing quote of VALUETYPE, so it must begin with a
    // space. The more text lands after KEY and carries child elements such as EQUAL or DATEFORMAT.
    static std::string Reg(const std::string& type, const std::string& key,
                           const std::string& more = "", const std::string& attrs = "") {
        return "<REGVAL NAME=\"R\" VALUETYPE=\"" + type + "\"" + attrs +
               "><ROOT>HKEY_LOCAL_MACHINE</ROOT><PATH>Software\\Vendor\\AV</PATH><KEY>" + key +
               "</KEY>" + more + "</REGVAL>";
    }
    // Same conventions as Reg. The section is asked for as main although the file spells it
    // [Main], so each row that finds a value also relies on matching that ignores case.
    static std::string Ini(const std::string& type, const std::string& ident,
                           const std::string& more = "", const std::string& attrs = "") {
        return "<INIVAL NAME=\"I\" VALUETYPE=\"" + type + "\"" + attrs +
               "><FILE>[programfiles]\\AV\\av.ini</FILE><SECTION>main</SECTION><IDENT>" + ident +
               "</IDENT>" + more + "</INIVAL>";
    }

    // Declared first, so it is constructed before the target and the log and destroyed after them.
    // A DATEFORMAT rule changes date settings that outlive the evaluation, which matters to later
    // tests in the same process.
    DateFormatsRestorer formats_;
    SyntheticTarget target_;
    Log log_;
};

// The loops treat an empty message differently. The two value type tests then require exactly the
// Evaluating and Executing lines, while the wildcard test checks nothing about the log.
struct HandlerCase {
    std::string element;
    std::string result;
    std::string message; // a line the log must hold; empty: the log stays empty
};

TEST_F(Handlers, RegistryValueTypes) {
    // A prefix shared by the date rows; each appends the value name and the error text to form the
    // full log line.
    const std::string notFoundDate = "NOT FOUND:Software\\Vendor\\AV\\";
    // EQUAL turns a found value into a Boolean: Num is 31, so EQUAL 31 gives True. Strings compare
    // with case, and a quoted empty string matches an empty value. The comparison is skipped when
    // DEFAULT stands in for a missing value, so DEFAULT x with EQUAL x stays String:x. EXISTS
    // ignores DEFAULT and logs nothing for a missing value. Text read as DATE or NAVDATE gives day
    // zero, 1899-12-30, without a message, but digits that form an impossible date, such as month
    // 13, give Null and a message.
    const HandlerCase cases[] = {
        {Reg("EXISTS", "Str"), "Boolean:True", ""},
        {Reg("EXISTS", "Missing", "", " DEFAULT=\"yes\""), "Boolean:False", ""},
        {Reg("STRING", "Missing", "", " DEFAULT=\"dflt\""), "String:dflt",
         "NOT FOUND:Software\\Vendor\\AV\\Missing"},
        {Reg("STRING", "Missing"), "Null:", "NOT FOUND:Software\\Vendor\\AV\\Missing"},
        {Reg("STRING", "Str"), "String:C:\\Program Files\\AV\\scan.exe", ""},
        {Reg("string", "Str", "", " RETURNPATH=\"extract\""), "String:C:\\Program Files\\AV", ""},
        {Reg("STRING", "Num"), "String:", ""},
        {Reg("STRING", "Multi"), "String:", ""},
        {Reg("INTEGER", "Num"), "Int64:31", ""},
        {Reg("INTEGER", "Str"), "Int64:0", ""},
        {Reg("BOOLEAN", "Num"), "Boolean:True", ""},
        {Reg("BOOLEAN", "Zero"), "Boolean:False", ""},
        {Reg("BOOLEAN", "Str"), "Boolean:False", ""},
        {Reg("FLOAT", "Bin8"), "Double:38139.5", ""},
        {Reg("FLOAT", "Num"), "Null:", ""},
        {Reg("DATE", "Bin8"), "Date:2004-06-01 12:00:00", ""},
        {Reg("DATE", "Str"), "Date:1899-12-30 00:00:00", ""},
        // No date at all (NaN, infinite, beyond year 9999): not a date, never equal to one.
        {Reg("DATE", "BinNaN"), "Null:", notFoundDate + "BinNaN Invalid date and time format"},
        {Reg("DATE", "BinInf"), "Null:", notFoundDate + "BinInf Invalid date and time format"},
        {Reg("DATE", "BinHuge", "<EQUAL>6/1/2004</EQUAL>"),
         "Null:", notFoundDate + "BinHuge Invalid date and time format"},
        {Reg("BINSYSTEMTIME", "SysTime"), "Date:2004-06-01 12:00:00", ""},
        {Reg("BINSYSTEMTIME", "Big"), "Null:", ""},
        {Reg("BINSYSTEMTIME", "Short"), "Null:", ""},
        {Reg("SHORTSYSTEMTIME", "Short"), "Date:2004-06-01 12:00:00", ""},
        {Reg("SHORTSYSTEMTIME", "ShortBad"),
         "Null:", notFoundDate + "ShortBad Invalid date and time format"},
        {Reg("SHORTSYSTEMTIME", "SysTime"), "Null:", ""},
        {Reg("NAVDATE", "Nav"), "Date:2004-06-01 00:00:00", ""},
        {Reg("NAVDATE", "NavBad"), "Null:", notFoundDate + "NavBad Invalid date and time format"},
        {Reg("NAVDATE", "NavText"), "Date:1899-12-30 00:00:00", ""},
        {Reg("DOSDATE", "Dos"), "Date:2004-06-01 12:00:00", ""},
        {Reg("DOSDATE", "Zero"), "Null:", notFoundDate + "Zero Invalid date and time format"},
        {Reg("CILLINDATE", "Zero"), "Date:1970-01-01 00:00:00", ""},
        {Reg("CHKFILE", "Str"), "Boolean:True", ""},
        {Reg("CHKFILE", "Empty"), "Boolean:False", ""},
        {Reg("CHKDIR", "Str", "", " RETURNPATH=\"..\\Defs\""), "Boolean:True", ""},
        {Reg("INTEGER", "Num", "<EQUAL>31</EQUAL>"), "Boolean:True", ""},
        {Reg("STRING", "Str", "<EQUAL>c:\\program files\\av\\scan.exe</EQUAL>"), "Boolean:False",
         ""},
        {Reg("STRING", "Empty", "<EQUAL>\"\"</EQUAL>"), "Boolean:True", ""},
        {Reg("INTEGER", "Num", "<EQUAL>not a number</EQUAL>"), "Null:", ""},
        {Reg("STRING", "Missing", "<EQUAL>x</EQUAL>", " DEFAULT=\"x\""), "String:x",
         "NOT FOUND:Software\\Vendor\\AV\\Missing"},
        {Reg("WHATEVER", "Str"), "Null:", ""},
        {Reg("STRING", "DateText", "<DATEFORMAT>DD.MM.YYYY</DATEFORMAT>"),
         "Date:2004-06-01 00:00:00", ""},
        {Reg("STRING", "Str", "<DATEFORMAT>DD.MM.YYYY</DATEFORMAT>"),
         "String:C:\\Program Files\\AV\\scan.exe",
         notFoundDate + "Str Invalid date and time format"},
        {Reg("STRING", "Empty", "<DATEFORMAT>DD.MM.YYYY</DATEFORMAT><EQUAL>x</EQUAL>"),
         "String:", "NO VALUE at:Software\\Vendor\\AV\\Empty"},
        {Reg("INTEGER", "Num", "<DATEFORMAT>DD.MM.YYYY</DATEFORMAT>"), "Null:",
         "*WARNING:Software\\Vendor\\AV\\Num \"DATEFORMAT\" must be used only with STRING "
         "valuetypes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        // Without this, a line left by an earlier row could satisfy Has for a later one, and the
        // exact comparison would see old lines.
        log_.lines.clear();
        EXPECT_EQ(Evaluate(c.element), c.result);
        if (c.message.empty()) {
            // An exact match, so a stray warning fails the row even when the value is right.
            EXPECT_EQ(log_.Joined(), "Evaluating R\nExecuting R\n");
        } else {
            EXPECT_TRUE(log_.Has(c.message)) << log_.Joined();
        }
    }
}

TEST_F(Handlers, RegistryRootsAndWildcards) {
    // A path may end in a wildcard: AV* has to settle on AVShield 3 rather than avx, and text
    // after the star has no effect, as AVS*ignored shows. A star in KEY works the same way, Def*
    // finding DefDate, yet EXISTS with a bare star gives False. When no key matches, the log
    // quotes the pattern as written. Rows without ROOT read the machine registry.
    const HandlerCase cases[] = {
        {"<REGVAL NAME=\"R\" VALUETYPE=\"STRING\"><ROOT>HKEY_CURRENT_USER</ROOT>"
         "<PATH>Software\\Vendor\\AV</PATH><KEY>Str</KEY></REGVAL>",
         "String:from the user", ""},
        // Root names are exact: anything else reads the machine.
        {"<REGVAL NAME=\"R\" VALUETYPE=\"STRING\"><ROOT>hkey_current_user</ROOT>"
         "<PATH>Software\\Vendor\\AV</PATH><KEY>Str</KEY></REGVAL>",
         "String:C:\\Program Files\\AV\\scan.exe", ""},
        {"<REGVAL NAME=\"R\" VALUETYPE=\"STRING\"><PATH>Software\\Wild\\AV*</PATH>"
         "<KEY>Ver</KEY></REGVAL>",
         "String:shield", ""},
        {"<REGVAL NAME=\"R\" VALUETYPE=\"STRING\"><PATH>Software\\Wild\\AVS*ignored</PATH>"
         "<KEY>Def*</KEY></REGVAL>",
         "String:d", ""},
        {"<REGVAL NAME=\"R\" VALUETYPE=\"STRING\"><PATH>Software\\Wild\\Zed*</PATH>"
         "<KEY>Ver</KEY></REGVAL>",
         "Null:", "NOT FOUND:Software\\Wild\\Zed*\\Ver"},
        {"<REGVAL NAME=\"R\" VALUETYPE=\"EXISTS\"><PATH>Software\\Wild\\AVShield 3</PATH>"
         "<KEY>*</KEY></REGVAL>",
         "Boolean:False", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        log_.lines.clear();
        EXPECT_EQ(Evaluate(c.element), c.result);
        if (!c.message.empty()) {
            EXPECT_TRUE(log_.Has(c.message)) << log_.Joined();
        }
    }
}

TEST_F(Handlers, IniValueTypes) {
    // Failures here differ from the registry ones. A ZADATE without its comma, a SHORTSYSTEMTIME
    // of 12 hex digits and an unsupported type come out as Empty rather than Null, and the
    // unsupported type also logs an error. DATEFORMAT on an INTEGER warns but keeps Int64:31,
    // where the registry handler gives Null. The DATE row for When is read with the month first,
    // so 6/1 is the first of June.
    const HandlerCase cases[] = {
        {Ini("INTEGER", "count"), "Int64:31", ""},
        {Ini("STRING", "Name"), "String:Quoted Value", ""},
        {Ini("BOOLEAN", "Flag"), "Boolean:True", ""},
        {Ini("FLOAT", "Float"), "Double:1.5", ""},
        {Ini("FLOAT", "Name"), "Double:0", ""},
        {Ini("DATE", "When"), "Date:2004-06-01 12:30:00", ""},
        {Ini("DATE", "Name", "<EQUAL>0</EQUAL>"), "Date:1899-12-30 00:00:00", ""},
        {Ini("NAVDATE", "Nav"), "Date:2004-06-01 00:00:00", ""},
        {Ini("DOSDATE", "Dos"), "Date:2004-06-01 12:00:00", ""},
        {Ini("DOSDATE", "Flag"), "Null:", "NOT FOUND:[main]:Flag Invalid date and time format"},
        {Ini("ZADATE", "Za"), "Date:2004-06-01 12:30:00", ""},
        {Ini("ZADATE", "ZaNoComma"), "Empty:", ""},
        {Ini("BINSYSTEMTIME", "Sys"), "Date:2004-06-01 12:00:00", ""},
        {Ini("SHORTSYSTEMTIME", "Short"), "Empty:", ""},
        {Ini("CHKFILE", "Name"), "Boolean:False", ""},
        {Ini("STRING", "Nope", "", " DEFAULT=\"d\""), "String:d", "NOT FOUND:[main]:Nope"},
        {Ini("INTEGER", "Flag", "<EQUAL>1</EQUAL>"), "Boolean:True", ""},
        {Ini("CILLINDATE", "Flag"),
         "Empty:", "*ERROR I: Unknown ValueType CILLINDATE for [main]:Flag"},
        {Ini("STRING", "Empty", "<DATEFORMAT>YYYY-MM-DD</DATEFORMAT><EQUAL>x</EQUAL>"),
         "String:", "NO VALUE at [main]:Empty"},
        {Ini("INTEGER", "Count", "<DATEFORMAT>HH:NN</DATEFORMAT>"), "Int64:31",
         "*WARNING:[main]:Count \"DATEFORMAT\" must be used only with STRING valuetypes"},
        // A missing file: unassigned, no message, and unequal to true.
        {"<INIVAL NAME=\"I\" VALUETYPE=\"INTEGER\"><FILE>[windows]\\none.ini</FILE>"
         "<SECTION>main</SECTION><IDENT>Flag</IDENT><EQUAL>1</EQUAL></INIVAL>",
         "Empty:", ""},
        {"<INIVAL NAME=\"I\" VALUETYPE=\"INTEGER\"><FILE>[nosuchfolder]\\av.ini</FILE>"
         "<SECTION>main</SECTION><IDENT>Flag</IDENT></INIVAL>",
         "Empty:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        log_.lines.clear();
        EXPECT_EQ(Evaluate(c.element), c.result);
        if (c.message.empty()) {
            EXPECT_EQ(log_.Joined(), "Evaluating I\nExecuting I\n");
        } else {
            EXPECT_TRUE(log_.Has(c.message)) << log_.Joined();
        }
    }
    // An unassigned variant must not equal true, or a rule whose file is missing could pass for a
    // match.
    EXPECT_FALSE(VarEquals(TVariant(), TVariant::Boolean(true)));
}

// An INI file name that leads to a FIFO or a device fails the rule with what was found;
// the read neither waits for a writer nor takes the FIFO for an empty file.
TEST_F(Handlers, IniFileThatIsNoRegularFileFailsTheRule) {
    // The fixture's scan.exe already brought the AV folder into being, which matters because
    // mkfifo creates no parent directories.
    const std::string fifo = target_.HostPath("C:\\Program Files\\AV\\pipe.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Spelled out rather than sent through Evaluate, since that helper expects a zero return and
    // this rule must give a nonzero one.
    TAVDefinitions definitions;
    ASSERT_TRUE(LoadText(definitions,
                         Document(Product("P", "<INIVAL NAME=\"I\" VALUETYPE=\"STRING\"><FILE>"
                                               "[programfiles]\\AV\\pipe.ini</FILE><SECTION>"
                                               "main</SECTION><IDENT>Flag</IDENT></INIVAL>"))));
    TAVvalues& values = definitions.Items(0).Values;
    EXPECT_NE(values.Evaluate(log_.Proc(), nullptr), 0);
    // The return code only says that the rule failed. Opening the same name directly exposes the
    // exception, whose text must say what was found.
    try {
        TIniFile ini(u"C:\\Program Files\\AV\\pipe.ini");
        // Reached only if the constructor returns normally, which would mean the FIFO was accepted
        // as a file.
        ADD_FAILURE() << "read";
    } catch (const WideException& e) {
        EXPECT_NE(std::string(e.what()).find("pipe.ini is a FIFO or a device, not a file"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(Handlers, ADateFormatLeavesItsSeparatorsForTheRestOfTheRun) {
    // Evaluated mainly for its side effect: the format's dot becomes the process-wide date
    // separator and stays so afterwards.
    EXPECT_EQ(Evaluate(Reg("STRING", "DateText", "<DATEFORMAT>DD.MM.YYYY</DATEFORMAT>")),
              "Date:2004-06-01 00:00:00");
    const TDateFormats after = CurrentDateFormats();
    EXPECT_EQ(after.DateSeparator, u'.');
    EXPECT_EQ(after.ShortDateFormat, u"m/d/yyyy") << "the format itself comes back";
    double d = 0;
    // The short format is still m/d/yyyy but its slash now stands for the current separator, so
    // the dotted text parses and the slashed one no longer does.
    EXPECT_TRUE(TryStrToDateTime(u"6.1.2004", d));
    EXPECT_FALSE(TryStrToDateTime(u"6/1/2004", d));
}

TEST_F(Handlers, ReferencesAndSpecialFoldersInFileNames) {
    TAVDefinitions definitions;
    ASSERT_TRUE(LoadText(definitions, Document(Product("P", R"(
        <REGVAL NAME="DIR" VALUETYPE="STRING" RETURNPATH="extract">
          <PATH>Software\Vendor\AV</PATH><KEY>Str</KEY></REGVAL>
        <REGVAL NAME="NULL" VALUETYPE="STRING"><PATH>Software\Vendor\AV</PATH><KEY>No</KEY></REGVAL>
        <TESTVAL NAME="SELF" KIND="string">&#60;SELF&#62;</TESTVAL>
        <INIVAL NAME="I" VALUETYPE="INTEGER"><FILE> <REF>DIR</REF>\av.ini </FILE>
          <SECTION>Main</SECTION><IDENT>Count</IDENT></INIVAL>)"))));
    RegisterTestHandler();
    TAVvalues& values = definitions.Items(0).Values;
    ASSERT_EQ(values.Evaluate(log_.Proc(), nullptr), 0);
    // DIR gives C:\Program Files\AV, so the name becomes its av.ini, where Count is 0x1F, or 31.
    EXPECT_EQ(Show(values.FindValue(u"I")->Value()), "Int64:31");
    TAVValue& any = *values.Items(0);
    log_.lines.clear();
    // SELF's value is again a reference to SELF, so searching the output a second time would never
    // come to an end.
    EXPECT_EQ(SubstituteRefs(any, u"<DIR>\\<SELF>\\x", log_.Proc(), nullptr),
              u"C:\\Program Files\\AV\\<SELF>\\x")
        << "substituted text is not searched again";
    // One unresolved reference empties the whole text, although DIR resolved. A partly filled path
    // could otherwise point at some other file.
    EXPECT_EQ(SubstituteRefs(any, u"<DIR>\\<NULL>\\x", log_.Proc(), nullptr), u"");
    EXPECT_TRUE(log_.Has("NOT FOUND: Reference to NULL wasn't solved.")) << log_.Joined();
    // The closing bracket comes before the opening one, so there is no reference and the text
    // passes through unchanged, even with an empty log callback.
    EXPECT_EQ(SubstituteRefs(any, u"a>b<c", {}, nullptr), u"a>b<c");
    // Folder names match without regard to case and outer blanks are dropped. An unknown name
    // stays in its brackets here, while SpecialFolder itself returns an empty string for it.
    EXPECT_EQ(ExpandFileName(any, u" [WINDOWS]\\[nosuchfolder]\\x.ini "),
              u"C:\\windows\\[nosuchfolder]\\x.ini");
    EXPECT_EQ(ExpandFileName(any, u"[programfiles]\\Vendor\\av.log"),
              u"C:\\Program Files\\Vendor\\av.log");
    EXPECT_EQ(SpecialFolder(u"commonfiles"), u"C:\\Program Files\\Common Files");
    EXPECT_EQ(SpecialFolder(u"nosuchfolder"), u"");
}

// A D: system drive whose registry has no "ProgramFilesDir".
TEST(SpecialFolders, ProgramFilesFallsBackToTheSystemDrive) {
    ScratchDir dir;
    // The prefix is written by hand because its system drive must be D:. SystemRoot is what names
    // that drive. This is an ordinary literal, so four backslashes become the two the .reg form
    // needs.
    WriteFile(dir / "system.reg",
              "WINE REGISTRY Version 2\n\n#arch=win32\n\n"
              "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion] 1700000000\n"
              "\"CurrentBuildNumber\"=\"2600\"\n\"CurrentVersion\"=\"5.1\"\n"
              "\"SystemRoot\"=\"D:\\\\WINDOWS\"\n"
              "[System\\\\CurrentControlSet\\\\Control\\\\ProductOptions] 1700000000\n"
              "\"ProductType\"=\"WinNT\"\n");
    WriteFile(dir / "user.reg", "WINE REGISTRY Version 2\n");
    WriteFile(dir / "userdef.reg", "WINE REGISTRY Version 2\n");
    std::filesystem::create_directories(dir / "drive_d/WINDOWS");
    std::filesystem::create_directories(dir / "dosdevices");
    // The link target is relative to the dosdevices folder that holds the link, so it leads to
    // drive_d beside it.
    std::filesystem::create_directory_symlink("../drive_d", dir / "dosdevices/d:");
    InitializePlatform(host::Target::Open(dir.Path()));
    TAVvalues values;
    // Never evaluated; it only supplies the value argument that ExpandFileName takes.
    TAVValue& value = values.Add();
    EXPECT_EQ(SpecialFolder(u"programfiles"), u"D:\\Program Files");
    EXPECT_EQ(ExpandFileName(value, u"[programfiles]\\Vendor\\av.log"),
              u"D:\\Program Files\\Vendor\\av.log");
    // Unlike programfiles, this fallback does not follow the system drive: it stays on c: in lower
    // case.
    EXPECT_EQ(SpecialFolder(u"commonfiles"), u"c:\\program files\\common files");
    // Swaps the target out before the scratch directory goes, so the platform is not left pointing
    // at deleted files. The checks above are EXPECTs, so a failed one still reaches this line.
    InitializePlatform(host::Target::Empty());
}

TEST(ReturnPath, Modes) {
    struct Case {
        const char16_t* text;
        const char16_t* mode;
        const char16_t* result;
    };
    const Case cases[] = {
        {u"C:\\Program Files\\AV\\scan.exe", u"EXTRACT", u"C:\\Program Files\\AV"},
        {u"C:\\scan.exe", u"extract", u"C:"},
        {u"C:\\AV\\scan.exe /quiet /x", u"cmdlineextract", u"C:\\AV"},
        {u"C:\\Program Files\\AV\\scan.exe", u"..\\Defs", u"C:\\Program Files\\AV\\Defs"},
        {u"C:\\Program Files\\AV\\", u"..\\Defs", u"C:\\Program Files\\Defs\\"},
        {u"C:\\AV\\", u"Defs\\", u"C:\\AV\\Defs\\"},
        {u"C:\\AV", u"Defs\\", u"C:\\AV\\Defs"},
        {u"C:\\AV\\bin\\x.exe", u"..\\..\\Defs", u"C:\\AV\\Defs"},
        {u"x.exe", u"..\\Defs", u"Defs"},
        {u"", u"..\\Defs", u""},
        {u"C:\\AV\\x.exe", u"", u"C:\\AV\\x.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplyReturnPath(c.text, c.mode), c.result)
            << ToUtf8(c.text) << " " << ToUtf8(c.mode);
}

} // namespace
} // namespace vm::test
