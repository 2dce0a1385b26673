/*
 * Shows an audit on the console and runs its main loop on one thread. Run waits for posted work, a
 * timer or a Ctrl-C, and ProcessMessages then handles them in that order, with a pending redraw
 * before the Ctrl-C. Two locks divide the shared state: lock_ guards what other threads hand in
 * (posted_, interrupted_), out_ guards the open status line and the reports written below it.
 * Output that must start on a fresh line calls EndLine first, and DrawLine brings the status line
 * back. Once Close has set closed_, the loop ends and nothing more is drawn or run.
 */
#include "app/ConsoleView.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/AuditCore.h"
#include "platform/Console.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

constexpr int kBarWidth = 30;
constexpr int kNarrowBarWidth = 10;
constexpr int kStatusRoom = 30; // the status's columns that a narrowing bar leaves
constexpr int kDefaultColumns = 80;
// The wait in Run tests posted_ and interrupted_ but not TInterruptWatch, so this interval bounds
// how long an idle loop leaves a Ctrl-C unnoticed.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The columns a code point takes on a terminal: two for the wide East Asian forms, none
// for combining marks, one otherwise.
int CodePointColumns(char32_t c) {
    // Besides the combining marks these are the zero-width spaces, joiners and direction marks
    // (U+200B to U+200F) and the emoji variation selector U+FE0F.
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || c == 0xFE0F)
        return 0;
    // The last two ranges are pictographs with emoticons and the supplementary ideographs, which
    // take two columns like the East Asian blocks before them.
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
                      (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
                      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// The longest start of text, in whole characters, that takes at most columns columns.
std::string CutToColumns(const std::string& text, int columns) {
    int used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        bool valid = false;
        const std::size_t n = DecodeUtf8(text, i, c, valid);
        // A byte sequence that is not valid UTF-8 is counted as one column.
        const int w = valid ? CodePointColumns(c) : 1;
        // A wide character is dropped whole when one column is left: four ideographs cut to 5
        // columns give two of them, 4 columns. Combining marks after the last character that fits
        // are kept, since they add 0.
        if (used + w > columns)
            break;
        used += w;
        i += n;
    }
    return text.substr(0, i);
}

// A variable set to an empty text counts as not set.
bool HasValue(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Reads one answer line from the terminal; a Ctrl-C while waiting counts as Yes, the
// end of the input as No.
bool ReadYes() {
    std::string line;
    const TTerminalAnswer answer = ReadTerminalLine(line);
    // Takes the Ctrl-C that came while the question was open. Left in place, it would reach
    // ProcessMessages as a new click on the "X" and raise the question again.
    TInterruptWatch::Take();
    switch (answer) {
    case TTerminalAnswer::NoTerminal:
    case TTerminalAnswer::Interrupted:
        return true;
    case TTerminalAnswer::EndOfInput:
        return false;
    case TTerminalAnswer::Line:
        break;
    }
    // Anything else is No, including an empty line, "yEs" or a "y" with blanks around it.
    return line == "y" || line == "Y" || line == "yes" || line == "Yes" || line == "YES";
}

// The report's "name=value;" pairs, in order; the head "data=rc=1" counts as "rc=1".
std::vector<std::pair<std::string, std::string>> ReportPairs(std::string_view report) {
    if (report.rfind("data=", 0) == 0)
        report.remove_prefix(5);
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!report.empty()) {
        // find gives npos when no ";" is left; the minimum turns that into the rest of the text,
        // so a last pair without ";" is read too.
        const std::size_t end = std::min(report.find(';'), report.size());
        const std::string_view item = report.substr(0, end);
        // Splits at the first "=", so a value may itself contain "=". An item without one is
        // skipped, such as the empty pair that SpyResultsPiece leaves for a spy of an unknown
        // type.
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos)
            pairs.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        // The minimum keeps the step past the ";" within the text: after a last item without ";"
        // end + 1 would exceed its size, which remove_prefix does not allow.
        report.remove_prefix(std::min(end + 1, report.size()));
    }
    return pairs;
}

} // namespace

