#include "app/WindowView.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
// Xlib defines Status as a macro; here it is the name of a control.
#undef Status

#include "app/AuditCore.h"
#include "app/PlasmaForm.h"
#include "platform/Console.h"

namespace vm {

namespace {

constexpr int kClientW = 300;
constexpr int kClientH = 120;

// Font slots for Japanese texts. Xft draws a label with one font, so the font itself must
// hold the glyphs: the families are tried in this order, and plain sans comes last.
constexpr Fl_Font kJapaneseFont = FL_FREE_FONT;
constexpr Fl_Font kJapaneseBoldFont = FL_FREE_FONT + 1;
constexpr const char* kJapaneseFamilies = "Noto Sans CJK JP,IPAPGothic,IPAGothic,TakaoPGothic,"
                                          "VL PGothic,Droid Sans Fallback,sans";

void DefineJapaneseFonts() {
    static const bool done = [] {
        // FLTK keeps the names; the first character is the style (' ' regular, 'B' bold).
        static const std::string regular = std::string(" ") + kJapaneseFamilies;
        static const std::string bold = std::string("B") + kJapaneseFamilies;
        Fl::set_font(kJapaneseFont, regular.c_str());
        Fl::set_font(kJapaneseBoldFont, bold.c_str());
        return true;
    }();
    (void)done;
}

bool OpenDisplay() {
    if (fl_display)
        return true;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return false;
    // FLTK ends the process when it cannot open the display itself, so open it here.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    fl_open_display(display);
    return true;
}

// A handler's error is shown, as the top-level error handler would, rather than let it
// unwind through FLTK's event dispatch.
void Guard(const std::function<void()>& fn) noexcept {
    if (!fn)
        return;
    try {
        fn();
    } catch (const std::exception& e) {
        fl_alert("%s", e.what());
    } catch (...) {
        fl_alert("%s", "An unexpected error occurred.");
    }
}

unsigned ShiftState(bool release) {
    int state = Fl::event_state();
    // At a release the button that went up no longer counts as held.
    if (release && Fl::event_button() >= 1 && Fl::event_button() <= 3)
        state &= ~(FL_BUTTON1 << (Fl::event_button() - 1));
    unsigned shift = 0;
    if (state & FL_SHIFT)
        shift |= kShiftKey;
    if (state & FL_CTRL)
        shift |= kCtrlKey;
    if (state & FL_ALT)
        shift |= kAltKey;
    if (state & FL_BUTTONS)
        shift |= kButtonHeld;
    return shift;
}

void CentreOnScreen(Fl_Window& window) {
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_xywh(sx, sy, sw, sh, 0);
    window.position(sx + (sw - window.w()) / 2, sy + (sh - window.h()) / 2);
}

// Work handed over by other threads. It outlives any one view because FLTK's awake
// callbacks cannot be withdrawn; a view removes its own items when it goes.
struct TPosted {
    const void* owner;
    std::unique_ptr<std::function<void()>> fn;
};
std::mutex gPostedLock;
std::deque<TPosted> gPosted;

// Runs the items queued when it starts, one at a time, so that a nested drain (an item
// that lets messages run) keeps the order; items queued meanwhile wait for the next turn.
void DrainPosted(void* = nullptr) {
    std::size_t budget;
    {
        std::lock_guard lock(gPostedLock);
        budget = gPosted.size();
    }
    for (; budget > 0; --budget) {
        std::unique_ptr<std::function<void()>> fn;
        {
            std::lock_guard lock(gPostedLock);
            if (gPosted.empty())
                return;
            fn = std::move(gPosted.front().fn);
            gPosted.pop_front();
        }
        Guard(*fn);
    }
}

// '@' starts a symbol in FLTK labels; doubled it shows as itself.
std::string LabelText(const std::string& utf8) {
    std::string escaped;
    for (char c : utf8) {
        escaped += c;
        if (c == '@')
            escaped += '@';
    }
    return escaped;
}

// The length of the longest start of text, in whole UTF-8 characters and at least one,
// that is at most width pixels wide in the current font.
std::size_t FittingPrefix(const std::string& text, int width) {
    std::size_t end = 0;
    while (end < text.size()) {
        const int n = std::max(fl_utf8len1(text[end]), 1);
        const std::size_t next = std::min(text.size(), end + static_cast<std::size_t>(n));
        if (end > 0 && fl_width(text.c_str(), static_cast<int>(next)) > width)
            break;
        end = next;
    }
    return end;
}

// text broken into lines at most width pixels wide in the current font: at blanks where
// it can, and inside a word (an address) that is wider than a line.
std::vector<std::string> BreakLines(const std::string& text, int width) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t newline = text.find('\n', start);
        std::string rest =
            text.substr(start, newline == std::string::npos ? newline : newline - start);
        std::string line;
        std::size_t at = 0;
        while (at <= rest.size()) {
            const std::size_t blank = std::min(rest.find(' ', at), rest.size());
            std::string word = rest.substr(at, blank - at);
            at = blank + 1;
            const std::string joined = line.empty() ? word : line + " " + word;
            if (fl_width(joined.c_str()) <= width) {
                line = joined;
                continue;
            }
            if (fl_width(word.c_str()) <= width) {
                lines.push_back(line);
                line = word;
                continue;
            }
            // Too wide for any line: it starts where the line stands and goes on below.
            std::string piece = joined;
            while (piece.size() > 1 && fl_width(piece.c_str()) > width) {
                const std::size_t cut = FittingPrefix(piece, width);
                lines.push_back(piece.substr(0, cut));
                piece.erase(0, cut);
            }
            line = piece;
        }
        lines.push_back(line);
        if (newline == std::string::npos)
            break;
        start = newline + 1;
    }
    return lines;
}

