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

} // namespace
} // namespace vm
