// Errors, the program, the target's environment, version and account.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "platform/host/Target.h"

namespace vm {

namespace {
// Each thread has its own last error, so a failing call on one thread does not disturb a check
// made on another.
thread_local DWORD tLastError = 0;
}

DWORD GetLastError() {
    return tLastError;
}
void SetLastError(DWORD code) {
    tLastError = code;
}

} // namespace vm

namespace vm::host {

// Searches the table from the top and returns an empty string for a code that is not listed.
// ERROR_SUCCESS has a text of its own, so an empty result means an unknown code, not success.
std::u16string SystemMessage(DWORD code) {
    static const std::pair<DWORD, const char16_t*> kMessages[] = {
        {ERROR_SUCCESS, u"The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, u"Incorrect function."},
        {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
        {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."},
        {ERROR_ACCESS_DENIED, u"Access is denied."},
        {ERROR_INVALID_HANDLE, u"The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, u"Not enough storage is available to process this command."},
        {ERROR_BAD_FORMAT, u"An attempt was made to load a program with an incorrect format."},
        {ERROR_INVALID_DATA, u"The data is invalid."},
        {ERROR_OUTOFMEMORY, u"Not enough storage is available to complete this operation."},
        {ERROR_INVALID_DRIVE, u"The system cannot find the drive specified."},
        {ERROR_NO_MORE_FILES, u"There are no more files."},
        {ERROR_NOT_READY, u"The device is not ready."},
        {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used "
                                  u"by another process."},
        {ERROR_HANDLE_EOF, u"Reached the end of the file."},
        {ERROR_NOT_SUPPORTED, u"The request is not supported."},
        {53, u"The network path was not found."},
        {ERROR_FILE_EXISTS, u"The file exists."},
        {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
        {ERROR_DISK_FULL, u"There is not enough space on the disk."},
        {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."},
        {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
        {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."},
        {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
        {161, u"The specified path is invalid."},
        {ERROR_BUSY, u"The requested resource is in use."},
        {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
        {ERROR_ENVVAR_NOT_FOUND, u"The system could not find the environment option that was "
                                 u"entered."},
        {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long."},
        {ERROR_MORE_DATA, u"More data is available."},
        {ERROR_NO_MORE_ITEMS, u"No more data is available."},
        {ERROR_DIRECTORY, u"The directory name is invalid."},
        {ERROR_NOT_OWNER, u"Attempt to release mutex not owned by caller."},
        {ERROR_NOACCESS, u"Invalid access to memory location."},
        {ERROR_INVALID_FLAGS, u"Invalid flags."},
        {ERROR_NO_TOKEN, u"An attempt was made to reference a token that does not exist."},
        {ERROR_BADDB, u"The configuration registry database is corrupt."},
        {1006, u"The volume for a file has been externally altered so that the opened file is "
               u"no longer valid."},
        {ERROR_BADKEY, u"The configuration registry key is invalid."},
        {ERROR_CANTOPEN, u"The configuration registry key could not be opened."},
        {ERROR_CANTREAD, u"The configuration registry key could not be read."},
        {ERROR_CANTWRITE, u"The configuration registry key could not be written."},
        {ERROR_REGISTRY_CORRUPT, u"The registry is corrupted."},
        {ERROR_KEY_DELETED, u"Illegal operation attempted on a registry key that has been marked "
                            u"for deletion."},
        {ERROR_NO_UNICODE_TRANSLATION, u"No mapping for the Unicode character exists in the "
                                       u"target multi-byte code page."},
        {ERROR_PRIVILEGE_NOT_HELD, u"A required privilege is not held by the client."},
        {ERROR_NONE_MAPPED, u"No mapping between account names and security IDs was done."},
        {ERROR_TIMEOUT, u"This operation returned because the timeout period expired."},
        {CO_E_CLASSSTRING, u"Invalid class string"},
    };
    for (const auto& [c, text] : kMessages)
        if (c == code)
            return text;
    return {};
}

// Several errno values share one Windows code, so the original errno cannot be recovered from the
// result. An unlisted value becomes ERROR_INVALID_FUNCTION, which keeps a failure from turning
// into ERROR_SUCCESS.
DWORD ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    // Linux reports ENOENT for a missing parent folder as well as for a missing file, so both
    // arrive here; ERROR_PATH_NOT_FOUND comes from ENOTDIR alone.
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    // Opening a folder as if it were a file is refused with "access denied" on Windows, hence the
    // same code as for the permission errors.
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case ENODEV:
    case ENXIO:
        return ERROR_NOT_READY;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the string below is built from the returned length. A
    // failed read gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// Cuts the program path at its last slash: "/opt/app/run" gives "/opt/app", and "/run" gives "/"
// rather than an empty string. A path without a slash, including the empty one from a failed
// ProgramPath, gives ".".
std::string ProgramFolder() {
    const std::string p = ProgramPath();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

// The kernel ends each argument with a NUL, and these are joined with single spaces. The arguments
// run, my file and an empty one become: run "my file" "".
std::u16string GetCommandLine() {
    // Rebuilt from the host argument vector with Windows quoting rules.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string line;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        const std::u16string arg = FromUtf8(std::string_view(raw).substr(start, end - start));
        if (!line.empty())
            line += u' ';
        // An empty argument must be quoted too, or it would vanish between two spaces and shift
        // the arguments after it.
        if (arg.empty() || arg.find_first_of(u" \t\"") != std::u16string::npos) {
            line += u'"';
            for (char16_t c : arg) {
                if (c == u'"')
                    line += u'\\';
                line += c;
            }
            line += u'"';
        } else {
            line += arg;
        }
        // Steps over the NUL. After the last argument start equals raw.size(), so the final NUL
        // adds no empty argument.
        start = end + 1;
    }
    return line;
}

// Returns the length in UTF-16 units without a NUL. A variable that is set but empty returns 0
// just like a missing one; callers tell them apart by GetLastError, which is why success resets it
// to ERROR_SUCCESS.
DWORD GetEnvironmentVariable(const std::u16string& name, std::u16string& value) {
    value.clear();
    auto v = CurrentTarget()->Environment(name);
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    value = *v;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value.size());
}

// Returns the length including a terminating NUL, unlike GetEnvironmentVariable. With X set to C
// and no variable called " of ", the text "5% of %X%" becomes "5% of C" and the result is 8.
DWORD ExpandEnvironmentStrings(const std::u16string& text, std::u16string& result) {
    // Windows' rules: %NAME% of a known variable is replaced; anything else stays.
    const auto target = CurrentTarget();
    result.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        // From here a is the opening percent sign and b the next one. Without a pair, the rest of
        // the text is copied as it stands and the loop ends.
        const auto a = text.find(u'%', i);
        if (a == std::u16string::npos) {
            result.append(text, i, std::u16string::npos);
            break;
        }
        const auto b = text.find(u'%', a + 1);
        if (b == std::u16string::npos) {
            result.append(text, i, std::u16string::npos);
            break;
        }
        result.append(text, i, a - i);
        if (auto v = target->Environment(std::u16string_view(text).substr(a + 1, b - a - 1))) {
            // The value goes straight to the result and i moves on in the source text, so percent
            // signs inside a value are not expanded again. This also rules out endless recursion
            // between variables that name each other.
            result += *v;
            i = b + 1;
        } else {
            // Copies the opening percent sign and the name but not the closing sign, which may
            // open the next variable. In the example above, the sign at index 6 ends " of " and
            // then starts %X%.
            result.append(text, a, b - a);
            i = b;
        }
    }
    return static_cast<DWORD>(result.size() + 1);
}

namespace {
constexpr HMODULE kProgramModule = 0x400000; // the image base Windows programs load at
}

// Knows a single module, the program itself, named by 0 or by the handle GetModuleHandle returns
// for an empty name. The path keeps its host form with forward slashes.
DWORD GetModuleFileName(HMODULE module, std::u16string& path) {
    if (module != 0 && module != kProgramModule) {
        path.clear();
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    path = FromUtf8(ProgramPath());
    return static_cast<DWORD>(path.size());
}

// An empty name asks for the program itself and leaves the last error alone. Any other name fails,
// even the program's own file name.
HMODULE GetModuleHandle(const std::u16string& name) {
    if (name.empty())
        return kProgramModule;
    // No Windows modules are loaded into this process.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
}

// The name comes from the current target, not from the host account. An empty name counts as
// failure, so a result of 1 comes with a non-empty name.
BOOL GetUserName(std::u16string& name) {
    name = CurrentTarget()->UserName();
    if (name.empty()) {
        SetLastError(ERROR_NONE_MAPPED);
        return 0;
    }
    return 1;
}

// The caller must set dwOSVersionInfoSize beforehand, since it selects the short or the extended
// structure. Any other size is refused before the target is asked, leaving info untouched.
BOOL GetVersionEx(OSVERSIONINFOEXW& info) {
    const bool extended = info.dwOSVersionInfoSize == OSVERSIONINFOEXW_SIZE;
    if (!extended && info.dwOSVersionInfoSize != OSVERSIONINFOW_SIZE) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (!CurrentTarget()->VersionInfo(info, extended)) {
        // A failed extended request gets the same code as a wrong size, so a caller that reacts to
        // it by retrying with the short structure is served here too.
        SetLastError(extended ? ERROR_INSUFFICIENT_BUFFER : ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return 1;
}

UINT GetACP() {
    return CurrentTarget()->AnsiCodePage();
}
UINT GetOEMCP() {
    return CurrentTarget()->OemCodePage();
}

// Returns an empty vector for malformed text. "S-1-5-18" gives the parts 1, 5 and 18, and so the
// bytes 01 01, then 00 00 00 00 00 05, then 12 00 00 00: revision, number of sub-authorities,
// authority, sub-authority.
std::vector<BYTE> CurrentUserSid() {
    // Binary form of the target user's "S-R-A-S1-S2..." text.
    const std::string text = ToUtf8(CurrentTarget()->UserSid());
    std::vector<BYTE> sid;
    if (text.rfind("S-", 0) != 0)
        return sid;
    std::vector<unsigned long long> parts;
    std::size_t pos = 2;
    // The bound is inclusive so that a trailing dash is noticed: in "S-1-5-" pos reaches
    // text.size(), the part is empty and the text is rejected. After a normal last part pos is one
    // past the size, which ends the loop.
    while (pos <= text.size()) {
        std::size_t end = text.find('-', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(pos, end - pos);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
            return {};
        parts.push_back(std::stoull(part));
        pos = end + 1;
    }
    // The size test must stay first: it guards parts[0] and parts[1], and size() - 2 is unsigned
    // and would wrap for fewer than two parts. The other limits are those of the binary form: one
    // byte of revision, 48 bits of authority, 15 sub-authorities.
    if (parts.size() < 2 || parts.size() - 2 > 15 || parts[0] > 255 || parts[1] >= (1ull << 48))
        return {};
    sid.push_back(static_cast<BYTE>(parts[0]));
    sid.push_back(static_cast<BYTE>(parts.size() - 2));
    // The authority is stored with its highest byte first, while the sub-authorities below are
    // stored lowest byte first. Mixing up the two orders yields a different account.
    for (int i = 5; i >= 0; --i)
        sid.push_back(static_cast<BYTE>(parts[1] >> (8 * i)));
    for (std::size_t i = 2; i < parts.size(); ++i) {
        // A sub-authority has 32 bits; a larger one voids the whole result instead of being cut to
        // another number.
        if (parts[i] > 0xFFFFFFFFull)
            return {};
        for (int b = 0; b < 4; ++b)
            sid.push_back(static_cast<BYTE>(parts[i] >> (8 * b)));
    }
    return sid;
}

// Tests the effective user id, so a program started by an ordinary user but running setuid root
// counts as administrator. This describes the host process, whereas GetUserName and CurrentUserSid
// describe the target.
bool IsAdministratorProcess() {
    return ::geteuid() == 0;
}

} // namespace vm::host
