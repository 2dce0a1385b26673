// Wide (UTF-16) string, path and system helpers.
//
// Paths are Windows paths ("C:\dir\file", "\\server\share\x") that may name an alternate
// data stream ("C:\dir\file:stream"), or host paths, which start with '/' and in which
// '/' separates components just like '\'. Windows paths never start with '/', so for
// them '/' is an ordinary character and every helper behaves exactly as on Windows.
//
// Positions are zero-based; "not found" is std::u16string::npos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace vm {

// File open modes of WideFileOpen and TWideFileStream.
inline constexpr WORD fmCreate = 0xFFFF;
inline constexpr WORD fmOpenRead = 0x0000;
inline constexpr WORD fmOpenWrite = 0x0001;
inline constexpr WORD fmOpenReadWrite = 0x0002;
inline constexpr WORD fmShareCompat = 0x0000;
inline constexpr WORD fmShareExclusive = 0x0010;
inline constexpr WORD fmShareDenyWrite = 0x0020;
inline constexpr WORD fmShareDenyRead = 0x0030;
inline constexpr WORD fmShareDenyNone = 0x0040;

// Find attributes of WideFindFirst.
inline constexpr DWORD faReadOnly = 0x01;
inline constexpr DWORD faHidden = 0x02;
inline constexpr DWORD faSysFile = 0x04;
inline constexpr DWORD faVolumeID = 0x08;
inline constexpr DWORD faDirectory = 0x10;
inline constexpr DWORD faArchive = 0x20;
inline constexpr DWORD faAnyFile = 0x3F;

// WideStringReplace flags.
inline constexpr int rfReplaceAll = 1;
inline constexpr int rfIgnoreCase = 2;

// The error mode SafeLoadLibrary uses by default (no "cannot open file" box).
inline constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

// ---- errors --------------------------------------------------------------------
// Raises EWideOSError for GetLastError(): "System Error.  Code: %d.\r\n<text>", or
// "A call to an OS function failed" when the code is 0.
[[noreturn]] void RaiseLastWideOSError();
// The system's message text for an error code, without trailing blanks and dots.
std::u16string WideSysErrorMessage(DWORD code);

// ---- alternate data streams ------------------------------------------------------
// True when the last component holds a ':' that is not a drive colon (index 1).
bool IsADSPath(const std::u16string& path);
// "C:\f:s" -> "C:\f"; other paths unchanged.
std::u16string HostPathOfStream(const std::u16string& path);
// "C:\f:s" -> "s"; other paths -> empty.
std::u16string StreamNameOfPath(const std::u16string& path);

// ---- text ------------------------------------------------------------------------
// b occurs in a, ignoring case.
bool WideContainsText(const std::u16string& a, const std::u16string& b);
// text begins with prefix, ignoring case.
bool WideStartsWithText(const std::u16string& prefix, const std::u16string& text);
// NT family: the full wide case mapping; 9x family: through the ANSI code page with
// ASCII-only mapping, as the ANSI system does it.
std::u16string WideLowerCase(const std::u16string& text);
std::u16string WideUpperCase(const std::u16string& text);
// The target's ANSI code page (1252, 932, ...), for byte texts in that code page.
UINT WideAnsiCodePage();
// Removes characters up to U+0020 at both ends.
std::u16string WideTrim(const std::u16string& text);
std::u16string WideTrimLeft(const std::u16string& text);
std::u16string WideTrimRight(const std::u16string& text);
// Replaces the first (or with rfReplaceAll every) occurrence of oldPattern; rfIgnoreCase
// matches case-insensitively. An empty pattern leaves the text unchanged.
std::u16string WideStringReplace(const std::u16string& text, const std::u16string& oldPattern,
                                 const std::u16string& newPattern, int flags);
// Ordinal comparison: first differing code unit, then length (<0, 0, >0).
int WideCompareStr(const std::u16string& a, const std::u16string& b);
// Position of sub in text at or after start.
std::size_t WidePos(const std::u16string& sub, const std::u16string& text, std::size_t start = 0);
// Position of the last character of text that is one of delimiters.
std::size_t WideLastDelimiter(const std::u16string& delimiters, const std::u16string& text);
// First and last position of a character.
std::size_t WideStrScan(const std::u16string& text, char16_t c);
std::size_t WideStrRScan(const std::u16string& text, char16_t c);

// ---- numbers ---------------------------------------------------------------------
std::u16string WideIntToStr(std::int32_t value);
std::u16string WideInt64ToStr(std::int64_t value);
// Decimal or hexadecimal ("$1F", "0x1F") with optional leading blanks and sign;
// anything else, or a value outside 32 bits, gives defaultValue.
std::int32_t WideStrToIntDef(const std::u16string& text, std::int32_t defaultValue);
// Upper-case hexadecimal, zero-padded to at least digits characters.
std::u16string WideIntToHex(std::int32_t value, int digits);
std::u16string WideIntToHex(std::int64_t value, int digits);

