#include "platform/host/WineServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/HostFileAccess.h"

namespace vm::host {

namespace {

// The first line of the prefix's "wineserver" file: the name of the server's temporary
// folder. Empty when there is none.
std::string TemporaryFolderName(const std::string& prefix) {
    std::string problem;
    const int fd = OpenRegularFileForReading(prefix + "/wineserver", problem);
    if (fd < 0)
        return {};
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0)
        return {};
    std::string name(buffer, static_cast<std::size_t>(got));
    name = name.substr(0, name.find_first_of(std::string("\n\0", 2)));
    return name;
}

// The pid of the process holding the lock file locked; 0 when it is not locked (or is
// no lock file); -1 when it is locked by a process of unknown id.
long LockHolder(const std::string& lockFile) {
    std::string problem;
    const int fd = OpenRegularFileForReading(lockFile, problem);
    if (fd < 0)
        return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool locked = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    if (!locked)
        return 0;
    return fl.l_pid > 0 ? static_cast<long>(fl.l_pid) : -1;
}

} // namespace

std::vector<std::string> WineServerFolders(const std::string& prefix) {
    struct stat st {};
    if (prefix.empty() || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    // The same form as Wine's, whose two-part form for wide values on 32-bit builds
    // gives these digits too.
    char server[64];
    std::snprintf(server, sizeof server, "server-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::vector<std::string> folders;
    folders.push_back("/tmp/.wine-" + std::to_string(::getuid()) + "/" + server);
    if (const std::string name = TemporaryFolderName(prefix); !name.empty()) {
        std::vector<std::string> roots;
        if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
            roots.emplace_back(tmp);
        roots.emplace_back("/tmp");
        for (std::string root : roots) {
            while (root.size() > 1 && root.back() == '/')
                root.pop_back();
            const std::string folder = (root == "/" ? "" : root) + "/" + name + "/" + server;
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
        }
    }
    return folders;
}

std::optional<RunningWineServer> FindRunningWineServer(const std::string& prefix) {
    for (const std::string& folder : WineServerFolders(prefix))
        if (const long pid = LockHolder(folder + "/lock"); pid != 0)
            return RunningWineServer{folder, pid > 0 ? pid : 0};
    return std::nullopt;
}

std::string WinePrefixWriteBlocker(const std::string& prefix) {
    const std::optional<RunningWineServer> server = FindRunningWineServer(prefix);
    if (!server)
        return {};
    const std::string process =
        server->pid > 0 ? " (process " + std::to_string(server->pid) + ")" : std::string();
    return "the Wine prefix \"" + prefix + "\" is in use by a running wineserver" + process +
           ", which would overwrite changes to its files; close its programs (wineserver -k) "
           "and try again";
}

} // namespace vm::host
