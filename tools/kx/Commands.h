// The kx commands; each returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace kx {

int CmdTarget(const std::vector<std::string>& args);
int CmdReg(const std::vector<std::string>& args);
int CmdFolders(const std::vector<std::string>& args);
int CmdDefs(const std::vector<std::string>& args);
int CmdDetect(const std::vector<std::string>& args);
int CmdPs(const std::vector<std::string>& args);
int CmdLsp(const std::vector<std::string>& args);
int CmdSweep(const std::vector<std::string>& args);
int CmdLs(const std::vector<std::string>& args);
int CmdCache(const std::vector<std::string>& args);
int CmdLnk(const std::vector<std::string>& args);
int CmdDiff(const std::vector<std::string>& args);

// A path argument: Windows paths of the target ("C:\...", "\\server\...") stay as they
// are; host paths relative to the working folder become absolute, so that files found
// beside them (the constant part beside a master file) are looked for in that folder.
std::u16string ArgumentPath(const std::string& arg);

// Why a file argument cannot be read as a file, without opening it: "does not exist",
// "is a folder, not a file", "is a FIFO, not a regular file" and the like; empty for a
// regular file. arg: a host path or a Windows path of the target.
std::string FileProblem(const std::string& arg);

// Why a master file has no constant part, naming the file looked for.
std::string MissingConstantPart(const std::string& masterArg);

// kx sweep's exit status after a cancel (Ctrl-C), as a shell reports an interrupt.
inline constexpr int kExitCancelled = 130;

} // namespace kx