// ---- paths -----------------------------------------------------------------------
// Adds one final backslash unless the path ends with one ('/' too for host paths,
// where a missing separator is added as '/').
std::u16string WideIncludeTrailingBackslash(const std::u16string& path);
// Removes one final backslash ('/' too for host paths).
std::u16string WideExcludeTrailingBackslash(const std::u16string& path);
// Raises "Cannot change an ADS file name extension" for a stream path.
std::u16string WideChangeFileExt(const std::u16string& path, const std::u16string& ext);
// The host part up to and including the last '\' or ':'.
std::u16string WideExtractFilePath(const std::u16string& path);
// As WideExtractFilePath without the final backslash, except for a root ("C:\").
std::u16string WideExtractFileDir(const std::u16string& path);
// "C:" for a drive path, "\\server\share" for a UNC path, else empty.
std::u16string WideExtractFileDrive(const std::u16string& path);
// The name after the last '\' or ':' of the host part, plus ":stream" for a stream path.
std::u16string WideExtractFileName(const std::u16string& path);
// From the last '.' of the name; raises "Cannot extract an ADS file name's extension"
// for a stream path.
std::u16string WideExtractFileExt(const std::u16string& path);
// GetFullPathName; empty on failure.
std::u16string WideExpandFileName(const std::u16string& path);
// Every short (8.3) component replaced by the name the file system reports.
std::u16string WideExpandLongPath(const std::u16string& path);

// ---- files -----------------------------------------------------------------------
// Last write time as a local DOS date-time; -1 when absent or a directory, 0 when the
// time is outside the DOS range.
std::int32_t WideFileAge(const std::u16string& path);
// Stream paths are looked up in the host file's stream list.
bool WideFileExists(const std::u16string& path);
bool WideDirectoryExists(const std::u16string& path);
// Creates the directory and its missing parents; raises EInOutError "Unable to create
// directory" for an empty path.
bool WideForceDirectories(const std::u16string& path);
// CREATE_ALWAYS with read and write access and no sharing.
HANDLE WideFileCreate(const std::u16string& path);
// OPEN_EXISTING by an fmOpen* | fmShare* mode; a refused mode gives INVALID_HANDLE_VALUE
// with ERROR_INVALID_PARAMETER.
HANDLE WideFileOpen(const std::u16string& path, WORD mode);

struct TWideSearchRec {
    std::int32_t Time = 0; // local DOS date (high word) and time (low word)
    std::int32_t Size = 0; // low 32 bits of the size
    DWORD Attr = 0;
    std::u16string Name;
    DWORD ExcludeAttr = 0;
    HANDLE FindHandle = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW FindData;
};
// Entries with any of the special attributes (hidden, system, volume, directory) outside
// attr are skipped. Result 0, or the error code (the find handle is then closed).
DWORD WideFindFirst(const std::u16string& pattern, DWORD attr, TWideSearchRec& rec);
DWORD WideFindNext(TWideSearchRec& rec);
void WideFindClose(TWideSearchRec& rec);

// LoadLibrary; the error mode has no effect on this host, which shows no error boxes.
HMODULE SafeLoadLibrary(const std::u16string& name, UINT errorMode = SEM_NOOPENFILEERRORBOX);

// ---- Windows folders and environment ---------------------------------------------
// The temporary, system and Windows folders in their long form; failure raises
// "GetWindows<Temp|Sys|Win>Dir error %d: %s".
std::u16string GetWindowsTempDir();
std::u16string GetWindowsSysDir();
std::u16string GetWindowsWinDir();
void GetWindowsTempDir(std::u16string& path);
void GetWindowsSysDir(std::u16string& path);
void GetWindowsWinDir(std::u16string& path);
// A folder with a final separator: "\??\" prefixes dropped, "\SystemRoot\" replaced by
// the Windows folder, environment variables expanded.
std::u16string NormalizeFolder(const std::u16string& path);
// Replaces every %NAME% by the target's variable (an unknown name by nothing).
std::u16string ExpandEnvironment(const std::u16string& text);
// Files and subfolders below folder, recursively (names starting with '.' not counted).
std::int32_t CountFolderEntries(const std::u16string& folder);

// ---- accounts --------------------------------------------------------------------
// The current user's SID as text (the user name on the 9x family); empty on failure.
std::u16string CurrentUserSidText();
// Member of the local Administrators group (always on the 9x family).
bool IsAdministrator();
// This program runs with the host's administrator rights (root), whatever the target's
// family: what reading other accounts' processes takes.
bool IsHostAdministrator();
// "S-1-<authority>-<sub>-..." of a binary SID; empty when the SID is malformed.
std::u16string SidToText(const std::vector<BYTE>& sid);
std::u16string SidToText(const BYTE* sid, std::size_t length);

// ---- bytes -----------------------------------------------------------------------
// Index of the first occurrence of pattern in data, -1 when absent (an empty pattern
// is found at 0).
std::ptrdiff_t ByteSearch(const void* data, std::ptrdiff_t length, const void* pattern,
                          std::ptrdiff_t patternLength);

} // namespace vm
