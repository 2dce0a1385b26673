// The registry file-reference stage: registry values whose data is the path of a
// spyware file, wherever that file lies. Every value a "2700" record names that exists
// and names an existing file gives two traces: the value and the file.
#pragma once

#include <cstdint>
#include <string>

#include "engine/IdentifyClasses.h"
#include "platform/WinTypes.h"

namespace vm {

class TFoundTraceFileList;
class TFoundTraceRegList;
class TTrace2700Item;

// The value flags byte of a "2700" record.
inline constexpr std::uint8_t kRefExactKey = 0x01;   // else the last key component is a prefix
inline constexpr std::uint8_t kRefExactValue = 0x02; // else the value name is a prefix

// The text of a string value (an expandable one unexpanded); empty for a missing key or
// value and for values of any other type.
std::u16string ReadFileReference(HKEY root, const std::u16string& keyPath,
                                 const std::u16string& valueName);
// A text naming an existing file of the target by its full path (drive or UNC); a
// relative path would resolve against this program's own folder, not the target's.
bool IsFileReference(const std::u16string& text);

class TIdentify2700Obj : public TIdentifyObj {
public:
    using TIdentifyObj::TIdentifyObj;

    // Tests every record of the section; FileFoundList and RegFoundList receive the hits.
    void Identify(TTraceProvider* section, TFoundTraceList* list) override;
    // Nothing found here is verified again.
    bool Verify(TFoundTraceItem*, TTraceProvider*) override { return false; }

    TFoundTraceFileList* FileFoundList = nullptr;
    TFoundTraceRegList* RegFoundList = nullptr;
    TTraceProvider* Provider = nullptr;
    bool AllUserProfiles = false;

private:
    void TestRecord(TTrace2700Item& record, const std::u16string& statusText, HKEY root,
                    const std::u16string& keyPath);

    std::int32_t counter_ = 0;
};

} // namespace vm
