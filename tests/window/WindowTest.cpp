// The window front end on a real (virtual) X display.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Before Xlib, whose macros (None, Status) clash with names in it.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/extensions/shape.h>
#undef Status // an Xlib macro; a control's name here

#include "app/PlasmaForm.h"
#include "app/WindowView.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

Fl_Widget* ChildLabelled(Fl_Window& win, const char* label) {
    for (int i = 0; i < win.children(); ++i)
        if (win.child(i)->label() && std::string(win.child(i)->label()) == label)
            return win.child(i);
    return nullptr;
}

Fl_Button* ButtonLabelled(Fl_Group& group, const std::string& label) {
    for (int i = 0; i < group.children(); ++i) {
        Fl_Widget* w = group.child(i);
        if (auto* b = dynamic_cast<Fl_Button*>(w); b && b->label() && b->label() == label)
            return b;
        if (Fl_Group* g = w->as_group())
            if (Fl_Button* b = ButtonLabelled(*g, label))
                return b;
    }
    return nullptr;
}

template <class T> T* ChildOfType(Fl_Window& win) {
    for (int i = 0; i < win.children(); ++i)
        if (auto* w = dynamic_cast<T*>(win.child(i)))
            return w;
    return nullptr;
}

// Lets the main loop turn until done() or the time is up.
void Pump(TMainView& view, const std::function<bool()>& done,
          std::chrono::milliseconds limit = 2s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        view.ProcessMessages();
        std::this_thread::sleep_for(2ms);
    }
}

// Sends a mouse event as the X event dispatch would.
void Mouse(Fl_Window& win, int event, int x, int y, int state, int button = 1) {
    Fl::e_x = x;
    Fl::e_y = y;
    Fl::e_x_root = win.x() + x;
    Fl::e_y_root = win.y() + y;
    Fl::e_state = state;
    Fl::e_keysym = FL_Button + button;
    Fl::handle(event, &win);
}

class WindowView : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no display";
        view = CreateWindowView();
        ASSERT_NE(view, nullptr) << "a display is set but the window cannot open";
    }

    // Runs the main loop, calls body with the window once it is shown, then closes it.
    void WhileShown(TViewEvents events, const std::function<void(Fl_Window&)>& body) {
        events.Show = [this, &body] {
            ++shows;
            body(*Fl::first_window());
            view->Close();
        };
        events.Closing = [this] { ++closings; };
        view->SetEvents(std::move(events));
        view->Run();
    }

    std::unique_ptr<TMainView> view;
    int shows = 0;
    int closings = 0;
};

TEST_F(WindowView, ShowsTheShapedBorderlessWindowCentredUntilClosed) {
    Fl_Window* shown = nullptr;
    WhileShown({}, [&](Fl_Window& win) {
        shown = &win;
        EXPECT_EQ(win.w(), 300);
        EXPECT_EQ(win.h(), 120);
        EXPECT_EQ(view->ClientWidth(), 300);
        EXPECT_EQ(win.border(), 0);
        int sx, sy, sw, sh;
        Fl::screen_xywh(sx, sy, sw, sh, 0);
        EXPECT_EQ(win.x(), sx + (sw - 300) / 2);
        EXPECT_EQ(win.y(), sy + (sh - 120) / 2);

        // The X server's idea of the window's outline is the 12-rectangle mask.
        int count = 0, ordering = 0;
        XRectangle* rects =
            XShapeGetRectangles(fl_display, fl_xid(&win), ShapeBounding, &count, &ordering);
        ASSERT_NE(rects, nullptr);
        std::vector<bool> server(300 * 120, false);
        for (int i = 0; i < count; ++i)
            for (int y = rects[i].y; y < rects[i].y + rects[i].height; ++y)
                for (int x = rects[i].x; x < rects[i].x + rects[i].width; ++x)
                    if (x >= 0 && x < 300 && y >= 0 && y < 120)
                        server[y * 300 + x] = true;
        XFree(rects);
        const TPlasmaRegion mask = MainWindowRegion();
        int wrong = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 300; ++x)
                wrong += server[y * 300 + x] != mask.Contains(x, y);
        EXPECT_EQ(wrong, 0);
    });
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->shown());
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(closings, 1);
    view->Close();
    view->Run(); // closed: returns at once
    EXPECT_EQ(closings, 1);
}

