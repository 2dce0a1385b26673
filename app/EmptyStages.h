// The detection and sweep stages as they run until the detector and the scan engine
// are part of the program: the definitions file is checked and consumed, nothing is
// detected, and the sweep ends as soon as it starts, adding nothing to the report.
#pragma once

#include <memory>

#include "app/AuditCore.h"

namespace vm {

std::unique_ptr<TAuditDetector> CreateEmptyDetector(bool reportDetect);
std::unique_ptr<TSweepDriver> CreateEmptySweepDriver(TAuditHost& host);

} // namespace vm
