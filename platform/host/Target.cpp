/*
 * Builds a model of a Windows system from a Wine prefix, a Windows installation folder or a
 * description file: registry, drives, user, version and environment variables. Open looks at what
 * stands at the setting and picks a loader, which mounts the hives and fills in drives and user.
 * Finish must come after the loader, because it derives code pages, version, Windows folder and
 * environment from the mounted registry. Problems that do not stop loading are gathered in notes_;
 * the others are thrown as WideException. SelectTarget makes a target current, and CurrentTarget
 * hands it out under a mutex.
 */
#include "platform/host/Target.h"
#include "platform/host/ProcText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ByteReader.h"
#include "platform/Errors.h"
#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/HostFileAccess.h"
#include "platform/host/RegRead.h"
#include "platform/host/RegistryStore.h"
#include "platform/host/WineServer.h"

namespace vm::host {

namespace {

bool IsDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path that cannot be resolved comes back unchanged, so a failure here does not turn into an
// empty path.
std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf))
        return buf;
    return p;
}

// Carriage returns count as blanks, so text files with CRLF line ends are read like others. A text
// of blanks alone gives an empty string.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// An absolute `rel` replaces the base, as in a shell: "/a" and "b" give "/a/b", while "/a" and
// "/b" give "/b". An empty base leaves `rel` as it is.
std::string JoinHost(const std::string& base, const std::string& rel) {
    if (!rel.empty() && rel[0] == '/')
        return rel;
    if (base.empty() || base.back() == '/')
        return base + rel;
    return base + "/" + rel;
}

// Serves both the registry values of a Wine prefix and the type words of a description.
// DRIVE_UNKNOWN means no match: the prefix loader then keeps its default, the description loader
// goes on to report the word.
UINT DriveTypeFromName(std::u16string_view name) {
    static const std::pair<const char16_t*, UINT> kTypes[] = {
        {u"hd", DRIVE_FIXED},      {u"fixed", DRIVE_FIXED},      {u"network", DRIVE_REMOTE},
        {u"remote", DRIVE_REMOTE}, {u"floppy", DRIVE_REMOVABLE}, {u"removable", DRIVE_REMOVABLE},
        {u"cdrom", DRIVE_CDROM},   {u"ramdisk", DRIVE_RAMDISK},
    };
    for (const auto& [n, t] : kTypes)
        if (SameText(name, n))
            return t;
    return DRIVE_UNKNOWN;
}

// The block device or image behind a folder that is itself a mount point.
std::string MountSource(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string table{std::istreambuf_iterator<char>(in), {}};
    // The kernel lists mount points by their resolved paths, so the folder is resolved before it
    // is looked up.
    return MountSourceIn(table, RealPath(folder));
}

// Windows version records of the names a Wine prefix accepts as its "Version" setting.
struct WineVersion {
    const char16_t* name;
    // For the 9x family the build also carries the version in its upper bytes: 4.10 with build
    // 2222 is 0x40A08AE, the form ComputeVersion makes from the registry.
    DWORD platform, major, minor, build;
    const char16_t* csd;
    WORD spMajor;
    BYTE productType;
    WORD suite;
};

// ComputeVersion searches this by name. A name that is not here is noted, and the version is then
// taken from the registry.
constexpr WineVersion kWineVersions[] = {
    {u"win31", VER_PLATFORM_WIN32s, 3, 10, 0, u"Win32s 1.3", 0, 0, 0},
    {u"win95", VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0x40003B6, u"", 0, 0, 0},
    {u"win98", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x40A08AE, u" A ", 0, 0, 0},
    {u"winme", VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0x45A0BB8, u" ", 0, 0, 0},
    {u"nt351", VER_PLATFORM_WIN32_NT, 3, 51, 1057, u"Service Pack 5", 5, VER_NT_WORKSTATION, 0},
    {u"nt40", VER_PLATFORM_WIN32_NT, 4, 0, 1381, u"Service Pack 6a", 6, VER_NT_WORKSTATION, 0},
    {u"win2k", VER_PLATFORM_WIN32_NT, 5, 0, 2195, u"Service Pack 4", 4, VER_NT_WORKSTATION, 0},
    {u"winxp", VER_PLATFORM_WIN32_NT, 5, 1, 2600, u"Service Pack 3", 3, VER_NT_WORKSTATION,
     VER_SUITE_SINGLEUSERTS},
    {u"winxp64", VER_PLATFORM_WIN32_NT, 5, 2, 3790, u"Service Pack 2", 2, VER_NT_WORKSTATION,
     VER_SUITE_SINGLEUSERTS},
    {u"win2003", VER_PLATFORM_WIN32_NT, 5, 2, 3790, u"Service Pack 2", 2, VER_NT_SERVER,
     VER_SUITE_SINGLEUSERTS},
    {u"vista", VER_PLATFORM_WIN32_NT, 6, 0, 6002, u"Service Pack 2", 2, VER_NT_WORKSTATION,
     VER_SUITE_SINGLEUSERTS},
    {u"win2008", VER_PLATFORM_WIN32_NT, 6, 0, 6002, u"Service Pack 2", 2, VER_NT_SERVER,
     VER_SUITE_SINGLEUSERTS},
    {u"win7", VER_PLATFORM_WIN32_NT, 6, 1, 7601, u"Service Pack 1", 1, VER_NT_WORKSTATION,
     VER_SUITE_SINGLEUSERTS},
    {u"win2008r2", VER_PLATFORM_WIN32_NT, 6, 1, 7601, u"Service Pack 1", 1, VER_NT_SERVER,
     VER_SUITE_SINGLEUSERTS},
    {u"win8", VER_PLATFORM_WIN32_NT, 6, 2, 9200, u"", 0, VER_NT_WORKSTATION,
     VER_SUITE_SINGLEUSERTS},
    {u"win81", VER_PLATFORM_WIN32_NT, 6, 3, 9600, u"", 0, VER_NT_WORKSTATION,
     VER_SUITE_SINGLEUSERTS},
    {u"win10", VER_PLATFORM_WIN32_NT, 10, 0, 19043, u"", 0, VER_NT_WORKSTATION,
     VER_SUITE_SINGLEUSERTS},
    {u"win11", VER_PLATFORM_WIN32_NT, 10, 0, 22000, u"", 0, VER_NT_WORKSTATION,
     VER_SUITE_SINGLEUSERTS},
};

// `cap` counts the terminator and must be at least 1, since cap - 1 would wrap at 0. Longer text
// is cut to cap - 1 units, and the result is terminated in either case.
void CopyText(WCHAR* dst, std::size_t cap, std::u16string_view text) {
    const std::size_t n = std::min(cap - 1, text.size());
    std::copy_n(text.data(), n, dst);
    dst[n] = 0;
}

std::u16string DecodeRegString(const std::vector<BYTE>& data) {
    return RegDataText(data);
}

bool QueryValue(RegistryStore& store, HKEY root, const std::u16string& key,
                const std::u16string& name, DWORD& type, std::vector<BYTE>& data) {
    return ReadRegValue(store, root, key, name, type, data);
}

// This key and the next are relative to HKEY_LOCAL_MACHINE, the root ReadString reads from. The
// first is used for the NT family, the second for 9x versions and the common program folders.
const std::u16string kCurrentVersionNT = u"Software\\Microsoft\\Windows NT\\CurrentVersion";
const std::u16string kCurrentVersion = u"Software\\Microsoft\\Windows\\CurrentVersion";

} // namespace

Target::~Target() = default;

