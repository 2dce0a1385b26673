#include "tests/engine/EngineTestSupport.h"

#include <algorithm>

#include "defstore/DefFileBuilder.h"
#include "defstore/SectionTypes.h"
#include "defstore/FoundTraceList.h"
#include "platform/Unicode.h"

namespace vm::test {

namespace {

std::string Le32(std::uint32_t v) {
    return TDefFileBuilder::Le32(v);
}

} // namespace

void WriteDefinitions(const std::string& folder, const std::vector<SpyDef>& spies,
                      const std::vector<SuspectFolderDef>& folders, std::uint16_t version) {
    TDefFileBuilder builder;
    builder.DefVersion = version;
    // Records are kept in ascending id order.
    std::vector<SpyDef> sorted = spies;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<std::string> spyRecords;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        builder.AddConstantString(kListSerialId, sorted[i].serial);
        spyRecords.push_back(Le32(sorted[i].id) + Le32(static_cast<std::uint32_t>(i)) +
                             std::string(15, '\0'));
    }
    std::uint32_t component = 0;
    std::vector<std::string> folderRecords;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::u16string indirect;
        for (const auto& c : folders[i].components) {
            builder.AddConstantString(kListBranchOrPath, c);
            indirect += static_cast<char16_t>(component & 0xFFFF);
            indirect += static_cast<char16_t>(component >> 16);
            ++component;
        }
        builder.AddConstantString(kListIndirectBoP, indirect);
        std::string record = Le32(folders[i].id) + Le32(static_cast<std::uint32_t>(i));
        record += static_cast<char>(folders[i].folderId);
        record += static_cast<char>(folders[i].flags);
        folderRecords.push_back(record);
    }
    if (!spyRecords.empty())
        builder.AddRecords(ttSpy, 23, spyRecords);
    if (!folderRecords.empty())
        builder.AddRecords(ttSuspectFolder, 10, folderRecords);
    builder.WriteMasterFile(FromUtf8(folder + "/masters.mst"));
    builder.WriteConstantPart(FromUtf8(folder + "/Masters.const"));
}

void ScriptedObj::Identify(TTraceProvider*, TFoundTraceList* list) {
    for (int position = 1; position <= script_.items; ++position) {
        if (Cancelled())
            return;
        *CounterRef = position;
        const std::u16string text = u"item " + FromUtf8(std::to_string(position));
        TStatusInfo status{position, text.c_str()};
        Status(&status);
        if (std::find(script_.findAt.begin(), script_.findAt.end(),
                      static_cast<std::uint32_t>(position)) != script_.findAt.end()) {
            const std::uint32_t spy = script_.spyOf(position);
            TFoundInfo info{position, 0};
            TFoundTraceItem* item = nullptr;
            const auto fill = [&](auto made) {
                made->SpyId = spy;
                made->TraceId = static_cast<std::uint32_t>(position);
                made->SpyLabel = LookupSpyLabel(spy, *Thread->Inputs().Section);
                item = made.get();
                return made;
            };
            switch (Thread->Stage()) {
            case TStage::LSP:
            case TStage::Memory:
                info.FoundCount = static_cast<TFoundTraceMemList*>(list)->Add(
                    fill(std::make_unique<TFoundTraceMemItem>()));
                break;
            case TStage::FileRef:
            case TStage::File:
                info.FoundCount = static_cast<TFoundTraceFileList*>(list)->Add(
                    fill(std::make_unique<TFoundTraceFileItem>()));
                break;
            case TStage::Registry:
                info.FoundCount = static_cast<TFoundTraceRegList*>(list)->Add(
                    fill(std::make_unique<TFoundTraceRegItem>()));
                break;
            case TStage::Cookie:
                info.FoundCount = static_cast<TFoundTraceCookieList*>(list)->Add(
                    fill(std::make_unique<TFoundTraceCookieItem>()));
                break;
            }
            FoundTrace(item, &info);
        }
        if (script_.perItem.count() > 0)
            std::this_thread::sleep_for(script_.perItem);
    }
}

void EventLog::Add(std::string line) {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> EventLog::Lines() {
    std::lock_guard guard(lock_);
    return lines_;
}

std::vector<std::string> EventLog::Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : Lines())
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

bool EventLog::WaitFor(const std::string& line, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard guard(lock_);
            if (std::find(lines_.begin(), lines_.end(), line) != lines_.end())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace vm::test
