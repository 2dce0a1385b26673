/*
 * Provides wide-string helpers for errors, text, numbers, paths, files, system folders, accounts
 * and byte searches. Behaviour depends on the target: OSVersion selects full case mapping or the
 * ANSI one, and a path starting with '/' is a host path that takes '/' as a separator too. Path
 * helpers first split off an alternate stream name, then look for the last delimiter. File
 * searches run through one TWideSearchRec: WideFindFirst, then WideFindNext until it returns
 * non-zero, then WideFindClose. Depending on the helper, failure shows as an exception, an error
 * code, an empty string or -1.
 */
#include "platform/WideSysUtils.h"

#include <cstring>
#include <limits>

#include "platform/ADSEnumerator.h"
#include "platform/BaseFileSystem.h"
#include "platform/BaseWindows.h"
#include "platform/ByteReader.h"
#include "platform/Exceptions.h"
#include "platform/Hex.h"
#include "platform/OSVersion.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"

namespace vm {

namespace {

constexpr std::size_t npos = std::u16string::npos;

// The first character alone decides, so "C:/a" is a Windows path and its '/' is an ordinary
// character for these helpers.
bool IsHostPath(const std::u16string& path) {
    return !path.empty() && path[0] == u'/';
}

bool IsSeparator(const std::u16string& path, char16_t c) {
    return c == u'\\' || (c == u'/' && IsHostPath(path));
}

// The delimiter sets of the path helpers, with '/' added for host paths.
std::u16string PathDelims(const std::u16string& path, const char16_t* windows) {
    std::u16string delims(windows);
    if (IsHostPath(path))
        delims += u'/';
    return delims;
}

// The code is printed as a signed number, so values from 0x80000000 upward appear negative.
std::u16string ErrorText(const char* what, DWORD code) {
    return FromUtf8(what) + u" error " + WideIntToStr(static_cast<std::int32_t>(code)) + u": " +
           WideSysErrorMessage(code);
}

} // namespace

// ---- errors --------------------------------------------------------------------

void RaiseLastWideOSError() {
    // Read before anything else, since building the message makes other calls that could change
    // the last error. Code 0 still throws, with a general text, so this function never returns.
    const DWORD code = GetLastError();
    if (code == 0)
        throw EWideOSError(u"A call to an OS function failed", code);
    throw EWideOSError(u"System Error.  Code: " + WideIntToStr(static_cast<std::int32_t>(code)) +
                           u".\r\n" + WideSysErrorMessage(code),
                       code);
}

std::u16string WideSysErrorMessage(DWORD code) {
    std::u16string text = host::SystemMessage(code);
    // Removes trailing spaces, line breaks, other control characters and full stops, so the text
    // can be placed inside a longer message.
    while (!text.empty() && (text.back() <= u' ' || text.back() == u'.'))
        text.pop_back();
    return text;
}

// ---- alternate data streams ------------------------------------------------------

bool IsADSPath(const std::u16string& path) {
    // Scans from the end and stops at the first separator, so only the last path component
    // matters. "C:\a.txt:s" is a stream path because of the colon at index 8; "C:\a.txt" stops at
    // the backslash before its drive colon is reached.
    for (std::size_t i = path.size(); i-- > 0;) {
        if (IsSeparator(path, path[i]))
            return false;
        // Index 1 holds the colon of a drive letter, never a stream separator.
        if (path[i] == u':' && i != 1)
            return true;
    }
    return false;
}

std::u16string HostPathOfStream(const std::u16string& path) {
    if (!IsADSPath(path))
        return path;
    // Cuts at the last colon, the same one StreamNameOfPath uses, so the two results joined by ':'
    // give the path back.
    return path.substr(0, path.rfind(u':'));
}

std::u16string StreamNameOfPath(const std::u16string& path) {
    if (!IsADSPath(path))
        return {};
    return path.substr(path.rfind(u':') + 1);
}

// ---- text ------------------------------------------------------------------------

bool WideContainsText(const std::u16string& a, const std::u16string& b) {
    // An empty second argument is found in any text, because find returns 0 for it.
    return WideUpperCase(a).find(WideUpperCase(b)) != npos;
}

bool WideStartsWithText(const std::u16string& prefix, const std::u16string& text) {
    // The length test comes first, so a prefix longer than the text fails without mapping
    // anything; substr then always yields as many characters as the prefix has.
    if (prefix.size() > text.size())
        return false;
    return WideUpperCase(text.substr(0, prefix.size())) == WideUpperCase(prefix);
}

namespace {

// The ANSI system maps case byte by byte, ASCII letters only.
std::u16string AnsiCaseMap(const std::u16string& text, bool upper) {
    // The text goes to the ANSI code page and back, so a character that the page lacks comes back
    // as whatever the conversion made of it.
    const UINT acp = host::GetACP();
    std::string bytes = ToCodePage(text, acp);
    for (char& c : bytes) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return FromCodePage(bytes, acp);
}

} // namespace

// The NT family maps case on the wide text directly, while other targets go through the ANSI code
// page. Comparisons in this code that ignore case by way of WideUpperCase follow the same choice.
std::u16string WideLowerCase(const std::u16string& text) {
    return OSVersion().IsNT() ? LowerText(text) : AnsiCaseMap(text, false);
}

std::u16string WideUpperCase(const std::u16string& text) {
    return OSVersion().IsNT() ? UpperText(text) : AnsiCaseMap(text, true);
}

UINT WideAnsiCodePage() {
    return host::GetACP();
}

// Trimming removes each character up to and including the space, so tabs, line breaks and nulls at
// the ends go too; those inside the text stay.
std::u16string WideTrim(const std::u16string& text) {
    return WideTrimLeft(WideTrimRight(text));
}

std::u16string WideTrimLeft(const std::u16string& text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] <= u' ')
        ++i;
    return text.substr(i);
}