// The audit runs in a timer's handler. When that handler closes the window and lets the
// pending events run before it returns, no event is left to end FLTK's wait that
// follows it: the main loop must still end.
TEST_F(WindowView, ACloseInATimerHandlerEndsTheMainLoop) {
    std::atomic<bool> returned{false}, rescued{false};
    TViewEvents events;
    events.Show = [this] {
        view->Close();
        // As the detection stage's waits do after a cancel.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(20ms);
            XSync(fl_display, False);
            view->ProcessMessages();
        }
    };
    view->SetEvents(std::move(events));
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!returned && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        if (!returned) {
            rescued = true;
            Fl::awake(static_cast<void*>(nullptr));
        }
    });
    view->Run();
    returned = true;
    watchdog.join();
    EXPECT_FALSE(rescued) << "the main loop waited on after the window closed";
}

TEST_F(WindowView, CaptionsMeasureAndMove) {
    view->SetCaption(TControl::Scanning, "Scanning");
    const int width = view->CaptionWidth(TControl::Scanning);
    EXPECT_GT(width, 20);
    view->SetCaption(TControl::Scanning, "Scanning Scanning");
    EXPECT_GT(view->CaptionWidth(TControl::Scanning), 2 * width);
    view->SetCaption(TControl::Scanning, "Scanning");
    // Same text, smaller font.
    view->SetCaption(TControl::Version, "Scanning");
    EXPECT_LT(view->CaptionWidth(TControl::Version), width);
    view->SetCaption(TControl::Version, "Ver 1.0.1");
    view->SetCaption(TControl::Status, "");
    EXPECT_EQ(view->CaptionWidth(TControl::Status), 0);
    view->SetCaption(TControl::Title, "Velmora Quillet");
    view->SetLeft(TControl::Scanning, (view->ClientWidth() - width) / 2);

    WhileShown({}, [&](Fl_Window& win) {
        Fl_Widget* scanning = ChildLabelled(win, "Scanning");
        ASSERT_NE(scanning, nullptr);
        EXPECT_EQ(scanning->x(), (300 - width) / 2);
        EXPECT_EQ(scanning->y(), 43);
        EXPECT_EQ(scanning->w(), width);
        Fl_Widget* title = ChildLabelled(win, "Velmora Quillet");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->x(), 55);
        EXPECT_EQ(title->y(), 7);
    });

    view->SetCharset(128);
    view->SetCaption(TControl::Scanning, "\xE3\x82\xB9\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\xB3");
    EXPECT_GT(view->CaptionWidth(TControl::Scanning), 0);
}

TEST_F(WindowView, ProgressStaysWithinItsMaximum) {
    struct Step {
        int maximum; // 0: leave it
        int position;
        int expected;
    };
    const Step steps[] = {{100, 40, 40}, {0, 150, 100}, {0, -5, 0},
                          {0, 100, 100}, {60, 60, 60},  {30, 0, 0}};
    for (const auto& s : steps) {
        if (s.maximum)
            view->SetProgressMax(s.maximum);
        view->SetProgress(s.position);
        EXPECT_EQ(view->Progress(), s.expected) << s.maximum << " " << s.position;
    }
    view->SetProgressMax(100);
    view->SetProgress(80);
    view->SetProgressMax(50); // the position follows a lower maximum
    EXPECT_EQ(view->Progress(), 50);
    WhileShown({}, [&](Fl_Window& win) {
        Fl_Progress* bar = ChildOfType<Fl_Progress>(win);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->value(), 50.0f);
        EXPECT_EQ(bar->maximum(), 50.0f);
        EXPECT_EQ(bar->x(), 12);
        EXPECT_EQ(bar->y(), 64);
    });
}

