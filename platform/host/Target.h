// The audited Windows environment: a Wine prefix, a Windows installation (the system
// drive of a Windows partition or image, mounted read-only), or an explicit description
// of drives and registry files. The host layer resolves every Windows path, registry key,
// environment variable and account question against the selected target.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm::host {

class RegistryStore;

enum class TargetKind { None, WinePrefix, Installation, Description };

struct DriveInfo {
    char16_t letter = u'C'; // upper case
    std::string hostRoot;   // folder behind the drive's root (no trailing '/')
    UINT type = DRIVE_FIXED;
    std::string rawVolume; // block device or image file behind the drive, if known
};

// The environment variable that names the target (a prefix folder or description file).
inline constexpr const char* kTargetSetting = "AUDIT_TARGET";
// The environment variable that names the current user of a Windows installation.
inline constexpr const char* kUserSetting = "AUDIT_USER";

// One profile of a Windows installation's ProfileList.
struct ProfileInfo {
    std::u16string sid;
    std::u16string name;     // the profile folder's name
    std::u16string folder;   // Windows path of the profile folder
    std::string hiveFile;    // host path of its NTUSER.DAT; empty when it has none
    std::string hiveProblem; // why its NTUSER.DAT is left out (damaged); empty when read
    long long lastUsed = 0;  // modification time of NTUSER.DAT (seconds since 1970)
};

class Target {
public:
    // Opens the target a setting names: empty or "none" gives the empty environment;
    // a folder holding a Windows folder with System32\config\SYSTEM and SOFTWARE is a
    // Windows installation; another folder is a Wine prefix; a file is a description.
    // `user` picks the current user of an installation (by profile name); without it
    // AUDIT_USER does, else the most recently used profile. Raises WideException with a
    // clear message when the target cannot be used.
    static std::shared_ptr<Target> Open(const std::string& setting,
                                        const std::optional<std::string>& user = std::nullopt);
    // The target of the process environment: AUDIT_TARGET, else $WINEPREFIX, else
    // ~/.wine when it exists, else the empty environment.
    static std::shared_ptr<Target>
    FromEnvironment(const std::optional<std::string>& user = std::nullopt);
    // The setting FromEnvironment opens: empty for the empty environment.
    static std::string EnvironmentSetting();
    // The host folder holding the hives (Windows/System32/config, any letter case) of a
    // Windows installation at `folder`; empty when it holds none.
    static std::string InstallationHiveFolder(const std::string& folder);
    static std::shared_ptr<Target> Empty();
    ~Target();

    TargetKind Kind() const { return kind_; }
    const char* KindName() const;
    const std::string& Path() const { return path_; }
    const std::vector<DriveInfo>& Drives() const { return drives_; }
    const DriveInfo* Drive(char16_t letter) const;
    std::shared_ptr<RegistryStore> Registry() const { return registry_; }
    // A Windows installation is only read: its files and hives are never changed.
    bool ReadOnly() const { return kind_ == TargetKind::Installation; }
    // The profiles of a Windows installation (empty for other kinds).
    const std::vector<ProfileInfo>& Profiles() const { return profiles_; }
    // Notes gathered while loading (damaged registry lines and the like).
    const std::vector<std::string>& Warnings() const { return notes_->lines; }

    // Windows path (C:\dir\file, \\.\C:, \\?\C:\...) or host path -> host path, with
    // case-insensitive lookup of each existing component. Empty when the path lies on
    // no drive of the target (errorCode tells why). lookUp false gives the spelling as
    // written, unchecked, for callers that try it before the case-blind look-up.
    std::string ToHostPath(std::u16string_view path, DWORD* errorCode = nullptr,
                           bool lookUp = true) const;
    // Host path -> Windows path when it lies under a drive; else the host path itself.
    std::u16string ToWindowsPath(const std::string& hostPath) const;

    // Account of the target's current user.
    const std::u16string& UserName() const { return userName_; }
    const std::u16string& UserSid() const { return userSid_; }
    // The target's environment block (names compared case-insensitively).
    std::optional<std::u16string> Environment(std::u16string_view name) const;
    const std::vector<std::pair<std::u16string, std::u16string>>& EnvironmentBlock() const {
        return environment_;
    }
    std::u16string WindowsDirectory() const { return windowsDir_; }
    bool VersionInfo(OSVERSIONINFOEXW& info, bool extended) const;
    // The Wine "Version" setting honoured, if any (e.g. "winxp").
    const std::u16string& WineVersionSetting() const { return wineVersion_; }
    UINT AnsiCodePage() const { return acp_; }
    UINT OemCodePage() const { return oemcp_; }
    // A description's "processes host" line: the host's processes are the target's.
    bool HostProcesses() const { return hostProcesses_; }
    // Why changes to the target's files (registry files, URL cache indexes) must be
    // refused now: a Windows installation, or a Wine prefix whose wineserver runs. Empty
    // when they may be made.
    std::string WriteBlocker() const;

private:
    Target() = default;
    void LoadWinePrefix(const std::string& prefix);
    void LoadDescription(const std::string& file);
    void LoadInstallation(const std::string& root, const std::string& hiveFolder,
                          const std::optional<std::string>& user);
    void LoadProfiles();
    void ChooseUser(const std::optional<std::string>& user);
    void MountHive(const std::u16string& mount, const std::string& file);
    // The running-wineserver check alone, for the hives' saves (installation hives are
    // read-only in the store already).
    static std::string WriteBlocker(TargetKind kind, const std::string& path);
    void Finish();
    void BuildEnvironment();
    void ComputeVersion();
    std::optional<std::u16string> ReadString(const std::u16string& key,
                                             const std::u16string& value) const;

    TargetKind kind_ = TargetKind::None;
    std::string path_;
    std::vector<DriveInfo> drives_;
    std::vector<std::string> driveRealRoots_; // resolved roots, same order as drives_
    std::shared_ptr<RegistryStore> registry_;
    struct Notes {
        bool loading = true;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Notes> notes_ = std::make_shared<Notes>();
    std::u16string userName_;
    std::u16string userSid_;
    std::u16string windowsDir_;
    std::u16string wineVersion_;
    std::vector<std::pair<std::u16string, std::u16string>> environment_;
    std::vector<ProfileInfo> profiles_;
    bool hasVersion_ = false;
    OSVERSIONINFOEXW version_{};
    bool extendedVersion_ = true;
    UINT acp_ = 1252;
    UINT oemcp_ = 437;
    bool hostProcesses_ = false;
};

// The entry of a host folder whose name equals `name` case-insensitively, preferring an
// exact match (as Wine does on case-sensitive file systems); `name` itself when none does.
std::string MatchComponent(const std::string& folder, const std::string& name);

// The selected target. Selecting one also installs its registry as the current one.
std::shared_ptr<Target> CurrentTarget();
void SelectTarget(std::shared_ptr<Target> target);

} // namespace vm::host
