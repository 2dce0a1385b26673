// The shell-link (.lnk) reader from outside bytes, with a fixed ANSI code page so that
// the result does not depend on the target: a target or a refusal with the system's own
// message, and the header check agreeing with what the reader accepts.
#include <cstddef>
#include <cstdint>

#include "engine/ShellLink.h"
#include "platform/Exceptions.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::Bytes(data, size);
    try {
        const std::u16string target = ShellLinkTarget(bytes, 1252);
        fuzz::Check(target.empty() || IsShellLinkHeader(bytes),
                    "a target read from bytes without a shell-link header");
        fuzz::Check(target.find(u'\0') == std::u16string::npos, "a target holding a NUL");
    } catch (const WideException&) {
        // A refusal with the system's own message is the expected end of bad input.
    }
    return 0;
}
