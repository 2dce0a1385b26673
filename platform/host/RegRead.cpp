/*
 * Each reader opens the key through the store, asks first for a value's size and then for its
 * bytes, and closes the handle it opened.
 */
#include "platform/host/RegRead.h"

#include <algorithm>

#include "platform/ByteReader.h"
#include "platform/host/RegistryStore.h"

namespace vm::host {

bool ReadRegValue(RegistryStore& store, HKEY root, const std::u16string& key,
                  const std::u16string& name, DWORD& type, std::vector<BYTE>& data) {
    HKEY h = 0;
    if (store.OpenKey(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    LONG rc = store.QueryValue(h, name, &type, nullptr, &size);
    // The store's lock is free between the two calls. A value that grew meanwhile makes the second
    // one return ERROR_MORE_DATA, and the result is false.
    if (rc == ERROR_SUCCESS) {
        data.resize(size);
        rc = store.QueryValue(h, name, &type, data.data(), &size);
        data.resize(size);
    }
    store.CloseKey(h);
    return rc == ERROR_SUCCESS;
}

std::vector<std::pair<std::u16string, std::pair<DWORD, std::vector<BYTE>>>>
ReadRegValues(RegistryStore& store, HKEY root, const std::u16string& key) {
    std::vector<std::pair<std::u16string, std::pair<DWORD, std::vector<BYTE>>>> out;
    HKEY h = 0;
    if (store.OpenKey(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        std::u16string name;
        DWORD type = 0;
        DWORD size = 0;
        if (store.EnumValue(h, i, name, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        // The size query above passes no buffer, so it only reports the byte count that this
        // buffer needs.
        std::vector<BYTE> data(size);
        if (store.EnumValue(h, i, name, &type, data.data(), &size) != ERROR_SUCCESS)
            break;
        data.resize(size);
        out.emplace_back(std::move(name), std::make_pair(type, std::move(data)));
    }
    store.CloseKey(h);
    return out;
}

std::u16string RegDataText(const std::vector<BYTE>& data) {
    // Halving drops an odd last byte, so 7 bytes give 3 units. Without a NUL, find returns npos
    // and min keeps the full length.
    std::u16string units = TByteReader(data).Utf16(0, data.size() / 2, "value data");
    units.resize(std::min(units.size(), units.find(u'\0')));
    return units;
}

} // namespace vm::host
