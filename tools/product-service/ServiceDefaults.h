// Values the audit program and this service agree on unless configured otherwise.
#pragma once

#include "app/ServiceDefaults.h"

namespace psvc {

// Access code of the master-file query ("kc="), shared with the audit program.
// Overridden by the environment variable below or --access-code.
inline constexpr const char* kDefaultAccessCode = vm::kDefaultAccessCode;
inline constexpr const char* kAccessCodeVariable = vm::kAccessCodeVariable;

// The one query path of the product service.
inline constexpr const char* kServicePath = vm::kServicePath;

// Where reports are posted unless --upload-path says otherwise.
inline constexpr const char* kDefaultUploadPath = "/collect/upload.php";

} // namespace psvc
