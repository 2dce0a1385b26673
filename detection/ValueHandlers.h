// The value handlers that read the registry ("REGVAL") and INI files ("INIVAL"), and the
// table of the standard handler names in their registration order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "detection/AVAppInfo.h"

namespace vm {

// A registry value, converted by VALUETYPE. Catches every error itself (result Null).
void RegistryValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target);
// An INI entry, converted by VALUETYPE. A missing file leaves the result unassigned; an
// unreadable file raises.
void IniValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target);

// REGVAL, INIVAL, FILEVAL, OLEVAL, LOGVAL, TASKVAL, OPTION in this order. The file, OLE,
// log, task and option handlers are not built yet: their names are reserved with no
// routine, so a value using them is logged as having no handler.
std::vector<std::pair<std::u16string, TAvValueHandlerProc>> StandardValueHandlers();

} // namespace vm