std::u16string WideTrimRight(const std::u16string& text) {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] <= u' ')
        --n;
    return text.substr(0, n);
}

std::u16string WideStringReplace(const std::u16string& text, const std::u16string& oldPattern,
                                 const std::u16string& newPattern, int flags) {
    // An empty pattern would match at each position without moving forward, so the text is
    // returned as it is.
    if (oldPattern.empty())
        return text;
    const bool ignoreCase = (flags & rfIgnoreCase) != 0;
    const bool all = (flags & rfReplaceAll) != 0;
    // Case mapping keeps every code unit in place, so positions found in the mapped
    // copies are positions in the text.
    const std::u16string haystack = ignoreCase ? WideUpperCase(text) : text;
    const std::u16string needle = ignoreCase ? WideUpperCase(oldPattern) : oldPattern;
    std::u16string result;
    std::size_t from = 0;
    while (from <= haystack.size()) {
        const std::size_t at = haystack.find(needle, from);
        if (at == npos)
            break;
        // Text between matches is taken from the original, not from the upper-cased copy, so its
        // case is kept.
        result.append(text, from, at - from);
        result += newPattern;
        // The search goes on after the match, so matches do not overlap and inserted text is not
        // replaced again: "aaa" with "aa" replaced by "b" gives "ba".
        from = at + needle.size();
        if (!all)
            break;
    }
    if (from < text.size())
        result.append(text, from, npos);
    return result;
}

int WideCompareStr(const std::u16string& a, const std::u16string& b) {
    return CompareOrdinal(a, b);
}

// Positions here and in the next three helpers count from 0, and npos means not found.
std::size_t WidePos(const std::u16string& sub, const std::u16string& text, std::size_t start) {
    return text.find(sub, start);
}

std::size_t WideLastDelimiter(const std::u16string& delimiters, const std::u16string& text) {
    return text.find_last_of(delimiters);
}

std::size_t WideStrScan(const std::u16string& text, char16_t c) {
    return text.find(c);
}

std::size_t WideStrRScan(const std::u16string& text, char16_t c) {
    return text.rfind(c);
}

// ---- numbers ---------------------------------------------------------------------

