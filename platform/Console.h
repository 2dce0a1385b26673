// The program's own console: whether its streams are terminals, Ctrl-C while a command
// runs, a yes/no answer read from the terminal, and the stop signals of a server.
#pragma once

#include <memory>
#include <string>

namespace vm {

bool StandardInputIsTerminal();
bool StandardErrorIsTerminal();
// The width in columns of the terminal on stderr, asked anew each time (it follows a
// resized window); 0 when stderr is no terminal or the terminal does not tell.
int StandardErrorColumns();

// While a watch lives, Ctrl-C no longer ends the process: it raises a flag that the
// program polls (Pending/Take), and it wakes a question waiting in ReadTerminalAnswer.
// Watches do not nest: the newest one's end restores what was there before it.
class TInterruptWatch {
public:
    TInterruptWatch();
    ~TInterruptWatch();
    TInterruptWatch(const TInterruptWatch&) = delete;
    TInterruptWatch& operator=(const TInterruptWatch&) = delete;

    static bool Pending();
    // Pending, and clears the flag.
    static bool Take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads one line (at most 16 characters kept) from the controlling terminal.
enum class TTerminalAnswer { Line, Interrupted, EndOfInput, NoTerminal };
TTerminalAnswer ReadTerminalLine(std::string& line);

// A server's stop: Ctrl-C, a termination request, or Request() from any thread. Made
// before any other thread, so that the signals reach only Wait(); a broken pipe no
// longer ends the process.
class TStopSignals {
public:
    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Blocks until a stop signal arrives or Request() is called.
    void Wait();
    void Request();
};

} // namespace vm
