#include "app/AuditDetector.h"

#include "detection/Detect.h"

namespace vm {

namespace {

class TDetectorStage : public TAuditDetector {
public:
    explicit TDetectorStage(bool reportDetect) { detect_.SetReportDetect(reportDetect); }

    bool LoadFromResource(const std::u16string& name) override {
        return detect_.LoadFromResource(name);
    }
    bool LoadFromFile(const std::u16string& path) override { return detect_.LoadFromFile(path); }
    bool DetectAntiSpyware(std::string& report) override {
        return detect_.DetectAntiSpyware(report);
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