TEST_F(WindowView, PostedWorkRunsInOrderOnTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> ran;
    bool elsewhere = false;
    auto poster = [&](int base) {
        for (int i = 0; i < 500; ++i)
            view->Post([&, n = base + i] {
                ran.push_back(n);
                elsewhere |= std::this_thread::get_id() != mainThread;
            });
    };
    std::thread a(poster, 0), b(poster, 1000);
    a.join();
    b.join();
    EXPECT_TRUE(ran.empty()); // nothing runs before the main thread lets it
    view->ProcessMessages();
    ASSERT_EQ(ran.size(), 1000u);
    EXPECT_FALSE(elsewhere);
    int lastA = -1, lastB = 999;
    for (int n : ran) {
        int& last = n < 1000 ? lastA : lastB;
        EXPECT_EQ(n, last + 1);
        last = n;
    }
}

TEST_F(WindowView, AfterFiresOnce) {
    int fired = 0;
    view->After(5, [&] { ++fired; });
    Pump(*view, [&] { return fired > 0; });
    std::this_thread::sleep_for(30ms);
    view->ProcessMessages();
    EXPECT_EQ(fired, 1);
}

TEST_F(WindowView, PendingWorkIsDroppedWithTheView) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    view->After(1, [&ran, alive] { ran = true; });
    std::thread([&] { view->Post([&ran, alive] { ran = true; }); }).join();
    alive.reset();
    view.reset();
    EXPECT_TRUE(watch.expired()); // both were freed with the view
    std::this_thread::sleep_for(20ms);
    Fl::check(); // FLTK's hand-over and the timer must not reach the freed work
    EXPECT_FALSE(ran);
}

TEST_F(WindowView, MouseGesturesCarryTheShiftState) {
    std::vector<unsigned> versionUps, scanningUps;
    int closeClicks = 0;
    TViewEvents events;
    events.VersionMouseUp = [&](unsigned s) { versionUps.push_back(s); };
    events.ScanningMouseUp = [&](unsigned s) { scanningUps.push_back(s); };
    events.CloseClick = [&] { ++closeClicks; };
    view->SetCaption(TControl::Version, "Ver 1.0.1");
    view->SetCaption(TControl::Scanning, "Scanning");

    struct Case {
        int state; // keys and buttons still down after the left button went up
        unsigned expected;
    };
    const Case cases[] = {
        {FL_SHIFT | FL_CTRL, kShiftKey | kCtrlKey},
        {FL_SHIFT | FL_CTRL | FL_ALT, kShiftKey | kCtrlKey | kAltKey},
        {FL_CTRL | FL_BUTTON3, kCtrlKey | kButtonHeld},
        {0, 0},
    };
    WhileShown(events, [&](Fl_Window& win) {
        for (const auto& c : cases) {
            Mouse(win, FL_PUSH, 177, 31, c.state | FL_BUTTON1);
            Mouse(win, FL_RELEASE, 177, 31, c.state | FL_BUTTON1); // X reports it still down
            Mouse(win, FL_PUSH, 14, 46, c.state | FL_BUTTON1);
            Mouse(win, FL_RELEASE, 14, 46, c.state);
        }
        // The "X": a click, and a release away from it that is none.
        Mouse(win, FL_PUSH, 280, 12, FL_BUTTON1);
        Mouse(win, FL_RELEASE, 280, 12, 0);
        Mouse(win, FL_PUSH, 280, 12, FL_BUTTON1);
        Mouse(win, FL_RELEASE, 200, 100, 0);
        // The question comes at the main loop's next turn, outside FLTK's dispatch.
        EXPECT_EQ(closeClicks, 0);
        view->ProcessMessages();
        EXPECT_EQ(closeClicks, 1);

        // Escape asks like the "X" and leaves the window open.
        static char escape[] = "\x1b";
        Fl::e_keysym = FL_Escape;
        Fl::e_text = escape;
        Fl::e_length = 1;
        Fl::e_state = 0;
        Fl::handle(FL_KEYBOARD, &win);
        view->ProcessMessages();
        EXPECT_EQ(closeClicks, 2);
        EXPECT_TRUE(win.shown());
    });
    ASSERT_EQ(versionUps.size(), std::size(cases));
    ASSERT_EQ(scanningUps.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(versionUps[i], cases[i].expected) << i;
        EXPECT_EQ(scanningUps[i], cases[i].expected) << i;
    }
}

