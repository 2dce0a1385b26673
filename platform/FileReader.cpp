/*
 * Opens a file, fixes its size at open and serves positioned reads that never go past that size.
 * The constructor leaves either an open handle with a size above zero or nothing open at all.
 * ReadAllBytes and the header's ReadAll both go through ReadAt, so one place checks the range,
 * calls the test hook and detects a file that became shorter.
 */
#include "platform/FileReader.h"

#include <atomic>
#include <memory>

#include "platform/BaseFileSystem.h"
#include "platform/Exceptions.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"
#include "platform/host/HostFileAccess.h"

namespace vm {

namespace {

constexpr DWORD kErrorFileInvalid = 1006;

std::atomic<TFileReader::TReadHook> readHook{nullptr};

} // namespace

void TFileReader::SetReadHook(TReadHook hook) {
    readHook.store(hook);
}

std::uint8_t* TFileReader::BlockBuffer() {
    thread_local const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBlockSize]);
    return block.get();
}

TFileReader::TFileReader(const std::u16string& path) : path_(path) {
    file_ = BaseFileSystem().CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, 0);
    if (file_ == INVALID_HANDLE_VALUE || file_ == 0) {
        file_ = INVALID_HANDLE_VALUE;
        RaiseLastWideOSError();
    }
    std::int64_t size = 0;
    if (!host::GetFileSizeEx(file_, &size)) {
        // Closing the handle may change the last error, so the code is saved first and put back
        // for the raise. A constructor that raises runs no destructor, hence the explicit Release.
        const DWORD code = GetLastError();
        Release();
        SetLastError(code);
        RaiseLastWideOSError();
    }
    if (size <= 0) {
        Release();
        SetLastError(kErrorFileInvalid);
        RaiseLastWideOSError();
    }
    size_ = size;
}

TFileReader::~TFileReader() {
    Release();
}

void TFileReader::Release() noexcept {
    if (file_ != INVALID_HANDLE_VALUE) {
        host::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
}

void TFileReader::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    if (offset < 0 || offset > size_ || static_cast<std::int64_t>(count) > size_ - offset)
        throw WideException(u"TFileReader.ReadAt: the range lies beyond the file's size");
    // The hook is loaded once, so the pointer tested is the pointer called even if SetReadHook
    // runs in between.
    if (const TReadHook hook = readHook.load())
        hook(path_, offset);
    const std::int64_t got = host::ReadFileAt(file_, offset, buffer, count);
    if (got < 0)
        RaiseLastWideOSError();
    // In a file of 300000 bytes, the block at 262144 asks for 37856; if only 7856 arrive, the
    // message says 270000 of 300000.
    if (static_cast<std::size_t>(got) < count)
        throw WideException(u"The file shrank while it was read (" + WideInt64ToStr(offset + got) +
                            u" of " + WideInt64ToStr(size_) + u" bytes)");
}

std::vector<std::uint8_t> TFileReader::ReadAllBytes() {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
    for (std::size_t at = 0; at < bytes.size(); at += kBlockSize)
        ReadAt(static_cast<std::int64_t>(at), bytes.data() + at,
               std::min(kBlockSize, bytes.size() - at));
    return bytes;
}

} // namespace vm
