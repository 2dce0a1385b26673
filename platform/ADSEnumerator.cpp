/*
 * The constructor does all the work: the host's names go into a local vector first, and streams_
 * is filled only after the query succeeds.
 */
#include "platform/ADSEnumerator.h"

#include <vector>

#include "platform/OSVersion.h"
#include "platform/host/Host.h"

namespace vm {

TADSEnumerator::TADSEnumerator(const std::u16string& path) : fileName_(path) {
    if (!OSVersion().IsNT())
        return;
    std::vector<std::u16string> names;
    if (!host::QueryStreamNames(path, names))
        return;
    streams_.BeginUpdate();
    for (const auto& name : names)
        streams_.Add(name);
    streams_.EndUpdate();
}

} // namespace vm
