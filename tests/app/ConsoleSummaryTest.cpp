// The closing summary of a console audit, read from the report as it was built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ConsoleView.h"

namespace vm {
namespace {

// Checks that AuditSummary turns a target name, the report string, the results address and the
// exit status into the closing lines. The product line comes from the AS fields, the spies line
// from the numbered name fields and the four counts, and the last two lines from the address and
// the status. Each case gives a whole report and the whole list of expected lines, so a changed,
// missing or reordered line fails.
TEST(ConsoleSummary, ReadsProductSpiesAndResultsFromTheReport) {
    // The cancelled case spells out its own start, because there rc is 4 and not 1.
    const std::string head = "data=rc=1;sid=0;lang=en;loc=USA;sourceid=1;";
    struct Case {
        const char* name;
        std::string report;
        // An empty address gives the line that nothing was uploaded.
        std::string url;
        int status;
        std::vector<std::string> lines;
    };
    // In the first case adcount 2, sccount 1, smcount 0 and thcount 1 add up to the 4 found. The
    // names are shown and the serials such as VM-1 are not. A report without AS fields reads as
    // not looked for, which differs from ASname=none; one without counts reads as a sweep that did
    // not complete.
    const Case cases[] = {
        {"product and spies of every kind",
         head + "ASname=Quillfern SpyWarden;ASdefdate=6/1/2004;ASfullscan=6/20/2004;"
                "Adw0=VM-1;NAdw0=Velvet Tracker;Tro0=VM-2;NTro0=Amber Lantern;Adw1=VM-9;"
                "NAdw1=Indigo Popper;Spy0=VM-4;NSpy0=Dusk Sparrow;"
                "adcount=2;sccount=1;smcount=0;thcount=1;chk=12",
         "http://h/r?key=1",
         0,
         {"target: T",
          "product: Quillfern SpyWarden (definitions of 6/1/2004, last full scan 6/20/2004)",
          "spies: 4 found: adware 2 (Velvet Tracker, Indigo Popper); trojans 1 (Amber Lantern); "
          "spyware 1 (Dusk Sparrow)",
          "results: http://h/r?key=1", "exit status 0: the report was uploaded"}},
        {"nothing found",
         head + "ASname=none;ASdefdate=unknown;ASfullscan=unknown;adcount=0;sccount=0;smcount=0;"
                "thcount=0;",
         "http://h/r",
         0,
         {"target: T", "product: no anti-spyware product found", "spies: none found",
          "results: http://h/r", "exit status 0: the report was uploaded"}},
        {"cancelled before the sweep, no detection (rc 4)",
         "data=rc=4;sid=0;lang=en;loc=USA;sourceid=3;",
         "",
         2,
         {"target: T", "product: not looked for", "spies: the sweep did not complete",
          "results: none, nothing was uploaded", "exit status 2: cancelled by the user"}},
        {"control characters from a spy name never reach the terminal",
         head + "Sys0=VM-3;NSys0=Copper\x1b[2JKite;adcount=0;sccount=0;smcount=1;thcount=0;",
         "",
         1,
         {"target: T", "product: not looked for",
          "spies: 1 found: system monitors 1 (Copper?[2JKite)",
          "results: none, nothing was uploaded", "exit status 1: the audit stopped on an error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AuditSummary("T", c.report, c.url, c.status), c.lines);
    }
}

} // namespace
} // namespace vm
