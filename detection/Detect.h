// The detector: which anti-spyware product is installed, how old its definitions are and
// when it last ran a full scan, as a fragment of the audit report.
#pragma once

#include <string>

#include "detection/AVAppInfo.h"

namespace vm {

class TDetect {
public:
    TDetect();

    // Fragments are appended to the report only when on (off at first).
    void SetReportDetect(bool on) { reportDetect_ = on; }
    bool ReportDetect() const { return reportDetect_; }

    // Loads the definitions; true when loaded, and the file is then deleted. False when
    // the file is missing or not well-formed (the caller raises "DE-2"). Load errors
    // such as the wrong-version error propagate as WideException.
    bool LoadFromFile(const std::u16string& path);
    // Loads a definitions text compiled into the program; false when there is none of
    // that name or it is not well-formed (the caller raises "DE-1").
    bool LoadFromResource(const std::u16string& name);

    // Finds the anti-spyware product; appends "ASname=...;ASdefdate=...;ASfullscan=...;"
    // (UTF-8) to report when report-detect is on. True when a product was found.
    // Conversion errors of the rules' results propagate as WideException.
    bool DetectAntiSpyware(std::string& report);

    // The fragment without its final ";" (empty until DetectAntiSpyware ran with
    // report-detect on).
    const std::string& ASFragment() const { return asFragment_; }
    const std::u16string& ASName() const { return asName_; }
    double ASDefDate() const { return asDefDate_; }
    double ASFullScan() const { return asFullScan_; }
    TAVDefinitions& Definitions() { return definitions_; }

    // 0 or -1 "never", -2 "unknown", else the date as m/d/yyyy with the current date
    // separator ("unknown" too for a number that is no date).
    static std::string DateText(double d);
    // "ASname=<name>;ASdefdate=<date>;ASfullscan=<date>" (no final ";").
    static std::string Fragment(const std::u16string& name, double defDate, double fullScan);

private:
    TAVDefinitions definitions_;
    bool reportDetect_ = false;
    std::u16string asName_ = u"none";
    double asDefDate_ = -2;
    double asFullScan_ = -2;
    std::string asFragment_;
};

} // namespace vm
