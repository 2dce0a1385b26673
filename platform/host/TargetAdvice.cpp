/*
 * Turns the error text of a refused audit target into advice lines a user can act on. The text of
 * the error picks the path: a version refusal reopens the target to report its version, while
 * another refusal is answered from the hive folder found on disk or with the general list of
 * accepted targets. Nothing but that text links the advice to the failure, so rewording a matched
 * message elsewhere changes which advice appears. The lines are fragments of running sentences,
 * and their order and end punctuation matter.
 */
#include "platform/TargetAdvice.h"

#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/HostFileAccess.h"
#include "platform/host/Target.h"

namespace vm {

namespace {

// Starts with "or" because it continues the advice line before it, which is why several of those
// lines end in a comma.
constexpr const char* kSampleRemedy =
    "or audit the sample target instead: AUDIT_TARGET=samples/target (in the source tree)";

// Searching backwards from position 0 can match nowhere but at the start, so this is a prefix test
// that doesn't scan the rest of the message.
bool IsVersionRefusal(const std::string& error) {
    return error.rfind("TOSVersion.Create: Unknown", 0) == 0;
}

// A shell word for a path, quoted when it holds anything but plain characters.
std::string ShellWord(const std::string& s) {
    // An empty string must be quoted too, or the word would vanish from the command line.
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+,:=@") == std::string::npos)
        return s;
    // Inside single quotes the shell expands nothing, so just the quote itself needs care: it
    // closes the string, adds an escaped quote and reopens. For example, it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Advice for a Windows installation that was refused for another reason than its version:
// an unreadable SYSTEM or SOFTWARE hive, or a user without a profile.
std::vector<std::string> InstallationAdvice(const std::string& error,
                                            const std::string& hiveFolder) {
    std::vector<std::string> lines;
    // A wrong user name is mended by another name, so this case returns without the sample target
    // remedy.
    if (error.find(": no profile of user \"") != std::string::npos) {
        lines.push_back("Name one of the profiles listed with --user or AUDIT_USER, or give "
                        "neither for the most recently used profile.");
        return lines;
    }
    // The first hive the error names ends the loop, so at most one hive is reported.
    for (const char* hive : {"SYSTEM", "SOFTWARE"}) {
        if (error.find(std::string(": the ") + hive + " hive cannot be read: ") ==
            std::string::npos)
            continue;
        // The system's refusal to open or read the file, not damage in it.
        if (error.find(": cannot open: ") != std::string::npos ||
            error.find(": cannot read: ") != std::string::npos) {
            lines.push_back(std::string("The folder is a Windows installation, but its ") + hive +
                            " hive cannot be read: read the installation as a user "
                            "who may, or audit another copy of it,");
            break;
        }
        // Windows keeps copies of its hives: config\RegBack (Vista and later) and repair
        // (those of its setup); a copy the installation holds is named.
        const auto parent = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
        // Two steps up from the hive folder: /mnt/Windows/System32/config gives /mnt/Windows.
        const std::string windows = parent(parent(hiveFolder));
        std::string copies;
        for (const std::string& folder :
             {hiveFolder + "/" + host::MatchComponent(hiveFolder, "RegBack"),
              windows + "/" + host::MatchComponent(windows, "repair")}) {
            // MatchComponent hands back the name itself when nothing matches, so this path may not
            // exist; the file kind test below drops such candidates.
            const std::string copy = folder + "/" + host::MatchComponent(folder, hive);
            if (host::HostPathKind(copy) == "a regular file")
                copies += (copies.empty() ? "" : " or ") + ShellWord(copy);
        }
        // With no copy found, the usual places are named in Windows spelling, since there is no
        // host path to show.
        if (copies.empty())
            copies = std::string("Windows\\System32\\config\\RegBack\\") + hive +
                     ", Windows\\repair\\" + hive + " or a backup";
        lines.push_back(std::string("The folder is a Windows installation, but its ") + hive +
                        " hive is damaged beyond reading: restore the file from a copy (" + copies +
                        ") or audit another copy of the installation,");
        break;
    }
    lines.push_back(kSampleRemedy);
    return lines;
}

} // namespace

// Gives an empty string for a platform other than NT and for version pairs not listed, such as
// 5.1; the caller then prints the bare number.
std::string WindowsVersionName(unsigned platformId, unsigned major, unsigned minor, unsigned build,
                               bool server) {
    if (platformId != VER_PLATFORM_WIN32_NT)
        return {};
    if (major == 6 && minor == 0)
        return server ? "Windows Server 2008" : "Windows Vista";
    if (major == 6 && minor == 1)
        return server ? "Windows Server 2008 R2" : "Windows 7";
    if (major == 6 && minor == 2)
        return server ? "Windows Server 2012" : "Windows 8";
    if (major == 6 && minor == 3)
        return server ? "Windows Server 2012 R2" : "Windows 8.1";
    // Windows 10 and 11 both report 10.0, so the build decides: 19045 gives Windows 10, 22631
    // gives Windows 11. For a server the build is ignored.
    if (major == 10 && minor == 0)
        return server ? "Windows Server" : build >= 22000 ? "Windows 11" : "Windows 10";
    return {};
}

std::vector<std::string> TargetRefusalAdvice(const std::string& error,
                                             const std::optional<std::string>& setting,
                                             const std::optional<std::string>& user) {
    std::vector<std::string> lines;
    if (!IsVersionRefusal(error)) {
        // A Windows installation is a target; only its hives or its users can be wrong.
        const std::string folder = setting ? *setting : host::Target::EnvironmentSetting();
        // An empty folder stands for the empty environment, so it is excluded here and gets the
        // general advice.
        if (const std::string hives = host::Target::InstallationHiveFolder(folder);
            !folder.empty() && !hives.empty())
            return InstallationAdvice(error, hives);
        lines.push_back("The target must be a Wine prefix (a folder with system.reg or "
                        "dosdevices/), a Windows folder (Windows/System32/config with SYSTEM "
                        "and SOFTWARE) or a target description file; set it with --target or "
                        "AUDIT_TARGET (\"none\": an empty environment),");
        lines.push_back(kSampleRemedy);
        return lines;
    }
    // Stays null when reopening raises WideException; the version line and the Wine commands are
    // then left out, and the remaining lines still make sense alone.
    std::shared_ptr<host::Target> target;
    try {
        target = setting ? host::Target::Open(*setting, user) : host::Target::FromEnvironment(user);
    } catch (const WideException&) {
        // It opened a moment ago; if it no longer does, the version stays untold.
    }
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = OSVERSIONINFOEXW_SIZE;
    if (target && target->VersionInfo(info, false)) {
        OSVERSIONINFOEXW ext{};
        ext.dwOSVersionInfoSize = OSVERSIONINFOEXW_SIZE;
        // If the extended query fails, the target is named as a workstation. Product types other
        // than workstation, domain controllers included, count as servers.
        const bool server =
            target->VersionInfo(ext, true) && ext.wProductType != VER_NT_WORKSTATION;
        std::string found = "The target (" + std::string(target->KindName()) + " " +
                            target->Path() + ") reports Windows " +
                            std::to_string(info.dwMajorVersion) + "." +
                            std::to_string(info.dwMinorVersion);
        const std::string name =
            WindowsVersionName(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion,
                               info.dwBuildNumber, server);
        if (!name.empty())
            found += " (" + name + ")";
        if (!target->WineVersionSetting().empty())
            found += ", from the prefix's Wine version setting \"" +
                     ToUtf8(target->WineVersionSetting()) + "\"";
        // The semicolon lets the next line, which starts in lower case, finish the sentence.
        lines.push_back(found + ";");
    }
    lines.push_back("the program supports Windows 95 to Windows Server 2003.");
    if (target && target->Kind() == host::TargetKind::WinePrefix) {
        // Wine writes the setting to user.reg only when its server ends, some seconds later.
        const std::string prefix = "WINEPREFIX=" + ShellWord(target->Path());
        lines.push_back("To audit this prefix, make it report Windows XP, and wait until Wine "
                        "has written the setting:");
        // A leading assignment applies to one command, so the prefix is repeated for wineserver.
        // The && skips the wait if the registry change fails.
        lines.push_back("  " + prefix +
                        " wine reg add 'HKCU\\Software\\Wine' /v Version /d winxp /f && " + prefix +
                        " wineserver -w");
    }
    lines.push_back(kSampleRemedy);
    return lines;
}

std::string TargetRefusalText(const std::string& error, const std::optional<std::string>& setting,
                              const std::optional<std::string>& user) {
    // The error comes first and each advice line follows on its own line, indented by two spaces;
    // the Wine command, already indented, ends up at four. No newline is added at the end.
    std::string text = error;
    for (const std::string& line : TargetRefusalAdvice(error, setting, user))
        text += "\n  " + line;
    return text;
}

} // namespace vm
