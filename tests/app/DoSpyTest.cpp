// The sweep driver: its progress arithmetic, the report's sweep piece, the traces
// listing, the cookie folders and one sweep through the engine on a synthetic target.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>

#include "app/DoSpy.h"
#include "app/Texts.h"
#include "defstore/FoundTraceCookieItem.h"
#include "defstore/FoundTraceRegItem.h"
#include "defstore/TraceSpy.h"
#include "engine/KXEngine.h"
#include "platform/BaseFileSystem.h"
#include "platform/Unicode.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ProductService.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// Exercises the sweep driver from its pure helpers up to a whole engine run. The first tests feed
// numbers and spy lists to free functions for the bar's position, the download address and the
// report piece. The later ones build a Tdospy on a RecordingHost, call PrepareMasterFile and,
// where it succeeds, may go on to BeginSweep, then read the outcome from the host, the driver's
// fields and the disk. Work posted to the host runs only when the test calls ProcessMessages, so a
// finished sweep must be waited for and pumped before its results are compared.
TEST(SpyDriver, ProgressArithmetic) {
    // The master download fills at most 95 % of its three steps, halves to even.
    const struct {
        // With a step of 200 and a start of 100, 500000 bytes add 300. 2500 bytes add 1.5, rounded
        // to 2, and 7500 add 4.5, rounded to 4. The cap is 95 % of 600, so nothing goes past 100 +
        // 570 = 670.
        std::uint32_t bytes;
        int position;
    } downloads[] = {{0, 100},      {2500, 102},    {7500, 104},
                     {500000, 400}, {1583333, 670}, {5000000, 670}};
    for (const auto& d : downloads)
        EXPECT_EQ(DownloadPosition(d.bytes, 200, 100), d.position) << d.bytes;

    // Half of the 266 units is 133, added to the base of 1000.
    EXPECT_EQ(StagePosition(50, 100, 266, 1000), 1133);
    // The position is not held at the stage's end: three times the estimate gives 3 * 266 = 798
    // above the base.
    EXPECT_EQ(StagePosition(300, 100, 266, 1000), 1798); // past the estimate
    EXPECT_EQ(StagePosition(5, 0, 266, 1000), -1);       // no total: the bar stays

    // 2 GB used give 506 files, raised to 1000.
    EXPECT_EQ(FileEstimate(2147483648ull), 1000);
    // The floor of 1000 also covers an empty disk, so the file stage never has a total of zero to
    // divide by.
    EXPECT_EQ(FileEstimate(0), 1000);
    // Above the floor the estimate grows with the used bytes, at about one file for every 4.24
    // million.
    EXPECT_EQ(FileEstimate(10000000000ull), 2358);

    // Memory, registry, cookie and file stages take 266 + 266 + 133 + 133 = 798 units.
    const struct {
        // Each row names the stage that has just ended. The status is the text to show next, the
        // increment is the width of the ended stage, and the share is the width of the one that
        // follows.
        std::uint8_t kind;
        UINT status;
        int increment;
        int share;
    } stages[] = {{skMemory, kTextRegistrySweep, 266, 266},
                  {skRegistry, kTextCookieSweep, 266, 133},
                  {skCookie, kTextFileSweep, 133, 133},
                  {skFile, kTextSweepCompleted, 0, 0}};
    int base = 0;
    // Integer division makes the first share 800 / 3 = 266; the memory stage starts with it before
    // any StageComplete call.
    int share = 200 * 4 / 3;
    int used = 0;
    for (const auto& s : stages) {
        const TStageStep step = StageComplete(s.kind, 200);
        EXPECT_EQ(step.status, s.status);
        EXPECT_EQ(step.baseIncrement, s.increment);
        EXPECT_EQ(step.share, s.share);
        used += share;
        base += step.baseIncrement;
        // The file stage is last and returns a share of 0. Keeping the old 133 lets the check
        // after the loop add it to the base: 665 + 133 = 798.
        if (step.share)
            share = step.share;
    }
    EXPECT_EQ(used, 798);
    EXPECT_EQ(base + share, 798);
    // An unknown stage kind yields status 0, which is none of the sweep texts.
    EXPECT_EQ(StageComplete(7, 200).status, 0u);
}

