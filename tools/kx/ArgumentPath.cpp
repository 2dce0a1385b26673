// Paths given on the command line.
#include <filesystem>
#include <system_error>

#include "platform/Unicode.h"
#include "tools/kx/Commands.h"

namespace kx {

std::u16string ArgumentPath(const std::string& arg) {
    const bool windowsPath = (arg.size() >= 2 && arg[1] == ':') || arg.rfind("\\\\", 0) == 0;
    if (windowsPath || arg.empty() || arg[0] == '/')
        return vm::FromUtf8(arg);
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(arg, ec);
    return vm::FromUtf8(ec ? arg : absolute.lexically_normal().string());
}

} // namespace kx
