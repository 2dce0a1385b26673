// Whether a wineserver runs for a Wine prefix, found as Wine's own programs find it: a
// running server holds a write lock on the file "lock" of its server folder. A running
// server keeps the prefix's registry in memory and writes it back when it exits, and its
// programs keep the URL cache indexes open, so every change to the prefix's files asks
// here first.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vm::host {

// The folders a wineserver of the prefix would serve from, "server-<dev>-<inode>" of the
// prefix folder (hexadecimal) in each of:
// - /tmp/.wine-<uid>, upstream Wine's;
// - <tmp>/<name>, Debian's builds: a folder made with mkdtemp whose name the server
//   writes to the prefix's file "wineserver"; <tmp> is $TMPDIR or else /tmp, and both are
//   tried, as the server may have seen another $TMPDIR than this process.
// Empty when the prefix folder cannot be looked at.
std::vector<std::string> WineServerFolders(const std::string& prefix);

struct RunningWineServer {
    std::string folder; // its server folder
    long pid = 0;       // the process holding the lock; 0 when it cannot be told
};

// The running server of the prefix: the first of its folders whose lock file is locked by
// another process. A folder left behind by a server that has exited holds no lock and
// does not count.
std::optional<RunningWineServer> FindRunningWineServer(const std::string& prefix);

// Why the prefix's files must not be changed now (its server runs): the message every
// refused change shows, with the way out; empty when they may be changed.
std::string WinePrefixWriteBlocker(const std::string& prefix);

} // namespace vm::host