// The registry store exists but has nothing mounted, so the code that uses a target finds a store
// here too. Finish is still needed: it ends the loading state and gives the store its load
// options.
std::shared_ptr<Target> Target::Empty() {
    std::shared_ptr<Target> t(new Target());
    t->registry_ = std::make_shared<RegistryStore>();
    t->Finish();
    return t;
}

const char* Target::KindName() const {
    switch (kind_) {
    case TargetKind::WinePrefix:
        return "Wine prefix";
    case TargetKind::Installation:
        return "Windows installation";
    case TargetKind::Description:
        return "target description";
    default:
        return "empty environment";
    }
}

// The kinds are tried in a fixed order: a folder with installation hives, then a folder that looks
// like a Wine prefix, then a regular file taken as a description. `user` matters for installations
// alone; the other kinds name their user themselves. A setting that fits none of them throws,
// while an empty one or "none" gives the empty target.
std::shared_ptr<Target> Target::Open(const std::string& setting,
                                     const std::optional<std::string>& user) {
    if (setting.empty() || setting == "none")
        return Empty();
    if (IsDir(setting)) {
        if (const std::string hives = InstallationHiveFolder(setting); !hives.empty()) {
            std::shared_ptr<Target> t(new Target());
            t->LoadInstallation(RealPath(setting), hives, user);
            t->Finish();
            return t;
        }
        // One of the two signs is enough, so a prefix that has lost its system.reg but still has
        // its drives can be opened.
        if (!IsFile(JoinHost(setting, "system.reg")) && !IsDir(JoinHost(setting, "dosdevices")))
            throw WideException("Target \"" + setting +
                                "\" is not a Wine prefix (no system.reg and no dosdevices folder)");
        std::shared_ptr<Target> t(new Target());
        t->LoadWinePrefix(RealPath(setting));
        t->Finish();
        return t;
    }
    if (IsFile(setting)) {
        std::shared_ptr<Target> t(new Target());
        t->LoadDescription(RealPath(setting));
        t->Finish();
        return t;
    }
    // What reaches this point is either missing, for which the kind is empty, or something like a
    // device or a FIFO, which the message then names.
    const std::string kind = HostPathKind(setting);
    throw WideException(
        "Target \"" + setting + "\" " +
        (kind.empty() ? "does not exist" : "is " + kind + ", not a folder or a file"));
}

std::shared_ptr<Target> Target::FromEnvironment(const std::optional<std::string>& user) {
    return Open(EnvironmentSetting(), user);
}

// The target's own variable wins even when it is set but empty: Open then gives the empty target,
// and WINEPREFIX is not looked at. An empty WINEPREFIX counts as unset, and ~/.wine is taken only
// when the folder exists.
std::string Target::EnvironmentSetting() {
    if (const char* s = std::getenv(kTargetSetting))
        return s;
    if (const char* p = std::getenv("WINEPREFIX"); p && *p)
        return p;
    if (const char* home = std::getenv("HOME"); home && *home) {
        const std::string wine = JoinHost(home, ".wine");
        if (IsDir(wine))
            return wine;
    }
    return {};
}

// The loaders mount their hive files through here, so that these share the same handling of
// diagnostics and of refused saves.
void Target::MountHive(const std::u16string& mount, const std::string& file) {
    HiveOptions options;
    // Problems found while loading are kept for the caller to show; later ones (a save
    // refused or failed) are reported as warnings.
    options.diagnostics = [notes = notes_](const std::string& msg) {
        // The callback lives on with the mounted hive and shares the notes with this object, so it
        // sees the flag that Finish clears: messages are collected before that moment and become
        // warnings after it.
        if (notes->loading)
            notes->lines.push_back(msg);
        else
            ReportWarning(FromUtf8(msg));
    };
    // The store can outlive this object: the check keeps its own copy of what it needs.
    options.saveBlocker = [kind = kind_, path = path_]() { return WriteBlocker(kind, path); };
    registry_->MountFile(mount, file, options);
}

// The registry is mounted first because later steps read it: the drive types and the version
// setting come from keys of the prefix.
void Target::LoadWinePrefix(const std::string& prefix) {
    kind_ = TargetKind::WinePrefix;
    path_ = prefix;
    registry_ = std::make_shared<RegistryStore>();

    // Registry: system.reg is HKLM, user.reg the current user's hive, userdef.reg .DEFAULT.
    const std::string systemReg = JoinHost(prefix, "system.reg");
    const std::string userReg = JoinHost(prefix, "user.reg");
    const std::string userdefReg = JoinHost(prefix, "userdef.reg");
    // Whatever stands at a hive's name is mounted, so that a FIFO or a folder there is
    // refused with what it is rather than taken for a missing file.
    const auto present = [](const std::string& file) { return !HostPathKind(file).empty(); };
    // A missing system.reg or user.reg is replaced by an empty root, while a missing userdef.reg
    // leaves .DEFAULT unmounted.
    if (present(systemReg))
        MountHive(u"HKEY_LOCAL_MACHINE", systemReg);
    else
        registry_->MountEmpty(u"HKEY_LOCAL_MACHINE");

    // The user's SID is named in the header of user.reg.
    userSid_ = u"S-1-5-21-0-0-0-1000";
    std::string problem;
    if (const int fd = OpenRegularFileForReading(userReg, problem); fd >= 0) {
        // The header stands at the top of the file, so 4096 bytes and at most five lines of them
        // are searched. If the SID is not found there, the default set above stays.
        std::string head(4096, '\0');
        const ssize_t got = ::read(fd, head.data(), head.size());
        ::close(fd);
        head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        std::istringstream in(head);
        std::string line;
        for (int i = 0; i < 5 && std::getline(in, line); ++i) {
            // The file doubles its backslashes, so the text searched for has two after each word.
            // That makes 8 + 2 + 4 + 2 = 16 characters, and the SID is the trimmed rest of the
            // line after them.
            const auto pos = line.find("REGISTRY\\\\User\\\\");
            if (pos != std::string::npos) {
                userSid_ = FromUtf8(Trim(line.substr(pos + 16)));
                break;
            }
        }
    }
    // The SID must be settled by now: it names the mount point, and the same SID is given to the
    // store below as the current user's.
    const std::u16string userMount = u"HKEY_USERS\\" + userSid_;
    if (present(userReg))
        MountHive(userMount, userReg);
    else
        registry_->MountEmpty(userMount);
    if (present(userdefReg))
        MountHive(u"HKEY_USERS\\.DEFAULT", userdefReg);
    registry_->SetCurrentUserSid(userSid_);
    // A running server holds the prefix's registry in memory and writes its files only
    // some seconds after a change, or when its last program ends.
    if (const auto server = FindRunningWineServer(prefix))
        notes_->lines.push_back(
            "the prefix's wineserver runs" +
            (server->pid > 0 ? " (process " + std::to_string(server->pid) + ")" : std::string()) +
            ": its registry files may not yet hold the latest changes; WINEPREFIX=" + prefix +
            " wineserver -w waits until Wine has written them");

    // Wine runs as the owner of the prefix, and names the profile after that user.
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
        // An owner without a passwd entry leaves the name empty; Finish then looks for a single
        // profile folder instead.
        if (const passwd* pw = ::getpwuid(st.st_uid))
            userName_ = FromUtf8(pw->pw_name);
    }

    // Drives: the symlinks "x:" in dosdevices; "x::" names the raw device of drive x.
    const std::string dosdevices = JoinHost(prefix, "dosdevices");
    // Collected first and matched after the loop, because readdir gives names in no fixed order
    // and "c::" may come before or after "c:".
    std::map<char16_t, std::string> rawDevices;
    if (DIR* d = ::opendir(dosdevices.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Lets "c:" and "c::" through and skips names such as "com1", "." and "..". The letter
            // is raised to upper case, the form Drive compares with.
            if ((name.size() != 2 && name.size() != 3) || name[1] != ':' ||
                !std::isalpha(static_cast<unsigned char>(name[0])))
                continue;
            const char16_t letter = static_cast<char16_t>(std::toupper(name[0]));
            const std::string link = JoinHost(dosdevices, name);
            if (name.size() == 3) {
                if (name[2] == ':')
                    rawDevices[letter] = RealPath(link);
                continue;
            }
            // A link whose folder is missing, such as that of an unmounted disk, gives no drive.
            if (!IsDir(link))
                continue;
            DriveInfo drive;
            drive.letter = letter;
            // The link itself is kept as the root; Finish works out the resolved folder
            // separately.
            drive.hostRoot = link;
            drive.type = DRIVE_FIXED;
            drives_.push_back(drive);
        }
        ::closedir(d);
    }
    for (auto& drive : drives_) {
        // An explicit raw device link goes before the one found through the mount table.
        if (auto it = rawDevices.find(drive.letter); it != rawDevices.end())
            drive.rawVolume = it->second;
        else
            drive.rawVolume = MountSource(drive.hostRoot);
        DWORD type = 0;
        std::vector<BYTE> data;
        // Adding 32 turns an upper case ASCII letter into lower case: 'C' is 67 and 'c' is 99, so
        // drive C is looked up as "c:".
        const std::u16string letterName = {static_cast<char16_t>(drive.letter + 32), u':'};
        if (QueryValue(*registry_, HKEY_LOCAL_MACHINE, u"Software\\Wine\\Drives", letterName, type,
                       data) &&
            (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // A type name that is not known leaves the drive as fixed.
            if (UINT t = DriveTypeFromName(DecodeRegString(data)); t != DRIVE_UNKNOWN)
                drive.type = t;
        }
    }

    // The prefix's own version setting: the user's first, then the machine's.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        DWORD type = 0;
        std::vector<BYTE> data;
        if (QueryValue(*registry_, root, u"Software\\Wine", u"Version", type, data) &&
            type == REG_SZ) {
            wineVersion_ = DecodeRegString(data);
            // An empty setting does not count, so the machine's is tried after an empty one of the
            // user. If both are empty, ComputeVersion goes on to the registry's own version
            // values.
            if (!wineVersion_.empty())
                break;
        }
    }
}

