// Values the audit program and this service agree on unless configured otherwise.
#pragma once

namespace psvc {

// Access code of the master-file query ("kc="): eight lower-case letters, four "^",
// eight lower-case letters. Overridden by the environment variable below or --access-code.
inline constexpr const char* kDefaultAccessCode = "pqlmrtzw^^^^hvbnckdx";
inline constexpr const char* kAccessCodeVariable = "AUDIT_ACCESS_CODE";

// The one query path of the product service.
inline constexpr const char* kServicePath = "/disp0201.php";

// Where reports are posted unless --upload-path says otherwise.
inline constexpr const char* kDefaultUploadPath = "/collect/upload.php";

} // namespace psvc