std::vector<std::string> AuditSummary(const std::string& target, const std::string& report,
                                      const std::string& resultsUrl, int exitStatus) {
    const auto pairs = ReportPairs(report);
    // Finds the first pair of that name. The pointer leads into pairs, and nullptr tells a missing
    // name from one with an empty value.
    auto value = [&](const std::string& name) -> const std::string* {
        for (const auto& [n, v] : pairs)
            if (n == name)
                return &v;
        return nullptr;
    };
    std::vector<std::string> lines;
    lines.push_back("target: " + target);

    const std::string* product = value("ASname");
    if (!product)
        lines.push_back("product: not looked for");
    else if (*product == "none")
        lines.push_back("product: no anti-spyware product found");
    else
        lines.push_back("product: " + *product + " (definitions of " +
                        (value("ASdefdate") ? *value("ASdefdate") : "unknown") +
                        ", last full scan " +
                        (value("ASfullscan") ? *value("ASfullscan") : "unknown") + ")");

    // The report's spy tags and their counters: type codes 1 to 4.
    struct Kind {
        // The tag and the counter must match what SpyResultsPiece writes: a spy's number stands
        // under the tag plus an index, its name under "N" plus both.
        const char* tag;
        const char* counter;
        const char* name;
    };
    static const Kind kKinds[] = {{"Adw", "adcount", "adware"},
                                  {"Tro", "thcount", "trojans"},
                                  {"Sys", "smcount", "system monitors"},
                                  {"Spy", "sccount", "spyware"}};
    // SpyResultsPiece writes adcount even when no spy was found, so a report without it never got
    // the result of a sweep.
    if (!value("adcount")) {
        lines.push_back("spies: the sweep did not complete");
    } else {
        std::vector<std::string> kinds;
        long total = 0;
        for (const Kind& k : kKinds) {
            const std::string* count = value(k.counter);
            // A missing counter or one that does not start with a number gives 0, and the kind is
            // left out.
            const long n = count ? std::strtol(count->c_str(), nullptr, 10) : 0;
            if (n <= 0)
                continue;
            total += n;
            std::string names;
            // Picks the name pairs of this kind. From "Adw0=12;NAdw0=Foo" only the second passes
            // for "Adw": it starts with "N" and the tag, and the size test asks for at least one
            // character of index after them.
            for (const auto& [name, v] : pairs)
                if (name.size() > 1 + std::strlen(k.tag) && name[0] == 'N' &&
                    name.compare(1, std::strlen(k.tag), k.tag) == 0)
                    names += (names.empty() ? "" : ", ") + v;
            kinds.push_back(std::string(k.name) + " " + std::to_string(n) +
                            (names.empty() ? "" : " (" + names + ")"));
        }
        // With two adware and one trojan the line reads "spies: 3 found: adware 2 (A, B); trojans
        // 1 (C)".
        std::string line =
            "spies: " + (total == 0 ? std::string("none found") : std::to_string(total) + " found");
        for (std::size_t i = 0; i < kinds.size(); ++i)
            line += (i == 0 ? ": " : "; ") + kinds[i];
        lines.push_back(line);
    }
    lines.push_back("results: " +
                    (resultsUrl.empty() ? std::string("none, nothing was uploaded") : resultsUrl));
    // Indexed by the exit status, 0 to 3; any other status is printed as a bare number.
    static const char* const kMeaning[] = {"the report was uploaded",
                                           "the audit stopped on an error", "cancelled by the user",
                                           "usage or target error"};
    lines.push_back("exit status " + std::to_string(exitStatus) +
                    (exitStatus >= 0 && exitStatus <= 3 ? std::string(": ") + kMeaning[exitStatus]
                                                        : std::string()));
    // Product and spy names come from outside the program, so the finished lines go through
    // PlainText once, whichever value they took in.
    for (std::string& line : lines)
        line = PlainText(line);
    return lines;
}

std::string StatusLine(int percent, const std::string& status, int columns) {
    // One column is given up so that the cursor never reaches the last one, where the line would
    // wrap.
    const int room = (columns > 0 ? columns : kDefaultColumns) - 1;
    char number[16];
    std::snprintf(number, sizeof number, "%3d%%  ", percent);
    // "[", the bar, "] " and the percentage with its blanks.
    const int frame = 3 + static_cast<int>(std::strlen(number));
    // The bar leaves the status 30 columns, narrowing down to 10 marks; it goes when
    // it would leave the status fewer than 10.
    int width = std::clamp(room - frame - kStatusRoom, kNarrowBarWidth, kBarWidth);
    // The percentage takes 6 columns, so frame is 9. At 80 columns the bar gets its full 30 marks;
    // at 60, 59 - 9 - 30 leaves it 20. At 30 columns, 10 marks still leave the status 10; at 29 it
    // would have 9, and the bar goes.
    if (room - frame - width < kNarrowBarWidth)
        width = 0;
    std::string line;
    if (width > 0) {
        // Rounds down, so the bar is full only at 100: 99 percent of 30 marks fills 29. The clamp
        // keeps both repeat counts from going negative; the number beside the bar is printed as
        // given.
        const int filled = std::clamp(percent, 0, 100) * width / 100;
        line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(width - filled), '-') + "] ";
    }
    line += number;
    line += status;
    return CutToColumns(line, std::max(room, 0));
}

