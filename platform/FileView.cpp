/*
 * Opens a file and maps all of it read-only, keeping handle and mapping until destruction. The
 * constructor goes through open, size and map in that order, and a failing step undoes the earlier
 * ones before it raises. Release serves both those failures and the destructor.
 */
#include "platform/FileView.h"

#include "platform/BaseFileSystem.h"
#include "platform/WideSysUtils.h"
#include "platform/host/Host.h"

namespace vm {

namespace {
constexpr DWORD kErrorFileInvalid = 1006;
} // namespace

TFileView::TFileView(const std::u16string& path) {
    file_ = BaseFileSystem().CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, 0);
    if (file_ == INVALID_HANDLE_VALUE || file_ == 0) {
        file_ = INVALID_HANDLE_VALUE;
        RaiseLastWideOSError();
    }
    std::int64_t size = 0;
    if (!host::GetFileSizeEx(file_, &size)) {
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
    void* view = host::MapFileReadOnly(file_, static_cast<std::uint64_t>(size));
    if (view == nullptr) {
        // Release may change the last error, so the code of the failed mapping is kept across it.
        const DWORD code = GetLastError();
        Release();
        SetLastError(code);
        RaiseLastWideOSError();
    }
    memory_ = view;
    size_ = size;
}

TFileView::~TFileView() {
    Release();
}

// Unmapping needs the mapped length, so size_ is reset last; cleared members make a second call do
// nothing.
void TFileView::Release() noexcept {
    if (memory_) {
        host::UnmapFile(memory_, static_cast<std::uint64_t>(size_));
        memory_ = nullptr;
    }
    if (file_ != INVALID_HANDLE_VALUE) {
        host::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
    size_ = 0;
}

} // namespace vm
