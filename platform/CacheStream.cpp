#include "platform/CacheStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/BaseFileSystem.h"
#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"
#include "platform/host/HostFileAccess.h"

namespace vm {

namespace {

// The temporary folder without its final separator, asked for each time: the host
// keeps it and makes a new one should it have gone or been taken over meanwhile.
std::u16string CacheFolder() {
    std::u16string path;
    if (!BaseFileSystem().GetTempPath(path))
        return {};
    return WideExcludeTrailingBackslash(path);
}

std::atomic<DWORD> streamCounter{0};

HANDLE CreateCacheFile() {
    const std::u16string folder = CacheFolder();
    // Without a folder of our own the file would land wherever the bare name points.
    if (folder.empty())
        throw WideException(u"TCacheStream.Create: no private temporary folder can be made");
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
    Unmap();
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != 0)
        host::CloseHandle(handle_);
}

void TCacheStream::Unmap() noexcept {
    if (view_ != nullptr)
        host::UnmapFile(const_cast<std::uint8_t*>(view_), static_cast<std::uint64_t>(viewSize_));
    view_ = nullptr;
    viewSize_ = 0;
}

bool TCacheStream::Map(std::int64_t end) {
    if (end <= viewSize_)
        return true;
    if (mapFailed_)
        return false;
    // The view reaches well past the end of the file, so that a growing file is remapped
    // only now and then; only bytes below the size are ever touched.
    constexpr std::int64_t kGranule = 1 << 20;
    std::int64_t size = std::max({end, 2 * viewSize_, kGranule});
    size = (size + kGranule - 1) / kGranule * kGranule;
    Unmap();
    void* view = host::MapFileReadOnly(handle_, static_cast<std::uint64_t>(size));
    if (view == nullptr) {
        // Reads go to the file from now on.
        mapFailed_ = true;
        return false;
    }
    view_ = static_cast<const std::uint8_t*>(view);
    viewSize_ = size;
    return true;
}

const std::uint8_t* TCacheStream::View(std::int64_t offset, std::int64_t count) {
    if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset)
        return nullptr;
    if (!Map(offset + count))
        return nullptr;
    return view_ + offset;
}

std::int64_t TCacheStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || pos_ >= size_)
        return 0;
    const std::int64_t n = std::min(count, size_ - pos_);
    if (n <= kMappedReadLimit) {
        if (const std::uint8_t* bytes = View(pos_, n)) {
            std::memcpy(buffer, bytes, static_cast<std::size_t>(n));
            pos_ += n;
            return n;
        }
    }
    const std::int64_t got = host::ReadFileAt(handle_, pos_, buffer, static_cast<std::size_t>(n));
    if (got <= 0)
        return 0;
    pos_ += got;
    return got;
}

std::int64_t TCacheStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0)
        return 0;
    const std::int64_t put =
        host::WriteFileAt(handle_, pos_, buffer, static_cast<std::size_t>(count));
    if (put <= 0)
        return 0;
    pos_ += put;
    size_ = std::max(size_, pos_);
    return put;
}

std::int64_t TCacheStream::Seek(std::int64_t offset, SeekOrigin origin) {
    const std::int64_t target = SeekPosition(pos_, size_, offset, origin);
    if (target >= 0)
        pos_ = target;
    return target;
}

void TCacheStream::SetSize(std::int64_t size) {
    if (size < 0)
        throw WideException(u"Stream size cannot be negative");
    if (!host::SetFileLength(handle_, size))
        RaiseLastWideOSError();
    // As a handle stream does: the position moves to the new end.
    size_ = size;
    pos_ = size;
}

} // namespace vm
