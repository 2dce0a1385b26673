// The value handlers of the definitions (registry, INI files, files, logs, automation
// objects, processes, option choices), and the table of their names in registration order.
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

// A file's existence, times, size or name ("FILEVAL"); a wildcard picks a match first.
void FileValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target);
// A property or method result of an automation object ("OLEVAL"). This host reaches no
// automation server: a registered programmatic id is "not found", an unregistered one an
// invalid class string. Catches every error itself.
void OleValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target);
// A line of a text log, cut and converted by VALUETYPE ("LOGVAL"). A LINENUMBER that is
// no number, or a log that cannot be opened, raises.
void LogValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target);
// Whether a process runs ("TASKVAL").
void TaskValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target);
// A choice among the value's options by CONDITION ("OPTION").
void OptionValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target);

// The match of a wildcard path that FILTER picks: "LASTDATE" the newest, "FIRSTDATE" the
// oldest by the date DATA names (creation, last write, last access; later matches win
// ties), no filter the first match. Only entries with one of the attributes read-only,
// hidden, system or archive count. No match leaves path unchanged.
void FindDatedFile(std::u16string& path, const std::u16string& filter, const std::u16string& data);
// True when a process's executable name, or its file-name part, equals name ignoring case.
bool IsTaskRunning(const std::u16string& name);

// REGVAL, INIVAL, FILEVAL, OLEVAL, LOGVAL, TASKVAL, OPTION in this order.
std::vector<std::pair<std::u16string, TAvValueHandlerProc>> StandardValueHandlers();

} // namespace vm
