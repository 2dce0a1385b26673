// kx defs: builds, dumps, checks and searches spy definitions (a master file and its
// constant part).
//
// The readable source is JSON:
//   { "header": { "version": 1, "minEngineVersion": "1.3.1.8", "reserved": 0,
//                 "extensionByte": 0 },
//     "lists": { "SpyName": ["Velvet Tracker", ...], "IndirectBoP": [[0, 1], ...], ... },
//     "sections": [ { "type": "Spy", "action": "add", "records": [ {"id": 1, ...} ] },
//                   { "type": "File", "action": "remove", "ids": [4] },
//                   { "type": "Phrase", "action": "add", "strings": ["..."] } ] }
// A list entry is a text, or for "IndirectBoP" the list of "BranchOrPath" indexes, or
// {"units": [...]} with raw UTF-16 code units for entries that are neither. A record is an
// object of its fields (see defstore/RecordLayouts.h) or, with an explicit "recordSize",
// a hexadecimal string of its bytes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "defstore/CRC32.h"
#include "defstore/DefFile.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/DefFileStream.h"
#include "defstore/DefLookupList.h"
#include "defstore/MasterFileReader.h"
#include "defstore/RecordLayouts.h"
#include "defstore/Trace2700.h"
#include "defstore/TraceFile.h"
#include "defstore/TraceItem.h"
#include "defstore/TraceOffsetMaster.h"
#include "defstore/TraceOffsetMatch.h"
#include "defstore/TraceReg.h"
#include "platform/ByteReader.h"
#include "platform/CSIDLList.h"
#include "platform/CSIDLs.h"
#include "platform/Exceptions.h"
#include "platform/Hex.h"
#include "platform/Unicode.h"
#include "platform/WideClasses.h"
#include "tools/kx/Commands.h"

namespace kx {

namespace {

using json = nlohmann::ordered_json;
using vm::kFirstLookupList;
using vm::kLastLookupList;
using vm::kListIndirectBoP;
using vm::kLookupListCount;
using vm::kProviderCount;

// A fault of the source, at a JSON path such as sections[2].records[0].spyId.
struct SourceError {
    // JSON path of the fault, such as sections[2].records[0].spyId. Empty stands for the root
    // value, and Build prints it as "(top level)".
    std::string path;
    std::string message;
};

// A fault of a file being read.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text takes eleven chars with its terminator, so the buffer of sixteen holds any 32-bit
// value.
std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string Utf8(const char16_t* text) {
    return vm::ToUtf8(text);
}

std::string ReadWholeFile(const std::string& path) {
    // Only a regular file is opened: a folder fails in the middle of the read, and a FIFO
    // would wait for a writer.
    if (const std::string problem = kx::FileProblem(path); !problem.empty())
        throw FileError("\"" + path + "\" " + problem);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw FileError("cannot open \"" + path + "\"");
    // The iterators read the stream buffer directly, so a failed read can come out as an
    // ios_base::failure. It is turned into a FileError so that the callers' handlers catch it and
    // the message names the path. The FileError thrown inside this block is of another class and
    // passes the handler untouched.
    try {
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            throw FileError("cannot read \"" + path + "\"");
        return bytes;
    } catch (const std::ios_base::failure& e) {
        throw FileError("cannot read \"" + path + "\": " + e.what());
    }
}

// The span only views the bytes. The string behind it must outlive the span and must not be
// changed or moved while it is in use.
std::span<const std::uint8_t> ByteSpan(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Tries the provider types first and the lookup lists second; a number in neither range gives an
// empty text. SectionJson takes the empty text as the sign to write the bare number, and
// ParseSectionType compares against these same names, so a dumped name is read back as the same
// type.
std::string SectionTypeName(int type) {
    if (type >= 0 && type < kProviderCount)
        return Utf8(vm::kProviderSections[static_cast<std::size_t>(type)].name);
    if (type >= kFirstLookupList && type <= kLastLookupList)
        return Utf8(vm::kLookupListNames[static_cast<std::size_t>(type - kFirstLookupList)]);
    return "";
}

// ParseAction finds a name by calling this for the values 0 to 2, so an action named here with a
// number outside that range would be dumped by name but not accepted in a source.
std::string ActionName(int action) {
    switch (action) {
    case vm::saAdd:
        return "add";
    case vm::saRemove:
        return "remove";
    case vm::saUpdate:
        return "update";
    default:
        return "";
    }
}

// Has no range check: type must lie within kFirstLookupList..kLastLookupList, or the index runs
// outside the table. SectionTypeName is the one to use for a number that comes from a file.
std::string ListName(int type) {
    return Utf8(vm::kLookupListNames[static_cast<std::size_t>(type - kFirstLookupList)]);
}

std::string EngineVersionText(std::uint32_t high, std::uint32_t low) {
    return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
           std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
}

// A high surrogate must be followed at once by a low one, and a low one may not stand alone.
// EntryJson uses the answer to choose between a text and raw units, since an unpaired surrogate
// has no valid UTF-8 form and would not come back from a text unchanged.
bool IsValidUtf16(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            // Steps over the low half of the pair, which would otherwise be taken for a stray one
            // in the next round.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

std::string HexBytes(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : bytes) {
        // char may be signed; without the cast a byte from 0x80 up would turn negative and index
        // in front of the digit table.
        const auto b = static_cast<std::uint8_t>(c);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

// ---- reading the source --------------------------------------------------------------

std::uint64_t Unsigned(const json& value, const std::string& path, std::uint64_t max) {
    // True for signed and unsigned JSON integers but not for floating-point ones, so 3 passes
    // while 3.0 is refused.
    if (!value.is_number_integer())
        throw SourceError{path, "expected a whole number"};
    // The two integer kinds are compared apart. A signed value is tested against 0 before its
    // cast, as -1 would otherwise become a huge unsigned number. What fits neither branch falls
    // through to the range error, so the result lies in 0..max and callers can narrow it to the
    // type that max stands for.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= max)
            return n;
    } else if (value.get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    throw SourceError{path, "value " + value.dump() + " is out of range 0.." + std::to_string(max)};
}

// Returns a pointer into the object, valid as long as the JSON tree is left alone. A key whose
// value is null still counts as present; nullptr means that the key is absent.
const json* Member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Doubles as the test that the value is an object at all, so it has to run before Member is used
// on it. Refusing unlisted keys makes a misspelled optional key an error instead of a silently
// used default.
void OnlyKeys(const json& object, const std::string& path,
              std::initializer_list<const char*> keys) {
    if (!object.is_object())
        throw SourceError{path, "expected an object"};
    for (const auto& [key, value] : object.items()) {
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; }))
            throw SourceError{path.empty() ? key : path + "." + key, "unknown key \"" + key + "\""};
    }
}

// Hands back the same reference it was given, so that a caller can check and bind a list in one
// line.
const json& Array(const json& value, const std::string& path) {
    if (!value.is_array())
        throw SourceError{path, "expected an array"};
    return value;
}

// Accepts a name as SectionTypeName spells it, with case counting, or a bare number. Numbers
// without a name are let through too, because SectionJson writes such types as numbers and a dump
// has to be readable as a source.
int ParseSectionType(const json& value, const std::string& path) {
    if (value.is_string()) {
        const auto name = value.get<std::string>();
        for (int t = 0; t < kProviderCount; ++t)
            if (SectionTypeName(t) == name)
                return t;
        for (int t = kFirstLookupList; t <= kLastLookupList; ++t)
            if (SectionTypeName(t) == name)
                return t;
        throw SourceError{path, "unknown section type \"" + name + "\""};
    }
    // 255 is the ceiling because ParseSection narrows the type to one byte when it hands it to the
    // builder.
    return static_cast<int>(Unsigned(value, path, 255));
}

// Works like ParseSectionType. A number other than the three named actions is not an error here;
// ParseSection gives such a section a header without content.
int ParseAction(const json& value, const std::string& path) {
    if (value.is_string()) {
        const auto name = value.get<std::string>();
        for (int a = 0; a < 3; ++a)
            if (ActionName(a) == name)
                return a;
        throw SourceError{path, "unknown action \"" + name + "\" (add, remove, update)"};
    }
    return static_cast<int>(Unsigned(value, path, 255));
}

int ParseListName(const std::string& name, const std::string& path) {
    for (int t = kFirstLookupList; t <= kLastLookupList; ++t)
        if (ListName(t) == name)
            return t;
    throw SourceError{path, "unknown lookup list \"" + name + "\""};
}

// Turns any of the three JSON forms of an entry into UTF-16 units. The plain text form is open to
// each list, the array form to "IndirectBoP" alone, and the units form takes values that need not
// be valid UTF-16. EntryJson is the reverse.
std::u16string ParseEntry(const json& value, int listType, const std::string& path) {
    std::u16string text;
    if (value.is_string()) {
        text = vm::FromUtf8(value.get<std::string>());
    } else if (value.is_array()) {
        if (listType != kListIndirectBoP)
            throw SourceError{path, "only \"IndirectBoP\" entries are lists of indexes"};
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto index = static_cast<std::uint32_t>(
                Unsigned(value[i], path + "[" + std::to_string(i) + "]", 0xFFFFFFFFu));
            // A 32-bit index takes two units, the low half first. Index 70000 is 0x00011170 and
            // becomes 0x1170, 0x0001; EntryJson joins them in the same order.
            text += static_cast<char16_t>(index & 0xFFFF);
            text += static_cast<char16_t>(index >> 16);
        }
    } else if (value.is_object()) {
        OnlyKeys(value, path, {"units"});
        const json* units = Member(value, "units");
        if (units == nullptr)
            throw SourceError{path, "missing key \"units\""};
        const json& list = Array(*units, path + ".units");
        for (std::size_t i = 0; i < list.size(); ++i)
            text += static_cast<char16_t>(
                Unsigned(list[i], path + ".units[" + std::to_string(i) + "]", 0xFFFF));
    } else {
        throw SourceError{path, "expected a text, a list of indexes or {\"units\": [...]}"};
    }
    // Tested once for all three forms, after conversion, so it counts units and not characters or
    // indexes. With two units to an index, a list of 32767 indexes is the longest that fits. The
    // stored length of an entry has 16 bits, as SplitEntries shows.
    if (text.size() > vm::TDefLookupList::kMaxEntryLength)
        throw SourceError{path, "an entry cannot be longer than 65535 UTF-16 units"};
    return text;
}

// What the loader will hold after each section, so that faults the loader would only
// find later (removing an id that is not there, an index past a list) are named here.
class TContentModel {
public:
    // Counts entries without keeping their texts, which is enough to bound an index. Strings from
    // "lists" and from lookup-list sections add to the same count, so an index may reach into
    // both.
    void AddStrings(int listType, std::size_t count) { listCounts_[Slot(listType)] += count; }