TEST_F(WindowView, DraggingWithTheLeftButtonMovesTheWindow) {
    struct Case {
        int x, y; // where the press starts
        int state;
        bool moves;
    };
    const Case cases[] = {
        {100, 100, FL_BUTTON1, true},               // the skin
        {150, 90, FL_BUTTON1, true},                // the status line lets it through
        {100, 100, FL_BUTTON1 | FL_BUTTON3, false}, // not the left button alone
        {100, 100, FL_BUTTON3, false},
        {280, 12, FL_BUTTON1, false}, // the "X" keeps its press
    };
    view->SetCaption(TControl::Status, "Updating Spy Definitions...");
    WhileShown({}, [&](Fl_Window& win) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " state " << c.state);
            const int x0 = win.x(), y0 = win.y();
            Mouse(win, FL_PUSH, c.x, c.y, c.state);
            Fl::e_x_root = x0 + c.x + 30;
            Fl::e_y_root = y0 + c.y - 20;
            Fl::handle(FL_DRAG, &win);
            Mouse(win, FL_RELEASE, c.x, c.y, 0);
            EXPECT_EQ(win.x(), c.moves ? x0 + 30 : x0);
            EXPECT_EQ(win.y(), c.moves ? y0 - 20 : y0);
        }
    });
}

// Sends a key to a window as the X event dispatch would.
void Key(Fl_Window& win, int key, const char* text) {
    static char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%s", text);
    Fl::e_keysym = key;
    Fl::e_text = buffer;
    Fl::e_length = static_cast<int>(std::strlen(buffer));
    Fl::e_state = 0;
    Fl::handle(FL_KEYBOARD, &win);
}

// The modal boxes: the answer is Yes only for Yes, and Return, the default, is No; the
// traces window shows the lines and its OK closes it.
TEST_F(WindowView, ModalBoxesAnswerAndClose) {
    struct Case {
        const char* press; // a button's label, or nullptr for the key
        int key;
        bool yes;
    };
    for (const Case c : {Case{"Yes", 0, true}, Case{"No", 0, false},
                         Case{nullptr, FL_Escape, false}, Case{nullptr, FL_Enter, false}}) {
        bool asked = false;
        view->After(20, [&] {
            Fl_Window* box = Fl::modal();
            ASSERT_NE(box, nullptr);
            asked = true;
            if (c.press) {
                Fl_Button* button = ButtonLabelled(*box, c.press);
                ASSERT_NE(button, nullptr);
                button->do_callback();
            } else {
                Key(*box, c.key, c.key == FL_Escape ? "\x1b" : "\r");
            }
        });
        EXPECT_EQ(view->AskYesNo("Do you want to stop the scan?"), c.yes)
            << (c.press ? c.press : std::to_string(c.key));
        EXPECT_TRUE(asked);
    }

    std::string shown;
    view->After(20, [&] {
        Fl_Window* traces = Fl::modal();
        ASSERT_NE(traces, nullptr);
        EXPECT_STREQ(traces->label(), "Traces Found");
        EXPECT_EQ(traces->w(), 577);
        EXPECT_EQ(traces->h(), 445);
        auto* memo = ChildOfType<Fl_Text_Display>(*traces);
        ASSERT_NE(memo, nullptr);
        char* text = memo->buffer()->text();
        shown = text;
        std::free(text);
        Fl_Button* ok = ButtonLabelled(*traces, "OK");
        ASSERT_NE(ok, nullptr);
        ok->do_callback();
    });
    view->ShowTraces({"ASname=Guard", "C:\\x.dll"});
    EXPECT_EQ(shown, "ASname=Guard\nC:\\x.dll\n");
}

// The status label's lines, as drawn: at most its width each, and all of them within
// its height.
void ExpectFitsTheStatusLine(Fl_Widget& status) {
    ASSERT_NE(status.label(), nullptr);
    fl_font(status.labelfont(), status.labelsize());
    const std::string text = status.label();
    std::size_t lines = 0;
    for (std::size_t start = 0; start <= text.size(); ++lines) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        EXPECT_LE(fl_width(line.c_str()), status.w() - 6) << line; // FLTK's label margins
        start = end + 1;
    }
    EXPECT_LE(static_cast<int>(lines) * fl_height(), status.h()) << text;
}

// text without blanks and line breaks: what a broken-up label still shows of it.
std::string Squeezed(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n')
            out += c;
    return out;
}

