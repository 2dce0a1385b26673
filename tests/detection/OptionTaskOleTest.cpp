// OPTION choices, TASKVAL against a process the test starts, OLEVAL and the
// active-protection client against the target's class registrations.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "detection/AVCommunicator.h"
#include "detection/ValueHandlers.h"
#include "platform/Platform.h"
#include "tests/detection/DetectionTestSupport.h"
#include "tests/support/TestTarget.h"

// Declared at global scope because the same line inside vm::test would name a different variable.
// It passes the test's own environment to the spawned process.
extern char** environ;

namespace vm::test {
namespace {

namespace fs = std::filesystem;

// Keeps the log with the result, so each evaluation starts with an empty log and needs no clearing
// between rows.
struct EvaluatedValue {
    std::string result;
    Log log;
};

// Evaluates the first value of a product made of the given elements.
EvaluatedValue EvaluateFirst(const std::string& elements) {
    RegisterTestHandler();
    TAVDefinitions definitions;
    EXPECT_TRUE(LoadText(definitions, Document(Product("P", elements))));
    // A reference into definitions, so the value is turned into a string before that local is
    // destroyed.
    TAVvalues& values = definitions.Items(0).Values;
    EvaluatedValue out;
    EXPECT_EQ(values.Evaluate(out.log.Proc(), nullptr), 0);
    out.result = Show(values.Items(0)->Value());
    return out;
}

std::string Opt(const std::string& kind, const std::string& text = "") {
    return "<TESTVAL KIND=\"" + kind + "\">" + text + "</TESTVAL>";
}

TEST(OptionValue, Conditions) {
    struct Case {
        const char* condition;
        std::string options;
        const char* result;
    };
    const std::string t = Opt("bool", "true"), f = Opt("bool", "false"), null = Opt("null");
    // Null options are skipped, and the result is Null only when nothing else is left. nonnull
    // takes the last option that is not Null: 1, Null, 2 gives 2. biggest and smallest compare
    // across types, so among 5, Null, text 2 and integer 2 the text wins as the earlier of two
    // equals. Condition names ignore case.
    const Case cases[] = {
        {"and", t + f + t, "Boolean:False"},
        {"and", t + null + t, "Boolean:True"},
        {"AND", null + null, "Null:"},
        {"or", f + null + t, "Boolean:True"},
        {"or", f + f, "Boolean:False"},
        {"or", t + f, "Boolean:True"},
        {"nonnull", Opt("int", "1") + null + Opt("int", "2"), "Int64:2"},
        {"nonnull", Opt("int", "1") + null, "Int64:1"},
        // Ties keep the earlier option: the integer, not the equal text after it.
        {"biggest", Opt("int", "3") + Opt("int", "7") + Opt("string", "7") + null, "Int64:7"},
        {"biggest", Opt("date", "2004-05-01") + Opt("date", "2004-06-01"),
         "Date:2004-06-01 00:00:00"},
        {"smallest", Opt("int", "5") + null + Opt("string", "2") + Opt("int", "2"), "String:2"},
        {"Smallest", null, "Null:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.condition) + " " + c.options);
        const EvaluatedValue v =
            EvaluateFirst("<OPTION NAME=\"O\" CONDITION=\"" + std::string(c.condition) + "\">" +
                          c.options + "</OPTION>");
        EXPECT_EQ(v.result, c.result);
        // Also catches syntax errors, which contain the same word, so a row cannot reach the right
        // value through a rejected condition.
        EXPECT_FALSE(v.log.Joined().find("ERROR") != std::string::npos) << v.log.Joined();
    }
}

TEST(OptionValue, SyntaxErrors) {
    // A malformed OPTION gives Null and a log line, yet the evaluation as a whole still returns
    // zero, which EvaluateFirst checks.
    EvaluatedValue v =
        EvaluateFirst("<OPTION NAME=\"O\" CONDITION=\"median\">" + Opt("int", "1") + "</OPTION>");
    EXPECT_EQ(v.result, "Null:");
    EXPECT_TRUE(v.log.Has("*SYNTAX ERROR O: Unknown SELECT method")) << v.log.Joined();
    v = EvaluateFirst("<OPTION NAME=\"O\" CONDITION=\"or\"/>");
    EXPECT_EQ(v.result, "Null:");
    EXPECT_TRUE(
        v.log.Has("*SYNTAX ERROR O: The OPTION tag must have at least one child value tags!"))
        << v.log.Joined();
}

// A copy of sleep started from the target's drive, killed when the object goes.
class TargetProcess {
public:
    // The program has to lie on the target's own drive for its host path to translate into a
    // Windows path that a rule can name.
    TargetProcess(const SyntheticTarget& target, const std::string& windowsPath) {
        const std::string program = target.HostPath(windowsPath);
        fs::create_directories(fs::path(program).parent_path());
        fs::copy_file("/bin/sleep", program);
        fs::permissions(program, fs::perms::owner_all);
        // posix_spawn takes pointers to mutable characters, so the arguments live in named strings
        // that last through the call. The 30 seconds also limit how long the process can linger if
        // Stop is never reached.
        std::string arg0 = program;
        std::string arg1 = "30";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        // On failure the child's id is unspecified, so it is reset to zero, the value that Started
        // and Stop read as no process.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = 0;
        // Its image is the copy once the exe link names it and the copy is mapped (the
        // link changes a moment before the new image is mapped, and the task's path comes
        // from the mapped image).
        for (int i = 0; pid_ && i < 500; ++i) {
            std::error_code ec;
            const std::string proc = "/proc/" + std::to_string(pid_);
            std::ifstream maps(proc + "/maps");
            const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
            // The exe link shows a fully resolved path, so the program path is made canonical
            // before comparing. If the link cannot be read, the error overload returns an empty
            // path and the loop tries again.
            if (fs::read_symlink(proc + "/exe", ec) == fs::canonical(program) &&
                mapped.find(fs::canonical(program).string()) != std::string::npos)
                break;
            ::usleep(10000);
        }
    }
    ~TargetProcess() { Stop(); }
    bool Started() const { return pid_ != 0; }
    // Waiting after the kill reaps the child, so no zombie remains in the process list. Clearing
    // the id makes a second call harmless, which the destructor relies on after a test has called
    // Stop itself. It also keeps kill from being given zero, which would signal the whole process
    // group.
    void Stop() {
        if (pid_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

private:
    pid_t pid_ = 0;
};

TEST(TaskValue, FindsAProcessStartedByTheTest) {
    SyntheticTarget target;
    // Declared after the target so that it is destroyed first, ending the process before the drive
    // it runs from goes away.
    TargetProcess process(target, "C:\\Tools\\Watcher7.exe");
    ASSERT_TRUE(process.Started());
    const auto task = [](const std::string& name) {
        return EvaluateFirst("<TASKVAL NAME=\"T\"><TASKNAME>" + name + "</TASKNAME></TASKVAL>")
            .result;
    };
    // A bare name matches the file name without regard to case but needs its extension; a name
    // with a folder must match the whole path.
    EXPECT_EQ(task("watcher7.exe"), "Boolean:True");
    EXPECT_EQ(task("c:\\tools\\WATCHER7.EXE"), "Boolean:True") << "the whole Windows path";
    EXPECT_EQ(task("C:\\Other\\Watcher7.exe"), "Boolean:False");
    EXPECT_EQ(task("Watcher7"), "Boolean:False");
    const EvaluatedValue missing = EvaluateFirst("<TASKVAL NAME=\"T\"/>");
    EXPECT_EQ(missing.result, "Null:");
    EXPECT_TRUE(missing.log.Has("*SYNTAX ERROR T: TASKNAME missing")) << missing.log.Joined();
    // Stop returns only once the child has been reaped, so the next check does not race with its
    // exit.
    process.Stop();
    EXPECT_FALSE(IsTaskRunning(u"Watcher7.exe"));
}

// Two separate registrations: a program name that leads to a class id, used by the OLEVAL test,
// and the class key that the active-protection client needs.
const char* const kClasses = R"(
[Software\\Classes\\Vendor.Control\\CLSID] 1700000000
@="{11111111-2222-3333-4444-555555555555}"
[Software\\Classes\\CLSID\\{07D393E6-BB61-4063-8B5F-9C3E734D2FEC}] 1700000000
@="ActiveProtection2"
)";

TEST(OleValue, RegisteredAndUnregisteredIds) {
    SyntheticTarget target(kClasses);
    struct Case {
        std::string element;
        const char* result;
        const char* message;
    };
    const auto ole = [](const std::string& id, const std::string& attrs = "") {
        return "<OLEVAL NAME=\"O\"" + attrs + "><OLENAME>" + id +
               "</OLENAME><OLEPROP>Version</OLEPROP><OLEKIND>PROPERTY</OLEKIND></OLEVAL>";
    };
    // The two messages tell two stages apart. An id with no registration fails as an invalid class
    // string, while a registered one, matched without regard to case, gets as far as creating the
    // object and is reported as not found. Both then fall back to DEFAULT, or to Null without one.
    const Case cases[] = {
        {ole("Nowhere.Thing"), "Null:",
         "*ERROR (Nowhere.Thing.Version): Exception \"Invalid class string\" with OLE call"},
        {ole("Nowhere.Thing", " DEFAULT=\"d\""), "String:d",
         "*ERROR (Nowhere.Thing.Version): Exception \"Invalid class string\" with OLE call"},
        {ole(""), "Null:", "*ERROR (.Version): Exception \"Invalid class string\" with OLE call"},
        {ole("vendor.control"), "Null:", "NOT FOUND: OLE object not found (vendor.control)"},
        {ole("Vendor.Control", " DEFAULT=\"d\""), "String:d",
         "NOT FOUND: OLE object not found (Vendor.Control)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const EvaluatedValue v = EvaluateFirst(c.element);
        EXPECT_EQ(v.result, c.result);
        EXPECT_TRUE(v.log.Has(c.message)) << v.log.Joined();
    }
}

// Records the calls a client makes on its server.
struct ServerCalls {
    std::vector<std::string> calls;
    bool failStart = false;
};

class RecordingServer : public TActiveProtection2 {
public:
    explicit RecordingServer(ServerCalls& calls) : calls_(calls) {}
    void Start() override {
        // Recorded before the throw, so a refused start still appears in the list.
        calls_.calls.push_back("start");
        if (calls_.failStart)
            throw WideException("server refused");
    }
    void RegisterThread(DWORD id) override {
        calls_.calls.push_back("register " + std::to_string(id));
    }
    void UnregisterThread(DWORD id, std::int32_t flags) override {
        calls_.calls.push_back("unregister " + std::to_string(id) + " " + std::to_string(flags));
    }
    void AnnouncePath(const std::string& path) override { calls_.calls.push_back("path " + path); }

private:
    ServerCalls& calls_;
};

TEST(AVCommunicator, StaysInactiveWithoutARegisteredServer) {
    SyntheticTarget target;
    ServerCalls calls;
    {
        // The inner block ends the client before the record is read, so calls made by its
        // destructor would be seen too.
        TAVCommunicator client([&] { return std::make_unique<RecordingServer>(calls); });
        EXPECT_FALSE(client.Active());
        client.BeginPath(u"C:\\x");
        client.EndPath();
    }
    EXPECT_TRUE(calls.calls.empty());
    // Registered, but this host reaches no server.
    SyntheticTarget registered(kClasses);
    TAVCommunicator onThisHost;
    EXPECT_FALSE(onThisHost.Active());
    onThisHost.BeginPath(u"C:\\x");
}

TEST(AVCommunicator, TalksToARegisteredServerByFamily) {
    // The client is built on the test's own thread, so this is the id it should register.
    const std::string thread = std::to_string(CurrentThreadId());
    struct Case {
        const char* what;
        std::string userReg;
        bool failStart;
        std::vector<std::string> calls;
    };
    // The user registry selects the Windows family. On NT the client registers its thread and
    // unregisters it with -1. With win98 it sends the path instead, é becoming the single byte E9,
    // and EndPath sends an empty path. After a failed start nothing follows, not even an
    // unregister.
    const Case cases[] = {
        {"NT registers the thread and announces no paths",
         "",
         false,
         {"start", "register " + thread, "unregister " + thread + " -1"}},
        {"9x announces each path in the ANSI code page",
         "[Software\\\\Wine] 1700000000\n\"Version\"=\"win98\"\n",
         false,
         {"start", "path C:\\caf\xE9", "path "}},
        {"a failing start leaves the client inactive", "", true, {"start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticTarget target(kClasses, c.userReg);
        ServerCalls calls;
        // Has to be set before the client is built, because its constructor already calls Start.
        calls.failStart = c.failStart;
        {
            TAVCommunicator client([&] { return std::make_unique<RecordingServer>(calls); });
            EXPECT_EQ(client.Active(), !c.failStart);
            client.BeginPath(u"C:\\café");
            client.EndPath();
        }
        EXPECT_EQ(calls.calls, c.calls);
    }
}

} // namespace
} // namespace vm::test
