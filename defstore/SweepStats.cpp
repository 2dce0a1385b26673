/*
 * Empties a sweep's results member by member, with no lock spanning the counters and lists.
 */
#include "defstore/SweepStats.h"

namespace vm {

void TSweepStats::Reset() {
    CookiesExamined = 0;
    FilesExamined = 0;
    RegistryExamined = 0;
    MemoryExamined = 0;
    FileTraces.Clear();
    MemoryTraces.Clear();
    RegistryTraces.Clear();
    CookieTraces.Clear();
    Spies.Clear();
}

} // namespace vm