std::u16string WideIntToStr(std::int32_t value) {
    return WideInt64ToStr(value);
}

std::u16string WideInt64ToStr(std::int64_t value) {
    // Work on the magnitude as unsigned so that the smallest value does not overflow.
    std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : std::uint64_t(value);
    std::u16string digits;
    // The body runs at least once, so 0 gives "0" rather than an empty string.
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits.insert(digits.begin(), u'-');
    return digits;
}

// Reads an optional sign and then decimal digits, or hexadecimal ones after "$", "x" or "0x".
// Leading spaces are skipped, but a trailing space, another character, a missing digit or a value
// out of range gives the default. A caller cannot tell that default from the same number written
// in the text.
std::int32_t WideStrToIntDef(const std::u16string& text, std::int32_t defaultValue) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == u'0' &&
               (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    // Reached with nothing left for empty text, for a lone sign and for a prefix without digits
    // such as "0x".
    if (i >= text.size())
        return defaultValue;
    std::uint64_t value = 0;
    // The negative limit is one larger, so "-2147483648" is accepted while "2147483648" gives the
    // default. Hexadecimal text may use all 32 bits.
    const std::uint64_t limit = hex ? 0xFFFFFFFFu : (negative ? 0x80000000u : 0x7FFFFFFFu);
    for (; i < text.size(); ++i) {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0 || (!hex && digit > 9))
            return defaultValue;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Checked after each digit, so value stays below 2^32 before the next multiplication and
        // the 64-bit variable cannot overflow, however long the text is.
        if (value > limit)
            return defaultValue;
    }
    // Hexadecimal text names the 32-bit pattern, so $FFFFFFFF is -1.
    const auto bits = static_cast<std::uint32_t>(negative ? std::uint64_t{0} - value : value);
    return static_cast<std::int32_t>(bits);
}