// A transparent label over the skin; sized to its text unless it has a fixed size. A
// fixed-size label breaks its text into lines of its width and takes a smaller font
// when the lines would not fit its height otherwise.
class TViewLabel : public Fl_Box {
public:
    TViewLabel(int x, int y, int w, int h, Fl_Font font, int size, Fl_Color color, bool fixedSize)
        : Fl_Box(x, y, w, h), font_(font), size_(size), fixedSize_(fixedSize) {
        box(FL_NO_BOX);
        labelfont(font);
        labelsize(size);
        labelcolor(color);
        align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP |
              (fixedSize ? FL_ALIGN_CLIP : FL_ALIGN_LEFT));
    }

    std::function<void()> onClick;           // down and up over the label
    std::function<void(unsigned)> onMouseUp; // any mouse-up after a down on it

    void SetText(const std::string& utf8) {
        text_ = utf8;
        ascii_ = std::all_of(utf8.begin(), utf8.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        PickFont();
    }

    void SetJapanese(bool japanese) {
        japanese_ = japanese;
        PickFont();
    }

    int TextWidth() const {
        int w = 0, h = 0;
        Measure(w, h);
        return w;
    }

    int handle(int event) override {
        if (!onClick && !onMouseUp)
            return Fl_Box::handle(event); // lets a press reach the skin, to drag
        switch (event) {
        case FL_PUSH:
        case FL_DRAG:
            return 1;
        case FL_RELEASE: {
            const bool inside = Fl::event_inside(this) != 0;
            if (onMouseUp)
                onMouseUp(ShiftState(true));
            if (onClick && inside)
                onClick();
            return 1;
        }
        default:
            return Fl_Box::handle(event);
        }
    }

private:
    static constexpr int kSmallestSize = 8;

    void Measure(int& w, int& h) const {
        fl_font(labelfont(), labelsize());
        w = 0;
        h = 0;
        if (label() && *label())
            fl_measure(label(), w, h, 1);
        h = std::max(h, fl_height());
    }

    // Some Japanese fonts have no Latin letters, so a plain ASCII caption ("X", the
    // version) keeps the usual font.
    void PickFont() {
        const bool bold = font_ == FL_HELVETICA_BOLD;
        labelfont(japanese_ && !ascii_ ? (bold ? kJapaneseBoldFont : kJapaneseFont) : font_);
        Fit();
    }

    void Fit() {
        if (!fixedSize_) {
            labelsize(size_);
            copy_label(LabelText(text_).c_str());
            int w = 0, h = 0;
            Measure(w, h);
            size(w, h);
            return;
        }
        // FLTK keeps a left or right aligned label 3 pixels off each side.
        const int width = w() > 11 ? w() - 6 : w();
        std::vector<std::string> lines;
        int size = size_;
        for (;; --size) {
            fl_font(labelfont(), size);
            lines = BreakLines(text_, width);
            if (size <= kSmallestSize || static_cast<int>(lines.size()) * fl_height() <= h())
                break;
        }
        // What does not fit even the smallest font is left out, not drawn half.
        const std::size_t fitting = static_cast<std::size_t>(std::max(h() / fl_height(), 1));
        if (lines.size() > fitting)
            lines.resize(fitting);
        std::string broken;
        for (const std::string& line : lines)
            broken += (broken.empty() ? "" : "\n") + line;
        labelsize(size);
        copy_label(LabelText(broken).c_str());
    }

    Fl_Font font_;
    int size_;
    bool fixedSize_;
    bool japanese_ = false;
    bool ascii_ = true;
    std::string text_;
};

