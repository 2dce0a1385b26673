// A first-in first-out bucket.
#pragma once

#include "diskenum/CustomBucket.h"

namespace vm {

class TQueue : public TCustomBucket {
public:
    explicit TQueue(std::int32_t capacity);
};

} // namespace vm