    // Checks each field that refers to a lookup list against the entries counted so far: with 3
    // entries, 0 to 2 pass and 3 is refused. Since the counts grow section by section, a string
    // has to be added before the record that uses it. values must hold all fields of the layout,
    // as ParseRecordValues ensures, because the lookup result is used without a test.
    void CheckReferences(const vm::TRecordLayout& layout, const vm::TRecordValues& values,
                         const std::string& path) const {
        for (const vm::TFieldDescriptor& f : layout.fields) {
            if (f.list == 0)
                continue;
            // kIndirectPathList is a marker on the field and not the number of the list to look
            // in; it is mapped to "IndirectBoP" before Slot turns it into an array index.
            const int listType =
                f.list == vm::kIndirectPathList ? kListIndirectBoP : static_cast<int>(f.list);
            const auto value = std::get<std::uint32_t>(values.find(f.name)->second);
            const std::size_t count = listCounts_[Slot(listType)];
            if (value >= count)
                throw SourceError{path + "." + f.name, "index " + std::to_string(value) +
                                                           " is past the end of \"" +
                                                           ListName(listType) + "\" (" +
                                                           std::to_string(count) + " entries)"};
        }
    }

    // Appends an id after checking its order, which keeps the vector sorted without a sort; Remove
    // and Update search it by halves and depend on that. The comparison is with the last id still
    // present: after 1 and 5, id 3 is refused, but once 5 has been removed 3 is accepted. type
    // must be below kProviderCount.
    void Add(int type, std::uint32_t id, const std::string& path) {
        auto& ids = ids_[static_cast<std::size_t>(type)];
        // Good and bad folders share the id of their file trace.
        const bool shared = type == 1 || type == 2;
        if (!ids.empty() && (id < ids.back() || (!shared && id == ids.back())))
            throw SourceError{path, "id " + std::to_string(id) + " is not above the last id " +
                                        std::to_string(ids.back()) + " of \"" +
                                        SectionTypeName(type) + "\"; ids must ascend"};
        ids.push_back(id);
    }

    // Takes out one entry, the first of equal ids, so where ids may repeat each removal uses up
    // one of them. Erasing keeps the rest in order.
    void Remove(int type, std::uint32_t id, const std::string& path) {
        auto& ids = ids_[static_cast<std::size_t>(type)];
        const auto it = std::lower_bound(ids.begin(), ids.end(), id);
        if (it == ids.end() || *it != id)
            throw SourceError{path, "no record with id " + std::to_string(id) + " in \"" +
                                        SectionTypeName(type) + "\" to remove"};
        ids.erase(it);
    }

    // Checks presence alone. An update leaves the set of ids as it is, which is why the method is
    // const.
    void Update(int type, std::uint32_t id, const std::string& path) const {
        const auto& ids = ids_[static_cast<std::size_t>(type)];
        if (!std::binary_search(ids.begin(), ids.end(), id))
            throw SourceError{path, "no record with id " + std::to_string(id) + " in \"" +
                                        SectionTypeName(type) + "\" to update"};
    }

private:
    // Maps a list type to its place in listCounts_. It does not check the range, so callers pass
    // types already known to be lookup lists.
    static std::size_t Slot(int listType) {
        return static_cast<std::size_t>(listType - kFirstLookupList);
    }

