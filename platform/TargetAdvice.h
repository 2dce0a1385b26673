// Help for people whose target was refused: the Windows version it reports and the way
// past the refusal. The refusal's own message stays as it is; these lines go after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vm {

// The common name of a Windows version record ("Windows 7", "Windows Server 2008");
// empty for versions without one.
std::string WindowsVersionName(unsigned platformId, unsigned major, unsigned minor, unsigned build,
                               bool server);

// Lines (UTF-8, without line ends) to show after the message `error` that refused the
// target a setting names (or, without one, the target of the process environment).
std::vector<std::string> TargetRefusalAdvice(const std::string& error,
                                             const std::optional<std::string>& setting,
                                             const std::optional<std::string>& user);

// The error followed by its advice lines, each advice line indented by two blanks: the
// text of a console message or a message box.
std::string TargetRefusalText(const std::string& error, const std::optional<std::string>& setting,
                              const std::optional<std::string>& user);

} // namespace vm
