/*
 * Supplies what the engine tests share: definition files written from plain structs, a stage
 * object that follows a script in place of a real sweep, and a log that several threads can write
 * to while a test waits for a line. WriteDefinitions hands texts and records to one
 * TDefFileBuilder; the records name their texts by index, so the order in which texts are added
 * decides what a record means. ScriptedObj runs under a TIdentifyThread and takes the definitions
 * it needs from that thread's inputs. EventLog guards its lines with a mutex and gives out copies
 * only.
 */
#include "tests/engine/EngineTestSupport.h"

#include <algorithm>
#include <cstdio>

#include "defstore/DefFileBuilder.h"
#include "defstore/FoundTraceList.h"
#include "defstore/RecordLayouts.h"
#include "defstore/SectionTypes.h"
#include "platform/Unicode.h"

namespace vm::test {

namespace {

std::string Le32(std::uint32_t v) {
    return TDefFileBuilder::Le32(v);
}

} // namespace

// Reads 32 hex digits as four words of eight and stores each word with its lowest byte first, so
// "0a1b2c3d" becomes 3d 2c 1b 0a. An empty text, which Md5sumOf returns when it gets no output,
// makes stoul throw.
std::array<std::uint8_t, 16> DigestField(const std::string& md5sumText) {
    std::array<std::uint8_t, 16> field{};
    for (std::size_t word = 0; word < 4; ++word) {
        const auto value =
            static_cast<std::uint32_t>(std::stoul(md5sumText.substr(word * 8, 8), nullptr, 16));
        for (std::size_t i = 0; i < 4; ++i)
            field[word * 4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return field;
}

std::string Md5sumOf(const std::string& hostPath) {
    std::string quoted = "'";
    // Between single quotes the shell takes every character as it is except the quote itself. Each
    // quote therefore closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (const char c : hostPath)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    FILE* pipe = ::popen(("md5sum " + quoted).c_str(), "r");
    if (pipe == nullptr)
        return {};
    char line[64] = {};
    // The digest is the first 32 characters of the output, so the file name after it is left
    // unread. If md5sum cannot read the file it prints nothing here, and the result is empty.
    const std::size_t got = std::fread(line, 1, 32, pipe);
    ::pclose(pipe);
    return std::string(line, got);
}

void WriteDefinitions(const std::string& folder, const std::vector<SpyDef>& spies,
                      const std::vector<SuspectFolderDef>& folders, std::uint16_t version) {
    WriteDefinitions(folder, Definitions{spies, folders, {}, {}, version});
}

void WriteDefinitions(const std::string& folder, const Definitions& definitions) {
    TDefFileBuilder builder;
    builder.DefVersion = definitions.version;
    // Records are kept in ascending id order.
    std::vector<SpyDef> sorted = definitions.spies;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<std::string> spyRecords;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Serial and record are added in the same pass over the sorted list, so i is the index of
        // both. Ids 7 and 3 become id 3 with serial 0 and id 7 with serial 1.
        builder.AddConstantString(kListSerialId, sorted[i].serial);
        spyRecords.push_back(Le32(sorted[i].id) + Le32(static_cast<std::uint32_t>(i)) +
                             std::string(15, '\0'));
    }
    // Every path and text gets entries of its own; the lists' indexes are their order.
    std::uint32_t component = 0, path = 0, phrase = 0;
    // Stores each component as a text, then one string with the components' indexes, and returns
    // the index of that string. An index takes two characters, low half first: 70000, or 0x11170,
    // becomes 0x1170 and 0x0001. Components and paths are counted separately because they are in
    // different lists.
    const auto addPath = [&](const std::vector<std::u16string>& components) {
        std::u16string indirect;
        for (const auto& c : components) {
            builder.AddConstantString(kListBranchOrPath, c);
            indirect += static_cast<char16_t>(component & 0xFFFF);
            indirect += static_cast<char16_t>(component >> 16);
            ++component;
        }
        builder.AddConstantString(kListIndirectBoP, indirect);
        return path++;
    };
    // Splits at backslashes and drops empty parts, so a leading, doubled or trailing backslash
    // adds no component.
    const auto addKey = [&](const std::u16string& keyPath) {
        std::vector<std::u16string> components;
        std::size_t from = 0;
        while (from <= keyPath.size()) {
            // find gives npos after the last backslash, and min turns that into the size. from
            // then becomes size + 1, which ends the loop; an empty path takes one pass and yields
            // no component.
            const std::size_t to = std::min(keyPath.find(u'\\', from), keyPath.size());
            if (to > from)
                components.push_back(keyPath.substr(from, to - from));
            from = to + 1;
        }
        return addPath(components);
    };
    const auto addPhrase = [&](const std::u16string& text) {
        builder.AddConstantString(kListPhrase, text);
        return phrase++;
    };
    std::vector<std::string> folderRecords;
    for (std::size_t i = 0; i < definitions.folders.size(); ++i) {
        const auto& f = definitions.folders[i];
        std::string record = Le32(f.id) + Le32(addPath(f.components));
        record += static_cast<char>(f.folderId);
        record += static_cast<char>(f.flags);
        folderRecords.push_back(record);
    }
    std::vector<std::string> registryRecords;
    for (const auto& r : definitions.registry) {
        std::string record = Le32(r.id) + Le32(r.spyId) + Le32(addKey(r.keyPath));
        // The language does not fix which operand of + is evaluated first. Each call returns the
        // index of the text it has just added, so both fields are right in either order and only
        // the numbering can differ.
        record += Le32(addPhrase(r.valueName)) + Le32(addPhrase(r.valueData));
        record += Le32(addPhrase(r.text));
        record += static_cast<char>(r.root);
        record += static_cast<char>(r.flags);
        registryRecords.push_back(record);
    }
    std::vector<std::string> fileRefRecords;
    for (const auto& r : definitions.fileRefs) {
        std::string record = Le32(r.id) + Le32(r.spyId) + Le32(addKey(r.keyPath));
        // The second text field holds an index too, so it gets an empty phrase of its own; a plain
        // 0 would point to the first phrase added.
        record += Le32(addPhrase(r.valueName)) + Le32(addPhrase(u""));
        record += static_cast<char>(r.root);
        record += static_cast<char>(r.flags);
        fileRefRecords.push_back(record);
    }
    std::vector<std::string> cookieRecords;
    for (const auto& c : definitions.cookies)
        cookieRecords.push_back(Le32(c.id) + Le32(c.spyId) + Le32(addPhrase(c.key)));
    std::vector<std::string> fileRecords;
    for (const FileDef& f : definitions.files)
        fileRecords.push_back(
            EncodeRecord(RecordLayout(ttFile), {{"id", f.id},
                                                {"spyId", f.spyId},
                                                {"fileName", addPhrase(f.name)},
                                                {"quickCrc", f.quickCrc},
                                                {"fullCrc", f.fullCrc},
                                                {"md5", TFieldBytes(f.md5)},
                                                {"path", addPath(f.path)},
                                                {"folderId", std::uint32_t{f.folderId}},
                                                {"fileFlags", std::uint32_t{f.flags}}}));
    std::vector<std::string> badRecords;
    // Runs from 1 over the whole list and does not start again for another fileId.
    std::uint32_t number = 0;
    for (const BadFolderDef& b : definitions.badFolders)
        badRecords.push_back(
            EncodeRecord(RecordLayout(ttBadFolder), {{"fileId", b.fileId},
                                                     {"number", ++number},
                                                     {"path", addPath(b.path)},
                                                     {"folderId", std::uint32_t{b.folderId}}}));
    // Empty tables are not added at all. The literal sizes must equal the bytes put together
    // above: 4+4+15 = 23 for a spy, 3*4 = 12 for a cookie, 2*4+2 = 10 for a folder, 6*4+2 = 26 for
    // a registry record and 5*4+2 = 22 for a file reference. A field added above changes its
    // number here.
    if (!spyRecords.empty())
        builder.AddRecords(ttSpy, 23, spyRecords);
    if (!cookieRecords.empty())
        builder.AddRecords(ttCookie, 12, cookieRecords);
    if (!folderRecords.empty())
        builder.AddRecords(ttSuspectFolder, 10, folderRecords);
    if (!registryRecords.empty())
        builder.AddRecords(ttRegistry, 26, registryRecords);
    if (!fileRefRecords.empty())
        builder.AddRecords(tt2700, 22, fileRefRecords);
    if (!fileRecords.empty())
        builder.AddRecords(ttFile, RecordLayout(ttFile).recordSize, fileRecords);
    if (!badRecords.empty())
        builder.AddRecords(ttBadFolder, RecordLayout(ttBadFolder).recordSize, badRecords);
    builder.WriteMasterFile(FromUtf8(folder + "/masters.mst"));
    builder.WriteConstantPart(FromUtf8(folder + "/Masters.const"));
}

// Positions count from 1. The counter is set before the callbacks, so a handler that reads it sees
// the current position. Cancellation is checked only between items: cancelled during item 3, the
// stage finishes that item and leaves the counter at 3.
void ScriptedObj::Identify(TTraceProvider*, TFoundTraceList* list) {
    for (int position = 1; position <= script_.items; ++position) {
        if (Cancelled())
            return;
        *CounterRef = position;
        // The status holds only a pointer into this string, so the string needs a name and must
        // live until Status returns; a handler that wants the text longer has to copy it.
        const std::u16string text = u"item " + FromUtf8(std::to_string(position));
        TStatusInfo status{position, text.c_str()};
        Status(&status);
        if (std::find(script_.findAt.begin(), script_.findAt.end(),
                      static_cast<std::uint32_t>(position)) != script_.findAt.end()) {
            const std::uint32_t spy = script_.spyOf(position);
            TFoundInfo info{position, 0};
            TFoundTraceItem* item = nullptr;
            // Generic because each stage has its own item class. It notes the bare pointer before
            // the unique_ptr moves on into Add, and FoundTrace uses that pointer afterwards, so
            // the list must keep the item alive.
            const auto fill = [&](auto made) {
                made->SpyId = spy;
                made->TraceId = static_cast<std::uint32_t>(position);
                made->SpyLabel = LookupSpyLabel(spy, *Thread->Inputs().Section);
                item = made.get();
                return made;
            };
            // The list comes in as its base class and the casts are unchecked, so the caller has
            // to pass the list that belongs to the thread's stage.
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

// Filters the copy made by the other overload, so the lock is not held during the comparisons.
std::vector<std::string> EventLog::Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : Lines())
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

// Matches whole lines, and a line logged before the call counts as well. The lock is released
// before each sleep so that other threads can add lines. With a timeout of zero it returns false
// without looking.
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