Fl_Widget* StatusLabel(Fl_Window& win) {
    for (int i = 0; i < win.children(); ++i)
        if (win.child(i)->x() == 16 && win.child(i)->y() == 82)
            return win.child(i);
    return nullptr;
}

const std::string kResultsUrl = "http://127.0.0.1:40123/disp0201.php?oc=2&pc=43001&mjv=1&mnv=0&"
                                "rc=1&key=0123456789abcdef&rc=1&sid=0";

// A status longer than the line, an address without blanks among them, is broken up
// and takes a smaller font rather than run off the window or below it; what does not
// fit even so is left out.
TEST_F(WindowView, LongStatusTextsFitTheStatusLine) {
    struct Case {
        std::string text;
        bool whole; // shown in full
    };
    const Case cases[] = {
        {"Performing Memory Sweep...", true},
        {"Results: " + kResultsUrl, true},
        {"\xE3\x82\xB9\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\xB3\xE3\x82\x92\xE5\xAE"
         "\x9F\xE8\xA1\x8C\xE4\xB8\xAD",
         true},
        {std::string(200, 'W'), false},
    };
    WhileShown({}, [&](Fl_Window& win) {
        Fl_Widget* status = StatusLabel(win);
        ASSERT_NE(status, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            view->SetCaption(TControl::Status, c.text);
            const std::string shown = Squeezed(status->label());
            if (c.whole)
                EXPECT_EQ(shown, Squeezed(c.text));
            else
                EXPECT_EQ(Squeezed(c.text).rfind(shown, 0), 0u) << shown;
            ExpectFitsTheStatusLine(*status);
        }
        view->SetCaption(TControl::Status, "Sweep Completed");
        EXPECT_STREQ(status->label(), "Sweep Completed");
        EXPECT_EQ(status->labelsize(), 11);
    });
}

// The results address is shown in the window. With a browser that cannot start, a box
// says so and holds the address to copy; what the browser printed stays off this
// program's output.
TEST_F(WindowView, ResultsAreShownInTheWindow) {
    char folder[] = "/tmp/window-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string opener = std::string(folder) + "/xdg-open";
    {
        std::ofstream f(opener);
        f << "#!/bin/sh\necho 'Running as root without --no-sandbox is not supported' >&2\n"
             "echo 'opener noise'\nexit 4\n";
    }
    chmod(opener.c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", folder, 1);

    for (const bool browser : {false, true}) {
        SCOPED_TRACE(browser ? "a browser that fails" : "no browser");
        view.reset();
        view = CreateWindowView(browser);
        ASSERT_NE(view, nullptr);
        std::string boxText, boxField;
        bool boxShown = false;
        WhileShown({}, [&](Fl_Window& win) {
            view->After(20, [&] {
                Fl_Window* box = Fl::modal();
                ASSERT_NE(box, nullptr);
                boxShown = true;
                for (int i = 0; i < box->children(); ++i) {
                    Fl_Widget* w = box->child(i);
                    if (auto* field = dynamic_cast<Fl_Output*>(w))
                        boxField = field->value();
                    else if (w->label() && std::strlen(w->label()) > 20)
                        boxText = w->label();
                }
                Fl_Button* ok = ButtonLabelled(*box, "OK");
                ASSERT_NE(ok, nullptr);
                ok->do_callback();
            });
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            view->ShowResults(kResultsUrl);
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(out, "Results: " + kResultsUrl + "\n");
            EXPECT_EQ(err, "");
            Fl_Widget* status = StatusLabel(win);
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(Squeezed(status->label()), Squeezed("Results: " + kResultsUrl));
            ExpectFitsTheStatusLine(*status);
            if (!browser) // nothing to wait for: the After above is dropped with the view
                return;
            EXPECT_TRUE(boxShown);
            EXPECT_EQ(boxText, "The browser could not be opened; the results are at this "
                               "address:");
            EXPECT_EQ(boxField, kResultsUrl);
        });
        EXPECT_EQ(boxShown, browser);
    }
    setenv("PATH", oldPath.c_str(), 1);
    std::remove(opener.c_str());
    rmdir(folder);
}

} // namespace
} // namespace vm
