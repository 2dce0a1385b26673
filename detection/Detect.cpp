/*
 * Loads product definitions from a file or a built-in text, asks them for an anti-spyware product
 * with its two dates, and formats the answer for the report. DetectAntiSpyware overwrites the
 * stored name and dates on each run, found or not, but the stored fragment changes only while
 * reporting is on.
 */
#include "detection/Detect.h"

#include "platform/BaseFileSystem.h"
#include "platform/Errors.h"

namespace vm {

TDetect::TDetect() = default;

bool TDetect::LoadFromFile(const std::u16string& path) {
    if (!definitions_.LoadFromFile(path))
        return false;
    // A failed delete only warns: the definitions are already in memory, so loading still counts
    // as done.
    if (!BaseFileSystem().DeleteFile(path))
        ReportWarning(u"TDetect.LoadFromFile: cannot delete " + path);
    return true;
}

bool TDetect::LoadFromResource(const std::u16string& name) {
    std::string text;
    if (!FindDefinitionsResource(name, text))
        return false;
    return definitions_.LoadFromResource(name);
}

bool TDetect::DetectAntiSpyware(std::string& report) {
    std::u16string name;
    double defDate = -2, fullScan = -2;
    const bool found = definitions_.FindProductWithDates(u"ANTISPYWARE", name, defDate, fullScan);
    asName_ = found ? name : u"none";
    asDefDate_ = defDate;
    asFullScan_ = fullScan;
    if (reportDetect_) {
        asFragment_ = Fragment(asName_, asDefDate_, asFullScan_);
        report += asFragment_ + ";";
    }
    return found;
}

std::string TDetect::DateText(double d) {
    if (d == 0 || d == -1)
        return "never";
    // -2 is itself a valid day count (28 December 1899), so IsValidDateTime alone would let it
    // through as a date.
    if (d == -2 || !IsValidDateTime(d))
        return "unknown";
    return ToUtf8(FormatDateTime(u"m/d/yyyy", d));
}

std::string TDetect::Fragment(const std::u16string& name, double defDate, double fullScan) {
    return "ASname=" + ToUtf8(name) + ";ASdefdate=" + DateText(defDate) +
           ";ASfullscan=" + DateText(fullScan);
}

} // namespace vm