// A modal box laid out as FLTK's own message boxes are: an icon, the text, an optional
// read-only field whose text can be selected and copied, and the buttons from the right
// end. Return presses the default button; Escape and closing the box give cancel.
int RunBox(const char* icon, const std::string& text, const std::string& field,
           const std::vector<const char*>& buttons, int defaultButton, int cancel) {
    constexpr int kIconSize = 50;
    constexpr int kTextSize = 14;
    constexpr int kButtonHeight = 25;
    constexpr int kFieldHeight = 25;
    constexpr int kWidestField = 560;
    fl_font(FL_HELVETICA, kTextSize);
    int textW = 0, textH = 0;
    fl_measure(LabelText(text).c_str(), textW, textH, 0);
    textW = std::max(textW + 10, 340);
    textH = std::max(textH + 10, 30);
    if (!field.empty())
        textW =
            std::max(textW, std::min(static_cast<int>(fl_width(field.c_str())) + 16, kWidestField));
    std::vector<int> widths;
    int buttonsW = -10;
    fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        int w = 0, h = 0;
        fl_measure(buttons[i], w, h, 0);
        widths.push_back(w + 30 + (static_cast<int>(i) == defaultButton ? 20 : 0));
        buttonsW += widths.back();
    }
    const int innerW = std::max(textW + 10 + kIconSize, buttonsW);
    textW = innerW - 10 - kIconSize;
    const int fieldH = field.empty() ? 0 : kFieldHeight + 5;
    const int boxW = innerW + 20;
    const int boxH = kButtonHeight + 30 + textH + fieldH;

    Fl_Double_Window box(boxW, boxH);
    int answer = cancel;
    struct TChoice {
        int* answer;
        Fl_Window* box;
        int index;
    };
    std::vector<TChoice> choices;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        choices.push_back({&answer, &box, static_cast<int>(i)});
    auto* iconBox = new Fl_Box(10, 10, kIconSize, kIconSize, icon);
    iconBox->box(FL_THIN_UP_BOX);
    iconBox->labelfont(FL_TIMES_BOLD);
    iconBox->labelsize(kIconSize - 10);
    iconBox->color(FL_WHITE);
    iconBox->labelcolor(FL_BLUE);
    const std::string shown = LabelText(text);
    auto* message = new Fl_Box(20 + kIconSize, 10, textW, textH, shown.c_str());
    message->labelsize(kTextSize);
    message->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    Fl_Output* output = nullptr;
    if (!field.empty()) {
        output = new Fl_Output(20 + kIconSize, 10 + textH, textW, kFieldHeight);
        output->textsize(kTextSize);
        output->value(field.c_str());
    }
    Fl_Button* preferred = nullptr;
    int x = boxW;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        x -= widths[i];
        const bool isDefault = static_cast<int>(i) == defaultButton;
        Fl_Button* button = isDefault
                                ? new Fl_Return_Button(x, boxH - 10 - kButtonHeight, widths[i] - 10,
                                                       kButtonHeight, buttons[i])
                                : new Fl_Button(x, boxH - 10 - kButtonHeight, widths[i] - 10,
                                                kButtonHeight, buttons[i]);
        button->align(FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        button->callback(
            [](Fl_Widget*, void* data) {
                auto* choice = static_cast<TChoice*>(data);
                *choice->answer = choice->index;
                choice->box->hide();
            },
            &choices[i]);
        if (isDefault)
            preferred = button;
    }
    box.end();
    box.callback([](Fl_Widget* w, void*) { w->hide(); });
    box.set_modal();
    if (preferred)
        box.hotspot(preferred);
    box.show();
    if (output) {
        // The address selected, so that Ctrl-C copies it.
        output->take_focus();
        output->position(0, static_cast<int>(field.size()));
    } else if (preferred) {
        preferred->take_focus();
    }
    while (box.shown())
        Fl::wait();
    return answer;
}

