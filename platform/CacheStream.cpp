#include "platform/CacheStream.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/BaseFileSystem.h"
#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"

namespace vm {

namespace {

// The temporary folder without its final separator, taken on first use. A failed
// look-up is tried again next time rather than remembered.
std::u16string CacheFolder() {
    static std::mutex lock;
    static std::u16string folder;
    const std::lock_guard<std::mutex> guard(lock);
    if (folder.empty()) {
        std::u16string path;
        if (BaseFileSystem().GetTempPath(path))
            folder = WideExcludeTrailingBackslash(path);
    }
    return folder;
}

std::atomic<DWORD> streamCounter{0};

HANDLE CreateCacheFile() {
    const std::u16string folder = CacheFolder();
    // Host folders take the host separator; the name is what the directory walk knows.
    const char16_t delimiter = !folder.empty() && folder[0] == u'/' ? u'/' : u'\\';
    const DWORD serial = ++streamCounter;
    const std::u16string name =
        folder + delimiter + u"CS" +
        LowerAscii(WideIntToHex(static_cast<std::int32_t>(host::GetCurrentProcessId()), 0)) +
        LowerAscii(WideIntToHex(static_cast<std::int32_t>(serial), 0)) + u".tmp";
    constexpr DWORD kFlags =
        FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_TEMPORARY;
    const HANDLE handle = BaseFileSystem().CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0,
                                                      nullptr, CREATE_ALWAYS, kFlags, 0);
    if (handle == INVALID_HANDLE_VALUE || handle == 0)
        throw WideException(u"TCacheStream.Create: " + WideSysErrorMessage(GetLastError()));
    return handle;
}

} // namespace

TCacheStream::TCacheStream() : THandleStream(CreateCacheFile()) {}

TCacheStream::~TCacheStream() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != 0)
        host::CloseHandle(handle_);
}

} // namespace vm