namespace {

// The width is a minimum, not a limit: 0xAB with width 4 gives "00AB", with width 1 still "AB".
// Negative widths count as 0, and 64 is the largest padding.
std::u16string HexDigits(std::uint64_t value, int digits) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    do {
        out.insert(out.begin(), kHex[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    const auto width = static_cast<std::size_t>(digits < 0 ? 0 : (digits > 64 ? 64 : digits));
    if (out.size() < width)
        out.insert(0, width - out.size(), u'0');
    return out;
}

} // namespace

std::u16string WideIntToHex(std::int32_t value, int digits) {
    // Converting to unsigned 32 bits first prevents sign extension: -1 gives "FFFFFFFF", eight
    // digits, where the 64-bit overload gives sixteen.
    return HexDigits(static_cast<std::uint32_t>(value), digits);
}

std::u16string WideIntToHex(std::int64_t value, int digits) {
    return HexDigits(static_cast<std::uint64_t>(value), digits);
}

// ---- paths -----------------------------------------------------------------------

std::u16string WideIncludeTrailingBackslash(const std::u16string& path) {
    // An empty path is not a host path, so it becomes "\".
    if (!path.empty() && IsSeparator(path, path.back()))
        return path;
    return path + (IsHostPath(path) ? u'/' : u'\\');
}

std::u16string WideExcludeTrailingBackslash(const std::u16string& path) {
    // Only one separator is removed, also from a root: "C:\" becomes "C:" and "/" becomes empty.
    if (!path.empty() && IsSeparator(path, path.back()))
        return path.substr(0, path.size() - 1);
    return path;
}

std::u16string WideChangeFileExt(const std::u16string& path, const std::u16string& ext) {
    if (IsADSPath(path))
        throw WideException(u"Cannot change an ADS file name extension");
    // The set holds separators and the colon besides the dot, so the last hit is a dot only if the
    // final component has one. In "C:\a.b\c" the backslash is found last, and the new extension is
    // appended to the whole path.
    std::size_t i = WideLastDelimiter(PathDelims(path, u".\\:"), path);
    if (i == npos || path[i] != u'.')
        i = path.size();
    return path.substr(0, i) + ext;
}

// The result keeps its final delimiter: "C:\a\b.txt" gives "C:\a\" and "C:x" gives "C:". A path
// without a delimiter gives an empty string.
std::u16string WideExtractFilePath(const std::u16string& path) {
    const std::u16string hostPart = HostPathOfStream(path);
    const std::size_t i = WideLastDelimiter(PathDelims(hostPart, u"\\:"), hostPart);
    return i == npos ? std::u16string() : hostPart.substr(0, i + 1);
}

std::u16string WideExtractFileDir(const std::u16string& path) {
    const std::u16string hostPart = HostPathOfStream(path);
    const std::u16string delims = PathDelims(hostPart, u"\\:");
    std::size_t i = WideLastDelimiter(delims, hostPart);
    if (i == npos)
        return {};
    // Keep the separator of a root ("C:\", "\\") so that the result stays a folder.
    if (i > 0 && IsSeparator(hostPart, hostPart[i]) && delims.find(hostPart[i - 1]) == npos)
        --i;
    // "C:\a\b" has its last separator after a letter, so it is dropped and "C:\a" results. In
    // "C:\b" the separator follows a colon, which is in the delimiter set, so "C:\" stays whole.
    return hostPart.substr(0, i + 1);
}

std::u16string WideExtractFileDrive(const std::u16string& path) {
    if (path.size() >= 2 && path[1] == u':')
        return path.substr(0, 2);
    if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
        // Up to (not including) the separator after the share name.
        int separators = 0;
        std::size_t i = 2;
        // For "\\srv\shr\x" the index stops on the second separator after the server name, at 9;
        // stepping back one gives "\\srv\shr". If the path ends with the share name, the loop
        // stops on the last character and the entire path is returned.
        while (i < path.size() - 1 && separators < 2) {
            if (path[i] == u'\\')
                ++separators;
            if (separators < 2)
                ++i;
        }
        if (i < path.size() && path[i] == u'\\')
            --i;
        return path.substr(0, i + 1);
    }
    return {};
}

std::u16string WideExtractFileName(const std::u16string& path) {
    const std::u16string hostPart = HostPathOfStream(path);
    const std::size_t i = WideLastDelimiter(PathDelims(hostPart, u"\\:"), hostPart);
    // The stream name is cut off before the search for a delimiter and added back below, so
    // "C:\a.txt:s" gives "a.txt:s".
    std::u16string name = i == npos ? hostPart : hostPart.substr(i + 1);
    if (IsADSPath(path))
        name += u':' + StreamNameOfPath(path);
    return name;
}

std::u16string WideExtractFileExt(const std::u16string& path) {
    if (IsADSPath(path))
        throw WideException(u"Cannot extract an ADS file name's extension");
    // The dot belongs to the result. A dot in a folder name does not count, because the separator
    // after it is found first.
    const std::size_t i = WideLastDelimiter(PathDelims(path, u".\\:"), path);
    if (i == npos || path[i] != u'.')
        return {};
    return path.substr(i);
}

std::u16string WideExpandFileName(const std::u16string& path) {
    std::u16string full;
    if (BaseFileSystem().GetFullPathName(path, full) == 0)
        return {};
    return full;
}

// Replaces each short name in a path by the name the file system lists for it. It calls itself for
// the part before the last separator, then looks up the last component, so a path costs one
// directory lookup per named component.
std::u16string WideExpandLongPath(const std::u16string& path) {
    std::size_t i = npos;
    for (std::size_t k = path.size(); k-- > 0;) {
        if (IsSeparator(path, path[k])) {
            i = k;
            break;
        }
    }
    if (i == npos)
        return path;
    const std::u16string head = WideExpandLongPath(path.substr(0, i));
    // A trailing separator has no name after it to look up, so it is copied behind the expanded
    // head.
    if (i == path.size() - 1)
        return head + path[i];
    std::u16string name = path.substr(i + 1);
    WIN32_FIND_DATAW data;
    // The lookup uses the path as given, not the expanded head. If nothing is found the component
    // keeps its text, so a path that exists only in part is expanded as far as possible.
    const HANDLE find = BaseFileSystem().FindFirstFile(path, data);
    if (find != INVALID_HANDLE_VALUE && find != 0) {
        BaseFileSystem().FindClose(find);
        std::size_t n = 0;
        // The length is limited by MAX_PATH, so reading stays inside the name field even without a
        // terminating null.
        while (n < MAX_PATH && data.cFileName[n] != 0)
            ++n;
        if (n > 0)
            name.assign(data.cFileName, n);
    }
    return head + path[i] + name;
}

// ---- files -----------------------------------------------------------------------

std::int32_t WideFileAge(const std::u16string& path) {
    WIN32_FIND_DATAW data;
    const HANDLE find = BaseFileSystem().FindFirstFile(path, data);
    if (find == INVALID_HANDLE_VALUE || find == 0)
        return -1;
    BaseFileSystem().FindClose(find);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return -1;
    FILETIME local;
    WORD date = 0;
    WORD time = 0;
    // A time a DOS date cannot hold (before 1980, after 2107) still belongs to a file
    // that exists, so it gives 0 rather than the "absent" value.
    if (!host::FileTimeToLocalFileTime(data.ftLastWriteTime, local) ||
        !host::FileTimeToDosDateTime(local, date, time))
        return 0;
    // The date fills the upper 16 bits and the time the lower 16: midnight on 1 January 1980 has
    // date 0x0021 and gives 0x00210000.
    return static_cast<std::int32_t>((static_cast<DWORD>(date) << 16) | time);
}

bool WideFileExists(const std::u16string& path) {
    if (!IsADSPath(path))
        return WideFileAge(path) != -1;
    const std::u16string stream = StreamNameOfPath(path);
    const TADSEnumerator ads(HostPathOfStream(path));
    const TWideStringList& names = ads.Streams();
    for (int k = 0; k < names.Count(); ++k) {
        const std::u16string entry = names.Get(k);
        // Entries look like ":name:$DATA"; the main stream is "::$DATA".
        if (entry.empty() || entry[0] != u':')
            continue;
        const std::size_t end = entry.find(u':', 1);
        // For ":s:$DATA" the second colon is at 2, so one character, "s", is taken. For "::$DATA"
        // it is at 1 and the name is empty, which matches a path that ends in a bare colon.
        const std::u16string name = entry.substr(1, end == npos ? npos : end - 1);
        if (CompareText(name, stream) == 0)
            return true;
    }
    return false;
}

bool WideDirectoryExists(const std::u16string& path) {
    const DWORD attr = BaseFileSystem().GetFileAttributes(path);
    // The failure value has all bits set, the directory bit among them, so it must be ruled out
    // before that bit is tested.
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool WideForceDirectories(const std::u16string& path) {
    if (path.empty())
        throw EInOutError(u"Unable to create directory", 3);
    const std::u16string dir = WideExcludeTrailingBackslash(path);
    // Stops the recursion at a drive such as "C:" and at folders that already exist.
    if (dir.size() < 3 || WideDirectoryExists(dir))
        return true;
    const std::u16string parent = WideExtractFilePath(dir);
    // A path that is its own parent ("xyz:") cannot be created step by step.
    if (parent == dir)
        return true;
    // Parents come first: for "C:\a\b" the calls go down to "C:", which returns true, then "C:\a"
    // is created and after it "C:\a\b". If a parent fails, nothing below it is tried.
    if (!parent.empty() && !WideForceDirectories(parent))
        return false;
    return BaseFileSystem().CreateDirectory(dir, nullptr) != 0;
}

HANDLE WideFileCreate(const std::u16string& path) {
    // Creates the file or empties an existing one, and shares it with nobody while the handle is
    // open.
    return BaseFileSystem().CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
}

HANDLE WideFileOpen(const std::u16string& path, WORD mode) {
    static const DWORD kAccess[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    static const DWORD kShare[5] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE};
    // The low two bits select the access and bits 4 to 7 the sharing: mode 0x42 opens for reading
    // and writing and shares both, mode 0x20 opens for reading and shares reading. Numbers beyond
    // the tables are refused, which keeps both indexes in range.
    const unsigned access = mode & 3u;
    const unsigned share = (mode & 0xF0u) >> 4;
    if (access > 2 || share > 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return BaseFileSystem().CreateFile(path, kAccess[access], kShare[share], nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, 0);
}

namespace {

constexpr DWORD kSpecialAttributes = faHidden | faSysFile | faVolumeID | faDirectory;

// Starts with the entry already in rec.FindData and moves on until one has no excluded attribute.
// Then it fills the plain fields from it. A non-zero result means the search ended, and rec still
// holds the fields of the previous match.
DWORD FindMatchingFile(TWideSearchRec& rec) {
    while ((rec.FindData.dwFileAttributes & rec.ExcludeAttr) != 0) {
        if (!BaseFileSystem().FindNextFile(rec.FindHandle, rec.FindData))
            return GetLastError();
    }
    FILETIME local;
    WORD date = 0;
    WORD time = 0;
    if (host::FileTimeToLocalFileTime(rec.FindData.ftLastWriteTime, local) &&
        host::FileTimeToDosDateTime(local, date, time))
        rec.Time = static_cast<std::int32_t>((static_cast<DWORD>(date) << 16) | time);
    else
        rec.Time = 0;
    // Only the low 32 bits of the size are kept; the full size has to be taken from FindData.
    rec.Size = static_cast<std::int32_t>(rec.FindData.nFileSizeLow);
    rec.Attr = rec.FindData.dwFileAttributes;
    std::size_t n = 0;
    while (n < MAX_PATH && rec.FindData.cFileName[n] != 0)
        ++n;
    rec.Name.assign(rec.FindData.cFileName, n);
    return 0;
}

} // namespace

DWORD WideFindFirst(const std::u16string& pattern, DWORD attr, TWideSearchRec& rec) {
    // Only these special attributes can exclude an entry, and only when the caller did not ask for
    // them. With attr equal to faDirectory, folders and plain files are returned, while hidden,
    // system and volume entries are skipped.
    rec.ExcludeAttr = ~attr & kSpecialAttributes;
    rec.FindHandle = BaseFileSystem().FindFirstFile(pattern, rec.FindData);
    if (rec.FindHandle == INVALID_HANDLE_VALUE || rec.FindHandle == 0) {
        // Both failure values become one, so WideFindNext and WideFindClose need to test for just
        // this one.
        rec.FindHandle = INVALID_HANDLE_VALUE;
        const DWORD code = GetLastError();
        return code != 0 ? code : ERROR_FILE_NOT_FOUND;
    }
    const DWORD result = FindMatchingFile(rec);
    // A search without a matching entry is closed here, so the caller has to call WideFindClose
    // only after a result of 0. The code was saved first, because closing may change the last
    // error.
    if (result != 0)
        WideFindClose(rec);
    return result;
}

DWORD WideFindNext(TWideSearchRec& rec) {
    if (rec.FindHandle == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    // When the entries run out the handle stays open; the caller ends the loop and then closes the
    // search.
    if (!BaseFileSystem().FindNextFile(rec.FindHandle, rec.FindData))
        return GetLastError();
    return FindMatchingFile(rec);
}

void WideFindClose(TWideSearchRec& rec) {
    if (rec.FindHandle != INVALID_HANDLE_VALUE)
        BaseFileSystem().FindClose(rec.FindHandle);
    // Resetting the handle makes a second close harmless and lets WideFindNext refuse a finished
    // search.
    rec.FindHandle = INVALID_HANDLE_VALUE;
}

HMODULE SafeLoadLibrary(const std::u16string& name, UINT errorMode) {
    (void)errorMode;
    return BaseWindows().LoadLibrary(name);
}

// ---- Windows folders and environment ---------------------------------------------

void GetWindowsTempDir(std::u16string& path) {
    std::u16string folder;
    if (!BaseFileSystem().GetTempPath(folder))
        throw WideException(ErrorText("GetWindowsTempDir", GetLastError()));
    // The system may report the folder with short names, so it is expanded; path is assigned only
    // after the call has succeeded.
    path = WideExpandLongPath(folder);
}

void GetWindowsSysDir(std::u16string& path) {
    std::u16string folder;
    if (!BaseFileSystem().GetSystemDirectory(folder))
        throw WideException(ErrorText("GetWindowsSysDir", GetLastError()));
    path = WideExpandLongPath(folder);
}

void GetWindowsWinDir(std::u16string& path) {
    std::u16string folder;
    if (!BaseFileSystem().GetWindowsDirectory(folder))
        throw WideException(ErrorText("GetWindowsWinDir", GetLastError()));
    path = WideExpandLongPath(folder);
}

std::u16string GetWindowsTempDir() {
    std::u16string path;
    GetWindowsTempDir(path);
    return path;
}

std::u16string GetWindowsSysDir() {
    std::u16string path;
    GetWindowsSysDir(path);
    return path;
}

std::u16string GetWindowsWinDir() {
    std::u16string path;
    GetWindowsWinDir(path);
    return path;
}

std::u16string NormalizeFolder(const std::u16string& path) {
    if (path.empty())
        return {};
    std::u16string folder = path;
    const char16_t last = folder.back();
    if (!IsSeparator(folder, last) && !(last == u':' && folder.size() > 2))
        folder = WideIncludeTrailingBackslash(folder);
    const std::size_t nt = folder.find(u"\\??\\");
    if (nt != npos)
        folder.erase(0, nt + 4);
    if (WideUpperCase(folder).starts_with(u"\\SYSTEMROOT\\"))
        folder = GetWindowsWinDir() + folder.substr(11);
    return ExpandEnvironment(folder);
}

std::u16string ExpandEnvironment(const std::u16string& text) {
    // A value may itself name variables; the bound stops values that name each other.
    constexpr int kMaxRounds = 256;
    std::u16string result = text;
    for (int round = 0; round < kMaxRounds; ++round) {
        // Each round handles the first pair of percent signs. If A is "%B%" and B is "C:", then
        // "%A%\x" becomes "%B%\x" and next "C:\x". A single percent sign ends the loop and stays
        // in the text.
        const std::size_t first = result.find(u'%');
        if (first == npos)
            break;
        const std::size_t second = result.find(u'%', first + 1);
        if (second == npos)
            break;
        const std::u16string name = result.substr(first + 1, second - first - 1);
        std::u16string value;
        // An unknown variable is replaced by nothing. Left in place, it would be found again in
        // each following round and the variables after it would never be reached.
        if (BaseWindows().GetEnvironmentVariable(name, value) == 0)
            value.clear();
        result = WideStringReplace(result, u'%' + name + u'%', value, rfReplaceAll | rfIgnoreCase);
    }
    return result;
}

namespace {

std::int32_t CountEntries(const std::u16string& folder, int depth) {
    // Deeper than any real tree; a link loop must not recurse without end.
    if (depth > 512)
        return 0;
    std::int32_t count = 0;
    TWideSearchRec rec;
    // The pattern is joined directly to the folder, so the folder must already end in a separator;
    // NormalizeFolder and the recursive call see to that.
    if (WideFindFirst(folder + u"*.*", faAnyFile, rec) != 0)
        return 0;
    do {
        // Skips "." and "..", which would otherwise be counted and entered again, and also other
        // names starting with a dot. In a do-while loop, continue goes to the condition, so the
        // search still moves on.
        if (rec.Name.empty() || rec.Name[0] == u'.')
            continue;
        ++count;
        if (rec.Attr & FILE_ATTRIBUTE_DIRECTORY)
            count += CountEntries(WideIncludeTrailingBackslash(folder + rec.Name), depth + 1);
    } while (WideFindNext(rec) == 0);
    WideFindClose(rec);
    return count;
}

} // namespace

std::int32_t CountFolderEntries(const std::u16string& folder) {
    // The folder is tested as given, before it is normalized, and a missing one counts as 0.
    // Otherwise the result covers files and folders at all depths, without the folder itself.
    if (!WideDirectoryExists(folder))
        return 0;
    return CountEntries(NormalizeFolder(folder), 0);
}

// ---- accounts --------------------------------------------------------------------

std::u16string CurrentUserSidText() {
    // Targets outside the NT family have no SIDs, so the user name stands in as the identifying
    // text. An empty result means that neither could be obtained.
    if (!OSVersion().IsNT()) {
        std::u16string name;
        if (!BaseWindows().GetUserName(name))
            return {};
        return name;
    }
    const std::vector<BYTE> sid = host::CurrentUserSid();
    if (sid.empty())
        return {};
    return SidToText(sid);
}

bool IsAdministrator() {
    // A target outside the NT family has no administrator accounts, so each user counts as one.
    // IsHostAdministrator skips this rule and asks just about the running process.
    if (!OSVersion().IsNT())
        return true;
    return host::IsAdministratorProcess();
}

bool IsHostAdministrator() {
    return host::IsAdministratorProcess();
}

std::u16string SidToText(const std::vector<BYTE>& sid) {
    return SidToText(sid.data(), sid.size());
}

std::u16string SidToText(const BYTE* sid, std::size_t length) {
    // Revision, sub-authority count, 6-byte big-endian authority, then 32-bit
    // little-endian sub-authorities; Windows allows at most 15 of them.
    if (sid == nullptr || length < 8 || sid[0] != 1 || sid[1] > 15)
        return {};
    const std::size_t count = sid[1];
    // Each sub-authority takes 4 bytes, so a count of 2 needs at least 16 bytes. Longer input is
    // accepted and the bytes after the last sub-authority are ignored.
    if (length < 8 + 4 * count)
        return {};
    const BYTE* authority = sid + 2;
    std::u16string text = u"S-1-";
    // An authority that needs more than 32 bits is written as twelve hexadecimal digits; a smaller
    // one is written in decimal from its last four bytes.
    if (authority[0] != 0 || authority[1] != 0) {
        for (int k = 0; k < 6; ++k)
            text += LowerAscii(WideIntToHex(static_cast<std::int32_t>(authority[k]), 2));
    } else {
        const std::uint32_t value = (std::uint32_t{authority[2]} << 24) |
                                    (std::uint32_t{authority[3]} << 16) |
                                    (std::uint32_t{authority[4]} << 8) | authority[5];
        text += WideInt64ToStr(value);
    }
    const TByteReader subAuthorities(std::span(sid + 8, 4 * count), "SID", 8);
    // Example: 01 01, then 00 00 00 00 00 05, then 12 00 00 00 has one sub-authority, authority 5
    // and the value 0x12, and gives "S-1-5-18".
    for (std::size_t k = 0; k < count; ++k) {
        text += u'-';
        text += WideInt64ToStr(subAuthorities.U32(4 * k, "sub-authority"));
    }
    return text;
}

// ---- bytes -----------------------------------------------------------------------

std::ptrdiff_t ByteSearch(const void* data, std::ptrdiff_t length, const void* pattern,
                          std::ptrdiff_t patternLength) {
    // Returns the offset of the first match or -1. Lengths are tested before pointers, so an empty
    // pattern matches at 0 even when a pointer is null.
    if (length < 0 || patternLength < 0 || patternLength > length)
        return -1;
    if (patternLength == 0)
        return 0;
    if (data == nullptr || pattern == nullptr)
        return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto* needle = static_cast<const std::uint8_t*>(pattern);
    // The last start that still leaves room for the pattern is length minus patternLength: 5 bytes
    // and a pattern of 2 give starts 0 to 3. Comparing the first byte saves most memcmp calls and
    // needs the pattern to be non-empty, as ensured above.
    for (std::ptrdiff_t i = 0; i <= length - patternLength; ++i) {
        if (bytes[i] == needle[0] &&
            std::memcmp(bytes + i, needle, static_cast<std::size_t>(patternLength)) == 0)
            return i;
    }
    return -1;
}

} // namespace vm
