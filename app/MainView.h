// What the audit's shell needs of a front end. The shell (TMainForm) holds the logic
// of the main window once; a front end shows it: a shaped FLTK window when a display is
// available, the console otherwise. Everything here is called on the main thread except
// Post, which any thread may call to hand work over to the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vm {

// The controls of the main window whose captions and positions the shell sets.
enum class TControl {
    Title,    // TitleLabel: the product name
    Scanning, // Label1: "Scanning", centred; Shift+Ctrl click shows the traces at the end
    Version,  // lbVersion: "Ver 1.0.1"; Shift+Ctrl click shows the definitions version
    Status,   // ProgressLabel: the status line
};

// Keys and buttons held at a mouse-up, as a set of flags.
enum TShiftState : unsigned {
    kShiftKey = 1,
    kCtrlKey = 2,
    kAltKey = 4,
    kButtonHeld = 8, // a mouse button still down
};

// The window's events, handled by the shell.
struct TViewEvents {
    std::function<void()> Show;       // the window is shown for the first time
    std::function<void()> CloseClick; // the "X" (or Ctrl-C on the console)
    std::function<void()> Closing;    // the window is about to close
    std::function<void(unsigned shift)> VersionMouseUp;
    std::function<void(unsigned shift)> ScanningMouseUp;
};

class TMainView {
public:
    virtual ~TMainView() = default;

    virtual void SetEvents(TViewEvents events) = 0;

    // Window geometry and captions (texts in UTF-8).
    virtual int ClientWidth() const = 0;
    virtual void SetCaption(TControl control, const std::string& caption) = 0;
    virtual int CaptionWidth(TControl control) const = 0; // pixels; 0 without a window
    virtual void SetLeft(TControl control, int left) = 0;
    // Character set 128 (Shift-JIS) for the Japanese texts: the window picks fonts that
    // hold Japanese glyphs.
    virtual void SetCharset(int charset) = 0;

    virtual void SetProgressMax(int maximum) = 0;
    virtual void SetProgress(int position) = 0; // kept within 0..maximum
    virtual int Progress() const = 0;

    // Lets pending events run once (repaints, clicks, posted work, due timers).
    virtual void ProcessMessages() = 0;
    // Runs fn once, on the main thread, delay milliseconds from now.
    virtual void After(int delayMs, std::function<void()> fn) = 0;
    // Hands fn to the main thread; callable from any thread. It runs at the next
    // ProcessMessages or turn of the main loop.
    virtual void Post(std::function<void()> fn) = 0;

    // An information message; returns when the user has seen it.
    virtual void ShowMessage(const std::string& text) = 0;
    // A warning with the buttons Yes and No; true only for Yes.
    virtual bool AskYesNo(const std::string& question) = 0;
    // The traces-found window ("Traces found:" and the lines), modal.
    virtual void ShowTraces(const std::vector<std::string>& lines) = 0;
    // Opens the results page, or shows its address when no browser can be opened.
    virtual void ShowResults(const std::string& url) = 0;
    virtual void Beep() = 0;

    // The audit stopped where it is and the window stays open until the user closes
    // it; a console front end has no one to wait for and ends.
    virtual void AuditStopped() = 0;
    virtual void Disable() = 0;
    // Closes the window; the main loop ends once the running handler returns.
    virtual void Close() = 0;

    // Shows the window and runs the main loop until the window is closed.
    virtual void Run() = 0;
};

} // namespace vm
