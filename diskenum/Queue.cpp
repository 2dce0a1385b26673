#include "diskenum/Queue.h"

namespace vm {

// Items go in at the head, so taking from the tail makes the queue first-in first-out.
TQueue::TQueue(std::int32_t capacity) : TCustomBucket(capacity) {
    SetFifo(true);
}

} // namespace vm
