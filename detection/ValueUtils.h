// The text utilities the value handlers share: references to other values, special-folder
// keywords in file names, registry wildcards and path post-processing.
#pragma once

#include <string>

#include "detection/AVAppInfo.h"
#include "platform/WinTypes.h"

namespace vm {

// Replaces each <name> by the text of that value's result (exact name, options
// included). A name that is unknown, or whose result is Null, is logged and empties the
// whole text. Replaced text is not searched again.
std::u16string SubstituteRefs(TAVValue& value, const std::u16string& text,
                              const TAVLogProc& log = {}, void* target = nullptr);
// SubstituteRefs on the trimmed text, then each [keyword] replaced by its special folder
// (without a final backslash) until one is unknown; the result trimmed.
std::u16string ExpandFileName(TAVValue& value, const std::u16string& text,
                              const TAVLogProc& log = {}, void* target = nullptr);
// The folder a keyword names ("windows", "programfiles", "appdata", ...), empty when the
// keyword is unknown or the folder has no path.
std::u16string SpecialFolder(const std::u16string& keyword);
// "Software\Vendor\AV*" becomes the first subkey of Software\Vendor beginning with "AV";
// a value name "Def*" the first value name of the key beginning with "Def".
void ResolveRegistryWildcards(HKEY root, std::u16string& path, std::u16string& key);
// "extract", "cmdlineextract", or a relative path such as "..\Defs" applied to text.
std::u16string ApplyReturnPath(const std::u16string& text, const std::u16string& mode);

// The registry root a rule names (exact spelling); anything else is HKEY_LOCAL_MACHINE.
HKEY RootKeyOfName(const std::u16string& name);

} // namespace vm
