// The console front end: the window's status line and progress bar on stderr (one
// redrawn line on a terminal, plain status lines otherwise), messages on stderr, the
// traces and the results address on stdout. Ctrl-C is the "X": on a terminal it asks the
// cancel question, otherwise it cancels at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/MainView.h"
#include "platform/Errors.h"

namespace vm {

struct TConsoleOptions {
    // Questions are asked on the terminal; without one every question is answered Yes.
    bool interactive = false;
    // stderr is a terminal: the status and the progress share one redrawn line.
    bool liveLine = false;
    // The results page may be opened in a browser (else its address is printed).
    bool browser = false;
    // The terminal's width in columns, asked at every redraw of the status line, which
    // never gets wider than that; none, or 0 from it, means 80.
    std::function<int()> columns;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// The options for this process: a terminal on stdin and stderr makes it interactive, a
// graphical session (DISPLAY or WAYLAND_DISPLAY) allows a browser unless noBrowser.
TConsoleOptions ConsoleOptionsForProcess(bool noBrowser);

// The status line as drawn on a terminal columns wide: the bar, the percentage and the
// status, cut so that the line takes at most columns - 1 columns (a line that reached
// the last column would wrap before the carriage return that redraws it). The bar
// narrows from 30 to 10 marks on a narrow terminal and goes on a very narrow one.
std::string StatusLine(int percent, const std::string& status, int columns);

// The closing summary of a console audit, one line each: the target, the product found,
// the spies found by kind, the results address and what the exit status means. report
// is the report line as built (without the checksum, or with it); resultsUrl is empty
// when nothing was uploaded.
std::vector<std::string> AuditSummary(const std::string& target, const std::string& report,
                                      const std::string& resultsUrl, int exitStatus);

class TConsoleView : public TMainView {
public:
    explicit TConsoleView(TConsoleOptions options);
    ~TConsoleView() override;

    void SetEvents(TViewEvents events) override;
    int ClientWidth() const override { return 300; }
    void SetCaption(TControl control, const std::string& caption) override;
    int CaptionWidth(TControl) const override { return 0; }
    void SetLeft(TControl, int) override {}
    void SetCharset(int) override {}
    void SetProgressMax(int maximum) override;
    void SetProgress(int position) override;
    int Progress() const override { return position_; }
    void ProcessMessages() override;
    void After(int delayMs, std::function<void()> fn) override;
    void Post(std::function<void()> fn) override;
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& question) override;
    void ShowTraces(const std::vector<std::string>& lines) override;
    void ShowResults(const std::string& url) override;
    void Beep() override;
    void AuditStopped() override;
    void Disable() override {}
    void Close() override;
    void Run() override;

    // Ctrl-C as the signal handler reports it; also for tests.
    void Interrupt();
    // A line of the error reports, from any thread: on a fresh line below an open
    // status line, which is drawn again at the next turn of the main loop.
    void ReportLine(const std::string& line);

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::time_point due;
        std::function<void()> fn;
    };

    // The status line and everything written to the streams go under out_, since
    // reports arrive from worker threads.
    void DrawLine();
    void EndLine();
    Clock::time_point NextWake();

    TConsoleOptions options_;
    TViewEvents events_;
    std::string title_, version_, status_;
    int maximum_ = 100;
    int position_ = 0;
    int drawnPercent_ = -1;
    bool lineOpen_ = false;
    bool redraw_ = false; // a report ended the status line
    std::recursive_mutex out_;
    bool closed_ = false;
    bool asking_ = false;
    std::vector<Timer> timers_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    bool interrupted_ = false;

    // Last, so that it is made after and gone before everything ReportLine uses.
    TReportLineRedirect reports_{[this](const std::string& line) { ReportLine(line); }};
};

} // namespace vm
