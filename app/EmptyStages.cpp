/*
 * A sweep driver with no engine behind it: a start shows the memory-sweep status and hands a
 * closing step to the host, which shows the completed status, ends the running state and calls
 * onDone. That step holds a plain pointer to the driver, so the driver must still exist when the
 * host runs it.
 */
#include "app/EmptyStages.h"

#include "app/Texts.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

class TEmptySweepDriver : public TSweepDriver {
public:
    explicit TEmptySweepDriver(TAuditHost& host) : host_(host) {}

    bool PrepareMasterFile(const std::u16string&) override { return true; }
    bool BeginSweep(UINT textBase, std::function<void()> onDone) override {
        // With FCancel set, nothing is shown or posted and onDone is never called.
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

std::unique_ptr<TSweepDriver> CreateEmptySweepDriver(TAuditHost& host) {
    return std::make_unique<TEmptySweepDriver>(host);
}

} // namespace vm
