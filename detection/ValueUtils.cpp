/*
 * Turns the texts written in detection rules into concrete paths, registry names and registry
 * roots. ExpandFileName runs SubstituteRefs first and then asks SpecialFolder about the bracketed
 * keywords; SpecialFolder draws on the shell, the registry and fixed fallbacks.
 * ResolveRegistryWildcards rewrites its arguments in place, while the other functions return their
 * result. A failed reference or folder lookup shows as an empty text, a wildcard without a match
 * as an unchanged argument.
 */
#include "detection/ValueUtils.h"

#include <utility>

#include "platform/BaseRegistry.h"
#include "platform/BaseWindows.h"
#include "platform/MapAllUsers.h"
#include "platform/OSVersion.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

constexpr const char16_t* kCurrentVersionKey = u"Software\\Microsoft\\Windows\\CurrentVersion";

// A string value of HKEY_LOCAL_MACHINE; empty when missing or of another type.
std::u16string MachineString(const std::u16string& keyPath, const std::u16string& name) {
    return ReadRegistryString(HKEY_LOCAL_MACHINE, keyPath, name).value_or(u"");
}

// Keywords that name a shell folder, with its CSIDL number.
constexpr std::pair<const char16_t*, int> kShellKeywords[] = {
    {u"internet", 0x01},
    {u"programs", 0x02},
    {u"startup", 0x07},
    {u"startmenu", 0x0B},
    {u"desktopdirectory", 0x10},
    {u"appdata", 0x1A},
    {u"internetcache", 0x20},
    {u"history", 0x22},
    {u"cookies", 0x21},
    {u"altstartup", 0x1D},
    {u"system", 0x25},
    {u"program_files", 0x26},
    {u"mypictures", 0x27},
    {u"profile", 0x28},
    {u"systemx86", 0x29},
    {u"program_filesx86", 0x2A},
    {u"admintools", 0x30},
    {u"personal", 0x05},
    {u"mydocuments", 0x05},
    {u"common_startmenu", 0x16},
    {u"common_programs", 0x17},
    {u"common_startup", 0x18},
    {u"common_desktopdirectory", 0x19},
    {u"common_favorites", 0x1F},
    {u"common_appdata", 0x23},
    {u"common_templates", 0x2D},
    {u"common_documents", 0x2E},
    {u"common_admintools", 0x2F},
    {u"commonfilesX86", 0x2C},
};
// Stands outside the table because "commonfiles" has further sources to try when the shell gives
// no path.
constexpr int kProgramFilesCommon = 0x2B;

// The result has no final backslash, since SpecialFolder appends "\Program Files" to it. The
// environment is asked first, then the Windows folder, where "D:\Windows" gives "D:"; the literal
// is the last resort.
std::u16string SystemDrive() {
    if (OSVersion().IsNT()) {
        std::u16string drive;
        if (BaseWindows().GetEnvironmentVariable(u"SystemDrive", drive) > 0 && !drive.empty())
            return drive;
    }
    const std::u16string windows = GetWindowsWinDir();
    if (windows.find(u":\\") != std::u16string::npos)
        return WideExtractFileDrive(windows);
    return u"C:";
}

// A folder the shell cannot give becomes an empty text, which lets SpecialFolder try its next
// source and makes ExpandFileName stop.
std::u16string ShellFolder(int id) {
    try {
        return SpecialFolderPath(id);
    } catch (const WideException&) {
        return {};
    }
}

} // namespace

std::u16string SubstituteRefs(TAVValue& value, const std::u16string& text, const TAVLogProc& log,
                              void* target) {
    std::u16string out = text;
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = out.find(u'<', from);
        if (open == std::u16string::npos)
            break;
        const std::size_t close = out.find(u'>', open + 1);
        if (close == std::u16string::npos)
            break;
        // For "<Dir>\a.dll", open is 0 and close is 4, so the name is "Dir" and five characters
        // are replaced.
        const std::u16string name = out.substr(open + 1, close - open - 1);
        const TAVValue* ref = value.OwnerValues().FindByExactName(name);
        // Null has to be caught here, because ToText gives an empty text for it just as for an
        // unassigned value. An unassigned result passes and puts nothing in place of the
        // reference.
        if (!ref || ref->Value().IsNull()) {
            if (log)
                log(target, u"NOT FOUND: Reference to " + name + u" wasn't solved.");
            return {};
        }
        const std::u16string replacement = ref->Value().ToText();
        out.replace(open, close - open + 1, replacement);
        // Going on behind the inserted text also makes the loop end when a value's text contains
        // its own "<name>".
        from = open + replacement.size();
    }
    return out;
}

// References go first, so a value's text may itself bring in a [keyword] that is then expanded. An
// unsolved reference leaves an empty text, in which the loop finds nothing to do.
std::u16string ExpandFileName(TAVValue& value, const std::u16string& text, const TAVLogProc& log,
                              void* target) {
    std::u16string out = SubstituteRefs(value, WideTrim(text), log, target);
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = out.find(u'[', from);
        if (open == std::u16string::npos)
            break;
        const std::size_t close = out.find(u']', open + 1);
        if (close == std::u16string::npos)
            break;
        // Rules write the separator after the bracket, as in "[windows]\x.dll", so a backslash
        // kept here would be doubled.
        const std::u16string folder =
            WideExcludeTrailingBackslash(SpecialFolder(out.substr(open + 1, close - open - 1)));
        // The unknown keyword and what follows it stay as written: "[foo]\[windows]" comes back
        // unchanged.
        if (folder.empty())
            break;
        out.replace(open, close - open + 1, folder);
        from = open + folder.size();
    }
    return WideTrim(out);
}