class TWindowView;

class TMainWindow : public Fl_Double_Window {
public:
    TMainWindow() : Fl_Double_Window(kClientW, kClientH, "MainForm") {}
    TPlasmaForm* skin = nullptr;

    void show() override {
        Fl_Double_Window::show();
        // The X window exists only now; a new one after a hide needs the shape again.
        if (skin)
            skin->ApplyMask();
    }
};

class TWindowView final : public TMainView {
public:
    explicit TWindowView(bool openBrowser);
    ~TWindowView() override;

    void SetEvents(TViewEvents events) override { events_ = std::move(events); }
    int ClientWidth() const override { return window_->w(); }
    void SetCaption(TControl control, const std::string& caption) override;
    int CaptionWidth(TControl control) const override { return Label(control)->TextWidth(); }
    void SetLeft(TControl control, int left) override;
    void SetCharset(int charset) override;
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
    void Beep() override { fl_beep(FL_BEEP_DEFAULT); }
    void AuditStopped() override {}
    void Disable() override { window_->deactivate(); }
    void Close() override;
    void Run() override;

private:
    struct TTimer {
        TWindowView* view;
        std::function<void()> fn;
    };
    static void TimerFired(void* data);

    TViewLabel* Label(TControl control) const;
    // Copies the handler first: it may replace the events while it runs.
    void Fire(std::function<void()> TViewEvents::*which) {
        auto fn = events_.*which;
        Guard(fn);
    }
    void FireMouseUp(std::function<void(unsigned)> TViewEvents::*which, unsigned shift) {
        auto fn = events_.*which;
        if (fn)
            Guard([&] { fn(shift); });
    }

    bool openBrowser_ = true;
    std::unique_ptr<TMainWindow> window_;
    TPlasmaForm* skin_ = nullptr;
    TViewLabel* version_ = nullptr;
    TViewLabel* scanning_ = nullptr;
    TViewLabel* status_ = nullptr;
    TViewLabel* title_ = nullptr;
    TViewLabel* close_ = nullptr;
    Fl_Progress* progress_ = nullptr;

    TViewEvents events_;
    int maximum_ = 100;
    int position_ = 0;
    bool closed_ = false;
    bool shownOnce_ = false;
    std::vector<TTimer*> timers_;
};

