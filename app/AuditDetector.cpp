#include "app/AuditDetector.h"

#include "detection/Detect.h"
#include "platform/Unicode.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

class TDetectorStage : public TAuditDetector {
public:
    explicit TDetectorStage(bool reportDetect) { detect_.SetReportDetect(reportDetect); }

    bool LoadFromResource(const std::u16string& name) override {
        return detect_.LoadFromResource(name);
    }
    bool LoadFromFile(const std::u16string& path) override { return detect_.LoadFromFile(path); }
    std::string LoadError() override { return detect_.Definitions().LoadError(); }
    // The report is a byte text of the target's ANSI code page, as its checksum and the
    // collection server expect; the detector hands UTF-8.
    bool DetectAntiSpyware(std::string& report) override {
        std::string piece;
        const bool found = detect_.DetectAntiSpyware(piece);
        report += ToCodePage(FromUtf8(piece), WideAnsiCodePage());
        return found;
    }
    std::string ASFragment() const override { return detect_.ASFragment(); }

private:
    TDetect detect_;
};

} // namespace

std::unique_ptr<TAuditDetector> CreateDetector(bool reportDetect) {
    return std::make_unique<TDetectorStage>(reportDetect);
}

} // namespace vm
