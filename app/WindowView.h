// The window front end on FLTK: the shaped 300 x 120 skin with its labels and progress
// bar, the message boxes and the traces window. Everything runs on the main thread;
// other threads reach it only through Post.
#pragma once

#include <memory>
#include <string>

#include "app/MainView.h"

namespace vm {

// A window front end when a display can be opened; nullptr otherwise (no display, or
// FLTK cannot open it). Without openBrowser the results address is printed on stdout
// instead of being opened.
std::unique_ptr<TMainView> CreateWindowView(bool openBrowser = true);

// The default beep, with or without a window: the display's bell when one can be
// opened, else the terminal's.
void WindowBeep();

// An error message box before any window exists (the target was refused); false when
// no display can be opened.
bool WindowAlert(const std::string& text);

} // namespace vm