    // Entries per lookup list so far, by Slot; each starts at 0, so before any strings are added
    // every index is refused.
    std::array<std::size_t, kLookupListCount> listCounts_{};
    // Ids present per provider type, in ascending order. Equal neighbours occur only for the two
    // types that Add treats as shared.
    std::array<std::vector<std::uint32_t>, kProviderCount> ids_;
};

// Reads a record object in two passes: the first converts each key that is given and refuses
// unknown ones, the second refuses a record that lacks a field. No field has a default, so the
// returned map is complete for the layout, and CheckReferences relies on this.
vm::TRecordValues ParseRecordValues(const vm::TRecordLayout& layout, const json& record,
                                    const std::string& path) {
    if (!record.is_object())
        throw SourceError{path, "expected an object of fields or a hexadecimal string"};
    vm::TRecordValues values;
    for (const auto& [key, value] : record.items()) {
        const int index = layout.FieldIndex(key);
        const std::string at = path + "." + key;
        if (index < 0)
            throw SourceError{at, "unknown field \"" + key + "\" of \"" +
                                      SectionTypeName(layout.type) + "\""};
        const vm::TFieldDescriptor& f = layout.fields[static_cast<std::size_t>(index)];
        // Fields of 16 bytes are written as hexadecimal text, the others as numbers. The field
        // error knows nothing of the JSON path, so it is rethrown with the path added.
        if (f.size == 16) {
            if (!value.is_string())
                throw SourceError{at, "expected 32 hexadecimal digits"};
            try {
                values.emplace(key, vm::ParseFieldBytes(value.get<std::string>()));
            } catch (const vm::ERecordFieldError& e) {
                throw SourceError{at, e.what()};
            }
        } else {
            // The ceiling follows the field width: one byte gives 255, two give 65535. Four bytes
            // are set apart because shifting a 32-bit one by 32 places is undefined.
            const std::uint64_t max = f.size == 4 ? 0xFFFFFFFFu : (1u << (8 * f.size)) - 1;
            values.emplace(key, static_cast<std::uint32_t>(Unsigned(value, at, max)));
        }
    }
    for (const vm::TFieldDescriptor& f : layout.fields)
        if (values.find(f.name) == values.end())
            throw SourceError{path, std::string("missing field \"") + f.name + "\""};
    return values;
}

// Reads a record of a section whose layout is unknown, or one given as hexadecimal on purpose. The
// text must hold exactly two digits per byte, without separators, so a record size of 0 asks for
// an empty string.
std::string ParseRawRecord(const json& record, std::uint32_t recordSize, const std::string& path) {
    if (!record.is_string())
        throw SourceError{path, "expected a hexadecimal string of " + std::to_string(recordSize) +
                                    " bytes"};
    const auto hex = record.get<std::string>();
    if (hex.size() != 2 * static_cast<std::size_t>(recordSize))
        throw SourceError{path, "expected " + std::to_string(2 * recordSize) +
                                    " hexadecimal digits, got " + std::to_string(hex.size())};
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Pairs are read left to right, so the text lists the bytes in file order. The length test
        // before the loop makes the digit count even and i + 1 always in range.
        const int value = vm::HexByteValue(hex[i], hex[i + 1]);
        if (value < 0)
            throw SourceError{path, "\"" + hex.substr(i, 2) + "\" is not a hexadecimal byte"};
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// Only "version" is required; for the other keys the builder keeps its own defaults when they are
// absent.
void ParseHeader(const json& header, vm::TDefFileBuilder& builder) {
    OnlyKeys(header, "header", {"version", "minEngineVersion", "reserved", "extensionByte"});
    const json* version = Member(header, "version");
    if (version == nullptr)
        throw SourceError{"header", "missing key \"version\""};
    // Version 0 is accepted here, although the loader's check answers 0 for such a file and
    // OpenDefinitions then refuses it.
    builder.DefVersion =
        static_cast<std::uint16_t>(Unsigned(*version, "header.version", vm::kMaxDefVersion));
    if (const json* engine = Member(header, "minEngineVersion")) {
        const std::string path = "header.minEngineVersion";
        if (!engine->is_string())
            throw SourceError{path, "expected a text \"a.b.c.d\""};
        const auto text = engine->get<std::string>();
        std::uint32_t parts[4] = {};
        std::size_t at = 0;
        // The first three parts end at a dot and the fourth runs to the end of the text.
        // "1.2.3.4.5" therefore fails on its last part "4.5", which is not all digits, and "1.2"
        // fails because the missing dot leaves an empty part.
        for (int i = 0; i < 4; ++i) {
            const std::size_t end = i < 3 ? text.find('.', at) : text.size();
            const std::string part = end == std::string::npos ? "" : text.substr(at, end - at);
            // The order of the tests matters: stoul throws on a text without digits and on one too
            // large, so emptiness, length and digits are settled before it is called.
            if (part.empty() || part.size() > 5 ||
                !std::all_of(part.begin(), part.end(),
                             [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoul(part) > 0xFFFF)
                throw SourceError{path,
                                  "\"" + text + "\" is not four numbers 0..65535 as \"a.b.c.d\""};
            parts[i] = static_cast<std::uint32_t>(std::stoul(part));
            at = end + 1;
        }
        builder.MinEngineVersionHigh = parts[0] << 16 | parts[1];
        builder.MinEngineVersionLow = parts[2] << 16 | parts[3];
    }
    if (const json* reserved = Member(header, "reserved")) {
        if (!reserved->is_number_integer() || reserved->get<std::int64_t>() < -32768 ||
            reserved->get<std::int64_t>() > 32767)
            throw SourceError{"header.reserved", "expected a whole number -32768..32767"};
        builder.HeaderReserved = static_cast<std::int16_t>(reserved->get<std::int64_t>());
    }
    if (const json* extension = Member(header, "extensionByte")) {
        builder.ExtensionByte =
            static_cast<std::uint8_t>(Unsigned(*extension, "header.extensionByte", 255));
        // Depends on the engine version set above, so "minEngineVersion" has to be handled before
        // "extensionByte", whatever their order in the source. An explicit 0 is allowed for any
        // version.
        if (builder.ExtensionByte != 0 &&
            !vm::HasHeaderExtension(builder.MinEngineVersionHigh, builder.MinEngineVersionLow))
            throw SourceError{"header.extensionByte",
                              "the header has no extension below engine version 1.0.3.264, so "
                              "the extension byte must be 0"};
    }
}

// Takes one of four routes: strings for a lookup list, ids for a remove, a bare header for an
// unknown action, records for add and update. Each route first refuses the keys that belong to
// another. Faults are raised before the section reaches the builder, and the model is updated
// along the way, so sections must be passed in file order.
void ParseSection(const json& section, const std::string& path, vm::TDefFileBuilder& builder,
                  TContentModel& model) {
    OnlyKeys(section, path,
             {"type", "action", "recordSize", "recordCount", "records", "ids", "strings"});
    const json* typeValue = Member(section, "type");
    if (typeValue == nullptr)
        throw SourceError{path, "missing key \"type\""};
    const int type = ParseSectionType(*typeValue, path + ".type");
    const json* actionValue = Member(section, "action");
    // A section without "action" is an add.
    const int action =
        actionValue == nullptr ? vm::saAdd : ParseAction(*actionValue, path + ".action");
    const json* records = Member(section, "records");
    const json* ids = Member(section, "ids");
    const json* strings = Member(section, "strings");
    const json* sizeValue = Member(section, "recordSize");
    const json* countValue = Member(section, "recordCount");
    // Does nothing for an absent key. Refusing a present one tells the user that the content would
    // have no place in this kind of section, where ignoring it would drop data without a word.
    auto refuse = [&](const json* present, const char* key, const char* why) {
        if (present != nullptr)
            throw SourceError{path + "." + key, why};
    };

    // Tested ahead of the action, so a lookup-list section carries strings whatever its action
    // number is.
    if (type >= kFirstLookupList && type <= kLastLookupList) {
        refuse(records, "records", "a lookup-list section carries \"strings\"");
        refuse(ids, "ids", "a lookup-list section carries \"strings\"");
        refuse(sizeValue, "recordSize", "a lookup-list section's size is that of its strings");
        if (strings == nullptr)
            throw SourceError{path, "missing key \"strings\""};
        const json& list = Array(*strings, path + ".strings");
        std::vector<std::u16string> texts;
        for (std::size_t i = 0; i < list.size(); ++i)
            texts.push_back(
                ParseEntry(list[i], type, path + ".strings[" + std::to_string(i) + "]"));
        const std::string payload = vm::TDefFileBuilder::EncodeEntries(texts);
        // The size goes into a 32-bit field below; a larger payload would be cut to its low 32
        // bits by the cast.
        if (payload.size() > 0xFFFFFFFFu)
            throw SourceError{path + ".strings", "the section is larger than 4 GiB"};
        // A list section has no use for a count, so it defaults to 0. A given value is kept, and
        // SectionJson writes a count other than 0, which lets a dump rebuild the same header.
        const auto count = countValue == nullptr
                               ? 0u
                               : static_cast<std::uint32_t>(
                                     Unsigned(*countValue, path + ".recordCount", 0xFFFFFFFFu));
        // For a list section the record size field holds the length of the whole payload in bytes.
        // Dump prints it as such.
        builder.AddSection(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(action),
                           static_cast<std::uint32_t>(payload.size()), count, payload);
        // Counted after the section is complete, so that records in later sections can refer to
        // the new entries.
        model.AddStrings(type, texts.size());
        return;
    }
    refuse(strings, "strings", "only lookup-list sections carry strings");

    // Types that are neither a provider nor a lookup list have no layout, default record size or
    // id list. They are written without the checks of the model, whose ids_ array has no slot for
    // them.
    const bool provider = type < kProviderCount;
    if (action == vm::saRemove) {
        refuse(records, "records", "a remove section carries \"ids\"");
        refuse(sizeValue, "recordSize", "a remove section carries 4-byte ids");
        refuse(countValue, "recordCount", "a remove section's count is that of its ids");
        if (ids == nullptr)
            throw SourceError{path, "missing key \"ids\""};
        const json& list = Array(*ids, path + ".ids");
        std::vector<std::uint32_t> values;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string at = path + ".ids[" + std::to_string(i) + "]";
            values.push_back(static_cast<std::uint32_t>(Unsigned(list[i], at, 0xFFFFFFFFu)));
            // Ids leave the model one at a time, so a list such as [4, 4] fails at its second
            // entry when the type allows an id just once, and the error points at that entry.
            if (provider)
                model.Remove(type, values.back(), at);
        }
        builder.RemoveIds(static_cast<std::uint8_t>(type), values);
        return;
    }
    refuse(ids, "ids", "only remove sections carry ids");

    // An explicit size wins over the one in the provider table. A type outside the table has
    // nothing to fall back on and must state it.
    std::uint32_t recordSize = 0;
    if (sizeValue != nullptr)
        recordSize =
            static_cast<std::uint32_t>(Unsigned(*sizeValue, path + ".recordSize", 0xFFFFFFFFu));
    else if (provider)
        recordSize = vm::kProviderSections[static_cast<std::size_t>(type)].recordSize;
    else
        throw SourceError{path, "missing key \"recordSize\" (section type " + std::to_string(type) +
                                    " has no record layout)"};

    if (action != vm::saAdd && action != vm::saUpdate) {
        // The loader reads nothing after the header of an unknown action.
        refuse(records, "records", "a section of an unknown action carries no records");
        const auto count = countValue == nullptr
                               ? 0u
                               : static_cast<std::uint32_t>(
                                     Unsigned(*countValue, path + ".recordCount", 0xFFFFFFFFu));
        // The record size and count are stored as given, even though no payload follows them.
        builder.AddSection(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(action),
                           recordSize, count, "");
        return;
    }
    refuse(countValue, "recordCount",
           "the count of an add or update section is that of its records");
    if (records == nullptr)
        throw SourceError{path, "missing key \"records\""};
    const json& list = Array(*records, path + ".records");
    // Field objects are possible only when the record size equals that of the layout. The provider
    // test stands first so that RecordLayout is not asked about a type that has no layout. With a
    // differing "recordSize", each record must be hexadecimal.
    const bool typed = provider && recordSize == vm::RecordLayout(type).recordSize;
    std::vector<std::string> encoded;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = path + ".records[" + std::to_string(i) + "]";
        std::string bytes;
        // Decided per record, so a typed section may mix objects with hexadecimal strings. In a
        // section that is not typed an object goes to ParseRawRecord, which refuses it with the
        // expected byte count.
        if (typed && list[i].is_object()) {
            const vm::TRecordLayout& layout = vm::RecordLayout(type);
            const vm::TRecordValues values = ParseRecordValues(layout, list[i], at);
            // Needs the values by field name, so it runs for object records and before they are
            // encoded.
            model.CheckReferences(layout, values, at);
            bytes = vm::EncodeRecord(layout, values);
        } else {
            bytes = ParseRawRecord(list[i], recordSize, at);
        }
        // The id is read back from the encoded bytes, which serves both forms of a record alike.
        // Records under 4 bytes cannot hold one and skip the check.
        if (provider && bytes.size() >= 4) {
            const std::uint32_t id = vm::TByteReader(bytes).U32(0, "id");
            if (action == vm::saAdd)
                model.Add(type, id, at + ".id");
            else
                model.Update(type, id, at + ".id");
        }
        encoded.push_back(std::move(bytes));
    }
    // Other actions have returned by now, so whatever is not an add is an update.
    if (action == vm::saAdd)
        builder.AddRecords(static_cast<std::uint8_t>(type), recordSize, encoded);
    else
        builder.UpdateRecords(static_cast<std::uint8_t>(type), recordSize, encoded);
}

// Goes through the source in a fixed order, whatever the order of its keys: header, constant
// lists, sections. The lists have to be counted in the model first, because the records of the
// very first section may already refer to them.
void ParseSource(const json& root, vm::TDefFileBuilder& builder) {
    OnlyKeys(root, "", {"header", "lists", "sections"});
    const json* header = Member(root, "header");
    if (header == nullptr)
        throw SourceError{"header", "missing"};
    ParseHeader(*header, builder);
    // One model spans all sections, so a record added in one can be updated or removed in a later
    // one.
    TContentModel model;
    if (const json* lists = Member(root, "lists")) {
        if (!lists->is_object())
            throw SourceError{"lists", "expected an object of lists by name"};
        for (const auto& [name, entries] : lists->items()) {
            const std::string path = "lists." + name;
            const int type = ParseListName(name, path);
            const json& list = Array(entries, path);
            // An entry's place in the array becomes its index in the list, so moving entries in
            // the source changes what the records refer to.
            for (std::size_t i = 0; i < list.size(); ++i)
                builder.AddConstantString(
                    type, ParseEntry(list[i], type, path + "[" + std::to_string(i) + "]"));
            model.AddStrings(type, list.size());
        }
    }
    if (const json* sections = Member(root, "sections")) {
        const json& list = Array(*sections, "sections");
        for (std::size_t i = 0; i < list.size(); ++i)
            ParseSection(list[i], "sections[" + std::to_string(i) + "]", builder, model);
    }
}

// Parses the whole source before it touches the output folder, so a faulty source leaves no files
// behind. Usage and source faults both return 2.
int Build(const std::vector<std::string>& args) {
    std::string source;
    std::string outDir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An -o without a value after it fails this test and, starting with a dash, ends as an
        // unexpected argument. The rfind at position 0 below asks only whether the text starts
        // with a dash.
        if (args[i] == "-o" && i + 1 < args.size())
            outDir = args[++i];
        else if (source.empty() && args[i].rfind('-', 0) != 0)
            source = args[i];
        else {
            std::fprintf(stderr, "kx defs build: unexpected argument \"%s\"\n", args[i].c_str());
            return 2;
        }
    }
    if (source.empty() || outDir.empty()) {
        std::fprintf(stderr, "kx defs build: usage: kx defs build SOURCE -o DIR\n");
        return 2;
    }
    // Declared outside the try block because it is filled inside and written after it.
    vm::TDefFileBuilder builder;
    try {
        const json root = json::parse(ReadWholeFile(source));
        ParseSource(root, builder);
    } catch (const FileError& e) {
        std::fprintf(stderr, "kx defs build: %s\n", e.what());
        return 2;
    } catch (const json::parse_error& e) {
        // parse_error derives from json::exception, so its handler has to stand before the general
        // one.
        std::fprintf(stderr, "kx defs build: %s: not valid JSON: %s\n", source.c_str(), e.what());
        return 2;
    } catch (const json::exception& e) {
        std::fprintf(stderr, "kx defs build: %s: %s\n", source.c_str(), e.what());
        return 2;
    } catch (const SourceError& e) {
        std::fprintf(stderr, "kx defs build: %s: %s: %s\n", source.c_str(),
                     e.path.empty() ? "(top level)" : e.path.c_str(), e.message.c_str());
        return 2;
    }
    // With an error code the call reports failure without throwing. A folder that already exists
    // is not a failure.
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    if (ec) {
        std::fprintf(stderr, "kx defs build: cannot create \"%s\": %s\n", outDir.c_str(),
                     ec.message().c_str());
        return 2;
    }
    const std::string master = (std::filesystem::path(outDir) / "masters.mst").string();
    const std::string constant = (std::filesystem::path(outDir) / "Masters.const").string();
    // The constant part first: a master file without one is of no use.
    builder.WriteConstantPart(kx::ArgumentPath(constant));
    builder.WriteMasterFile(kx::ArgumentPath(master));
    std::printf("%s\n%s\n", master.c_str(), constant.c_str());
    return 0;
}

// ---- reading a master file -----------------------------------------------------------

std::string DecodeBody(const std::string& body) {
    vm::TMemoryStream source;
    source.WriteBuffer(body.data(), static_cast<std::int64_t>(body.size()));
    // Back to the start, so that the layers are decoded from the first byte of the body.
    source.SetPosition(0);
    vm::TMemoryStream plain;
    vm::DecodeLayers(source, plain, vm::MasterLayerPasswords());
    const auto bytes = plain.Bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The twelve lists of the constant part, through the same lists the loader fills.
std::array<std::vector<std::u16string>, kLookupListCount>
ReadConstantPart(const std::u16string& path) {
    // owned keeps the lists alive while lists passes plain pointers to the reader. Both use the
    // same order: slot i belongs to type kFirstLookupList + i, which is how Dump indexes the
    // result.
    std::array<std::unique_ptr<vm::TDefLookupList>, kLookupListCount> owned;
    std::array<vm::TDefLookupList*, kLookupListCount> lists{};
    for (std::size_t i = 0; i < owned.size(); ++i) {
        owned[i] = std::make_unique<vm::TDefLookupList>(vm::kLookupListNames[i]);
        lists[i] = owned[i].get();
    }
    vm::TWideFileStream file(path, vm::fmOpenRead | vm::fmShareDenyWrite);
    const std::int64_t left = vm::ReadConstantPart(file, lists);
    // Goes to stderr and does not stop the dump, so JSON on stdout stays whole.
    if (left != 0)
        std::fprintf(stderr,
                     "kx defs dump: warning: %lld bytes after the last list of the constant part\n",
                     static_cast<long long>(left));
    // The texts are moved out of the list objects into plain vectors, since owned is destroyed on
    // return.
    std::array<std::vector<std::u16string>, kLookupListCount> texts;
    for (std::size_t i = 0; i < owned.size(); ++i)
        for (int e = 0; e < owned[i]->Count(); ++e)
            texts[i].push_back(owned[i]->Get(e));
    return texts;
}

// An entry is a 16-bit count of units followed by that many units, without a terminator. "AB"
// takes 2 + 2 * 2 = 6 bytes and an empty entry takes 2, so each round moves forward and the loop
// ends.
std::vector<std::u16string> SplitEntries(const vm::TByteReader& payload) {
    std::vector<std::u16string> texts;
    std::size_t at = 0;
    while (at < payload.Size()) {
        const std::size_t n = payload.U16(at, "entry length");
        texts.push_back(payload.Utf16(at + 2, n, "entry text"));
        at += 2 + 2 * n;
    }
    return texts;
}

// Picks the most readable form that ParseEntry turns back into the same units: indexes for
// "IndirectBoP", text for valid UTF-16 in other lists, raw units for the rest. An "IndirectBoP"
// entry with an odd number of units cannot be split into indexes and is written as units.
json EntryJson(const std::u16string& text, int listType) {
    if (listType == kListIndirectBoP && text.size() % 2 == 0) {
        json indexes = json::array();
        // The size is even here, so i + 1 stays in range. Units 0x1170 and 0x0001 join to 70000,
        // and an empty entry gives an empty array.
        for (std::size_t i = 0; i < text.size(); i += 2)
            indexes.push_back(static_cast<std::uint32_t>(text[i]) |
                              static_cast<std::uint32_t>(text[i + 1]) << 16);
        return indexes;
    }
    if (listType != kListIndirectBoP && IsValidUtf16(text))
        return vm::ToUtf8(text);
    json units = json::array();
    for (const char16_t c : text)
        units.push_back(static_cast<unsigned>(c));
    // The inner braces form a pair of key and value, which nlohmann turns into an object with that
    // one key.
    return json{{"units", units}};
}

// The form for the plain listing: a readable text stands without quotes, anything else is shown as
// its JSON.
std::string EntryText(const std::u16string& text, int listType) {
    if (listType == kListIndirectBoP || !IsValidUtf16(text))
        return EntryJson(text, listType).dump();
    return vm::ToUtf8(text);
}

// Writes a section so that ParseSection accepts it again. Each branch therefore leaves out the
// keys which that route refuses, such as the record size of a list or the count of a remove.
json SectionJson(const vm::TMasterSection& s) {
    json out;
    const std::string name = SectionTypeName(s.type);
    if (name.empty())
        out["type"] = s.type;
    else
        out["type"] = name;
    const std::string action = ActionName(s.action);
    if (action.empty())
        out["action"] = s.action;
    else
        out["action"] = action;
    if (s.type >= kFirstLookupList && s.type <= kLastLookupList) {
        // Left out when 0, the value ParseSection assumes for a list.
        if (s.recordCount != 0)
            out["recordCount"] = s.recordCount;
        json strings = json::array();
        for (const auto& text : SplitEntries(s.payload))
            strings.push_back(EntryJson(text, s.type));
        out["strings"] = strings;
        return out;
    }
    if (s.action == vm::saRemove) {
        json ids = json::array();
        // Ids lie one after another, 4 bytes each, so id i starts at byte 4 * i.
        for (std::size_t i = 0; i < s.recordCount; ++i)
            ids.push_back(s.payload.U32(4 * i, "id"));
        out["ids"] = ids;
        return out;
    }
    // The same rule as in ParseSection: a record size that differs from the layout makes the
    // records hexadecimal. The size has to be written in that case, because the reader could not
    // know it otherwise.
    const bool typed =
        s.type < kProviderCount && s.recordSize == vm::RecordLayout(s.type).recordSize;
    if (!typed)
        out["recordSize"] = s.recordSize;
    if (s.action != vm::saAdd && s.action != vm::saUpdate) {
        // With an unknown action only the header counts, so the stored count is kept and no
        // records are read.
        out["recordCount"] = s.recordCount;
        return out;
    }
    json records = json::array();
    for (std::size_t i = 0; i < s.recordCount; ++i) {
        // Records have a fixed size, so record i starts at i * recordSize within the payload.
        const std::string_view bytes = s.payload.Chars(i * s.recordSize, s.recordSize, "record");
        if (!typed) {
            records.push_back(HexBytes(bytes));
            continue;
        }
        const vm::TRecordLayout& layout = vm::RecordLayout(s.type);
        const vm::TRecordValues values = vm::DecodeRecord(layout, bytes);
        json record;
        for (const vm::TFieldDescriptor& f : layout.fields) {
            const vm::TFieldValue& value = values.find(f.name)->second;
            // The value tells its own kind: bytes become hexadecimal text and numbers stay
            // numbers, the two forms ParseRecordValues expects.
            if (const auto* raw = std::get_if<vm::TFieldBytes>(&value))
                record[f.name] = vm::FormatFieldBytes(*raw);
            else
                record[f.name] = std::get<std::uint32_t>(value);
        }
        records.push_back(record);
    }
    out["records"] = records;
    return out;
}

// ---- records as the engine reads them -------------------------------------------------

// A text in double quotes; backslashes stay as they are (paths read as paths), quotes
// and control characters are escaped.
std::string Quoted(const std::u16string& text) {
    std::string out = "\"";
    for (const char c : vm::ToUtf8(text)) {
        if (c == '"') {
            // Tested on the UTF-8 bytes. The cast to unsigned char keeps bytes from 0x80 up, which
            // a signed char makes negative, from passing as control characters and splitting a
            // multi-byte character.
            out += "\\\"";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The predefined Windows root keys are numbered upward from 0x80000000, so the low byte serves as
// the index: 0x80000002 gives HKEY_LOCAL_MACHINE. A low byte past the table is shown as the full
// number.
std::string RootKeyName(vm::HKEY key) {
    static const char* const kNames[] = {
        "HKEY_CLASSES_ROOT",     "HKEY_CURRENT_USER",   "HKEY_LOCAL_MACHINE", "HKEY_USERS",
        "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};
    const auto number = static_cast<std::uint32_t>(key) & 0xFF;
    return number < std::size(kNames) ? kNames[number] : Hex32(static_cast<std::uint32_t>(key));
}

// One record: every field by name, text fields with their resolved text, then what the
// kind derives from its fields.
std::string RecordLine(vm::TTraceItem& item) {
    // The way a field is shown depends on its layout first, then on its name. Layout and item are
    // walked with the same index, so both must hold the fields in the same order.
    std::string line;
    const vm::TRecordLayout& layout = item.Layout();
    for (int i = 0; i < item.FieldCount(); ++i) {
        const vm::TFieldDescriptor& f = layout.fields[static_cast<std::size_t>(i)];
        const std::string name = f.name;
        if (!line.empty())
            line += "  ";
        line += name + "=";
        // Shows the text and the index behind it, for example "abc" (#3), so a line can be matched
        // with the listing of the lookup lists.
        if (f.list != 0) {
            line += Quoted(item.Text(i)) + " (#" + std::to_string(item.GetCardinal(i)) + ")";
        } else if (f.size == 16) {
            line += vm::ToUtf8(item.Text(i));
        } else if (name == "folderId") {
            // Read as a signed byte, so a stored 0xFF prints as -1 and not as 255. The name is
            // looked up only inside the known range of folder ids.
            const int id = static_cast<std::int8_t>(item.GetFolderId(i));
            line += std::to_string(id);
            if (id >= vm::kFirstFolderId && id <= vm::kLastFolderId)
                line += " (" + vm::ToUtf8(vm::CSIDLName(id)) + ")";
            else
                line += " (no such folder)";
        } else if (name.size() >= 5 && (name.ends_with("Flags") || name == "flags")) {
            // Four characters and the terminator fit the buffer, as a flags field is read as a
            // single byte.
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", item.GetByte(i));
            line += hex;
        } else {
            line += std::to_string(item.GetCardinal(i));
        }
    }
    // At most one of the four branches adds something. An item of another class ends with its
    // fields.
    if (auto* reg = dynamic_cast<vm::TTraceRegItem*>(&item))
        line += "  root=" + RootKeyName(reg->RootKey());
    else if (auto* ref = dynamic_cast<vm::TTrace2700Item*>(&item))
        line += "  root=" + RootKeyName(ref->RootKey());
    else if (auto* match = dynamic_cast<vm::TTraceOffsetMatchItem*>(&item)) {
        const std::vector<std::uint8_t> bytes = match->Pattern();
        // Written as length and bytes: a pattern of the bytes 0A and FF appears as
        // patternBytes=2:0AFF.
        line +=
            "  patternBytes=" + std::to_string(bytes.size()) + ":" +
            HexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else if (auto* master = dynamic_cast<vm::TTraceOffsetMasterItem*>(&item)) {
        line += "  matches=[";
        const vm::TTraceOffsetMatchList& matches = master->Matches();
        for (std::size_t m = 0; m < matches.size(); ++m)
            line += (m ? "," : "") + std::to_string(matches[m]->Id());
        line += "]";
    }
    return line;
}

// Loads the definitions through the engine's loader; raises what the loader raises.
void OpenDefinitions(vm::TDefFile& defs, const std::string& path) {
    // The messages leave out the path, because the handlers in Dump and Find print it in front.
    if (const std::string problem = kx::FileProblem(path); !problem.empty())
        throw FileError(problem);
    const std::u16string host = kx::ArgumentPath(path);
    // Asked before Open because the number tells a version of 0 from a damaged file. The engine
    // version "unknown" is passed to both calls, so both judge the file on the same terms.
    const int check = defs.Check(host, u"unknown");
    if (check < 1)
        throw FileError(check == 0 ? "its definitions version is 0"
                                   : "not a valid master file, or damaged");
    defs.Open(host, u"unknown");
}

void PrintRecords(vm::TDefFile& defs) {
    std::printf("\nRecords (as the engine loads them):\n");
    for (int type = 0; type < kProviderCount; ++type) {
        // The lock object lives for one round of the loop; nothing reached through it may be kept
        // for the next type.
        vm::TDefFile::TProviderLock provider(defs, type);
        const int count = provider->Count();
        std::printf("  %d %s: %d records\n", type, SectionTypeName(type).c_str(), count);
        for (int i = 0; i < count; ++i) {
            // The item is owned here and freed after its line is printed, so one record at a time
            // is held.
            const std::unique_ptr<vm::TTraceItem> item = provider->CreateItem(i);
            std::printf("    %s\n", RecordLine(*item).c_str());
        }
    }
}

// Shows a file twice over: first its header, sections and lists as decoded here, then the records
// as the loader builds them. With --json it stops after the first view, so the loader's own check
// takes no part in that output. Success returns 0 and everything else 2.
int Dump(const std::vector<std::string>& args) {
    std::string path;
    bool asJson = false;
    for (const auto& a : args) {
        if (a == "--json")
            asJson = true;
        else if (path.empty() && a.rfind('-', 0) != 0)
            path = a;
        else {
            std::fprintf(stderr, "kx defs dump: unexpected argument \"%s\"\n", a.c_str());
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "kx defs dump: usage: kx defs dump FILE [--json]\n");
        return 2;
    }
    try {
        const std::string file = ReadWholeFile(path);
        const vm::TMasterHeader h = vm::ReadMasterHeader(ByteSpan(file));
        const std::string body = file.substr(h.bodyOffset);
        // Taken over the body as it lies in the file, before decoding. A mismatch is only a
        // warning, so that a damaged file can still be looked into as far as it decodes.
        const std::uint32_t crc = vm::Crc32(0xFFFFFFFFu, body.data(), body.size());
        if (crc != h.bodyCrc)
            std::fprintf(stderr,
                         "kx defs dump: warning: body CRC %s does not match the header's %s\n",
                         Hex32(crc).c_str(), Hex32(h.bodyCrc).c_str());
        // Declared outside the inner try because the sections are read from it afterwards and its
        // size is printed further down.
        std::string plain;
        try {
            plain = DecodeBody(body);
        } catch (const vm::WideException& e) {
            // Turned into a FileError so that the message says at which stage it failed; the outer
            // handler would show the bare text of the decoder.
            throw FileError(std::string("cannot decode the body (damaged, or made with other "
                                        "passwords): ") +
                            e.what());
        }
        const std::vector<vm::TMasterSection> sections = vm::ReadSections(ByteSpan(plain));
        // An empty path means that no constant part was found. Without its lists the dump could
        // not be complete, so nothing has been printed to stdout up to here.
        const std::u16string constPath = vm::FindConstantPart(kx::ArgumentPath(path));
        if (constPath.empty())
            throw FileError(kx::MissingConstantPart(path));
        const auto lists = ReadConstantPart(constPath);

        if (asJson) {
            json root;
            root["header"] = {{"version", h.defVersion},
                              {"minEngineVersion",
                               EngineVersionText(h.minEngineVersionHigh, h.minEngineVersionLow)},
                              {"reserved", h.reserved},
                              {"extensionByte", h.extensionByte}};
            json listsJson = json::object();
            for (int type = kFirstLookupList; type <= kLastLookupList; ++type) {
                json entries = json::array();
                for (const auto& text : lists[static_cast<std::size_t>(type - kFirstLookupList)])
                    entries.push_back(EntryJson(text, type));
                listsJson[ListName(type)] = entries;
            }
            root["lists"] = listsJson;
            json sectionsJson = json::array();
            for (const vm::TMasterSection& s : sections)
                sectionsJson.push_back(SectionJson(s));
            root["sections"] = sectionsJson;
            // The document is built and turned into text before the first byte is printed, so a
            // fault on the way leaves no half-written JSON on stdout.
            std::printf("%s\n", root.dump(2).c_str());
            return 0;
        }

        std::printf("File:                    %s\n", path.c_str());
        std::printf("Definitions version:     %u\n", h.defVersion);
        std::printf("Minimum engine version:  %s (high %s, low %s)\n",
                    EngineVersionText(h.minEngineVersionHigh, h.minEngineVersionLow).c_str(),
                    Hex32(h.minEngineVersionHigh).c_str(), Hex32(h.minEngineVersionLow).c_str());
        std::printf("Header reserved:         %d\n", h.reserved);
        if (h.HasExtension())
            std::printf("Extension byte:          %u (extension of %u byte(s))\n", h.extensionByte,
                        h.extensionLength);
        else
            std::printf("Extension byte:          none (no header extension)\n");
        // The text built for a mismatch is a temporary. It lives until the end of the whole printf
        // statement, which is long enough for its c_str(). The action text in the section listing
        // relies on the same rule.
        std::printf("Body CRC:                %s (%s)\n", Hex32(h.bodyCrc).c_str(),
                    crc == h.bodyCrc ? "matches" : ("body has " + Hex32(crc)).c_str());
        std::printf("Body:                    %zu bytes, %zu decoded\n", body.size(), plain.size());
        std::printf("\nSections: %zu\n", sections.size());
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const vm::TMasterSection& s = sections[i];
            const std::string name = SectionTypeName(s.type);
            const std::string action = ActionName(s.action);
            const bool list = s.type >= kFirstLookupList && s.type <= kLastLookupList;
            std::printf("  %3zu  type %3d  %-18s %-8s", i, s.type,
                        name.empty() ? "(unknown)" : name.c_str(),
                        action.empty() ? ("action " + std::to_string(s.action)).c_str()
                                       : action.c_str());
            // The record size of a list section is the byte length of its payload, and the number
            // of strings has to be counted from the entries, as the header's count does not give
            // it.
            if (list)
                std::printf("  %u bytes, %zu strings\n", s.recordSize,
                            SplitEntries(s.payload).size());
            else
                std::printf("  record size %u, count %u\n", s.recordSize, s.recordCount);
        }
        std::printf("\nLookup lists (constant part %s):\n", vm::ToUtf8(constPath).c_str());
        for (int type = kFirstLookupList; type <= kLastLookupList; ++type) {
            const auto& texts = lists[static_cast<std::size_t>(type - kFirstLookupList)];
            std::printf("  %d %s: %zu entries\n", type, ListName(type).c_str(), texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i)
                std::printf("    %5zu  %s\n", i, EntryText(texts[i], type).c_str());
        }
        // Sends the listing out before the loader runs, so that an error on stderr appears after
        // it and not in its midst.
        std::fflush(stdout);
        vm::TDefFile defs;
        OpenDefinitions(defs, path);
        PrintRecords(defs);
        return 0;
    } catch (const FileError& e) {
        std::fprintf(stderr, "kx defs dump: %s: %s\n", path.c_str(), e.what());
    } catch (const vm::WideException& e) {
        std::fprintf(stderr, "kx defs dump: %s: %s\n", path.c_str(), e.what());
    } catch (const json::exception& e) {
        std::fprintf(stderr, "kx defs dump: %s: %s\n", path.c_str(), e.what());
    } catch (const std::bad_alloc&) {
        // Reported like the other faults, so that sizes too large for memory end in a message and
        // the exit code 2.
        std::fprintf(stderr, "kx defs dump: %s: out of memory\n", path.c_str());
    }
    return 2;
}

// An engine version as check takes it: "unknown", or up to four numbers 0..65535
// separated by dots.
bool IsEngineVersion(const std::string& text) {
    if (vm::SameText(vm::FromUtf8(text), u"unknown"))
        return true;
    int parts = 0;
    std::size_t from = 0;
    for (;;) {
        // Without a further dot find gives npos, and the minimum turns that into the end of the
        // text. "1.3" yields "1" and then "3", and the test for the end returns true. In "1." the
        // second part is empty, which is refused, as is an empty text.
        const std::size_t dot = std::min(text.find('.', from), text.size());
        const std::string part = text.substr(from, dot - from);
        // The length test also protects stoul, which throws on numbers too large for it; five
        // digits always fit.
        if (part.empty() || part.size() > 5 ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoul(part) > 65535)
            return false;
        if (++parts > 4)
            return false;
        if (dot == text.size())
            return true;
        from = dot + 1;
    }
}

// Prints the number of the loader's check alone on stdout for scripts and any explanation on
// stderr. The exit code is 0 for a result of 1 or more, 1 for a file that fails and 2 for wrong
// arguments.
int Check(const std::vector<std::string>& args) {
    std::string path;
    std::string engine = "unknown";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--engine" && i + 1 < args.size())
            engine = args[++i];
        else if (path.empty() && args[i].rfind('-', 0) != 0)
            path = args[i];
        else {
            std::fprintf(stderr, "kx defs check: unexpected argument \"%s\"\n", args[i].c_str());
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "kx defs check: usage: kx defs check FILE [--engine VERSION]\n");
        return 2;
    }
    // Judged before the file is looked at, so a mistyped version is a usage error with no number
    // on stdout.
    if (!IsEngineVersion(engine)) {
        std::fprintf(stderr,
                     "kx defs check: --engine \"%s\" is no engine version: give up to four "
                     "numbers such as 1.3.1.8, or unknown\n",
                     engine.c_str());
        return 2;
    }
    // What is no regular file is no master file either; a FIFO is never opened.
    if (const std::string problem = kx::FileProblem(path); !problem.empty()) {
        // Prints the same number as a definitions version of 0; the text on stderr tells the two
        // cases apart.
        std::printf("0\n");
        std::fflush(stdout);
        std::fprintf(stderr, "kx defs check: %s: %s\n", path.c_str(), problem.c_str());
        return 1;
    }
    vm::TDefFile defs;
    const int result = defs.Check(kx::ArgumentPath(path), vm::FromUtf8(engine));
    std::printf("%d\n", result);
    std::fflush(stdout); // the number first, then any explanation on stderr
    switch (result) {
    case 0:
        std::fprintf(stderr, "kx defs check: %s: its definitions version is 0\n", path.c_str());
        break;
    case -1:
        std::fprintf(stderr, "kx defs check: %s: not a valid master file, or damaged\n",
                     path.c_str());
        break;
    case -2:
        std::fprintf(stderr, "kx defs check: %s: needs an engine newer than %s\n", path.c_str(),
                     engine.c_str());
        break;
    default:
        break;
    }
    return result >= 1 ? 0 : 1;
}

// The file provider's index lookups, as the file and memory stages make them.
int Find(const std::vector<std::string>& args) {
    std::string path;
    // -1 means that no search option has been seen yet. The loop accepts an option only in that
    // state, so a second one ends as an unexpected argument.
    int kind = -1;
    std::string key;
    const std::pair<const char*, int> options[] = {{"--name", vm::fiName},
                                                   {"--name-only", vm::fiNameOnly},
                                                   {"--path", vm::fiFullPath},
                                                   {"--crc", vm::fiQuickCrc}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto option = std::find_if(std::begin(options), std::end(options),
                                         [&](const auto& o) { return args[i] == o.first; });
        // The value after the option is taken as it is, even if it starts with a dash. An option
        // at the very end has no value and falls through to the error.
        if (option != std::end(options) && i + 1 < args.size() && kind < 0) {
            kind = option->second;
            key = args[++i];
        } else if (path.empty() && args[i].rfind('-', 0) != 0) {
            path = args[i];
        } else {
            std::fprintf(stderr, "kx defs find: unexpected argument \"%s\"\n", args[i].c_str());
            return 2;
        }
    }
    if (path.empty() || kind < 0) {
        std::fprintf(stderr, "kx defs find: usage: kx defs find FILE --name NAME | --name-only "
                             "NAME | --path FOLDER | --crc CRC\n");
        return 2;
    }
    std::u16string wideKey = vm::FromUtf8(key);
    if (kind == vm::fiQuickCrc) {
        // The index holds unsigned decimal texts; hexadecimal is accepted too.
        const bool hex = key.rfind("0x", 0) == 0 || key.rfind("0X", 0) == 0;
        // The prefix is cut off and the base given outright, so a leading zero does not mean
        // octal: 010 is ten. "0x" alone leaves no digits and is refused.
        const std::string digits = hex ? key.substr(2) : key;
        char* end = nullptr;
        errno = 0;
        const unsigned long long crc = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
        // strtoull alone is too lenient: it stops quietly at the first odd character and takes a
        // sign, turning -1 into a huge number. Hence the tests for leftover text, overflow, the
        // 32-bit limit and a leading sign.
        if (digits.empty() || *end != '\0' || errno != 0 || crc > 0xFFFFFFFFull ||
            digits[0] == '-' || digits[0] == '+') {
            std::fprintf(stderr, "kx defs find: \"%s\" is not a CRC (0..4294967295 or 0x...)\n",
                         key.c_str());
            return 2;
        }
        // Rewrites the number in the spelling of the index, so 0xFF and 255 look up the same key.
        wideKey = vm::CrcText(static_cast<std::uint32_t>(crc));
    } else if (kind == vm::fiFullPath && (wideKey.empty() || wideKey.back() != u'\\')) {
        wideKey += u'\\'; // index keys are folders
    }
    try {
        vm::TDefFile defs;
        OpenDefinitions(defs, path);
        // Covers the search and the creation of the items, since the indexes found are used with
        // the same provider. It is declared after defs and so destroyed before it.
        vm::TDefFile::TProviderLock lock(defs, vm::ttFile);
        vm::TTraceFileProvider& files = defs.FileProvider();
        vm::TTraceIndexArray found;
        // Finding nothing is no fault: it is reported on stdout with exit code 1, apart from the 2
        // used for errors.
        if (!files.FindAll(kind, wideKey, found)) {
            std::printf("no file record under %s\n", Quoted(wideKey).c_str());
            return 1;
        }
        std::printf("%zu file record(s) under %s:\n", found.size(), Quoted(wideKey).c_str());
        for (const std::uint32_t index : found) {
            const auto item = files.NewItem(static_cast<int>(index));
            std::printf("  [%u] %s\n", index, RecordLine(*item).c_str());
        }
        return 0;
    } catch (const FileError& e) {
        std::fprintf(stderr, "kx defs find: %s: %s\n", path.c_str(), e.what());
    } catch (const vm::WideException& e) {
        std::fprintf(stderr, "kx defs find: %s: %s\n", path.c_str(), e.what());
    }
    return 2;
}

} // namespace

int CmdDefs(const std::vector<std::string>& args) {
    // With no arguments begin() + 1 would lie past the end, so the empty range from end() to end()
    // is taken. sub is then empty too and the usage text follows.
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    const std::string sub = args.empty() ? "" : args[0];
    // Each subcommand gets the arguments after its own name, and its return value is passed on
    // unchanged as the result of the command.
    if (sub == "build")
        return Build(rest);
    if (sub == "dump")
        return Dump(rest);
    if (sub == "check")
        return Check(rest);
    if (sub == "find")
        return Find(rest);
    std::fprintf(stderr, "kx defs: expected build, dump, check or find\n"
                         "  kx defs build SOURCE -o DIR\n"
                         "  kx defs dump FILE [--json]\n"
                         "  kx defs check FILE [--engine VERSION]\n"
                         "  kx defs find FILE --name NAME | --name-only NAME | --path FOLDER | "
                         "--crc CRC\n");
    return 2;
}

} // namespace kx