TConsoleOptions ConsoleOptionsForProcess(bool noBrowser) {
    TConsoleOptions options;
    // Both are needed: the question is written to stderr and its answer read from stdin.
    options.interactive = StandardInputIsTerminal() && StandardErrorIsTerminal();
    options.liveLine = StandardErrorIsTerminal();
    options.columns = StandardErrorColumns;
    options.browser = !noBrowser && (HasValue("DISPLAY") || HasValue("WAYLAND_DISPLAY"));
    return options;
}

TConsoleView::TConsoleView(TConsoleOptions options) : options_(options) {}

TConsoleView::~TConsoleView() = default;

void TConsoleView::ReportLine(const std::string& line) {
    std::lock_guard<std::recursive_mutex> guard(out_);
    // Must come before EndLine, which clears lineOpen_. The redraw is left to ProcessMessages
    // because DrawLine reads the status and the position, and the main loop changes those without
    // holding out_.
    if (lineOpen_)
        redraw_ = true;
    EndLine();
    std::fprintf(options_.err, "%s\n", PlainText(line).c_str());
    std::fflush(options_.err);
}

void TConsoleView::SetEvents(TViewEvents events) {
    events_ = std::move(events);
}

void TConsoleView::SetCaption(TControl control, const std::string& caption) {
    switch (control) {
    case TControl::Title:
        // Title and version are only stored; Run prints them once at its start, so a caption set
        // later does not appear.
        title_ = caption;
        break;
    case TControl::Version:
        version_ = caption;
        break;
    case TControl::Scanning:
        break;
    case TControl::Status:
        // An unchanged status is dropped, which keeps repeated lines out of a redirected stderr.
        // The comparison uses the PlainText form because that is what status_ holds.
        if (PlainText(caption) == status_)
            return;
        status_ = PlainText(caption);
        if (options_.liveLine) {
            // Without a live line an empty status is remembered but not printed as a blank line.
            DrawLine();
        } else if (!caption.empty()) {
            std::lock_guard<std::recursive_mutex> guard(out_);
            std::fprintf(options_.err, "%s\n", status_.c_str());
            std::fflush(options_.err);
        }
        break;
    }
}

void TConsoleView::SetProgressMax(int maximum) {
    // A negative maximum becomes 0, since std::clamp needs an upper bound that is not below the
    // lower one.
    maximum_ = std::max(maximum, 0);
    position_ = std::clamp(position_, 0, maximum_);
    DrawLine();
}

void TConsoleView::SetProgress(int position) {
    position_ = std::clamp(position, 0, maximum_);
    const int percent = maximum_ > 0 ? position_ * 100 / maximum_ : 0;
    // Redraws only when the whole percentage changes: with a maximum of 300, positions 3, 4 and 5
    // are all 1 percent and draw once. drawnPercent_ starts at -1, so the first position is drawn
    // too.
    if (percent != drawnPercent_)
        DrawLine();
}

void TConsoleView::DrawLine() {
    std::lock_guard<std::recursive_mutex> guard(out_);
    redraw_ = false;
    if (!options_.liveLine || closed_)
        return;
    drawnPercent_ = maximum_ > 0 ? position_ * 100 / maximum_ : 0;
    const int columns = options_.columns ? options_.columns() : 0;
    // Returns to the first column and erases to the end of the line, so a shorter status leaves
    // nothing of a longer one. No line break follows; lineOpen_ tells later output to call EndLine
    // first.
    std::fprintf(options_.err, "\r\x1b[K%s", StatusLine(drawnPercent_, status_, columns).c_str());
    std::fflush(options_.err);
    lineOpen_ = true;
}

void TConsoleView::EndLine() {
    std::lock_guard<std::recursive_mutex> guard(out_);
    if (lineOpen_) {
        std::fputc('\n', options_.err);
        lineOpen_ = false;
    }
}

void TConsoleView::ProcessMessages() {
    std::deque<std::function<void()>> posted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Takes the queue out under the lock and runs it without: a posted function may call Post,
        // which locks the same non-recursive mutex. Work it posts waits for the next call.
        posted.swap(posted_);
    }
    for (auto& fn : posted)
        if (!closed_)
            fn();

    const auto now = Clock::now();
    std::vector<Timer> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->due <= now) {
            // Due timers are moved out before they run, because a timer's function may call After
            // and grow timers_ during this walk. They run once, in the order they were added.
            due.push_back(std::move(*it));
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& t : due)
        if (!closed_)
            t.fn();

    bool redraw = false;
    {
        std::lock_guard<std::recursive_mutex> guard(out_);
        // Read under out_ because ReportLine sets it from other threads.
        redraw = redraw_;
    }
    if (redraw)
        DrawLine();

    // Ctrl-C is the "X"; a second one while the question is open is its answer. It is
    // taken only here, after the posted work: a handler that runs long (the upload) lets
    // messages run itself, and those calls must see a Ctrl-C that came meanwhile.
    bool interrupted = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        interrupted = TInterruptWatch::Take() || interrupted_;
        interrupted_ = false;
    }
    if (interrupted && !closed_ && !asking_ && events_.CloseClick) {
        // CloseClick may ask a question or let messages run itself; the flag keeps such a nested
        // call from raising it a second time.
        asking_ = true;
        events_.CloseClick();
        asking_ = false;
    }
}