TWindowView::TWindowView(bool openBrowser)
    : openBrowser_(openBrowser), window_(std::make_unique<TMainWindow>()) {
    TMainWindow& win = *window_;
    win.clear_border();
    win.box(FL_FLAT_BOX);
    win.color(fl_rgb_color(107, 172, 211));

    // Children in the order of the window's declaration; later ones are on top.
    skin_ = new TPlasmaForm(0, 0, kClientW, kClientH);
    win.skin = skin_;
    const Fl_Color dark = fl_rgb_color(16, 40, 80);
    version_ = new TViewLabel(175, 29, 0, 0, FL_HELVETICA, 9, dark, false);
    scanning_ = new TViewLabel(12, 43, 0, 0, FL_HELVETICA, 13, dark, false);
    status_ = new TViewLabel(16, 82, 265, 26, FL_HELVETICA, 11, fl_rgb_color(8, 24, 48), true);
    title_ = new TViewLabel(55, 7, 146, 13, FL_HELVETICA_BOLD, 11, FL_WHITE, false);
    close_ = new TViewLabel(278, 8, 0, 0, FL_HELVETICA_BOLD, 11, FL_WHITE, false);
    progress_ = new Fl_Progress(12, 64, 269, 16);
    win.end();

    skin_->SetPicture(MainWindowSkin());
    skin_->SetMask(MainWindowRegion());
    close_->SetText("X");
    for (TViewLabel* label : {version_, scanning_, title_})
        label->SetText("");

    progress_->box(FL_THIN_DOWN_BOX);
    progress_->color(fl_rgb_color(236, 244, 250));
    progress_->selection_color(fl_rgb_color(36, 92, 160));
    progress_->minimum(0);
    progress_->maximum(static_cast<float>(maximum_));
    progress_->value(0);

    // The question's box runs a loop of its own, and FLTK must not run one inside its
    // event dispatch: back there, it would read its wake-up pipe that the inner loop had
    // emptied, and wait for good once no thread posts any more (after the sweep). So the
    // "X" is handed to the main loop's next turn.
    close_->onClick = [this] { Post([this] { Fire(&TViewEvents::CloseClick); }); };
    version_->onMouseUp = [this](unsigned s) { FireMouseUp(&TViewEvents::VersionMouseUp, s); };
    scanning_->onMouseUp = [this](unsigned s) { FireMouseUp(&TViewEvents::ScanningMouseUp, s); };
    // Escape and the window manager's close ask, like the "X", instead of closing.
    win.callback(
        [](Fl_Widget*, void* data) {
            auto* view = static_cast<TWindowView*>(data);
            view->Post([view] { view->Fire(&TViewEvents::CloseClick); });
        },
        this);

    win.size_range(kClientW, kClientH, kClientW, kClientH);
    CentreOnScreen(win);
}

TWindowView::~TWindowView() {
    for (TTimer* timer : timers_) {
        Fl::remove_timeout(&TWindowView::TimerFired, timer);
        delete timer;
    }
    std::deque<TPosted> mine;
    {
        std::lock_guard lock(gPostedLock);
        auto keep = std::stable_partition(gPosted.begin(), gPosted.end(),
                                          [this](const TPosted& p) { return p.owner != this; });
        std::move(keep, gPosted.end(), std::back_inserter(mine));
        gPosted.erase(keep, gPosted.end());
    }
    mine.clear(); // outside the lock: the work's captures may do anything when they go
    window_->hide();
}

TViewLabel* TWindowView::Label(TControl control) const {
    switch (control) {
    case TControl::Title:
        return title_;
    case TControl::Scanning:
        return scanning_;
    case TControl::Version:
        return version_;
    case TControl::Status:
        break;
    }
    return status_;
}

void TWindowView::SetCaption(TControl control, const std::string& caption) {
    Label(control)->SetText(caption);
    window_->redraw(); // transparent labels need the skin behind them redrawn
}

void TWindowView::SetLeft(TControl control, int left) {
    TViewLabel* label = Label(control);
    label->position(left, label->y());
    window_->redraw();
}

void TWindowView::SetCharset(int charset) {
    const bool japanese = charset == 128;
    if (japanese)
        DefineJapaneseFonts();
    for (TViewLabel* label : {version_, scanning_, status_, title_, close_})
        label->SetJapanese(japanese);
    window_->redraw();
}

void TWindowView::SetProgressMax(int maximum) {
    maximum_ = std::max(maximum, 0);
    position_ = std::min(position_, maximum_);
    progress_->maximum(static_cast<float>(std::max(maximum_, 1)));
    progress_->value(static_cast<float>(position_));
}

void TWindowView::SetProgress(int position) {
    position_ = std::clamp(position, 0, maximum_);
    progress_->value(static_cast<float>(position_));
}

void TWindowView::ProcessMessages() {
    Fl::check();
    DrainPosted();
}

void TWindowView::After(int delayMs, std::function<void()> fn) {
    auto* timer = new TTimer{this, std::move(fn)};
    timers_.push_back(timer);
    Fl::add_timeout(std::max(delayMs, 0) / 1000.0, &TWindowView::TimerFired, timer);
}

