// The sweep stage as it runs until the scan engine is part of the program: the sweep
// ends as soon as it starts and adds nothing to the report.
#pragma once

#include <memory>

#include "app/AuditCore.h"

namespace vm {

std::unique_ptr<TSweepDriver> CreateEmptySweepDriver(TAuditHost& host);

} // namespace vm
