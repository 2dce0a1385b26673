// Host file names <-> Windows names. A host name is a string of bytes; a Windows name is
// UTF-16 and may not hold the characters \ / : * ? " < > |. The mapping is reversible, so
// that every name a listing reports opens the same file again:
//  - valid UTF-8 decodes as usual;
//  - each byte of an invalid UTF-8 sequence becomes U+DC80..U+DCFF (a lone low surrogate,
//    which valid UTF-8 never yields);
//  - the characters a Windows name cannot hold become U+F000 + the character, in the
//    private use area, as Wine maps them.
#pragma once

#include <string>
#include <string_view>

namespace vm::host {

std::u16string HostNameToWide(std::string_view name);
// The inverse; '/' and '\' are kept as they are, so that whole paths convert too
// (callers split or join components themselves).
std::string WideToHostName(std::u16string_view name);

} // namespace vm::host
