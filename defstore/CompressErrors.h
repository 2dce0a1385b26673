// The errors of the compression layer.
#pragma once

#include "platform/Exceptions.h"

namespace vm {

class ECompressError : public WideException {
public:
    using WideException::WideException;
    const char* ClassName() const noexcept override { return "ECompressError"; }
};

// Damaged compressed data ("lzma: Compressed data is corrupted (%d)"); Code() is the number.
class ECompressDataError : public ECompressError {
public:
    ECompressDataError(const std::u16string& message, int code)
        : ECompressError(message), code_(code) {}
    int Code() const noexcept { return code_; }
    const char* ClassName() const noexcept override { return "ECompressDataError"; }

private:
    int code_;
};

// A failure of the coder itself ("lzma: " and the coder's complaint).
class ECompressInternalError : public ECompressError {
public:
    using ECompressError::ECompressError;
    const char* ClassName() const noexcept override { return "ECompressInternalError"; }
};

} // namespace vm
