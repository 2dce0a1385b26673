// kx target: what the platform layer sees of the audited Windows environment.
#include <cstdio>

#include "platform/OSVersion.h"
#include "platform/Platform.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

// Maps a drive type code to the word in the drive table. A code without a case of its own prints
// as "unknown", so a new type still gives a row.
const char* DriveTypeName(unsigned type) {
    switch (type) {
    case vm::DRIVE_REMOVABLE:
        return "removable";
    case vm::DRIVE_FIXED:
        return "fixed";
    case vm::DRIVE_REMOTE:
        return "remote";
    case vm::DRIVE_CDROM:
        return "cdrom";
    case vm::DRIVE_RAMDISK:
        return "ramdisk";
    default:
        return "unknown";
    }
}

// Takes the getter itself rather than its result, so that the call happens inside the try block. A
// getter that throws with the text "no folder" yields "(no folder)" in its place, and the lines
// after it are still printed.
std::string Folder(std::u16string (*get)()) {
    try {
        return vm::ToUtf8(get());
    } catch (const std::exception& e) {
        return std::string("(") + e.what() + ")";
    }
}

} // namespace

// Returns 2 for a stray argument and otherwise 0, even for an empty environment: having no target
// is a finding to print, not an error.
int CmdTarget(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "kx target: unexpected argument \"%s\"\n", args[0].c_str());
        return 2;
    }
    const vm::TTargetSummary target = vm::DescribeTarget();
    if (target.empty) {
        std::printf("Target:          empty environment (no drives, empty registry)\n"
                    "                 set AUDIT_TARGET or --target to a Wine prefix or a "
                    "target description\n");
    } else {
        std::printf("Target:          %s %s\n", target.kindName.c_str(), target.path.c_str());
    }
    std::printf("Drives:\n");
    if (target.drives.empty())
        std::printf("  (none)\n");
    for (const auto& d : target.drives) {
        // The letter is cast to char to suit %c. The widths 40 and 9 pad short texts but don't cut
        // long ones, so a long folder pushes its row's later columns to the right.
        std::printf("  %c:  %-40s %-9s raw volume: %s\n", static_cast<char>(d.letter),
                    d.folder.c_str(), DriveTypeName(d.type),
                    d.rawVolume.empty() ? "none" : d.rawVolume.c_str());
    }
    const auto& v = vm::OSVersion();
    std::printf("Windows version: %s", vm::ToUtf8(v.ProductName()).c_str());
    // The edition is added in brackets for a recognised product alone. The line break is printed
    // separately below because it ends both forms.
    if (v.Product() != vm::prUnknown)
        std::printf(" (%s)", vm::ToUtf8(v.EditionName()).c_str());
    std::printf("\n");
    if (!target.wineVersion.empty())
        std::printf("Wine version:    %s\n", vm::ToUtf8(target.wineVersion).c_str());
    std::printf("Windows folder:  %s\n", Folder(vm::GetWindowsWinDir).c_str());
    std::printf("System folder:   %s\n", Folder(vm::GetWindowsSysDir).c_str());
    // The program's own scratch folder is a host path, not one inside the target.
    std::printf("Host temp:       %s\n", Folder(vm::GetWindowsTempDir).c_str());
    // Converted once into a local, since the text is both tested and printed. An empty name shows
    // as "(unknown)", as does an empty SID below.
    const std::string user = vm::ToUtf8(target.userName);
    std::printf("User:            %s\n", user.empty() ? "(unknown)" : user.c_str());
    const std::string sid = vm::ToUtf8(vm::CurrentUserSidText());
    std::printf("SID:             %s\n", sid.empty() ? "(unknown)" : sid.c_str());
    std::printf("Administrator:   %s\n", vm::IsAdministrator() ? "yes" : "no");
    if (target.readOnly)
        std::printf("Read-only:       yes (registry changes last for this run only)\n");
    return 0;
}

} // namespace kx