// For the main loop's thread only: timers_ has no lock. Another thread has to go through Post.
void TConsoleView::After(int delayMs, std::function<void()> fn) {
    timers_.push_back({Clock::now() + std::chrono::milliseconds(delayMs), std::move(fn)});
}

void TConsoleView::Post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        posted_.push_back(std::move(fn));
    }
    // Run's wait tests posted_ before it sleeps, so work posted just before the wait is not
    // missed.
    wake_.notify_one();
}

void TConsoleView::Interrupt() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        interrupted_ = true;
    }
    wake_.notify_one();
}

void TConsoleView::ShowMessage(const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(out_);
    EndLine();
    // Messages quote servers and files: nothing in them may steer the terminal. Their
    // line breaks are kept, as a message box keeps them.
    std::string_view rest = text;
    // Prints one line per part between line breaks, so an empty text still gives one blank line
    // and a final line break gives one more.
    for (;;) {
        const std::size_t end = rest.find('\n');
        std::fprintf(options_.err, "%s\n", PlainText(rest.substr(0, end)).c_str());
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    std::fflush(options_.err);
    DrawLine();
}

bool TConsoleView::AskYesNo(const std::string& question) {
    if (!options_.interactive)
        return true;
    {
        std::lock_guard<std::recursive_mutex> guard(out_);
        EndLine();
        std::fprintf(options_.err, "%s [y/N] ", question.c_str());
        std::fflush(options_.err);
    }
    // Read after out_ is released; otherwise a worker's ReportLine would block until the user has
    // answered.
    const bool yes = ReadYes();
    if (!yes)
        DrawLine();
    return yes;
}

void TConsoleView::ShowTraces(const std::vector<std::string>& lines) {
    // stdout and stderr may be the same terminal, so the status line is ended before the list
    // starts.
    EndLine();
    std::fprintf(options_.out, "Traces found:\n");
    for (const std::string& line : lines)
        std::fprintf(options_.out, "%s\n", PlainText(line).c_str());
    std::fflush(options_.out);
}

void TConsoleView::ShowResults(const std::string& url) {
    // Results exist only once the sweep has ended: the bar shows it complete.
    position_ = maximum_;
    DrawLine();
    EndLine();
    // A page opened in the browser is named on stderr and stdout stays empty; the "Results:" line
    // goes to stdout when no browser is allowed or it could not be opened.
    if (options_.browser) {
        if (OpenUrl(url)) {
            std::fprintf(options_.err, "Opened the results page: %s\n", PlainText(url).c_str());
            std::fflush(options_.err);
            return;
        }
        std::fprintf(options_.err, "The browser could not be opened; the results are at the "
                                   "address below.\n");
        std::fflush(options_.err);
    }
    std::fprintf(options_.out, "Results: %s\n", PlainText(url).c_str());
    std::fflush(options_.out);
}

void TConsoleView::Beep() {
    std::lock_guard<std::recursive_mutex> guard(out_);
    std::fputc('\a', options_.err);
    std::fflush(options_.err);
}

void TConsoleView::AuditStopped() {
    // Closing here is what ends the loop in Run.
    Close();
}

void TConsoleView::Close() {
    if (closed_)
        return;
    // Called while closed_ is still false, so the handler can still change the status line;
    // EndLine then ends it before drawing stops for good.
    if (events_.Closing)
        events_.Closing();
    EndLine();
    closed_ = true;
}

TConsoleView::Clock::time_point TConsoleView::NextWake() {
    // A timer due in 20 ms shortens the wait to 20 ms; one due in 500 ms leaves it at the poll
    // interval. An overdue timer gives a time in the past, and the wait ends at once.
    auto wake = Clock::now() + kPollInterval;
    for (const Timer& t : timers_)
        wake = std::min(wake, t.due);
    return wake;
}

void TConsoleView::Run() {
    const TInterruptWatch watch;
    if (!title_.empty())
        std::fprintf(options_.err, "%s  %s\n", title_.c_str(), version_.c_str());
    // The handler may already close the view; the loop is then not entered.
    if (events_.Show)
        events_.Show();
    while (!closed_) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait_until(guard, NextWake(),
                             [this] { return !posted_.empty() || interrupted_; });
        }
        // Outside the block above, because ProcessMessages takes lock_ itself.
        ProcessMessages();
    }
    EndLine();
}

} // namespace vm
