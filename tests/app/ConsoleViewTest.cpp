// The console front end's output as a terminal shows it: reports from worker threads
// start on a line of their own below the status line, and messages keep their lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/ConsoleView.h"
#include "platform/Errors.h"

namespace vm {
namespace {

std::string Contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file))
        text.append(buffer, n);
    return text;
}

TEST(ConsoleView, ReportsStartOnAFreshLineAndTheBarComesBack) {
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    TConsoleOptions options;
    options.liveLine = true;
    options.err = err;
    ShowReportsOnStderr("velmora-audit");
    {
        TConsoleView view(options);
        view.SetCaption(TControl::Status, "Performing Memory Sweep...");
        view.SetProgress(50);
        std::thread worker([] { ReportWarning(u"3 processes could not be read", 0); });
        worker.join();
        view.ProcessMessages();
        // A message keeps its line breaks; each line is made printable on its own.
        view.ShowMessage("first\nsecond\x1b[2J");
    }
    const std::string bar =
        "\r\x1b[K[###############---------------]  50%  Performing Memory Sweep...";
    const std::string start =
        "\r\x1b[K[------------------------------]   0%  Performing Memory Sweep...";
    EXPECT_EQ(Contents(err), start + bar +
                                 "\nvelmora-audit: Warning: 3 processes could not be read "
                                 "[<unknown>]\n" +
                                 bar + "\nfirst\nsecond?[2J\n" + bar);
    std::fclose(err);
}

// A posted handler that runs long (the upload after the sweep) lets messages run
// itself: a Ctrl-C that comes meanwhile is answered there, not after the handler.
TEST(ConsoleView, ACtrlCDuringAPostedHandlerIsSeenByItsOwnMessageLoop) {
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    TConsoleOptions options;
    options.err = err;
    TConsoleView view(options);
    int asked = 0, askedInside = 0;
    bool inside = false;
    TViewEvents events;
    events.CloseClick = [&] {
        ++asked;
        askedInside += inside;
    };
    view.SetEvents(events);
    view.Post([&] {
        inside = true;
        view.ProcessMessages();
        inside = false;
    });
    view.Interrupt(); // before the loop takes the posted handler
    view.ProcessMessages();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(askedInside, 1);
    std::fclose(err);
}

// The columns a line takes on a terminal: CJK characters two, the rest one.
int Columns(const std::string& line) {
    int columns = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c & 0xC0) == 0x80)
            continue;
        columns += c >= 0xE3 && c <= 0xE9 ? 2 : 1; // U+3000..U+9FFF lead bytes
    }
    return columns;
}

// The status line never reaches a terminal's last column, whatever its width, so that
// no redraw leaves a wrapped line behind; the bar narrows first, then the status is cut.
TEST(ConsoleView, TheStatusLineFitsTheTerminal) {
    const std::string memory = "Performing Memory Sweep...";
    const std::string japanese = "\u30E1\u30E2\u30EA\u306E\u30B9\u30AD\u30E3\u30F3";
    struct Case {
        int columns;
        std::string status;
        std::string line;
    };
    const Case cases[] = {
        {0, memory, "[###############---------------]  50%  " + memory}, // unknown: 80
        {80, memory, "[###############---------------]  50%  " + memory},
        {50, memory, "[#####-----]  50%  " + memory},
        {40, memory, "[#####-----]  50%  Performing Memory Sw"},
        {28, memory, " 50%  Performing Memory Swe"},
        {4, memory, " 50"},
        {1, memory, ""},
        // A wide character that would need the last free column is left out whole.
        {12, japanese, " 50%  " + japanese.substr(0, 6)},
        {50, "", "[#####-----]  50%  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " " + c.status);
        const std::string line = StatusLine(50, c.status, c.columns);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(Columns(line), c.columns > 0 ? c.columns : 80);
    }
    EXPECT_EQ(StatusLine(100, "Sweep Completed", 50), "[##########] 100%  Sweep Completed");
    EXPECT_EQ(StatusLine(0, "x", 50), "[----------]   0%  x");
}

// Drawn on a 50-column terminal, every redraw of a progress run stays within the width.
TEST(ConsoleView, EveryRedrawFitsANarrowTerminal) {
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    TConsoleOptions options;
    options.liveLine = true;
    options.err = err;
    options.columns = [] { return 50; };
    {
        TConsoleView view(options);
        view.SetProgressMax(1600);
        for (const char* status :
             {"Updating Spy Definitions...", "Searching For AntiSpy Protection...",
              "Performing Registry Sweep..."}) {
            view.SetCaption(TControl::Status, status);
            for (int p = 0; p <= 1600; p += 160)
                view.SetProgress(p);
        }
    }
    const std::string text = Contents(err);
    std::size_t draws = 0;
    for (std::size_t at = text.find("\r\x1b[K"); at != std::string::npos;
         at = text.find("\r\x1b[K", at + 1)) {
        const std::size_t start = at + 4;
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        EXPECT_LT(Columns(text.substr(start, end - start)), 50) << text.substr(start, end - start);
        ++draws;
    }
    EXPECT_GT(draws, 20u);
    std::fclose(err);
}

} // namespace
} // namespace vm
