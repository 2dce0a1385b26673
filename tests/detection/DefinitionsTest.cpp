/*
 * Checks how definitions XML turns into products and values, and how those values are evaluated.
 * The load tests feed TAVDefinitions from text, a scratch file or a registered resource and look
 * at what it holds afterwards, also after a refused load. The evaluation tests load one product
 * through a fixture, run its values with the TESTVAL handler and compare the result code, the log
 * and the state left behind. Handlers live in a process-wide registry, so the fixture registers
 * TESTVAL before a test runs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "detection/AVAppInfo.h"
#include "tests/detection/DetectionTestSupport.h"
#include "tests/support/TestTarget.h"

namespace vm::test {
namespace {

// The known starting state for the failure tests: one product, so a count of 1 afterwards means it
// was kept and 0 that it was dropped.
const std::string kOneProduct =
    Document(Product("Alpha", "<TESTVAL NAME=\"INSTALLED\" KIND=\"bool\">true</TESTVAL>"));

// Two kinds of failure are told apart. A missing file or text that is not well-formed XML makes
// the load return false and keeps the earlier product, while a well-formed document with the wrong
// version raises and leaves no products. The version is compared as text, so 2.30 is not 2.3.
TEST(DefinitionsLoad, FailuresKeepTheProductsOrRaiseTheVersionError) {
    struct Case {
        const char* what;
        const char* content; // nullptr: no file at all
        bool loaded;
        const char* error; // the version error's message, if one is raised
    };
    const Case cases[] = {
        {"missing file", nullptr, false, nullptr},
        {"unclosed element", "<DEFINITIONS VERSION=\"2.3\"><AVAPP>", false, nullptr},
        {"bare ampersand", "<DEFINITIONS VERSION=\"2.3\">a & b</DEFINITIONS>", false, nullptr},
        {"bad character reference", "<DEFINITIONS VERSION=\"2.3\">&#0;</DEFINITIONS>", false,
         nullptr},
        {"two roots", "<DEFINITIONS VERSION=\"2.3\"/><DEFINITIONS VERSION=\"2.3\"/>", false,
         nullptr},
        {"empty file", "", false, nullptr},
        {"version 2.30", "<DEFINITIONS VERSION=\"2.30\"><AVAPP/></DEFINITIONS>", false,
         "Wrong XML version, 2.3 expected. 2.30 found."},
        {"no version", "<DEFINITIONS><AVAPP/></DEFINITIONS>", false,
         "Wrong XML version, 2.3 expected. ? found."},
        {"version of another attribute case", "<DEFINITIONS version=\"2.3\"/>", false,
         "Wrong XML version, 2.3 expected. ? found."},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TAVDefinitions definitions;
        ASSERT_TRUE(LoadText(definitions, kOneProduct));
        const std::string path = dir / "definitions.xml";
        // All rows share one path, so the previous row's file has to go before a row that expects
        // none.
        std::remove(path.c_str());
        if (c.content)
            WriteFile(path, c.content);
        if (c.error) {
            try {
                definitions.LoadFromFile(FromUtf8(path));
                // Without this, a load that returned normally would skip the catch block and the
                // message would go unchecked.
                ADD_FAILURE() << "no version error";
            } catch (const WideException& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            EXPECT_EQ(definitions.Count(), 0);
        } else {
            EXPECT_EQ(definitions.LoadFromFile(FromUtf8(path)), c.loaded);
            EXPECT_EQ(definitions.Count(), 1) << "the products stay as they were";
            EXPECT_EQ(definitions.Version(), u"2.3");
        }
    }
}

TEST(DefinitionsLoad, RefusalsSayWhy) {
    const struct {
        const char* what;
        const char* content;        // nullptr: no file at all
        std::uintmax_t sparseBytes; // else a file of this many zero bytes
        const char* error;          // the start of LoadError()
    } cases[] = {
        {"missing file", nullptr, 0, "the file does not exist"},
        {"200 MB rules file", nullptr, 200u << 20,
         "the file is larger than 67108864 bytes (209715200 bytes)"},
        {"unclosed element", "<DEFINITIONS VERSION=\"2.3\"><AVAPP>", 0, "not well-formed XML: "},
        {"two roots", "<DEFINITIONS VERSION=\"2.3\"/><DEFINITIONS VERSION=\"2.3\"/>", 0,
         "not well-formed XML"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "definitions.xml";
        std::remove(path.c_str());
        if (c.content)
            WriteFile(path, c.content);
        // resize_file needs an existing file, so an empty one is written first and then extended
        // with zero bytes. 200u << 20 is 209715200, which is over the limit of 67108864 (64 << 20)
        // quoted in the expected message.
        if (c.sparseBytes) {
            WriteFile(path, "");
            std::filesystem::resize_file(path, c.sparseBytes);
        }
        TAVDefinitions definitions;
        EXPECT_FALSE(definitions.LoadFromFile(FromUtf8(path)));
        // rfind with position 0 can match at index 0 alone, so this tests for a prefix and leaves
        // the rest of an XML error's text free.
        EXPECT_EQ(definitions.LoadError().rfind(c.error, 0), 0u) << definitions.LoadError();
        ASSERT_TRUE(LoadText(definitions, kOneProduct));
        EXPECT_EQ(definitions.LoadError(), "") << "a load that succeeds clears it";
    }
}

TEST(DefinitionsLoad, ReadsProductsAtAnyDepthWithTheirNamesAndValues) {
    TAVDefinitions definitions;
    ASSERT_TRUE(LoadText(definitions, Document(R"(
      <AVAPP CATEGORY="ANTISPYWARE">
        <APPNAMES>First</APPNAMES> <VERS>1.0</VERS>
        <REGVAL NAME="INSTALLED" VALUETYPE="EXISTS">own text<PATH>Software\X</PATH></REGVAL>
      </AVAPP>
      <GROUP><SUB><AVAPP><APPNAMES>Deep</APPNAMES></AVAPP></SUB></GROUP>)")));
    EXPECT_EQ(definitions.Version(), u"2.3");
    ASSERT_EQ(definitions.Count(), 2);
    const TAvDefinition& first = definitions.Items(0);
    EXPECT_EQ(first.AppNames, u"First");
    EXPECT_EQ(first.Versions, u"1.0");
    EXPECT_EQ(first.Category, u"ANTISPYWARE");
    ASSERT_EQ(first.Values.Count(), 1) << "whitespace between elements is no value";
    const TAVValue& v = *first.Values.Items(0);
    EXPECT_EQ(v.ValueMethod, u"REGVAL");
    EXPECT_EQ(v.NameAttr(), u"INSTALLED");
    // Attributes and child elements both become name=value lines ended by CR LF, while text
    // directly inside the element goes to Content.
    EXPECT_EQ(v.Attributes.Text(), u"NAME=INSTALLED\r\nVALUETYPE=EXISTS\r\n");
    EXPECT_EQ(v.Parameters.Text(), u"PATH=Software\\X\r\n");
    EXPECT_EQ(v.Content, u"own text");
    EXPECT_EQ(definitions.Items(1).AppNames, u"Deep");
    EXPECT_EQ(definitions.Items(1).Category, u"");
    // The two ends differ: index -1 gives a null pointer, while an index equal to the count
    // raises.
    EXPECT_EQ(first.Values.Items(-1), nullptr);
    EXPECT_THROW(first.Values.Items(1), WideException);
}

// Texts leave entity references out; parameters turn the five predefined ones (any
// case) into their characters; character references are text everywhere.
TEST(DefinitionsLoad, AssemblesParametersFromTextReferencesAndEntities) {
    TAVDefinitions definitions;
    ASSERT_TRUE(LoadText(definitions, Document(R"(
      <AVAPP><APPNAMES>Tom &amp; Jerry&#33;</APPNAMES>
        <REGVAL NAME="V" ATTR="a&amp;b">
          <PATH>Software\<REF>InstallDir</REF>\Bin</PATH>
          <KEY>&amp;&LT;&gt;&Apos;&quot;&#65;&#x42;&custom;<OTHER>x</OTHER><![CDATA[<c>]]></KEY>
          <EMPTY></EMPTY><SELFCLOSED/>
          <DUP>one</DUP><DUP>two</DUP>
          <REFTEXT><REF>a&amp;b</REF></REFTEXT>
        </REGVAL>
      </AVAPP>)")));
    const TAvDefinition& product = definitions.Items(0);
    // The entity is dropped but the spaces around it stay, hence two spaces; character reference
    // 33 becomes the exclamation mark.
    EXPECT_EQ(product.AppNames, u"Tom  Jerry!");
    const TAVValue& v = *product.Values.Items(0);
    EXPECT_EQ(v.Attributes.Values(u"ATTR"), u"a&b");
    EXPECT_EQ(v.Parameters.Values(u"PATH"), u"Software\\<InstallDir>\\Bin");
    // KEY is read left to right: the five predefined entities give their characters, codes 65 and
    // hex 42 give A and B, the unknown entity custom and the child element OTHER add nothing, and
    // the CDATA section is taken literally.
    EXPECT_EQ(v.Parameters.Values(u"KEY"), u"&<>'\"AB<c>");
    EXPECT_EQ(v.Parameters.IndexOfName(u"EMPTY"), -1);
    EXPECT_EQ(v.Parameters.IndexOfName(u"SELFCLOSED"), -1);
    EXPECT_EQ(v.Parameters.Values(u"DUP"), u"two");
    // Inside REF the rule for texts applies even within a parameter, so the entity is left out and
    // the name becomes ab.
    EXPECT_EQ(v.Parameters.Values(u"REFTEXT"), u"<ab>");
}

TEST(DefinitionsLoad, OptionChildrenBecomeOptionsNeverParameters) {
    TAVDefinitions definitions;
    ASSERT_TRUE(LoadText(definitions, Document(R"(
      <AVAPP>
        <option NAME="CHOICE" CONDITION="biggest">text
          <REGVAL NAME="O1"><PATH>p1</PATH></REGVAL>
          <OPTION NAME="O2"><INIVAL NAME="O21"/></OPTION>
        </option>
        <REGVAL NAME="AFTER"/>
      </AVAPP>)")));
    const TAVvalues& values = definitions.Items(0).Values;
    // Options are also listed in the flat value list, in document order: CHOICE, its options O1
    // and O2, O21 nested in O2, then AFTER.
    ASSERT_EQ(values.Count(), 5);
    std::u16string order;
    for (int i = 0; i < values.Count(); ++i)
        order += values.Items(i)->NameAttr() + (values.Items(i)->IsOption ? u"* " : u" ");
    EXPECT_EQ(order, u"CHOICE O1* O2* O21* AFTER ");
    const TAVValue& choice = *values.Items(0);
    EXPECT_EQ(choice.Parameters.Count(), 0);
    ASSERT_EQ(choice.OptionList.size(), 2u);
    EXPECT_EQ(choice.OptionList[0]->NameAttr(), u"O1");
    EXPECT_EQ(choice.OptionList[0]->Parameters.Values(u"PATH"), u"p1");
    ASSERT_EQ(choice.OptionList[1]->OptionList.size(), 1u);
    EXPECT_EQ(choice.OptionList[1]->OptionList[0]->NameAttr(), u"O21");
    EXPECT_EQ(values.FindValue(u"O1"), nullptr) << "FindValue skips options";
    // The flat list and OptionList point to the same objects, so the addresses can be compared.
    EXPECT_EQ(values.FindByExactName(u"O1"), choice.OptionList[0]);
}

TEST(DefinitionsLoad, ResourcesAreFoundByNameOrRaise) {
    TAVDefinitions definitions;
    RegisterDefinitionsResource(u"DEFS_TEST", kOneProduct);
    EXPECT_TRUE(definitions.LoadFromResource(u"defs_test"));
    EXPECT_EQ(definitions.Count(), 1);
    EXPECT_EQ(definitions.FileName(), u"");
    // An unknown name raises instead of returning false; TDetect::LoadFromResource gives false for
    // it.
    EXPECT_THROW(definitions.LoadFromResource(u"NO_SUCH_RESOURCE"), WideException);
}

// Loads one product from a string of value elements and captures the log of its evaluation.
// definitions_ owns the values that Load returns a reference to, so they outlive the call.
class Evaluation : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestHandler(); }
    TAVvalues& Load(const std::string& values) {
        EXPECT_TRUE(LoadText(definitions_, Document(Product("P", values))));
        return definitions_.Items(0).Values;
    }
    TAVDefinitions definitions_;
    Log log_;
};

// BASE runs twice: first because USER refers to it, before USER itself executes, and again when
// its own turn in the list comes.
TEST_F(Evaluation, DependenciesRunFirstAndAgainForEachUser) {
    TAVvalues& values = Load(R"(
        <TESTVAL NAME="USER" KIND="string"><P><REF>BASE</REF>\x</P></TESTVAL>
        <TESTVAL NAME="BASE" KIND="int">7</TESTVAL>)");
    EXPECT_EQ(values.Evaluate(log_.Proc(), nullptr), 0);
    // A run that gets to its end resets the index to -1; the tests below show it keeping the
    // position of the value that stopped it.
    EXPECT_EQ(values.CurrentIndex(), -1);
    EXPECT_EQ(log_.Joined(), "Evaluating USER\nSolving USER dependencies\nEvaluating BASE\n"
                             "Executing BASE\nExecuting USER\nEvaluating BASE\nExecuting BASE\n");
    EXPECT_EQ(Show(values.FindValue(u"base")->Value()), "Int64:7") << "FindValue ignores case";
}

TEST_F(Evaluation, ReferencesResolveCaseSensitively) {
    TAVvalues& values = Load(R"(
        <TESTVAL NAME="INSTALLED" KIND="bool">true</TESTVAL>
        <TESTVAL NAME="USER"><P>x<REF>installed</REF></P><Q>no reference</Q></TESTVAL>)");
    // An unresolved reference is logged but doesn't stop the run, so the result is still 0.
    EXPECT_EQ(values.Evaluate(log_.Proc(), nullptr), 0);
    EXPECT_TRUE(log_.Has("*ERROR USER: Can't solve <REF> tag \"installed\"")) << log_.Joined();
    EXPECT_FALSE(values.FindValue(u"USER")->Dependencies().has_value());
}

TEST_F(Evaluation, CircularReferenceStopsWithResultOne) {
    TAVvalues& values = Load(R"(
        <TESTVAL NAME="A"><P><REF>B</REF></P></TESTVAL>
        <TESTVAL NAME="B"><P><REF>A</REF></P></TESTVAL>
        <TESTVAL NAME="C">never evaluated</TESTVAL>)");
    EXPECT_EQ(values.Evaluate(log_.Proc(), nullptr), 1);
    EXPECT_TRUE(log_.Has("*ERROR: Circular <REF> to A")) << log_.Joined();
    EXPECT_FALSE(log_.Has("Evaluating C"));
    // A started the chain, so the index stays at 0, and both values in the circle carry the error
    // of solving A.
    EXPECT_EQ(values.CurrentIndex(), 0);
    EXPECT_EQ(values.FindValue(u"A")->LastError, u"Solving TESTVAL:A");
    EXPECT_EQ(values.FindValue(u"B")->LastError, u"Solving TESTVAL:A");
    EXPECT_TRUE(values.FindValue(u"A")->Value().IsNull());
}

TEST_F(Evaluation, HandlerErrorsGiveThreeAndUnknownMethodsStayNull) {
    TAVvalues& failing = Load(R"(
        <FILEVAL NAME="F"/><NOSUCH NAME="N"/>
        <TESTVAL NAME="T" KIND="throw"/>)");
    // N has no handler and is passed over with a log line; T's handler throws, which gives result
    // 3 and leaves the index at 2.
    EXPECT_EQ(failing.Evaluate(log_.Proc(), nullptr), 3);
    // FILEVAL has its handler now: it runs and reports the missing file name.
    EXPECT_TRUE(log_.Has("*ERROR F: Can't resolve filename")) << log_.Joined();
    EXPECT_TRUE(log_.Has("*ERROR N: Can't find a Value Handler for tag \"NOSUCH\""));
    EXPECT_TRUE(failing.FindValue(u"N")->Value().IsNull());
    EXPECT_EQ(failing.FindValue(u"T")->LastError, u"Solving TESTVAL:T");
    EXPECT_EQ(failing.CurrentIndex(), 2);
}

// V0 refers to V1 and so on up to V4999, which refers to V5000, a name that isn't defined. An
// undefined name alone gives 0, as the case-sensitivity test shows, so the 3 comes from the depth
// of the chain.
TEST_F(Evaluation, AVeryLongReferenceChainFailsInsteadOfOverflowing) {
    std::string values;
    for (int i = 0; i < 5000; ++i)
        values += "<TESTVAL NAME=\"V" + std::to_string(i) + "\"><P><REF>V" + std::to_string(i + 1) +
                  "</REF></P></TESTVAL>";
    EXPECT_EQ(Load(values).Evaluate(), 3);
}

TEST(ValueHandlerRegistry, StandardNamesInOrder) {
    const auto handlers = ValueHandlers();
    const char16_t* expected[] = {u"REGVAL", u"INIVAL",  u"FILEVAL", u"OLEVAL",
                                  u"LOGVAL", u"TASKVAL", u"OPTION"};
    // At least seven, not exactly: TESTVAL may already be registered in the same process. ASSERT
    // stops the test if there are fewer, since the loops below index the first seven.
    ASSERT_GE(handlers.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(handlers[i].Name, expected[i]);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_TRUE(handlers[i].Handler) << ToUtf8(expected[i]);
}

} // namespace
} // namespace vm::test