TEST(SpyDriver, MasterFileUrl) {
    EXPECT_EQ(MasterFileUrl("http://127.0.0.1:8043", "pqlmrtzw^^^^hvbnckdx"),
              "http://127.0.0.1:8043/disp0201.php?pc=99278&rc=4046&ps=R&oc=56&mjv=4&mnv=0&cd=&"
              "dcc=&drc=&mo=&sid=&lang=en&loc=USA&rsc=&kc=pqlmrtzw%5E%5E%5E%5Ehvbnckdx&mst=1");
    // A code cannot add parameters of its own.
    const std::string url = MasterFileUrl("http://h", "a&oc=1#");
    // Escaping &, = and # keeps the whole code inside kc, and mst=1 still follows as a parameter
    // of its own.
    EXPECT_EQ(url.substr(url.find("&kc=")), "&kc=a%26oc%3D1%23&mst=1");
}

TEST(SpyDriver, SweepPiece) {
    std::vector<std::string> shown;
    auto show = [&shown](const std::string& m) { shown.push_back(m); };
    const struct {
        // An entry holds the type code, serial, name and type name. Codes 1 to 4 write Adw, Tro,
        // Sys and Spy and raise adcount, thcount, smcount and sccount. Each kind numbers its
        // entries from 0, so a spyware entry after two adware ones is still Spy0.
        std::vector<TSpyEntry> spies;
        const char* piece;
        const char* message;
    } cases[] = {
        {{}, "adcount=0;sccount=0;smcount=0;thcount=0;", nullptr},
        {{{1, "10234", "Velvet", "Adware"},
          {1, "10577", "Ember", "Adware"},
          {4, "88001", "Dusk", "Spyware"}},
         "Adw0=10234;NAdw0=Velvet;Adw1=10577;NAdw1=Ember;Spy0=88001;NSpy0=Dusk;"
         "adcount=2;sccount=1;smcount=0;thcount=0;",
         nullptr},
        {{{2, "1", "T", "Trojan"}, {3, "2", "S", "Monitor"}},
         "Tro0=1;NTro0=T;Sys0=2;NSys0=S;adcount=0;sccount=0;smcount=1;thcount=1;",
         nullptr},
        // An unknown type code is shown; the separator written before it was read stays.
        {{{1, "1", "A", "Adware"}, {9, "2", "X", "Dialer"}, {4, "3", "B", "Spyware"}},
         "Adw0=1;NAdw0=A;;Spy0=3;NSpy0=B;adcount=1;sccount=1;smcount=0;thcount=0;",
         "unknown spy type: Dialer(9)"},
        {{{1, "1", "A", "Adware"}, {0, "2", "X", "Dialer"}},
         "Adw0=1;NAdw0=A;;adcount=1;sccount=0;smcount=0;thcount=0;",
         "unknown spy type: Dialer(0)"},
        // Before anything was written there is no separator to leave.
        {{{9, "2", "X", "Dialer"}, {2, "1", "T", "Trojan"}},
         "Tro0=1;NTro0=T;adcount=0;sccount=0;smcount=0;thcount=1;",
         "unknown spy type: Dialer(9)"},
    };
    for (const auto& c : cases) {
        // The callback appends to one vector shared by all cases, so a message left from the case
        // before would fail the next.
        shown.clear();
        EXPECT_EQ(SpyResultsPiece(c.spies, show), c.piece);
        EXPECT_EQ(shown,
                  c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}

// A host that records what reaches the window and hands posted work over like a window.
class RecordingHost : public TAuditHost {
public:
    void ShowStatus(const std::u16string& t) override { statuses.push_back(ToUtf8(t)); }
    void SetProgress(int p) override { progress = p; }
    void SetProgressMax(int) override {}
    int GetProgress() override { return progress; }
    void ProcessMessages() override {
        std::deque<std::function<void()>> work;
        {
            // The lock covers only the swap. A handler that calls Post while it runs would
            // otherwise block on the mutex its own thread holds; what it posts waits for the next
            // call.
            std::lock_guard<std::mutex> g(lock);
            work.swap(posted);
        }
        for (auto& fn : work)
            fn();
    }
    void PostSweepDone() override {}
    void Post(std::function<void()> fn) override {
        std::lock_guard<std::mutex> g(lock);
        posted.push_back(std::move(fn));
    }
    void ShowMessage(const std::string& t) override { messages.push_back(t); }
    bool ShowResults(const std::string&) override { return true; }
    UINT LangBase() const override { return 1000; }
    std::string LangCode() const override { return "en"; }
    std::string Location() const override { return "USA"; }
    std::string SourceId() const override { return "1"; }
    std::uint16_t RequestCode() const override { return 1; }
    std::uint16_t VerMajor() const override { return 1; }
    std::uint16_t VerMinor() const override { return 0; }
    // The host never cancels, so a sweep runs through all its stages.
    bool Cancelled() const override { return false; }

    std::mutex lock;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> statuses, messages;
    int progress = 0;
};

std::u16string MastersFolder() {
    // getenv returns null when VM_MASTERS is not set, and a string must not be built from null;
    // the folder is then empty.
    const char* dir = std::getenv("VM_MASTERS");
    return FromUtf8(dir ? dir : "");
}

TEST(SpyDriver, CookieFolders) {
    const struct {
        const char* machine;
        const char* user;
        // Folders come out in lower case, machine entries first. The user's COOKIES path differs
        // from the machine's CachePath only in case, so it adds no third entry.
        std::vector<std::u16string> folders;
    } cases[] = {
        {"", "", {}},
        {R"([Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Cache\\Cookies] 1
"CachePath"="C:\\Documents and Settings\\root\\Cookies"
[Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Cache\\Special Paths\\Cookies] 1
"Directory"="C:\\Cookies\\Other"
)",
         R"([Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders] 1
"Cookies"="C:\\Documents and Settings\\Root\\COOKIES"
)",
         {u"c:\\documents and settings\\root\\cookies", u"c:\\cookies\\other"}},
    };
    for (const auto& c : cases) {
        // The target has to exist before BuildCookieFolders, which reads the folders from its
        // registry texts.
        test::SyntheticTarget target(c.machine, c.user);
        BuildCookieFolders();
        EXPECT_EQ(CookieFolders(), c.folders);
    }
    // The folder list outlives each target, so it is built again once the last one is gone;
    // otherwise later tests in this process would see that target's folders.
    BuildCookieFolders();
}

