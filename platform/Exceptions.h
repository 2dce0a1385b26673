// The exception classes the system raises with its own messages.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/Unicode.h"
#include "platform/WinTypes.h"

namespace vm {

// Carries its message as wide text; what() gives the UTF-8 form.
class WideException : public std::runtime_error {
public:
    explicit WideException(const std::u16string& message)
        : std::runtime_error(ToUtf8(message)), message_(message) {}
    explicit WideException(const char* utf8) : WideException(FromUtf8(utf8)) {}
    explicit WideException(const std::string& utf8) : WideException(FromUtf8(utf8)) {}
    const std::u16string& Message() const noexcept { return message_; }
    // The class name a bug report shows for this exception.
    virtual const char* ClassName() const noexcept { return "WideException"; }

private:
    std::u16string message_;
};

// A failed operating-system call, with its error code.
class EWideOSError : public WideException {
public:
    EWideOSError(const std::u16string& message, DWORD code) : WideException(message), code_(code) {}
    DWORD ErrorCode() const noexcept { return code_; }
    const char* ClassName() const noexcept override { return "EWideOSError"; }

private:
    DWORD code_;
};

// The platform's file-stream errors: a file that cannot be created or opened.
class EFCreateError : public WideException {
public:
    using WideException::WideException;
    const char* ClassName() const noexcept override { return "EFCreateError"; }
};
class EFOpenError : public WideException {
public:
    using WideException::WideException;
    const char* ClassName() const noexcept override { return "EFOpenError"; }
};
// The platform's in-out error (carries an I/O result code).
class EInOutError : public WideException {
public:
    EInOutError(const std::u16string& message, int code) : WideException(message), code_(code) {}
    int ErrorCode() const noexcept { return code_; }
    const char* ClassName() const noexcept override { return "EInOutError"; }

private:
    int code_;
};
// The list errors of the string lists (index out of bounds, duplicates).
class EStringListError : public WideException {
public:
    using WideException::WideException;
    const char* ClassName() const noexcept override { return "EStringListError"; }
};
// The registry object's errors.
class ERegistryException : public WideException {
public:
    using WideException::WideException;
    const char* ClassName() const noexcept override { return "ERegistryException"; }
};

} // namespace vm
