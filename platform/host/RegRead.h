// One-call registry reads over a given store, for the host layer's own use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

namespace vm::host {

class RegistryStore;

// Reads a value of root\key; false when the key or value is missing.
bool ReadRegValue(RegistryStore& store, HKEY root, const std::u16string& key,
                  const std::u16string& name, DWORD& type, std::vector<BYTE>& data);
// All values of root\key, in the key's order (empty when the key is missing).
std::vector<std::pair<std::u16string, std::pair<DWORD, std::vector<BYTE>>>>
ReadRegValues(RegistryStore& store, HKEY root, const std::u16string& key);
// The text of a string value's data, cut at its first NUL.
std::u16string RegDataText(const std::vector<BYTE>& data);

} // namespace vm::host