void TWindowView::TimerFired(void* data) {
    std::unique_ptr<TTimer> timer(static_cast<TTimer*>(data));
    auto& timers = timer->view->timers_;
    timers.erase(std::remove(timers.begin(), timers.end(), timer.get()), timers.end());
    Guard(timer->fn);
    // FLTK runs timers first and then waits for the next event. A handler that closed a
    // window or a box (the audit runs in one, and a cancel closes the window) and then
    // let the pending events run leaves nothing to end that wait: this wake-up does, so
    // the loop around it sees what changed.
    Fl::awake(static_cast<void*>(nullptr));
}

void TWindowView::Post(std::function<void()> fn) {
    if (!fn)
        return;
    {
        std::lock_guard lock(gPostedLock);
        gPosted.push_back({this, std::make_unique<std::function<void()>>(std::move(fn))});
    }
    // With FLTK's hand-over queue full the call still wakes the main loop, which then
    // drains the items itself.
    Fl::awake(&DrainPosted, nullptr);
}

void TWindowView::ShowMessage(const std::string& text) {
    fl_message("%s", text.c_str());
}

bool TWindowView::AskYesNo(const std::string& question) {
    // No, at the right end, is the default: Return, Escape and closing the box keep the
    // audit going.
    return RunBox("!", question, "", {fl_no, fl_yes}, 0, 0) == 1;
}

void TWindowView::ShowTraces(const std::vector<std::string>& lines) {
    Fl_Text_Buffer buffer; // outlives the display, which detaches from it when it goes
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    buffer.text(text.c_str());

    Fl_Double_Window dialog(577, 445, "Traces Found");
    auto* caption = new Fl_Box(232, 8, 0, 0, "Traces found:");
    caption->box(FL_NO_BOX);
    caption->labelfont(FL_HELVETICA);
    caption->labelsize(13);
    caption->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP);
    int cw = 0, ch = 0;
    fl_font(caption->labelfont(), caption->labelsize());
    fl_measure(caption->label(), cw, ch, 0);
    caption->size(cw, ch);
    auto* memo = new Fl_Text_Display(8, 32, 553, 329);
    memo->buffer(&buffer);
    memo->textfont(FL_HELVETICA);
    memo->textsize(12);
    memo->box(FL_DOWN_BOX);
    auto* ok = new Fl_Button(247, 376, 75, 25, "OK");
    ok->callback([](Fl_Widget* w, void*) { w->window()->hide(); });
    dialog.end();
    dialog.set_modal();
    CentreOnScreen(dialog);
    dialog.show();
    while (dialog.shown())
        Fl::wait();
}

void TWindowView::ShowResults(const std::string& url) {
    // The window names the address however the page is reached.
    SetCaption(TControl::Status, "Results: " + url);
    Fl::flush(); // drawn before the browser is waited for
    if (openBrowser_ && OpenUrl(url))
        return;
    std::printf("Results: %s\n", PlainText(url).c_str());
    std::fflush(stdout);
    if (openBrowser_)
        RunBox("i", "The browser could not be opened; the results are at this address:", url,
               {fl_ok}, 0, 0);
}

void TWindowView::Close() {
    if (closed_)
        return;
    closed_ = true;
    Fire(&TViewEvents::Closing);
    window_->hide();
}

void TWindowView::Run() {
    if (closed_)
        return;
    window_->show();
    if (!shownOnce_) {
        shownOnce_ = true;
        After(0, [this] { Fire(&TViewEvents::Show); });
    }
    while (window_->shown()) {
        Fl::wait();
        DrainPosted();
    }
}

} // namespace

std::unique_ptr<TMainView> CreateWindowView(bool openBrowser) {
    if (!OpenDisplay())
        return nullptr;
    // Once, on the main thread, before any other thread can hand work over.
    static const bool locked = [] {
        Fl::lock();
        return true;
    }();
    (void)locked;
    return std::make_unique<TWindowView>(openBrowser);
}

void WindowBeep() {
    if (OpenDisplay()) {
        fl_beep(FL_BEEP_DEFAULT);
        XFlush(fl_display); // the caller may end the process right after
        return;
    }
    if (StandardErrorIsTerminal()) {
        std::fputc('\a', stderr);
        std::fflush(stderr);
    }
}

bool WindowAlert(const std::string& text) {
    if (!OpenDisplay())
        return false;
    fl_alert("%s", text.c_str());
    return true;
}

} // namespace vm
