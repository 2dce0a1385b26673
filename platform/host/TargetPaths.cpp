// Windows path <-> host path mapping of a target.
#include <dirent.h>
#include <sys/stat.h>

#include "platform/Unicode.h"
#include "platform/host/Handles.h"
#include "platform/host/HostNames.h"
#include "platform/host/Target.h"

namespace vm::host {

// Translates paths between the Windows form and the host's file names, in both directions, through
// the target's drive table. ToHostPath sorts out host, device, relative and drive paths, then
// joins the components under the drive's root. Where that spelling does not exist it walks the
// components again through MatchComponent, which prefers the exact name, otherwise takes the first
// folder entry equal under SameText, and hands the name back unchanged when nothing matches.
// ToWindowsPath goes the other way by the longest matching drive root. The path itself need not
// exist in either direction.
std::string MatchComponent(const std::string& folder, const std::string& name) {
    struct stat st {};
    const std::string exact = folder + "/" + name;
    if (::lstat(exact.c_str(), &st) == 0)
        return name;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return name;
    const std::u16string wanted = HostNameToWide(name);
    std::string found = name;
    while (dirent* e = ::readdir(d)) {
        if (SameText(HostNameToWide(e->d_name), wanted)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// On failure the result is empty and the reason goes to errorCode, which may be null. With lookUp
// false the file system is not touched and the components keep the caller's spelling.
std::string Target::ToHostPath(std::u16string_view path, DWORD* errorCode, bool lookUp) const {
    auto fail = [&](DWORD code) {
        if (errorCode)
            *errorCode = code;
        return std::string();
    };
    if (errorCode)
        *errorCode = ERROR_SUCCESS;
    if (path.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    // Host paths pass through; '\' separates components there too.
    if (path[0] == u'/') {
        std::u16string separated(path);
        for (auto& c : separated)
            if (c == u'\\')
                c = u'/';
        return WideToHostName(separated);
    }
    std::u16string_view p = path;
    bool raw = false;
    if (p.size() >= 4 && (p.substr(0, 4) == u"\\\\?\\" || p.substr(0, 4) == u"\\??\\"))
        p.remove_prefix(4);
    else if (p.size() >= 4 && p.substr(0, 4) == u"\\\\.\\") {
        p.remove_prefix(4);
        raw = true;
    }
    if (p.size() < 2 || p[1] != u':' ||
        !((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'))) {
        if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\')
            return fail(53); // ERROR_BAD_NETPATH: no network shares on this host
        if (!p.empty() && p[0] == u'\\')
            return fail(ERROR_PATH_NOT_FOUND);
        // A relative path: relative to the host's current folder.
        std::u16string separated(p);
        for (auto& c : separated)
            if (c == u'\\')
                c = u'/';
        return WideToHostName(separated);
    }
    const DriveInfo* drive = Drive(p[0]);
    if (!drive)
        return fail(raw ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    if (raw) {
        // A device path has to name the bare drive: "\\.\C:" gives its raw volume, while
        // "\\.\C:\x" is refused as not found.
        if (p.size() != 2)
            return fail(ERROR_FILE_NOT_FOUND);
        if (drive->rawVolume.empty())
            return fail(ERROR_ACCESS_DENIED);
        return drive->rawVolume;
    }
    const auto parts = PathComponents(p.substr(2));
    std::vector<std::string> names;
    names.reserve(parts.size());
    std::string host = drive->hostRoot;
    for (const auto& part : parts) {
        names.push_back(WideToHostName(part));
        host += "/" + names.back();
    }
    // The spelling as given usually exists: one look-up instead of one per component.
    struct stat whole {};
    // lstat does not follow links, so a dangling symbolic link counts as existing too.
    if (!lookUp || names.empty() || ::lstat(host.c_str(), &whole) == 0)
        return host;
    host = drive->hostRoot;
    bool exists = true;
    for (const auto& name : names) {
        // After the first missing component there is no folder left to search, so the rest is
        // appended as given. A file about to be created thus still lands in the existing folders'
        // real spelling.
        if (exists) {
            const std::string matched = MatchComponent(host, name);
            host += "/" + matched;
            struct stat st {};
            exists = ::lstat(host.c_str(), &st) == 0;
        } else {
            host += "/" + name;
        }
    }
    return host;
}

std::u16string Target::ToWindowsPath(const std::string& hostPath) const {
    // The drive whose root is the longest prefix of the path wins (C: over Z: = /).
    std::size_t best = std::string::npos;
    std::size_t bestLen = 0;
    std::string bestRest;
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        for (const std::string* root : {&drives_[i].hostRoot, &driveRealRoots_[i]}) {
            const std::string& r = *root;
            // The root "/" counts as length 0, which keeps the leading slash in the rest:
            // "/home/x" becomes "Z:\home\x" for a Z: rooted there.
            std::size_t len = r == "/" ? 0 : r.size();
            if (hostPath.compare(0, len, r == "/" ? std::string() : r) != 0)
                continue;
            // The match must end at a component border, or a root "/p/c" would also claim "/p/cd".
            if (hostPath.size() > len && hostPath[len] != '/')
                continue;
            if (best == std::string::npos || len > bestLen) {
                best = i;
                bestLen = len;
                bestRest = hostPath.substr(len);
            }
        }
    }
    if (best == std::string::npos)
        return HostNameToWide(hostPath);
    std::u16string out;
    out += drives_[best].letter;
    out += u':';
    out += bestRest.empty() ? u"\\" : HostNameToWide(bestRest);
    for (auto& c : out)
        if (c == u'/')
            c = u'\\';
    return out;
}

} // namespace vm::host
