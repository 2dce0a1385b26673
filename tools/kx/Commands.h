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
int CmdSweep(const std::vector<std::string>& args);
int CmdLs(const std::vector<std::string>& args);
int CmdLnk(const std::vector<std::string>& args);

} // namespace kx
