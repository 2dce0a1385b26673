#include "platform/FileView.h"

#include <cerrno>
#include <sys/mman.h>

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
    const int fd = host::FileDescriptor(file_);
    if (size <= 0 || fd < 0) {
        Release();
        SetLastError(size <= 0 ? kErrorFileInvalid : ERROR_INVALID_HANDLE);
        RaiseLastWideOSError();
    }
    void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int err = errno;
        Release();
        SetLastError(host::ErrorFromErrno(err));
        RaiseLastWideOSError();
    }
    memory_ = view;
    size_ = size;
}

TFileView::~TFileView() {
    Release();
}

void TFileView::Release() noexcept {
    if (memory_) {
        ::munmap(memory_, static_cast<std::size_t>(size_));
        memory_ = nullptr;
    }
    if (file_ != INVALID_HANDLE_VALUE) {
        host::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
    size_ = 0;
}

} // namespace vm