// Reads one statement per line and throws at the first one it cannot accept, with the file and
// line number. Folders, volumes and hive files are relative to the folder of the description. The
// user's hive is settled after the last line, so "user" and "registry" may come in either order.
void Target::LoadDescription(const std::string& file) {
    kind_ = TargetKind::Description;
    path_ = file;
    registry_ = std::make_shared<RegistryStore>();
    // Keeps the final slash: "/a/b.txt" gives "/a/". Without a slash, npos + 1 wraps to 0 and the
    // base is empty, which JoinHost accepts.
    const std::string base = file.substr(0, file.rfind('/') + 1);
    std::ifstream in(file);
    if (!in)
        throw WideException("Cannot read target description \"" + file + "\"");
    std::string line;
    int lineNo = 0;
    bool sawMachine = false;
    // False until a first statement has been accepted. Up to then a word with bytes outside
    // printable ASCII is a sign of the wrong kind of file, and gets a message about the whole file
    // instead of the line.
    bool sawLine = false;
    // Does not return, and the checks below rely on that: they go on without an else once `bad`
    // has been called.
    auto bad = [&](const std::string& why) {
        throw WideException(file + ":" + std::to_string(lineNo) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++lineNo;
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        // Words end at white space and there is no quoting, so a path in a statement ends at its
        // first blank.
        std::istringstream ls(line);
        std::string verb;
        ls >> verb;
        if (verb == "drive") {
            // drive C: <folder> [fixed|removable|cdrom|remote|ramdisk] [raw=<device or image>]
            std::string letter, folder, word;
            ls >> letter >> folder;
            if (letter.size() != 2 || letter[1] != ':' ||
                !std::isalpha(static_cast<unsigned char>(letter[0])) || folder.empty())
                bad("expected \"drive X: FOLDER [TYPE] [raw=VOLUME]\"");
            DriveInfo drive;
            drive.letter = static_cast<char16_t>(std::toupper(letter[0]));
            drive.hostRoot = JoinHost(base, folder);
            while (ls >> word) {
                // The rest after the four characters of "raw=" is joined to the base like a
                // folder, so an image can lie beside the description.
                if (word.rfind("raw=", 0) == 0) {
                    drive.rawVolume = JoinHost(base, word.substr(4));
                } else if (UINT t = DriveTypeFromName(FromUtf8(word)); t != DRIVE_UNKNOWN) {
                    drive.type = t;
                } else {
                    bad("unknown drive type \"" + word + "\"");
                }
            }
            if (!IsDir(drive.hostRoot)) {
                const std::string kind = HostPathKind(drive.hostRoot);
                bad("drive folder \"" + drive.hostRoot + "\" " +
                    (kind.empty() ? "does not exist" : "is " + kind + ", not a folder"));
            }
            // Drive searches the drives added so far, which makes a second line for the same
            // letter an error whatever its case.
            if (Drive(drive.letter))
                bad("drive " + letter + " is declared twice");
            drives_.push_back(drive);
        } else if (verb == "registry") {
            // registry HKEY_LOCAL_MACHINE|HKEY_USERS\<sid>|HKEY_USERS\.DEFAULT <file>
            std::string mount, regFile;
            ls >> mount >> regFile;
            if (mount.empty() || regFile.empty())
                bad("expected \"registry MOUNTPOINT FILE\"");
            std::u16string m = FromUtf8(mount);
            // The short forms are expanded before the check below. The test of the fifth character
            // keeps a name like "HKLMX" from being taken for HKLM: "HKLM\SOFTWARE" becomes
            // "HKEY_LOCAL_MACHINE\SOFTWARE", and substr(3) for HKU keeps the backslash in the same
            // way.
            if (StartsWithText(u"HKLM", m) && (m.size() == 4 || m[4] == u'\\'))
                m = u"HKEY_LOCAL_MACHINE" + m.substr(4);
            else if (StartsWithText(u"HKU\\", m))
                m = u"HKEY_USERS" + m.substr(3);
            if (!SameText(m, u"HKEY_LOCAL_MACHINE") &&
                !StartsWithText(u"HKEY_LOCAL_MACHINE\\", m) && !StartsWithText(u"HKEY_USERS\\", m))
                bad("registry files mount at HKEY_LOCAL_MACHINE, HKEY_LOCAL_MACHINE\\<name> or "
                    "HKEY_USERS\\<name>");
            MountHive(m, JoinHost(base, regFile));
            // A whole machine hive, or its parts (SOFTWARE, SYSTEM) from binary hives.
            if (StartsWithText(u"HKEY_LOCAL_MACHINE", m))
                sawMachine = true;
        } else if (verb == "user") {
            // user NAME SID
            std::string name, sid;
            ls >> name >> sid;
            if (name.empty() || sid.rfind("S-", 0) != 0)
                bad("expected \"user NAME SID\"");
            userName_ = FromUtf8(name);
            userSid_ = FromUtf8(sid);
        } else if (verb == "processes") {
            // processes host|none: whether the host's running processes are the target's
            std::string which, extra;
            // `extra` catches a third word, so that "processes host x" is refused rather than half
            // read.
            ls >> which >> extra;
            if ((which != "host" && which != "none") || !extra.empty())
                bad("expected \"processes host\" or \"processes none\"");
            hostProcesses_ = which == "host";
        } else if (!sawLine && std::any_of(verb.begin(), verb.end(),
                                           [](unsigned char c) { return c < 0x20 || c >= 0x7f; })) {
            // Most likely some other file: say what was expected, never echo its bytes.
            throw WideException("\"" + file +
                                "\" is not a target description: expected a Wine prefix, a "
                                "Windows folder or a target description (lines \"drive\", "
                                "\"registry\", \"user\")");
        } else {
            // At most 40 bytes are shown, and bytes outside printable ASCII become "?", so that
            // odd input cannot put control characters into the message.
            std::string shown;
            for (unsigned char c : verb.substr(0, 40))
                shown += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : "?";
            bad("unknown line \"" + shown + "\"");
        }
        sawLine = true;
    }
    if (!sawMachine)
        registry_->MountEmpty(u"HKEY_LOCAL_MACHINE");
    // Without a "user" line there is no current user. With one, a hive mounted for that SID by a
    // "registry" line is kept, and an empty one is mounted where there was none.
    if (!userSid_.empty()) {
        const std::u16string userMount = u"HKEY_USERS\\" + userSid_;
        if (!registry_->IsMounted(userMount))
            registry_->MountEmpty(userMount);
        registry_->SetCurrentUserSid(userSid_);
    }
}

// Serves as test and lookup in one: an empty result means the folder is no installation. Both
// hives that LoadInstallation insists on must be there as files; a Windows folder that lacks them
// does not end the search, and WINNT is still tried.
std::string Target::InstallationHiveFolder(const std::string& folder) {
    // NT 4 and Windows 2000 install into WINNT, later versions into Windows.
    for (const char* windows : {"Windows", "WINNT"}) {
        std::string dir = JoinHost(folder, MatchComponent(folder, windows));
        if (!IsDir(dir))
            continue;
        dir = JoinHost(dir, MatchComponent(dir, "System32"));
        dir = JoinHost(dir, MatchComponent(dir, "config"));
        if (IsFile(JoinHost(dir, MatchComponent(dir, "SYSTEM"))) &&
            IsFile(JoinHost(dir, MatchComponent(dir, "SOFTWARE"))))
            return dir;
    }
    return {};
}

namespace {

// The names of the subkeys of root\key in the store (empty when the key is missing).
std::vector<std::u16string> SubkeyNames(RegistryStore& store, HKEY root,
                                        const std::u16string& key) {
    std::vector<std::u16string> names;
    HKEY h = 0;
    if (store.OpenKey(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return names;
    std::u16string name;
    // Any failure ends the list, not just its end. The names are copied out, so the caller can
    // mount hives and add links while it walks them.
    for (DWORD i = 0; store.EnumKey(h, i, name, nullptr) == ERROR_SUCCESS; ++i)
        names.push_back(name);
    store.CloseKey(h);
    return names;
}

// A missing value and one of another type look alike to the caller: both give nullopt.
std::optional<DWORD> ReadDword(RegistryStore& store, HKEY root, const std::u16string& key,
                               const std::u16string& name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadRegValue(store, root, key, name, type, data) || type != REG_DWORD)
        return std::nullopt;
    return TByteReader(data).TryU32(0);
}

// %SystemDrive%, %SystemRoot% and %windir% replaced: the variables profile paths use.
std::u16string ExpandSystemVariables(std::u16string text, const std::u16string& windowsDir) {
    // The drive is the first two characters of the Windows folder. With "C:\Windows", the text
    // "%SystemDrive%\Users\x" becomes "C:\Users\x".
    const std::pair<std::u16string, std::u16string> vars[] = {
        {u"%SystemDrive%", windowsDir.substr(0, 2)},
        {u"%SystemRoot%", windowsDir},
        {u"%windir%", windowsDir},
    };
    for (const auto& [name, value] : vars) {
        for (std::size_t at = 0; at + name.size() <= text.size();) {
            if (SameText(std::u16string_view(text).substr(at, name.size()), name)) {
                text.replace(at, name.size(), value);
                // Steps over the inserted text, so it is not searched again and a value that held
                // its own name could not make the loop endless.
                at += value.size();
            } else {
                ++at;
            }
        }
    }
    return text;
}

// The letter MountedDevices gives the partition behind `rawVolume` when it is an MBR
// partition of a block device ("\DosDevices\X:" = disk signature and byte offset).
std::optional<char16_t> MountedDevicesLetter(RegistryStore& store, const std::string& rawVolume) {
    struct stat st {};
    // A disk image or an unknown volume ends here; the caller then goes by the SystemRoot value.
    if (rawVolume.empty() || ::stat(rawVolume.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    // The last part of the device path names its folder in sysfs: "/dev/sda2" gives "sda2". A
    // whole disk has no "start" file there, so it gives no letter.
    const std::string name = rawVolume.substr(rawVolume.rfind('/') + 1);
    const std::string sys = "/sys/class/block/" + name;
    std::ifstream startFile(sys + "/start");
    unsigned long long startSector = 0;
    if (!(startFile >> startSector))
        return std::nullopt;
    // The entry under /sys/class/block is a link into the device tree, where a partition lies
    // inside the folder of its disk. Resolving ".." behind the link thus leads from sda2 to sda.
    const std::string disk = RealPath(sys + "/..");
    const std::string diskDevice = "/dev/" + disk.substr(disk.rfind('/') + 1);
    std::ifstream diskIn(diskDevice, std::ios::binary);
    char mbr[512];
    // Reading the disk itself usually needs extra rights. When it fails, or the sector lacks the
    // boot signature 55 AA, there is simply no letter from this source.
    if (!diskIn.read(mbr, sizeof mbr) || static_cast<unsigned char>(mbr[510]) != 0x55 ||
        static_cast<unsigned char>(mbr[511]) != 0xAA)
        return std::nullopt;
    // The value to look for is 12 bytes long: the disk signature at offset 440 of the boot sector,
    // then the partition's start in bytes. sysfs counts in units of 512, so a start of 2048
    // becomes 1048576.
    std::vector<BYTE> expected(mbr + 440, mbr + 444);
    AppendU64(expected, startSector * 512);
    for (const auto& [valueName, tv] :
         ReadRegValues(store, HKEY_LOCAL_MACHINE, u"SYSTEM\\MountedDevices")) {
        constexpr std::u16string_view prefix = u"\\DosDevices\\";
        // Exactly two characters may follow the prefix, a letter and a colon, so the volume names
        // kept in the same key are passed over.
        if (valueName.size() == prefix.size() + 2 && StartsWithText(prefix, valueName) &&
            valueName.back() == u':' && tv.second == expected) {
            const char16_t letter = UpperChar(valueName[prefix.size()]);
            if (letter >= u'A' && letter <= u'Z')
                return letter;
        }
    }
    return std::nullopt;
}

} // namespace

// The steps build on each other: the hives come first, then the control set link, then the drive
// and Windows folder read from the registry, and last the profiles, whose paths need both drive
// and folder to be found on the host.
void Target::LoadInstallation(const std::string& root, const std::string& hiveFolder,
                              const std::optional<std::string>& user) {
    kind_ = TargetKind::Installation;
    path_ = root;
    registry_ = std::make_shared<RegistryStore>();
    // Gives an empty string when the hive is not a regular file in the folder; the loop over the
    // optional hives uses that to pass over it in silence.
    const auto hive = [&](const char* name) {
        const std::string file = JoinHost(hiveFolder, MatchComponent(hiveFolder, name));
        return IsFile(file) ? file : std::string();
    };
    // SOFTWARE and SYSTEM make the installation; without them it cannot be audited.
    for (const auto& [name, mount] : {std::pair{"SOFTWARE", u"HKEY_LOCAL_MACHINE\\SOFTWARE"},
                                      std::pair{"SYSTEM", u"HKEY_LOCAL_MACHINE\\SYSTEM"}}) {
        try {
            MountHive(mount, hive(name));
        } catch (const WideException& e) {
            throw WideException("Target \"" + root + "\": the " + name +
                                " hive cannot be read: " + e.what());
        }
    }
    for (const auto& [name, mount] : {std::pair{"SAM", u"HKEY_LOCAL_MACHINE\\SAM"},
                                      std::pair{"SECURITY", u"HKEY_LOCAL_MACHINE\\SECURITY"},
                                      std::pair{"DEFAULT", u"HKEY_USERS\\.DEFAULT"}}) {
        if (const std::string file = hive(name); !file.empty()) {
            // A hive that is present but unreadable is noted, and loading goes on without it,
            // unlike SOFTWARE and SYSTEM above.
            try {
                MountHive(mount, file);
            } catch (const WideException& e) {
                notes_->lines.push_back(std::string("the ") + name +
                                        " hive is left out: " + e.what());
            }
        }
    }
    // CurrentControlSet is a link Windows makes at boot; the hive names its target.
    HKEY ccs = 0;
    // Opened just to learn whether the key exists. A real key of that name is left alone, and the
    // link is made where there is none.
    if (registry_->OpenKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", 0, KEY_READ, &ccs) ==
        ERROR_SUCCESS) {
        registry_->CloseKey(ccs);
    } else {
        const auto current =
            ReadDword(*registry_, HKEY_LOCAL_MACHINE, u"SYSTEM\\Select", u"Current");
        std::u16string set;
        // The limits keep the number to the three digits of the key name: 1 gives "ControlSet001".
        // A missing value or one out of range leaves the name empty, which ends in the note below.
        if (current && *current >= 1 && *current <= 999) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "ControlSet%03u", static_cast<unsigned>(*current));
            set = FromUtf8(buf);
        }
        HKEY h = 0;
        if (!set.empty() && registry_->OpenKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\" + set, 0, KEY_READ,
                                               &h) == ERROR_SUCCESS) {
            registry_->CloseKey(h);
            // The link's target is written in the native form of registry paths, where
            // HKEY_LOCAL_MACHINE is \Registry\Machine.
            registry_->AddLink(u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet",
                               u"\\Registry\\Machine\\SYSTEM\\" + set);
        } else {
            notes_->lines.push_back(
                "the SYSTEM hive names no existing current control set "
                "(Select\\Current); HKLM\\SYSTEM\\CurrentControlSet is missing");
        }
    }

    // The installation folder is the system drive: the letter MountedDevices gives the
    // volume behind it, else the one of the Windows folder the registry names, else C:.
    DriveInfo drive;
    drive.hostRoot = root;
    drive.type = DRIVE_FIXED;
    drive.rawVolume = MountSource(root);
    drive.letter = u'C';
    // Used twice below: for the drive letter when MountedDevices has none, and for the path of the
    // Windows folder. The shortest usable value has three characters, such as "C:\".
    const auto systemRoot = ReadString(kCurrentVersionNT, u"SystemRoot");
    if (const auto letter = MountedDevicesLetter(*registry_, drive.rawVolume))
        drive.letter = *letter;
    else if (systemRoot && systemRoot->size() >= 3 && (*systemRoot)[1] == u':' &&
             UpperChar((*systemRoot)[0]) >= u'A' && UpperChar((*systemRoot)[0]) <= u'Z')
        drive.letter = UpperChar((*systemRoot)[0]);
    drives_.push_back(drive);
    windowsDir_ = std::u16string{drive.letter, u':', u'\\'} + u"Windows";
    // Keeps the path the registry names but puts it on the drive's chosen letter: with letter D,
    // "C:\WINNT" becomes "D:\WINNT".
    if (systemRoot && systemRoot->size() >= 3)
        windowsDir_ = std::u16string{drive.letter} + systemRoot->substr(1);

    // Profile paths are turned into host paths, so drives_ and windowsDir_ must be set by now;
    // ChooseUser in turn needs the list of profiles.
    LoadProfiles();
    ChooseUser(user);
}

// Fills profiles_ and mounts the user hives it can read. Afterwards a non-empty hiveFile means
// that the hive is mounted, and a non-empty hiveProblem that it exists but was refused; both are
// empty when no hive file was found. ChooseUser depends on this.
void Target::LoadProfiles() {
    const std::u16string list = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    for (const std::u16string& sid : SubkeyNames(*registry_, HKEY_LOCAL_MACHINE, list)) {
        ProfileInfo profile;
        profile.sid = sid;
        DWORD type = 0;
        std::vector<BYTE> data;
        // An entry without a usable folder is passed over and does not appear among the profiles
        // at all.
        if (!ReadRegValue(*registry_, HKEY_LOCAL_MACHINE, list + u"\\" + sid, u"ProfileImagePath",
                          type, data) ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            continue;
        profile.folder = ExpandSystemVariables(DecodeRegString(data), windowsDir_);
        // Trailing backslashes would leave the name empty: "C:\Users\x\" is cut to "C:\Users\x"
        // and named "x". Without any backslash, npos + 1 wraps to 0 and the whole text is the
        // name.
        while (!profile.folder.empty() && profile.folder.back() == u'\\')
            profile.folder.pop_back();
        profile.name = profile.folder.substr(profile.folder.rfind(u'\\') + 1);
        const std::string hiveFile = ToHostPath(profile.folder + u"\\NTUSER.DAT");
        struct stat st {};
        if (!hiveFile.empty() && ::stat(hiveFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Set before the hive is mounted, so that ChooseUser can tell that a profile with a
            // damaged hive was the latest in use.
            profile.lastUsed = static_cast<long long>(st.st_mtime);
            try {
                MountHive(u"HKEY_USERS\\" + sid, hiveFile);
                // Reached when MountHive has not thrown, so the field stays empty for a hive that
                // was refused.
                profile.hiveFile = hiveFile;
            } catch (const WideException& e) {
                // Said by ChooseUser, with the user this leaves current.
                profile.hiveProblem = e.what();
            }
        }
        // The user's part of HKEY_CLASSES_ROOT: UsrClass.dat, where XP and later keep it.
        if (!profile.hiveFile.empty()) {
            for (const char16_t* rel : {u"\\Local Settings\\Application Data\\Microsoft\\Windows"
                                        u"\\UsrClass.dat",
                                        u"\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat"}) {
                const std::string classes = ToHostPath(profile.folder + rel);
                if (classes.empty() || !IsFile(classes))
                    continue;
                const std::u16string mount = u"HKEY_USERS\\" + sid + u"_Classes";
                try {
                    MountHive(mount, classes);
                    // The classes hive gets a mount of its own beside the user's, and the link
                    // makes it appear as Software\Classes inside the user's hive.
                    registry_->AddLink(u"HKEY_USERS\\" + sid + u"\\Software\\Classes",
                                       u"\\Registry\\User\\" + sid + u"_Classes");
                } catch (const WideException& e) {
                    notes_->lines.push_back("the classes hive of " + ToUtf8(sid) +
                                            " is left out: " + e.what());
                }
                // The first file found settles it, even when it could not be mounted; the other
                // place is not tried then.
                break;
            }
        }
        profiles_.push_back(std::move(profile));
    }
}

// Picks the current user: the one asked for by argument, else by the environment variable, else
// the profile last in use. A user asked for by name must have a mounted hive, or this throws;
// without such a wish, finding nobody is accepted and leaves no current user.
void Target::ChooseUser(const std::optional<std::string>& user) {
    std::optional<std::string> wanted = user;
    if (!wanted)
        if (const char* s = std::getenv(kUserSetting); s && *s)
            wanted = std::string(s);
    const ProfileInfo* chosen = nullptr;
    // The most recently used profile, when its hive is left out.
    const ProfileInfo* missed = nullptr;
    if (wanted) {
        const std::u16string name = FromUtf8(*wanted);
        // Both the profile's folder name and its SID are accepted. If several profiles match, the
        // last one in the list is taken.
        for (const auto& p : profiles_)
            if (SameText(p.name, name) || SameText(p.sid, name))
                chosen = &p;
        if (!chosen || chosen->hiveFile.empty()) {
            // The message lists the names that would have been accepted, and adds the reason when
            // the profile was found but its hive was refused.
            std::string known;
            for (const auto& p : profiles_)
                if (!p.hiveFile.empty())
                    known += (known.empty() ? "" : ", ") + ToUtf8(p.name);
            std::string why;
            if (chosen && !chosen->hiveProblem.empty())
                why = "; the hive of " + ToUtf8(chosen->name) +
                      " is left out: " + chosen->hiveProblem;
            throw WideException("Target \"" + path_ + "\": no profile of user \"" + *wanted +
                                "\" with a registry hive (profiles: " +
                                (known.empty() ? "none" : known) + ")" + why);
        }
    } else {
        // The most recently used profile of a real account (S-1-5-21-...), as its hive's
        // time says; system accounts (S-1-5-18, -19, -20) are never the user.
        const ProfileInfo* latest = nullptr;
        for (const auto& p : profiles_) {
            if (!StartsWithText(u"S-1-5-21-", p.sid) ||
                (p.hiveFile.empty() && p.hiveProblem.empty()))
                continue;
            // `latest` also counts profiles whose hive was refused, `chosen` just the mounted
            // ones. If A was used last but is damaged and B was used before it, latest is A and
            // chosen is B, so A becomes `missed` and its note says that B is current instead.
            if (!latest || p.lastUsed > latest->lastUsed)
                latest = &p;
            if (!p.hiveFile.empty() && (!chosen || p.lastUsed > chosen->lastUsed))
                chosen = &p;
        }
        if (latest && latest != chosen)
            missed = latest;
    }
    // Refused profile hives are noted here, also when a user was asked for by name and another
    // profile is the damaged one.
    for (const auto& p : profiles_) {
        if (p.hiveProblem.empty())
            continue;
        std::string line = "the profile hive of " + ToUtf8(p.sid) + " (" + ToUtf8(p.name) +
                           ") is left out: " + p.hiveProblem;
        if (&p == missed)
            line += chosen ? "; the current user is " + ToUtf8(chosen->name) + " instead"
                           : "; no other profile has a readable hive, so there is no current user";
        notes_->lines.push_back(line);
    }
    // Name and SID stay empty, and the store is given no current user.
    if (!chosen)
        return;
    userName_ = chosen->name;
    userSid_ = chosen->sid;
    registry_->SetCurrentUserSid(userSid_);
}

// The loaders store letters in upper case, so just the argument is raised. The pointer leads into
// drives_ and does not outlast a change to that list.
const DriveInfo* Target::Drive(char16_t letter) const {
    const char16_t up = UpperChar(letter);
    for (const auto& d : drives_)
        if (d.letter == up)
            return &d;
    return nullptr;
}

// Reads below HKEY_LOCAL_MACHINE. A missing value and one that is no string give nullopt, whereas
// an empty string is a result of its own that callers can tell apart.
std::optional<std::u16string> Target::ReadString(const std::u16string& key,
                                                 const std::u16string& value) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!registry_ || !QueryValue(*registry_, HKEY_LOCAL_MACHINE, key, value, type, data))
        return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return std::nullopt;
    return DecodeRegString(data);
}

// Must run once after every loader. The order inside matters: code pages and version come from the
// registry, the version decides where the Windows folder is read, and the environment is built
// last from all of them.
void Target::Finish() {
    notes_->loading = false;
    // Hive files loaded later (LoadKey: other users' profiles, kx reg load) report why
    // they failed or what was damaged.
    if (registry_) {
        HiveOptions loaded;
        loaded.diagnostics = [](const std::string& msg) { ReportWarning(FromUtf8(msg)); };
        // A prefix's profile hives lie in it: its running server guards them too.
        loaded.saveBlocker = [kind = kind_, path = path_]() { return WriteBlocker(kind, path); };
        registry_->SetLoadOptions(loaded);
    }
    // Sorted before the resolved roots are collected below, because the two lists go together by
    // index.
    std::sort(drives_.begin(), drives_.end(),
              [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
    driveRealRoots_.clear();
    for (auto& d : drives_) {
        // Trailing slashes are dropped, but a root of "/" stays as it is.
        while (d.hostRoot.size() > 1 && d.hostRoot.back() == '/')
            d.hostRoot.pop_back();
        driveRealRoots_.push_back(RealPath(d.hostRoot));
    }
    // A default for targets whose loader set no folder; the SystemRoot value read further down may
    // still replace it.
    if (windowsDir_.empty())
        windowsDir_ = u"C:\\windows";
    // The empty target stops here: with no registry content to read it gets no version and no
    // environment variables.
    if (kind_ == TargetKind::None)
        return;
    // Code pages of the target (ANSI texts of the 9x family go through them).
    for (auto [name, slot] : {std::pair{u"ACP", &acp_}, std::pair{u"OEMCP", &oemcp_}}) {
        if (auto cp = ReadString(u"System\\CurrentControlSet\\Control\\Nls\\CodePage", name)) {
            // wchar_t is wider than char16_t on Linux, so the text is copied before it is parsed.
            // "1252" gives 1252; text without a number gives 0, which the check below drops, so
            // the field keeps its earlier value.
            const long v = std::wcstol(std::wstring(cp->begin(), cp->end()).c_str(), nullptr, 10);
            if (v > 0 && v < 65536)
                *slot = static_cast<UINT>(v);
        }
    }
    ComputeVersion();
    // Without a known version the target is treated as NT, which decides the key SystemRoot is
    // read from.
    const bool nt = !hasVersion_ || version_.dwPlatformId == VER_PLATFORM_WIN32_NT;
    // An installation's Windows folder sits on the letter its drive was given.
    if (auto root = ReadString(nt ? kCurrentVersionNT : kCurrentVersion, u"SystemRoot");
        root && root->size() >= 3 && kind_ != TargetKind::Installation)
        windowsDir_ = *root;
    if (userName_.empty()) {
        // Fall back to the only profile folder of the target, if there is one.
        if (auto dir = ReadString(kCurrentVersionNT + u"\\ProfileList", u"ProfilesDirectory")) {
            const std::string host = ToHostPath(*dir);
            // ToHostPath gives an empty path for a folder on no drive of the target; opendir is
            // not called then.
            if (DIR* d = host.empty() ? nullptr : ::opendir(host.c_str())) {
                std::vector<std::string> names;
                while (dirent* e = ::readdir(d)) {
                    std::string n = e->d_name;
                    if (n != "." && n != ".." && n != "Public" && n != "Default" &&
                        IsDir(host + "/" + n))
                        names.push_back(n);
                }
                ::closedir(d);
                // With two or more candidates nothing says whose target it is, so the name stays
                // empty.
                if (names.size() == 1)
                    userName_ = FromUtf8(names[0]);
            }
        }
    }
    BuildEnvironment();
}

// Tries three sources in turn: the Wine version setting, the NT version values, then those of the
// 9x family. The first one present decides, and if its text cannot be parsed hasVersion_ stays
// false without a further try. An unknown Wine setting is the exception: it is noted and the
// registry is read.
void Target::ComputeVersion() {
    hasVersion_ = false;
    version_ = {};
    extendedVersion_ = true;
    if (!wineVersion_.empty()) {
        for (const auto& v : kWineVersions) {
            if (!SameText(wineVersion_, v.name))
                continue;
            version_.dwPlatformId = v.platform;
            version_.dwMajorVersion = v.major;
            version_.dwMinorVersion = v.minor;
            version_.dwBuildNumber = v.build;
            CopyText(version_.szCSDVersion, 128, v.csd);
            version_.wServicePackMajor = v.spMajor;
            version_.wProductType = v.productType;
            version_.wSuiteMask = v.suite;
            // The extended record exists from NT 4 SP6 on.
            extendedVersion_ =
                v.platform == VER_PLATFORM_WIN32_NT && (v.major >= 5 || v.spMajor >= 6);
            hasVersion_ = true;
            return;
        }
        notes_->lines.push_back("Unknown Wine version setting \"" + ToUtf8(wineVersion_) +
                                "\"; the version comes from the registry");
    }
    if (auto cv = ReadString(kCurrentVersionNT, u"CurrentVersion")) {
        const std::string s = ToUtf8(*cv);
        unsigned major = 0, minor = 0;
        // One number is enough: "6.1" gives 6 and 1, while "4" gives 4 with a minor version of 0.
        if (std::sscanf(s.c_str(), "%u.%u", &major, &minor) < 1)
            return;
        version_.dwPlatformId = VER_PLATFORM_WIN32_NT;
        version_.dwMajorVersion = major;
        version_.dwMinorVersion = minor;
        if (auto b = ReadString(kCurrentVersionNT, u"CurrentBuildNumber"))
            version_.dwBuildNumber =
                static_cast<DWORD>(std::strtoul(ToUtf8(*b).c_str(), nullptr, 10));
        const std::u16string csd = ReadString(kCurrentVersionNT, u"CSDVersion").value_or(u"");
        CopyText(version_.szCSDVersion, 128, csd);
        unsigned sp = 0;
        // The scan stops at the first character that is no digit, so "Service Pack 6a" gives 6.
        // Any other text leaves the number at 0, though the text itself has been copied.
        if (std::sscanf(ToUtf8(csd).c_str(), "Service Pack %u", &sp) == 1)
            version_.wServicePackMajor = static_cast<WORD>(sp);
        const std::u16string options = u"System\\CurrentControlSet\\Control\\ProductOptions";
        const std::u16string type = ReadString(options, u"ProductType").value_or(u"WinNT");
        // A missing or unknown product type ends as a workstation.
        version_.wProductType = SameText(type, u"LanmanNT")   ? VER_NT_DOMAIN_CONTROLLER
                                : SameText(type, u"ServerNT") ? VER_NT_SERVER
                                                              : VER_NT_WORKSTATION;
        DWORD vt = 0;
        std::vector<BYTE> suites;
        if (QueryValue(*registry_, HKEY_LOCAL_MACHINE, options, u"ProductSuite", vt, suites) &&
            vt == REG_MULTI_SZ) {
            static const std::pair<const char16_t*, WORD> kSuites[] = {
                {u"Small Business", 0x1},
                {u"Enterprise", VER_SUITE_ENTERPRISE},
                {u"BackOffice", 0x4},
                {u"CommunicationServer", 0x8},
                {u"Terminal Server", 0x10},
                {u"Small Business(Restricted)", 0x20},
                {u"EmbeddedNT", 0x40},
                {u"DataCenter", VER_SUITE_DATACENTER},
                {u"Personal", VER_SUITE_PERSONAL},
                {u"Blade", VER_SUITE_BLADE},
            };
            // The length is in 16-bit units, so an odd last byte is left out.
            const std::u16string all =
                TByteReader(suites).Utf16(0, suites.size() / 2, "ProductSuite");
            std::size_t start = 0;
            // The list is a run of strings separated by zeros. "Enterprise", "Blade" and the
            // closing zero give two matches and an empty item, which matches nothing; the bits of
            // the matches are combined.
            while (start < all.size()) {
                std::size_t end = all.find(u'\0', start);
                if (end == std::u16string::npos)
                    end = all.size();
                const std::u16string_view item(all.data() + start, end - start);
                for (const auto& [n, bit] : kSuites)
                    if (SameText(item, n))
                        version_.wSuiteMask |= bit;
                start = end + 1;
            }
        }
        // Version 5.0 and later pass by the first test, NT 4 with Service Pack 6 by the second.
        extendedVersion_ = major >= 5 || version_.wServicePackMajor >= 6;
        hasVersion_ = true;
        return;
    }
    if (auto vn = ReadString(kCurrentVersion, u"VersionNumber")) {
        unsigned major = 0, minor = 0, build = 0;
        // Major and minor are required, the build may be missing and is then 0.
        if (std::sscanf(ToUtf8(*vn).c_str(), "%u.%u.%u", &major, &minor, &build) < 2)
            return;
        version_.dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
        version_.dwMajorVersion = major;
        version_.dwMinorVersion = minor;
        // Packs the version into the upper bytes of the build: "4.10.2222" gives 0x04000000 |
        // 0x000A0000 | 0x08AE = 0x040A08AE, the value the win98 row of kWineVersions holds.
        version_.dwBuildNumber = (major << 24) | (minor << 16) | (build & 0xFFFF);
        CopyText(version_.szCSDVersion, 128,
                 ReadString(kCurrentVersion, u"SubVersionNumber").value_or(u""));
        extendedVersion_ = false;
        hasVersion_ = true;
    }
}

// False means that the target has no version to give, or that the extended record was asked for
// where its Windows has none; `info` is then left untouched.
bool Target::VersionInfo(OSVERSIONINFOEXW& info, bool extended) const {
    if (!hasVersion_ || (extended && !extendedVersion_))
        return false;
    // The size field is the caller's and says which structure was passed; copying the whole record
    // would overwrite it.
    const DWORD size = info.dwOSVersionInfoSize;
    info = version_;
    info.dwOSVersionInfoSize = size;
    if (!extended) {
        // The plain structure has no such fields, so they are cleared rather than filled.
        info.wServicePackMajor = info.wServicePackMinor = info.wSuiteMask = 0;
        info.wProductType = info.wReserved = 0;
    }
    return true;
}

// Order is everything here: a later `set` replaces an earlier value of the same name, and `expand`
// sees just what has been set so far. The system's own variables therefore come first, then the
// machine's, then those of the profile, and last the user's.
void Target::BuildEnvironment() {
    environment_.clear();
    // Replaces a value in place, so that a name appears once in the block whatever its spelling
    // was.
    auto set = [this](const std::u16string& name, const std::u16string& value) {
        for (auto& [n, v] : environment_)
            if (SameText(n, name)) {
                v = value;
                return;
            }
        environment_.emplace_back(name, value);
    };
    auto expand = [this](const std::u16string& text) {
        // %NAME% replaced from the block built so far; unknown names stay as they are.
        std::u16string out;
        std::size_t i = 0;
        while (i < text.size()) {
            const auto a = text.find(u'%', i);
            if (a == std::u16string::npos) {
                out += text.substr(i);
                break;
            }
            const auto b = text.find(u'%', a + 1);
            // A percent sign without a partner is plain text; the rest is copied as it stands.
            if (b == std::u16string::npos) {
                out += text.substr(i);
                break;
            }
            out += text.substr(i, a - i);
            if (auto v = Environment(std::u16string_view(text).substr(a + 1, b - a - 1))) {
                out += *v;
                i = b + 1;
            } else {
                out += text.substr(a, b - a);
                // Goes on at the second percent sign, not behind it, since it may open the next
                // name. In "100%x%windir%" the unknown "%x" is copied, and "%windir%" is then
                // still recognised.
                i = b;
            }
        }
        return out;
    };
    auto addKey = [&](HKEY root, const std::u16string& key, bool appendPath) {
        // Read once and walked twice, so both passes work on the same values.
        const auto values = ReadRegValues(*registry_, root, key);
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& [name, tv] : values) {
                const auto& [type, data] = tv;
                if (type != REG_SZ && type != REG_EXPAND_SZ)
                    continue;
                // Plain strings first, then expandable ones, which may refer to them.
                if ((pass == 0) != (type == REG_SZ))
                    continue;
                std::u16string value = DecodeRegString(data);
                if (type == REG_EXPAND_SZ)
                    value = expand(value);
                // With `appendPath` the user's PATH goes behind the machine's instead of replacing
                // it: "C:\a" and "D:\b" give "C:\a;D:\b".
                if (appendPath && SameText(name, u"PATH"))
                    if (auto old = Environment(u"PATH"); old && !old->empty())
                        value = *old + u";" + value;
                set(name, value);
            }
        }
    };
    // Variables Windows sets for every process before the registry's own.
    set(u"SystemRoot", windowsDir_);
    set(u"windir", windowsDir_);
    set(u"SystemDrive", windowsDir_.substr(0, 2));
    if (auto pf = ReadString(kCurrentVersion, u"ProgramFilesDir"))
        set(u"ProgramFiles", *pf);
    if (auto cf = ReadString(kCurrentVersion, u"CommonFilesDir"))
        set(u"CommonProgramFiles", *cf);
    if (auto cn = ReadString(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                             u"ComputerName")) {
        set(u"COMPUTERNAME", *cn);
        set(u"USERDOMAIN", *cn);
    }
    // The machine's values may refer to SystemRoot and the other names set above, so those had to
    // come first.
    addKey(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\Session Manager\\Environment",
           false);
    const std::u16string profileList = kCurrentVersionNT + u"\\ProfileList";
    // Stays empty when the value is missing; the code below then leaves out the paths it would
    // build from it.
    std::u16string profiles = expand(ReadString(profileList, u"ProfilesDirectory").value_or(u""));
    // ProgramData is a full path, whereas AllUsersProfile is a folder name that needs the profiles
    // folder in front.
    if (auto pd = ReadString(profileList, u"ProgramData")) {
        set(u"ProgramData", expand(*pd));
        set(u"ALLUSERSPROFILE", expand(*pd));
    } else if (auto au = ReadString(profileList, u"AllUsersProfile"); au && !profiles.empty()) {
        set(u"ALLUSERSPROFILE", profiles + u"\\" + *au);
    }
    if (auto pub = ReadString(profileList, u"Public"))
        set(u"PUBLIC", expand(*pub));
    if (!userName_.empty()) {
        set(u"USERNAME", userName_);
        std::u16string profile;
        // The path recorded for the user's SID goes before the one guessed from the profiles
        // folder and the name.
        if (auto img = ReadString(profileList + u"\\" + userSid_, u"ProfileImagePath"))
            profile = expand(*img);
        else if (!profiles.empty())
            profile = profiles + u"\\" + userName_;
        // The home is split behind the drive: "C:\Users\x" gives "C:" and "\Users\x", and a bare
        // "D:" gives "\" as the path.
        if (!profile.empty()) {
            set(u"USERPROFILE", profile);
            set(u"HOMEDRIVE", profile.substr(0, 2));
            set(u"HOMEPATH", profile.size() > 2 ? profile.substr(2) : u"\\");
        }
    }
    const std::u16string shellFolders =
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    for (auto [var, value] :
         {std::pair{u"APPDATA", u"AppData"}, std::pair{u"LOCALAPPDATA", u"Local AppData"}}) {
        DWORD type = 0;
        std::vector<BYTE> data;
        // A missing or non-string value leaves the variable unset, unless one of the registry's
        // environment keys supplies it.
        if (QueryValue(*registry_, HKEY_CURRENT_USER, shellFolders, value, type, data) &&
            (type == REG_SZ || type == REG_EXPAND_SZ))
            set(var, expand(DecodeRegString(data)));
    }
    // The user's variables replace the machine's of the same name, except PATH, which is extended.
    // The volatile ones come last and replace whatever they name, PATH included.
    addKey(HKEY_CURRENT_USER, u"Environment", true);
    addKey(HKEY_CURRENT_USER, u"Volatile Environment", false);
}

// Also used while the block is being built, where it finds just the names set up to that point. An
// unset name gives nullopt, an empty value does not.
std::optional<std::u16string> Target::Environment(std::u16string_view name) const {
    for (const auto& [n, v] : environment_)
        if (SameText(n, name))
            return v;
    return std::nullopt;
}

// Gives the reason why writing is refused, or an empty string when nothing stands against it. A
// read-only target is refused before the state of a prefix is looked at.
std::string Target::WriteBlocker() const {
    if (ReadOnly())
        return "the target \"" + path_ + "\" is a Windows installation, which is only read";
    return WriteBlocker(kind_, path_);
}

// Needs no Target object, so the callbacks stored with the registry can use it with their own
// copies. Kinds other than a Wine prefix have no blocker here.
std::string Target::WriteBlocker(TargetKind kind, const std::string& path) {
    return kind == TargetKind::WinePrefix ? WinePrefixWriteBlocker(path) : std::string();
}

namespace {
// Guards gTarget, the pointer itself; it is not held while a caller works with the target.
std::mutex gTargetMutex;
std::shared_ptr<Target> gTarget;
} // namespace

// Makes an empty target on first use, so the result is not null. The caller shares ownership, and
// the target stays alive for it even if SelectTarget puts another in its place.
std::shared_ptr<Target> CurrentTarget() {
    std::lock_guard lock(gTargetMutex);
    if (!gTarget)
        gTarget = Target::Empty();
    return gTarget;
}

void SelectTarget(std::shared_ptr<Target> target) {
    if (!target)
        target = Target::Empty();
    // Has to come before the move below, which leaves `target` empty.
    SetCurrentRegistry(target->Registry());
    std::lock_guard lock(gTargetMutex);
    gTarget = std::move(target);
}

} // namespace vm::host
