// Start-up of the platform layer: selects the target, identifies its Windows version
// and picks the facade implementations (wide on the NT family, ANSI otherwise).
#pragma once

#include <memory>

namespace vm {

namespace host {
class Target;
}

// Raises WideException when the target cannot be used or its version is refused;
// the previous state is kept then.
void InitializePlatform(std::shared_ptr<host::Target> target);
// The target of the process environment (AUDIT_TARGET, WINEPREFIX, ~/.wine).
void InitializePlatformFromEnvironment();

} // namespace vm