std::u16string SpecialFolder(const std::u16string& keyword) {
    if (SameText(keyword, u"windows"))
        return GetWindowsWinDir();
    if (SameText(keyword, u"programfiles")) {
        const std::u16string dir = MachineString(kCurrentVersionKey, u"ProgramFilesDir");
        return dir.empty() ? SystemDrive() + u"\\Program Files" : dir;
    }
    if (SameText(keyword, u"commonfiles")) {
        // The order is shell, registry, literal, so this keyword does not end up empty.
        std::u16string dir = ShellFolder(kProgramFilesCommon);
        if (dir.empty())
            dir = MachineString(kCurrentVersionKey, u"CommonFilesDir");
        return dir.empty() ? u"c:\\program files\\common files" : dir;
    }
    for (const auto& [name, id] : kShellKeywords)
        if (SameText(keyword, name))
            return ShellFolder(id);
    return {};
}

// The path is resolved before the value name, because the second search opens the key the first
// one found. Names are compared case-sensitively.
void ResolveRegistryWildcards(HKEY root, std::u16string& path, std::u16string& key) {
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(root);
    if (const std::size_t star = path.find(u'*'); star != std::u16string::npos) {
        // "Software\Vendor\AV*" splits into the parent "Software\Vendor" and the partial name
        // "AV".
        const std::u16string prefix = path.substr(0, star);
        const std::size_t slash = prefix.rfind(u'\\');
        const std::u16string parent =
            slash == std::u16string::npos ? prefix : prefix.substr(0, slash);
        const std::u16string partial =
            slash == std::u16string::npos ? std::u16string() : prefix.substr(slash + 1);
        if (registry->OpenKey(parent, false)) {
            TWideStringList names;
            registry->GetKeyNames(names);
            registry->CloseKey();
            for (int i = 0; i < names.Count(); ++i) {
                const std::u16string name = names.Get(i);
                // An empty partial name, as in "Software\Vendor\*", matches the first subkey.
                if (name.compare(0, partial.size(), partial) == 0) {
                    path = parent + u"\\" + name;
                    break;
                }
            }
        }
    }
    // Unlike in the path, a star at the very start of a value name is not treated as a wildcard.
    if (const std::size_t star = key.find(u'*'); star != std::u16string::npos && star > 0) {
        const std::u16string prefix = key.substr(0, star);
        if (registry->OpenKey(path, false)) {
            TWideStringList names;
            registry->GetValueNames(names);
            registry->CloseKey();
            for (int i = 0; i < names.Count(); ++i) {
                const std::u16string name = names.Get(i);
                if (name.compare(0, prefix.size(), prefix) == 0) {
                    key = name;
                    break;
                }
            }
        }
    }
}

// With mode "..\Defs", the text "C:\AV\Bin\" is stripped to "C:\AV\Bin", loses one level to become
// "C:\AV", and ends as "C:\AV\Defs\", with its final backslash restored.
std::u16string ApplyReturnPath(const std::u16string& text, const std::u16string& mode) {
    const std::u16string lower = LowerText(mode);
    if (lower == u"extract")
        return WideExcludeTrailingBackslash(WideExtractFilePath(text));
    if (lower == u"cmdlineextract")
        return WideExcludeTrailingBackslash(WideExtractFilePath(text.substr(0, text.find(u' '))));
    if (mode.empty() || text.empty())
        return text;
    // Must be read before the stripping below, as the result ends with a backslash exactly when
    // the text did.
    const bool trailing = text.back() == u'\\';
    std::u16string result = WideTrim(text);
    while (!result.empty() && result.back() == u'\\')
        result.pop_back();
    std::u16string relative = mode;
    for (std::size_t up = relative.find(u"..\\"); up != std::u16string::npos;
         up = relative.find(u"..\\")) {
        relative.erase(0, up + 3);
        const std::size_t slash = result.rfind(u'\\');
        // Climbing above the first component empties the result instead of failing: "C:\AV" gives
        // "C:" and then an empty text.
        result.resize(slash == std::u16string::npos ? 0 : slash);
    }
    // An emptied result gets no separator, so the relative part does not begin with a backslash.
    if (!result.empty() && result.back() != u'\\')
        result += u'\\';
    result += relative;
    if (trailing) {
        if (result.empty() || result.back() != u'\\')
            result += u'\\';
    } else {
        // Needed for a mode such as "..\", where nothing follows the separator just added:
        // "C:\AV\" becomes "C:\AV".
        while (!result.empty() && result.back() == u'\\')
            result.pop_back();
    }
    return result;
}

HKEY RootKeyOfName(const std::u16string& name) {
    static const std::pair<const char16_t*, HKEY> kRoots[] = {
        {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {u"HKEY_USERS", HKEY_USERS},
        {u"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
        {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {u"HKEY_DYN_DATA", HKEY_DYN_DATA},
    };
    for (const auto& [text, key] : kRoots)
        if (name == text)
            return key;
    // Short or differently cased names such as "HKCU" or "hkey_users" end up here too.
    return HKEY_LOCAL_MACHINE;
}

} // namespace vm