TEST(SpyDriver, DefinitionsFilesLiveOnlyWhileNeeded) {
    test::SyntheticTarget target;
    RecordingHost host;
    // The explicit length of 13 keeps the zero byte and the text after it. Together with the 0xff
    // byte this shows up any handling as a C string or as text.
    const std::string constant = std::string("constant\0part", 13) + "\xff";
    std::u16string temp;
    ASSERT_TRUE(BaseFileSystem().GetTempPath(temp));
    {
        // The constant part is written byte for byte; the driver deletes what it wrote.
        Tdospy spy(host,
                   {"http://127.0.0.1:9",
                    "code",
                    {reinterpret_cast<const unsigned char*>(constant.data()), constant.size()}});
        // With the download switched off, PrepareMasterFile succeeds without a master file from
        // the network and still writes the constant part.
        spy.FDownloadMaster = false;
        ASSERT_TRUE(spy.PrepareMasterFile(u""));
        EXPECT_EQ(spy.FConstFile, temp + u"Masters.const");
        EXPECT_EQ(spy.FMasterFile, temp + u"masters.mst");
        EXPECT_EQ(test::ReadFile(ToUtf8(spy.FConstFile)), constant);
    }
    // The inner block has ended, so the driver's destructor has run and must have removed the
    // file.
    EXPECT_FALSE(std::ifstream(ToUtf8(temp + u"Masters.const")).good());
    {
        // A master download that fails leaves nothing behind.
        Tdospy spy(host,
                   {"http://127.0.0.1:9",
                    "code",
                    {reinterpret_cast<const unsigned char*>(constant.data()), constant.size()}});
        EXPECT_FALSE(spy.PrepareMasterFile(u""));
        // The driver is still alive here, so it is the failed PrepareMasterFile that cleans up and
        // not the destructor.
        EXPECT_FALSE(std::ifstream(ToUtf8(temp + u"Masters.const")).good());
        EXPECT_FALSE(std::ifstream(ToUtf8(temp + u"masters.mst")).good());
    }
}

