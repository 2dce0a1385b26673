// Values the audit program and the product service agree on unless configured otherwise.
// The local stand-in service (tools/product-service) includes this header too.
#pragma once

namespace vm {

// Access code of the master-file query ("kc="): eight lower-case letters, four "^",
// eight lower-case letters. The environment variable below replaces it.
inline constexpr const char* kDefaultAccessCode = "pqlmrtzw^^^^hvbnckdx";
inline constexpr const char* kAccessCodeVariable = "AUDIT_ACCESS_CODE";

// The one query path of the product service.
inline constexpr const char* kServicePath = "/disp0201.php";

} // namespace vm
