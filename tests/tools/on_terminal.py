#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal of its own, as a user at a terminal would, and
plays a script against it:

    on_terminal.py [--columns N] LOG STEP... -- PROGRAM ARGS...

With --columns the terminal is N columns wide (24 rows) from the start.

Steps:
    expect:TEXT   wait (at most 30 s) until TEXT appears in the output after the
                  previous match; prints "expect TEXT: N ms" (N since the previous send)
    send:KEYS     type KEYS; "^C" stands for Ctrl-C, "\\n" for Enter
    exit          wait (at most 30 s) for the program to end; prints "exit: N ms"
Everything the program wrote goes to LOG. The exit status is the program's (128 + the
signal when a signal ended it), or 124 when an expected text did not come.
"""
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios
import time


def main():
    args = sys.argv[1:]
    columns = None
    if args[0] == "--columns":
        columns, args = int(args[1]), args[2:]
    log_path = args[0]
    split = args.index("--")
    steps, command = args[1:split], args[split + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        if columns:
            # Set on the child's own side before the program starts, so that its first
            # look at the width sees it.
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.execvp(command[0], command)
    output = b""
    seen = 0  # where the next expect starts looking
    sent_at = time.monotonic()

    def read(timeout):
        nonlocal output
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        output += chunk
        return bool(chunk)

    status = None
    for step in steps:
        kind, _, arg = step.partition(":")
        if kind == "send":
            keys = arg.replace("^C", "\x03").replace("\\n", "\r")
            os.write(fd, keys.encode())
            sent_at = time.monotonic()
        elif kind == "expect":
            want = arg.encode()
            deadline = time.monotonic() + 30
            while want not in output[seen:] and time.monotonic() < deadline:
                if not read(0.02):
                    break
            at = output.find(want, seen)
            if at < 0:
                print(f"expect {arg}: not seen")
                status = 124
                break
            seen = at + len(want)
            print(f"expect {arg}: {int((time.monotonic() - sent_at) * 1000)} ms")
        elif kind == "exit":
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and read(0.02):
                pass
            print(f"exit: {int((time.monotonic() - sent_at) * 1000)} ms")
    if status == 124:
        os.kill(pid, signal.SIGKILL)
    while read(30):
        pass
    _, code = os.waitpid(pid, 0)
    with open(log_path, "wb") as log:
        log.write(output)
    if status is None:
        status = os.waitstatus_to_exitcode(code)
        status = 128 - status if status < 0 else status
    sys.exit(status)


if __name__ == "__main__":
    main()