TEST(SpyDriver, WithoutATemporaryFolderTheSweepSaysWhy) {
    // Another user holds every name the temporary folder could have: the driver is made
    // all the same and the audit stops with the reason.
    const test::EnvironmentVariable run("XDG_RUNTIME_DIR", std::nullopt);
    // Both variables must be in place before the driver is made, since it looks for its temporary
    // folder early and keeps the reason for the failure until PrepareMasterFile reports it.
    const test::EnvironmentVariable tmp("TMPDIR", "/nonexistent/vm-dospy");
    RecordingHost host;
    Tdospy spy(host, {"http://127.0.0.1:9", "code", {}});
    EXPECT_FALSE(spy.PrepareMasterFile(u""));
    EXPECT_EQ(host.messages,
              std::vector<std::string>{"The sweep cannot start: TCacheStream.Create: "
                                       "no private temporary folder can be made"});
    // A driver that never got a sweep going still answers: all four counts are present as zeros
    // and the definitions version is 0.
    EXPECT_EQ(spy.SpyResults(), "adcount=0;sccount=0;smcount=0;thcount=0;");
    EXPECT_EQ(spy.GetDefinitionsVersion(), 0);
}

TEST(SpyDriver, MasterDownloadFailuresAreNamed) {
    test::ScratchDir scratch;
    const test::EnvironmentVariable run("XDG_RUNTIME_DIR", scratch.Path().c_str());
    // libcurl takes proxies from the environment; this keeps requests to the local service from
    // being sent through one.
    const test::EnvironmentVariable noProxy("no_proxy", "127.0.0.1,localhost");
    const std::string data = scratch.Path() + "/data";
    test::WriteFile(data + "/masters.mst", "not a master file, but served as one");
    const std::string code = "abcdefgh^^^^ijklmnop";
    const struct {
        const char* fault;
        const char* message; // empty: the download finishes
    } cases[] = {
        {"cut", "the connection was cut before the whole answer arrived (curl error 18)"},
        {"redirect-loop", "too many redirects (more than 10; a redirect loop) (curl error 47)"},
        {"huge", "the answer is larger than 67108864 bytes (curl error 63)"},
        {"none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The fault is tied to 56, the oc value that MasterFileUrl puts in its request.
        test::ProductServiceProcess service(
            {"--data", data, "--access-code", code, "--fault", c.fault, "--fault-on", "56"});
        ASSERT_EQ(service.Error(), "");
        RecordingHost host;
        Tdospy spy(host, {service.Base(), code, {}});
        if (*c.message) {
            EXPECT_FALSE(spy.PrepareMasterFile(u""));
            EXPECT_EQ(host.messages,
                      std::vector<std::string>{
                          std::string("The spy definitions master file could not be downloaded: ") +
                          c.message + "."});
            // Without a master file there is nothing to sweep; only the case whose download
            // finishes goes on to the engine.
            continue;
        }
        // A damaged download is the download's failure: the engine does not go looking
        // for a master file elsewhere.
        ASSERT_TRUE(spy.PrepareMasterFile(u""));
        // The served text is no master file, so the sweep is refused at the start and the
        // completion callback can be empty.
        EXPECT_FALSE(spy.BeginSweep(1000, [] {}));
        EXPECT_EQ(spy.Engine().MasterFileName, spy.FMasterFile);
        // The unusable file is already gone while the driver still exists.
        EXPECT_FALSE(std::ifstream(ToUtf8(spy.FMasterFile)).good());
    }
}

TEST(SpyDriver, SweepOnASyntheticTarget) {
    // No cookie folder on this target: the cookie total is 0.
    test::SyntheticTarget target;
    BuildCookieFolders();
    RecordingHost host;
    host.progress = 200;
    Tdospy spy(host, {"http://127.0.0.1:9", "code", {}});
    spy.FDownloadMaster = false;
    // The definitions come from the folder named by VM_MASTERS, so this test depends on the
    // environment it is run in.
    ASSERT_TRUE(spy.PrepareMasterFile(MastersFolder()));

    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    ASSERT_TRUE(spy.BeginSweep(1000, [&] {
        // The flag is set under the same mutex the waiting side holds while testing it, so the
        // signal cannot slip in between its test and its wait.
        std::lock_guard<std::mutex> g(doneLock);
        done = true;
        doneSignal.notify_one();
    }));
    {
        std::unique_lock<std::mutex> g(doneLock);
        // The predicate covers a sweep that ends before the wait begins, as well as spurious
        // wakeups. The limit of 60 seconds turns a sweep that never signals into a failed test.
        ASSERT_TRUE(doneSignal.wait_for(g, std::chrono::seconds(60), [&] { return done; }));
    }
    // The order matters: first the engine has to finish, so that its last work is posted, and then
    // ProcessMessages runs that work on this thread. Statuses and FRunning are compared only after
    // both.
    spy.Engine().WaitForSweep();
    host.ProcessMessages();
    EXPECT_FALSE(spy.FRunning);
    EXPECT_EQ(spy.FCookieTotal, 0);
    // The total rests on the disk of the machine running the test, so only the floor of 1000 from
    // FileEstimate can be checked.
    EXPECT_GE(spy.FFileTotal, 1000);
    EXPECT_GT(spy.FRegistryTotal, 0);
    // The first text belongs to the start of the sweep; the other four follow the order of the
    // StageComplete results, one for each finished stage.
    EXPECT_EQ(host.statuses,
              (std::vector<std::string>{
                  "Performing Memory Sweep...", "Performing Registry Sweep...",
                  "Performing Cookie Sweep...", "Performing File Sweep...", "Sweep Completed"}));
    EXPECT_EQ(spy.SpyResults(), "adcount=0;sccount=0;smcount=0;thcount=0;");
    EXPECT_GT(spy.GetDefinitionsVersion(), 0);

    // Found spies and traces as the engine would have left them.
    auto name = [&spy](std::uint32_t id) {
        // Names and serials are read from the loaded definitions, so the expected text follows
        // them when they change. Ids 100 and 140 must stay adware and 130 spyware.
        return ToUtf8(spy.Engine().GetSpy(id)->Text(fields::Spy::SpyName));
    };
    auto serial = [&spy](std::uint32_t id) {
        return ToUtf8(spy.Engine().GetSpy(id)->Text(fields::Spy::SerialId));
    };
    // The results are filled in directly, which is possible here because the sweep has ended and
    // no longer writes to them.
    for (std::uint32_t id : {100u, 140u, 130u})
        spy.Engine().Stats.Spies.Add(std::make_unique<TFoundSpyItem>(id, u""));
    EXPECT_EQ(spy.SpyResults(), "Adw0=" + serial(100) + ";NAdw0=" + name(100) +
                                    ";Adw1=" + serial(140) + ";NAdw1=" + name(140) +
                                    ";Spy0=" + serial(130) + ";NSpy0=" + name(130) +
                                    ";adcount=2;sccount=1;smcount=0;thcount=0;");
    auto reg = std::make_unique<TFoundTraceRegItem>();
    // SpyId is the only link from a trace to its spy; ListTraces uses it to find the name that it
    // prints.
    reg->SpyId = 100;
    reg->KeyPath = u"HKEY_LOCAL_MACHINE\\Software\\Velvet";
    reg->ValueName = u"Run";
    spy.Engine().Stats.RegistryTraces.Add(std::move(reg));
    auto cookie = std::make_unique<TFoundTraceCookieItem>();
    cookie->SpyId = 130;
    cookie->CookieName = u"root@dusk.example";
    spy.Engine().Stats.CookieTraces.Add(std::move(cookie));
    std::vector<std::string> lines;
    spy.ListTraces(lines);
    // Registry traces come before cookie traces. A registry line gives the spy's name, the key and
    // the value name; a cookie line gives the spy's name and the cookie's.
    EXPECT_EQ(lines, (std::vector<std::string>{"REG:" + name(100) +
                                                   ":HKEY_LOCAL_MACHINE\\Software\\Velvet:Run",
                                               "COOKIE:" + name(130) + ":root@dusk.example"}));
}

} // namespace
} // namespace vm
