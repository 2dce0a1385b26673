#include "app/EmptyStages.h"

#include <unistd.h>

#include <fstream>

#include "app/Texts.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

class TEmptyDetector : public TAuditDetector {
public:
    bool LoadFromResource(const std::u16string&) override { return false; }
    // The file must be there and readable; like a real load it is consumed.
    bool LoadFromFile(const std::u16string& path) override {
        const std::string file = ToUtf8(path);
        if (!std::ifstream(file, std::ios::binary).good())
            return false;
        ::unlink(file.c_str());
        return true;
    }
    bool DetectAntiSpyware(std::string&) override { return false; }
    std::string ASFragment() const override { return {}; }
};

class TEmptySweepDriver : public TSweepDriver {
public:
    explicit TEmptySweepDriver(TAuditHost& host) : host_(host) {}

    bool PrepareMasterFile(const std::u16string&) override { return true; }
    bool BeginSweep(UINT textBase, std::function<void()> onDone) override {
        if (FCancel)
            return false;
        host_.ShowStatus(LoadText(textBase + kTextMemorySweep));
        FRunning = true;
        // The end arrives like an engine's: handed over, not called from here.
        host_.Post([this, textBase, onDone = std::move(onDone)] {
            host_.ShowStatus(LoadText(textBase + kTextSweepCompleted));
            FRunning = false;
            onDone();
        });
        return true;
    }
    void StopSweep() override { FRunning = false; }
    std::string SpyResults() override { return {}; }
    void ListTraces(std::vector<std::string>&) override {}
    std::int64_t GetDefinitionsVersion() override { return 0; }

private:
    TAuditHost& host_;
};

} // namespace

std::unique_ptr<TAuditDetector> CreateEmptyDetector(bool) {
    return std::make_unique<TEmptyDetector>();
}

std::unique_ptr<TSweepDriver> CreateEmptySweepDriver(TAuditHost& host) {
    return std::make_unique<TEmptySweepDriver>(host);
}

} // namespace vm
