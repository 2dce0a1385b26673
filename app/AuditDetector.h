// The audit core's detector: the anti-spyware detection over the product definitions.
#pragma once

#include <memory>

#include "app/AuditCore.h"

namespace vm {

// A detector that appends its pieces to the report when reportDetect is on.
std::unique_ptr<TAuditDetector> CreateDetector(bool reportDetect);

} // namespace vm
