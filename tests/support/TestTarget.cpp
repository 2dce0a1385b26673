/*
 * Builds a throwaway Wine prefix in a new temporary folder: three registry files, the link for
 * drive C, a profile folder and the files a test asks for. With select, the platform is
 * initialised on the finished folder, and the destructor switches it to an empty target before
 * deleting the folder. Windows paths become host paths by plain text replacement, with no look-up
 * on disk.
 */
#include "tests/support/TestTarget.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "platform/Platform.h"
#include "platform/host/Target.h"

namespace fs = std::filesystem;

namespace vm::test {

// This is a raw string, so the doubled backslashes reach the file as they stand, which is how
// Wine's registry format escapes them. str(2) marks an expandable string, so %SystemRoot% is
// stored unexpanded.
const char* const kXpSystemReg = R"([Software\\Microsoft\\Windows NT\\CurrentVersion] 1700000000
"CSDVersion"="Service Pack 3"
"CurrentBuildNumber"="2600"
"CurrentVersion"="5.1"
"ProductName"="Microsoft Windows XP"
"SystemRoot"="C:\\windows"

[Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList] 1700000000
"ProfilesDirectory"=str(2):"C:\\users"

[Software\\Microsoft\\Windows\\CurrentVersion] 1700000000
"CommonFilesDir"="C:\\Program Files\\Common Files"
"ProgramFilesDir"="C:\\Program Files"

[System\\CurrentControlSet\\Control\\ComputerName\\ComputerName] 1700000000
"ComputerName"="TESTBOX"

[System\\CurrentControlSet\\Control\\Nls\\CodePage] 1700000000
"ACP"="1252"
"OEMCP"="437"

[System\\CurrentControlSet\\Control\\ProductOptions] 1700000000
"ProductType"="WinNT"

[System\\CurrentControlSet\\Control\\Session Manager\\Environment] 1700000000
"ComSpec"=str(2):"%SystemRoot%\\system32\\cmd.exe"
"OS"="Windows_NT"
"PATH"=str(2):"%SystemRoot%\\system32;%SystemRoot%"
"TEMP"=str(2):"%SystemRoot%\\temp"
"TMP"=str(2):"%SystemRoot%\\temp"
)";

namespace {

std::string MakeTempDir(const char* tag) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vm-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the name of the created folder afterwards.
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    return templ;
}

std::string Unescape(const std::string& windowsPath) {
    std::string p = windowsPath;
    if (p.size() >= 2 && p[1] == ':')
        p = p.substr(2);
    for (auto& c : p)
        if (c == '\\')
            c = '/';
    return p;
}

} // namespace

void WriteFile(const std::string& hostPath, const std::string& content) {
    fs::create_directories(fs::path(hostPath).parent_path());
    std::ofstream out(hostPath, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + hostPath);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string WinePrefixFixture() {
    const char* set = std::getenv("VM_WINE_PREFIX");
    const std::string prefix = set ? set : "";
    std::error_code ec;
    // All three files must be there. The error_code overload makes an unreadable path count as
    // missing, so the message below is thrown and not a filesystem_error.
    for (const char* name : {"system.reg", "user.reg", "userdef.reg"})
        if (prefix.empty() || !fs::is_regular_file(prefix + "/" + name, ec))
            throw std::runtime_error(
                "no fresh Wine prefix at \"" + prefix + "\" (" + name +
                " missing): ctest makes it first (ctest -R WinePrefix); by hand: bash "
                "tests/tools/fresh_prefix.sh PREFIX, then VM_WINE_PREFIX=PREFIX");
    return prefix;
}

SyntheticTarget::SyntheticTarget(const std::string& systemReg, const std::string& userReg,
                                 const std::vector<std::string>& files, bool select) {
    root_ = MakeTempDir("target");
    // The opening lines follow Wine's own registry files; #arch=win32 marks a 32-bit prefix.
    // systemReg comes after the base text so that its values can replace those.
    WriteFile(root_ + "/system.reg", std::string("WINE REGISTRY Version 2\n;; All keys relative "
                                                 "to \\\\Machine\n\n#arch=win32\n\n") +
                                         kXpSystemReg + "\n" + systemReg + "\n");
    WriteFile(root_ + "/user.reg",
              std::string("WINE REGISTRY Version 2\n;; All keys relative to "
                          "\\\\User\\\\S-1-5-21-0-0-0-1000\n\n#arch=win32\n\n") +
                  userReg + "\n");
    WriteFile(root_ + "/userdef.reg",
              "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\.Default\n\n");
    fs::create_directories(root_ + "/dosdevices");
    fs::create_directories(root_ + "/drive_c/windows/system32");
    // The link is relative to dosdevices, so it leads to this prefix's own drive_c.
    fs::create_directory_symlink("../drive_c", root_ + "/dosdevices/c:");
    // Wine names the profile after the prefix's owner.
    if (const passwd* pw = ::getpwuid(::geteuid()))
        fs::create_directories(root_ + "/drive_c/users/" + std::string(pw->pw_name));
    for (const auto& f : files) {
        // Splits at the first '=': C:\a.ini=x=1 writes x=1 to a.ini. Without one, substr(0, npos)
        // takes the whole entry as the path and the file is empty.
        const auto eq = f.find('=');
        AddFile(f.substr(0, eq), eq == std::string::npos ? std::string() : f.substr(eq + 1));
    }
    // Comes last so that the target is opened on a complete prefix. selected_ tells the destructor
    // that there is a selection to undo.
    if (select) {
        InitializePlatform(host::Target::Open(root_));
        selected_ = true;
    }
}

SyntheticTarget::~SyntheticTarget() {
    if (selected_) {
        // An exception must not leave a destructor, and the folder still has to be removed after a
        // failure here.
        try {
            InitializePlatform(host::Target::Empty());
        } catch (...) {
        }
    }
    std::error_code ec;
    // remove_all deletes symbolic links without following them, and with ec it reports errors
    // there instead of throwing.
    fs::remove_all(root_, ec);
}

std::string SyntheticTarget::HostPath(const std::string& windowsPath) const {
    return root_ + "/drive_c" + Unescape(windowsPath);
}

void SyntheticTarget::AddFile(const std::string& windowsPath, const std::string& content) const {
    const std::string host = HostPath(windowsPath);
    // The test is made on the Windows path, before its backslashes are converted. content is
    // ignored for a folder.
    if (!windowsPath.empty() && windowsPath.back() == '\\')
        fs::create_directories(host);
    else
        WriteFile(host, content);
}

ScratchDir::ScratchDir() : path_(MakeTempDir("scratch")) {}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

} // namespace vm::test
