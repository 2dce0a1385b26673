// A self-deleting temporary file stream for tables too large to keep in memory.
#pragma once

#include "platform/Stream.h"

namespace vm {

// Creates "<temp>\CS<pid><n>.tmp" (hexadecimal process id and per-process counter) with
// delete-on-close: the file is gone when the stream is destroyed, or when the process
// ends in any way. Raises WideException "TCacheStream.Create: %s" when it cannot be made.
class TCacheStream : public THandleStream {
public:
    TCacheStream();
    ~TCacheStream() override;
    TCacheStream(const TCacheStream&) = delete;
    TCacheStream& operator=(const TCacheStream&) = delete;
};

} // namespace vm
