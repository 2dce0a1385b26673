// Paths given on the command line.
#include <filesystem>
#include <system_error>

#include "platform/BaseFileSystem.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

// Turns command-line path arguments into UTF-16 paths and words the reasons why a file argument
// cannot be used. ArgumentPath and FileProblem both branch on IsWindowsPath, which needs only a
// colon as second character or two leading backslashes, so "C:x" counts too. FileProblem asks the
// file system facade about Windows paths and std::filesystem about the others.
bool IsWindowsPath(const std::string& arg) {
    return (arg.size() >= 2 && arg[1] == ':') || arg.rfind("\\\\", 0) == 0;
}

} // namespace

std::u16string ArgumentPath(const std::string& arg) {
    if (IsWindowsPath(arg) || arg.empty() || arg[0] == '/')
        return vm::FromUtf8(arg);
    // With "sub/../m.dat" in /work this gives "/work/m.dat". The ".." is removed from the text
    // alone, without following links; if the working folder cannot be determined, the argument
    // passes unchanged.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(arg, ec);
    return vm::FromUtf8(ec ? arg : absolute.lexically_normal().string());
}

std::string FileProblem(const std::string& arg) {
    if (arg.empty())
        return "is an empty name";
    if (IsWindowsPath(arg)) {
        // The target's own files: the facade knows folders; what is neither a folder nor a
        // regular file it marks as a device.
        const std::u16string path = vm::FromUtf8(arg);
        vm::TBaseFileSystem& files = vm::BaseFileSystem();
        const vm::DWORD attributes = files.GetFileAttributes(path);
        if (attributes == vm::INVALID_FILE_ATTRIBUTES)
            return "does not exist";
        if (attributes & vm::FILE_ATTRIBUTE_DIRECTORY)
            return "is a folder, not a file";
        vm::WIN32_FIND_DATAW data{};
        const vm::HANDLE found = files.FindFirstFile(path, data);
        // When the search yields no handle, the device check is skipped and the path counts as a
        // regular file.
        if (found != vm::INVALID_HANDLE_VALUE && found != 0) {
            files.FindClose(found);
            if (data.dwFileAttributes & vm::FILE_ATTRIBUTE_DEVICE)
                return "is no regular file (a FIFO, a socket or a device)";
        }
        return "";
    }
    using std::filesystem::file_type;
    std::error_code ec;
    // status follows symbolic links: a link to a regular file passes, a dangling one "does not
    // exist".
    const auto type = std::filesystem::status(arg, ec).type();
    switch (type) {
    case file_type::regular:
        return "";
    case file_type::not_found:
        return "does not exist";
    case file_type::directory:
        return "is a folder, not a file";
    case file_type::fifo:
        return "is a FIFO, not a regular file";
    case file_type::socket:
        return "is a socket, not a regular file";
    case file_type::character:
    case file_type::block:
        return "is a device, not a regular file";
    default:
        return ec ? "cannot be looked at: " + ec.message() : "is no regular file";
    }
}

std::string MissingConstantPart(const std::string& masterArg) {
    // Built on ArgumentPath, so a relative argument is reported with its full path.
    const std::u16string wanted = vm::WideChangeFileExt(ArgumentPath(masterArg), u".const");
    return "cannot find its constant part \"" + vm::ToUtf8(wanted) +
           "\" (that name in any letter case, beside the master file; kx defs --help tells "
           "how it is named)";
}

} // namespace kx
