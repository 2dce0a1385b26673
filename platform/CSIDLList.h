// The special-folder table: one list of paths per special-folder id.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/WideCacheStringList.h"

namespace vm {

// Special-folder ids: the CSIDL numbers 0..63 and five pseudo-ids below zero.
inline constexpr int kFirstFolderId = -5;
inline constexpr int kLastFolderId = 63;
inline constexpr int kFolderIdCount = kLastFolderId - kFirstFolderId + 1;

inline constexpr int fidSystem = -1;      // the system folder
inline constexpr int fidWindows = -2;     // the Windows folder
inline constexpr int fidSystemDrive = -3; // "%systemdrive%" expanded
inline constexpr int fidTemp = -4;        // the temporary folder
inline constexpr int fidNone = -5;        // no folder (empty text)

// The CSIDL constant's name of an id ("CSIDL_APPDATA"), a short description for the
// pseudo-ids, and "CSIDL_0x3C" style names for numbers Windows leaves unused.
std::u16string CSIDLName(int id);

// Every id's list holds lower-case paths with a final backslash; per-user ids have one
// entry per user profile (in profile order), machine-wide ids one.
class TCSIDLList {
public:
    TCSIDLList();
    virtual ~TCSIDLList();
    TCSIDLList(const TCSIDLList&) = delete;
    TCSIDLList& operator=(const TCSIDLList&) = delete;

    // Raises WideException for an id outside -5..63.
    virtual TWideCacheStringList& Folder(int id);

private:
    std::array<std::unique_ptr<TWideCacheStringList>, kFolderIdCount> folders_;
};

} // namespace vm
