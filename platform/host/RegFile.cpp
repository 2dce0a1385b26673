/*
 * Holds a registry tree in memory and moves it to and from two text formats, Wine's own and
 * regedit exports. ReadHostFile fetches the bytes, ParseRegFile picks the format by the header and
 * runs WineParser or RegeditParser, both built on TextParser; the two Format functions turn a tree
 * back into bytes, which SaveFileAtomic can store. Damaged lines go to a diagnostics callback and
 * parsing carries on, while an unknown header throws. Lookups need subkeys sorted by
 * CompareKeyNames; during parsing RegTreeBuilder may leave them unsorted until its Finish runs.
 */
#include "platform/host/RegFile.h"

#include "platform/host/Host.h"
#include "platform/host/HostFileAccess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ByteReader.h"
#include "platform/Hex.h"
#include "platform/SafeFile.h"
#include "platform/Unicode.h"

namespace vm::host {

// ---- the tree ---------------------------------------------------------------

int CompareKeyNames(std::u16string_view a, std::u16string_view b) {
    // The order is that of the lower-cased UTF-16 units, and a name that is the beginning of
    // another comes first. Lower case matters for characters between the two alphabets: '_' (0x5F)
    // sorts before 'a' (0x61), though it would sort after 'A' (0x41). Every sort and search of
    // subkeys must use this same order.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i])
            continue;
        const char16_t x = LowerChar(a[i]);
        const char16_t y = LowerChar(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Gives the first position whose name is not below childName, which is also where a new key of
// that name belongs. It is a binary search, so the subkeys must be in order.
std::size_t RegKey::LowerBound(std::u16string_view childName) const {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), childName,
                               [](const std::shared_ptr<RegKey>& k, std::u16string_view n) {
                                   return CompareKeyNames(k->name, n) < 0;
                               });
    return static_cast<std::size_t>(it - subkeys.begin());
}

std::shared_ptr<RegKey> RegKey::FindChild(std::u16string_view childName) const {
    const std::size_t i = LowerBound(childName);
    if (i < subkeys.size() && CompareKeyNames(subkeys[i]->name, childName) == 0)
        return subkeys[i];
    return nullptr;
}

RegKey& RegKey::AddChild(std::u16string_view childName, bool* created) {
    // Files list keys in sorted order, so the usual place is the end.
    std::size_t i = subkeys.size();
    // A name above the last one is appended without a search. An equal last name goes through
    // LowerBound too, so that the existing key is found instead of a second one being made.
    if (!subkeys.empty() && CompareKeyNames(subkeys.back()->name, childName) >= 0)
        i = LowerBound(childName);
    if (i < subkeys.size() && CompareKeyNames(subkeys[i]->name, childName) == 0) {
        if (created)
            *created = false;
        // An existing key keeps the spelling it was first given, even when childName differs in
        // case.
        return *subkeys[i];
    }
    auto child = std::make_shared<RegKey>(std::u16string(childName), this, hive);
    // The key lives on the heap, so this reference stays good when the vector of pointers moves or
    // grows.
    RegKey& ref = *child;
    subkeys.insert(subkeys.begin() + static_cast<std::ptrdiff_t>(i), std::move(child));
    if (created)
        *created = true;
    return ref;
}

// Takes a key that has no other parent, such as one DetachChild gave back; nothing here removes it
// from an old parent's list. On a name clash nothing changes and the result is false. The child's
// hive is left as it was.
bool RegKey::AttachChild(std::shared_ptr<RegKey> child) {
    const std::size_t i = LowerBound(child->name);
    if (i < subkeys.size() && CompareKeyNames(subkeys[i]->name, child->name) == 0)
        return false;
    child->parent = this;
    subkeys.insert(subkeys.begin() + static_cast<std::ptrdiff_t>(i), std::move(child));
    return true;
}

std::shared_ptr<RegKey> RegKey::DetachChild(std::u16string_view childName) {
    const std::size_t i = LowerBound(childName);
    if (i >= subkeys.size() || CompareKeyNames(subkeys[i]->name, childName) != 0)
        return nullptr;
    // This copy keeps the key and all below it alive after the erase; the caller then owns it.
    auto child = subkeys[i];
    subkeys.erase(subkeys.begin() + static_cast<std::ptrdiff_t>(i));
    child->parent = nullptr;
    return child;
}

// Finds a value by name without regard to case. Up to 16 values are compared one by one; above
// that a map from upper-cased name to position is used. The map is built on the first lookup that
// needs it, so a key with few values never pays for one.
std::size_t RegKey::ValuePosition(std::u16string_view valueName) const {
    constexpr std::size_t kLinearSearchLimit = 16;
    if (values.size() <= kLinearSearchLimit) {
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i].name.size() == valueName.size() && SameText(values[i].name, valueName))
                return i;
        return std::u16string_view::npos;
    }
    // A count that differs from the number of values marks the map as out of date. Code that
    // changes the values without changing their number must clear the map itself.
    if (valueIndex_.size() != values.size()) {
        valueIndex_.clear();
        for (std::size_t i = 0; i < values.size(); ++i)
            valueIndex_.emplace(UpperText(values[i].name), i);
    }
    const auto it = valueIndex_.find(UpperText(valueName));
    // The position is checked against the values themselves, so an entry that no longer fits is
    // answered as not found instead of giving another value.
    if (it == valueIndex_.end() || it->second >= values.size() ||
        !SameText(values[it->second].name, valueName))
        return std::u16string_view::npos;
    return it->second;
}

const RegValue* RegKey::FindValue(std::u16string_view valueName) const {
    const std::size_t i = ValuePosition(valueName);
    return i == std::u16string_view::npos ? nullptr : &values[i];
}

// A value that exists keeps its place and the spelling of its name; only type and data are
// replaced. A new one goes to the end, so values stay in the order they were first set.
void RegKey::SetValue(std::u16string_view valueName, DWORD type, std::vector<BYTE> data) {
    if (const std::size_t i = ValuePosition(valueName); i != std::u16string_view::npos) {
        values[i].type = type;
        values[i].data = std::move(data);
        return;
    }
    values.push_back(RegValue{std::u16string(valueName), type, std::move(data)});
    // Kept up to date while it covers every other value.
    if (!valueIndex_.empty() && valueIndex_.size() + 1 == values.size())
        valueIndex_.emplace(UpperText(valueName), values.size() - 1);
}

bool RegKey::DeleteValue(std::u16string_view valueName) {
    const std::size_t i = ValuePosition(valueName);
    if (i == std::u16string_view::npos)
        return false;
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
    // Erasing moves every later value down by one, which makes the stored positions wrong.
    valueIndex_.clear();
    return true;
}

void RegKey::ClearValues() {
    values.clear();
    valueIndex_.clear();
}

// Finds or makes a child while a file is read, without inserting into the middle of a long list
// for each name out of order. The first such new name under a parent opens a Pending entry; from
// then on new keys are appended unsorted and remembered by lower-cased name. Until Finish runs,
// that parent must not be searched with FindChild or LowerBound.
RegKey& RegTreeBuilder::Child(RegKey& parent, std::u16string_view childName, bool* created) {
    auto it = pending_.find(&parent);
    if (it == pending_.end()) {
        // In order (the usual case in files), or already there: the key's own search.
        if (parent.subkeys.empty() || CompareKeyNames(parent.subkeys.back()->name, childName) < 0)
            return parent.AddChild(childName, created);
        if (auto existing = parent.FindChild(childName)) {
            if (created)
                *created = false;
            return *existing;
        }
        // Records how many subkeys are in order at this point. With "a" and "c" present and "b"
        // arriving, that is 2, and the list becomes a, c, b until Finish.
        it = pending_.emplace(&parent, Pending{parent.subkeys.size(), {}}).first;
    } else {
        Pending& p = it->second;
        const auto sortedEnd = parent.subkeys.begin() + static_cast<std::ptrdiff_t>(p.sorted);
        const auto at =
            std::lower_bound(parent.subkeys.begin(), sortedEnd, childName,
                             [](const std::shared_ptr<RegKey>& k, std::u16string_view n) {
                                 return CompareKeyNames(k->name, n) < 0;
                             });
        // The first p.sorted keys can still be searched by halves; those appended after them are
        // found only through the map below.
        if (at != sortedEnd && CompareKeyNames((*at)->name, childName) == 0) {
            if (created)
                *created = false;
            return **at;
        }
        if (const auto found = p.added.find(LowerText(childName)); found != p.added.end()) {
            if (created)
                *created = false;
            return *found->second;
        }
    }
    auto child = std::make_shared<RegKey>(std::u16string(childName), &parent, parent.hive);
    RegKey& ref = *child;
    parent.subkeys.push_back(std::move(child));
    // The map holds a bare pointer; the parent's subkeys own the key. A key must therefore not be
    // removed while its entry is pending.
    it->second.added.emplace(LowerText(childName), &ref);
    if (created)
        *created = true;
    return ref;
}

// Sorts each parent that took keys out of order, once, and forgets the pending entries. It must
// run before anything searches or removes keys, and it may be called repeatedly: with nothing
// pending it does nothing.
void RegTreeBuilder::Finish() {
    for (auto& [key, pending] : pending_)
        std::stable_sort(key->subkeys.begin(), key->subkeys.end(),
                         [](const std::shared_ptr<RegKey>& a, const std::shared_ptr<RegKey>& b) {
                             return CompareKeyNames(a->name, b->name) < 0;
                         });
    pending_.clear();
}

ULONGLONG NowFileTime() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // File times count units of 100 ns, so one second after 1970 is 10,000,000 ticks on top of the
    // offset.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return kTicksTo1970 + static_cast<ULONGLONG>(ticks);
}

namespace {

// 256 shifted by 20 is 268,435,456 bytes. ReadHostFile holds both the reported size and the bytes
// actually read against it.
constexpr off_t kMaxRegFileSize = off_t{256} << 20;

// ---- shared helpers ---------------------------------------------------------

template <class Char> bool IsBlank(Char c) {
    // CR counts as a blank, so stray ones before a line's end do not make the line damaged where
    // blanks are skipped.
    return c == ' ' || c == '\t' || c == '\r';
}

template <class Char> void SkipBlanks(std::basic_string_view<Char> s, std::size_t& pos) {
    while (pos < s.size() && IsBlank(s[pos]))
        ++pos;
}

template <class Char>
bool StartsWith(std::basic_string_view<Char> s, std::size_t pos, const char* lit) {
    const std::size_t n = std::strlen(lit);
    // The first test keeps the subtraction from wrapping when pos lies beyond the end. The
    // comparison is exact, so "DWORD:" does not match "dword:".
    if (pos > s.size() || s.size() - pos < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (s[pos + i] != static_cast<Char>(static_cast<unsigned char>(lit[i])))
            return false;
    return true;
}

// The "xx,xx,..." list of hex bytes, from `pos` to the end of the line. `continues` tells
// whether the line ends with a backslash (the list goes on on the next line).
template <class Char>
bool ParseHexBytes(std::basic_string_view<Char> s, std::size_t pos, std::vector<BYTE>& out,
                   bool& continues) {
    continues = false;
    for (;;) {
        SkipBlanks(s, pos);
        if (pos >= s.size())
            return true;
        // Only blanks may follow the backslash. "01,02,\" gives two bytes and continues = true,
        // while "01,\x" is refused.
        if (s[pos] == '\\') {
            ++pos;
            SkipBlanks(s, pos);
            continues = true;
            return pos >= s.size();
        }
        ULONGLONG byte = 0;
        if (!ReadHexNumber(s, pos, 2, byte))
            return false;
        out.push_back(static_cast<BYTE>(byte));
        SkipBlanks(s, pos);
        // The comma is optional, so a list may end with or without one, and "01 02" is read as two
        // bytes.
        if (pos < s.size() && s[pos] == ',')
            ++pos;
    }
}

void AppendUtf16(std::vector<BYTE>& out, std::u16string_view text, bool terminate) {
    out.reserve(out.size() + (text.size() + 1) * 2);
    // Low byte first, whatever the host's own byte order: "A" with its terminator becomes 41 00 00
    // 00.
    for (char16_t c : text) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
}

// A line splitter over either text form, counting lines from 1.
template <class Char> class Lines {
public:
    explicit Lines(std::basic_string_view<Char> text) : text_(text) {}
    bool Next(std::basic_string_view<Char>& line) {
        // A newline at the very end of the text starts no further line, and an empty text has
        // none. The position may be one past the size after a last line without a newline, hence
        // >= here.
        if (pos_ >= text_.size())
            return false;
        std::size_t end = text_.find(static_cast<Char>('\n'), pos_);
        if (end == std::basic_string_view<Char>::npos)
            end = text_.size();
        line = text_.substr(pos_, end - pos_);
        // Takes off one CR only, the one of a CR LF line end; any others stay part of the line.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos_ = end + 1;
        ++number_;
        return true;
    }
    // Looks at the next line without taking it.
    bool Peek(std::basic_string_view<Char>& line) const {
        // The copy holds just a view and two numbers, so looking ahead is cheap and leaves
        // position and line number alone.
        Lines copy = *this;
        return copy.Next(line);
    }
    int Number() const { return number_; }

private:
    std::basic_string_view<Char> text_;
    std::size_t pos_ = 0;
    int number_ = 0;
};

// Reads a hex list that may continue over following lines. A following line that does not
// read as hex is not taken, so that a damaged value does not swallow the next key.
template <class Char>
bool ParseHexValue(std::basic_string_view<Char> line, std::size_t pos, Lines<Char>& lines,
                   std::vector<BYTE>& out) {
    bool continues = false;
    if (!ParseHexBytes(line, pos, out, continues))
        return false;
    while (continues) {
        std::basic_string_view<Char> next;
        if (!lines.Peek(next))
            return true; // a trailing backslash at the end of the file
        std::size_t p = 0;
        SkipBlanks(next, p);
        if (p >= next.size()) {
            lines.Next(next); // an empty continuation line ends the list
            return true;
        }
        // Refusing before the line is taken leaves a following "name"= or [key] line to the
        // parser's main loop, which reads it in its own right. The unfinished value itself is
        // dropped by the caller.
        if (HexDigitValue(next[p]) < 0)
            return false;
        lines.Next(next);
        if (!ParseHexBytes(next, p, out, continues))
            return false;
    }
    return true;
}

std::string Where(const std::string& file, int line) {
    return file + ":" + std::to_string(line) + ": ";
}

// Splits a key path on backslashes; false when a component is empty, too long, or the
// path too deep.
bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>& parts,
                  std::string& reason) {
    parts.clear();
    // An empty path names the root itself and gives no parts.
    if (path.empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(u'\\', start);
        const auto part =
            path.substr(start, end == std::u16string_view::npos ? path.npos : end - start);
        // Both a doubled backslash and one at either end land here, as they leave nothing between
        // two separators.
        if (part.empty()) {
            reason = "empty key name in path";
            return false;
        }
        if (part.size() > kMaxKeyNameLength) {
            reason = "key name longer than 255 characters";
            return false;
        }
        // The parts are views into the path, so they are good only as long as the caller's string
        // is.
        parts.push_back(part);
        // The bound also limits how deep the writers recurse over a tree read from a file, since
        // they call themselves once per level.
        if (parts.size() > kMaxKeyDepth) {
            reason = "key path deeper than 512 levels";
            return false;
        }
        if (end == std::u16string_view::npos)
            return true;
        start = end + 1;
    }
}

// ---- values and keys, common to both text forms ---------------------------------

// Where the two forms' value syntax differs.
template <class Char> struct ValueSyntax {
    // Reads a quoted string from just after its opening quote; returns the position after
    // the closing quote, or npos when the line ends first.
    std::size_t (*readString)(std::basic_string_view<Char> s, std::size_t pos,
                              std::u16string& out) = nullptr;
    bool typedStrings = false;   // Wine: str:"..." and str(N):"..."
    bool deleteMarker = false;   // regedit: "name"=- removes the value
    bool ansiHexStrings = false; // REGEDIT4: the hex bytes of string types are ANSI text
};

// One value line as read: the value it sets, or (remove) the name of the value it deletes.
struct DecodedValue {
    RegValue value;
    bool remove = false;
};

// The rest of a quoted string value, from just after its opening quote.
template <class Char>
const char* DecodeString(std::basic_string_view<Char> line, std::size_t pos, DWORD type,
                         const ValueSyntax<Char>& syntax, RegValue& value) {
    std::u16string text;
    std::size_t after = syntax.readString(line, pos, text);
    if (after == std::basic_string_view<Char>::npos)
        return "unterminated string";
    SkipBlanks(line, after);
    // Text after the closing quote makes the whole value damaged, since it often means a quote
    // inside the string was not escaped.
    if (after != line.size())
        return "unexpected text after string";
    value.type = type;
    // The terminator is not in the file's text and is added here. The Wine writer leaves out one
    // final NUL to match: the units a, 0, 0 are written as "a\0" and come back as a, 0, 0.
    AppendUtf16(value.data, text, true);
    return nullptr;
}

// A `"name"=data` or `@=data` line (its first character is the quote or the '@'), with
// the continuation lines a hex list runs over.
// Returns nullptr and fills `out`, or the reason the line is damaged. Every number read is
// bounded: types and dwords by 8 hex digits, bytes by 2, names by kMaxValueNameLength.
template <class Char>
const char* DecodeValue(std::basic_string_view<Char> line, Lines<Char>& lines,
                        const ValueSyntax<Char>& syntax, DecodedValue& out) {
    RegValue& value = out.value;
    // For '@' the name stays empty, which is how the default value is stored; the writers turn an
    // empty name back into '@'.
    std::size_t p = 1; // after '@', the default value's name
    if (line[0] == '"') {
        p = syntax.readString(line, 1, value.name);
        if (p == std::basic_string_view<Char>::npos)
            return "unterminated value name";
        if (value.name.size() > kMaxValueNameLength)
            return "value name too long";
    }
    SkipBlanks(line, p);
    if (p >= line.size() || line[p] != '=')
        return "missing '=' after value name";
    ++p;
    SkipBlanks(line, p);

    // Must come before the type tests, which would call the lone '-' an unknown value type.
    if (syntax.deleteMarker && p < line.size() && line[p] == '-') {
        ++p;
        SkipBlanks(line, p);
        if (p != line.size())
            return "unexpected text after '-'";
        out.remove = true;
        return nullptr;
    }
    if (p < line.size() && line[p] == '"')
        return DecodeString(line, p + 1, REG_SZ, syntax, value);
    if (syntax.typedStrings && StartsWith(line, p, "str:\""))
        return DecodeString(line, p + 5, REG_SZ, syntax, value);
    if (syntax.typedStrings && StartsWith(line, p, "str(")) {
        p += 4;
        ULONGLONG t = 0;
        // The type is a hexadecimal number: str(2) is REG_EXPAND_SZ, and str(10) would be type 16.
        if (!ReadHexNumber(line, p, 8, t) || !StartsWith(line, p, "):\""))
            return "bad str(N) value type";
        return DecodeString(line, p + 3, static_cast<DWORD>(t), syntax, value);
    }
    if (StartsWith(line, p, "dword:")) {
        p += 6;
        ULONGLONG v = 0;
        // The comma operator skips trailing blanks first, so that only other text after the number
        // counts as damage.
        if (!ReadHexNumber(line, p, 8, v) || (SkipBlanks(line, p), p != line.size()))
            return "bad dword value";
        value.type = REG_DWORD;
        // Stored low byte first, as registry data holds it: dword:1f gives 1F 00 00 00.
        for (int i = 0; i < 4; ++i)
            value.data.push_back(static_cast<BYTE>(v >> (8 * i)));
        return nullptr;
    }
    if (!StartsWith(line, p, "hex:") && !StartsWith(line, p, "hex("))
        return "unknown value type";
    value.type = REG_BINARY;
    // The test above matched four characters, so this index lies within the line.
    if (line[p + 3] == '(') {
        p += 4;
        ULONGLONG t = 0;
        if (!ReadHexNumber(line, p, 8, t) || !StartsWith(line, p, "):"))
            return "bad hex(N) value type";
        value.type = static_cast<DWORD>(t);
        p += 2;
    } else {
        p += 4;
    }
    if (!ParseHexValue(line, p, lines, value.data))
        return "bad hex data";
    // REGEDIT4 string bytes are widened to UTF-16, so that the tree holds one form whatever the
    // source: 41 00 becomes 41 00 00 00. The terminator is already among the bytes, so none is
    // added. Plain "hex:" data is binary and stays as it is.
    if (syntax.ansiHexStrings &&
        (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)) {
        const std::u16string text = FromCodePage(
            std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()),
            1252);
        value.data.clear();
        AppendUtf16(value.data, text, false);
    }
    return nullptr;
}

// What the two parsers share: the lines, where damage is reported, the key that value
// lines go to, and the reading of those value lines.
template <class Char> class TextParser {
protected:
    // Text, file name, root, diagnostics and info are held by view or reference and must outlive
    // the parser, which ParseRegFile runs as a temporary.
    TextParser(std::basic_string_view<Char> text, const std::string& file, RegKey& root,
               const RegDiagnostics& diagnostics, RegFileInfo& info, ValueSyntax<Char> syntax,
               const char* noKeyReason)
        : lines_(text), file_(file), root_(root), diagnostics_(diagnostics), info_(info),
          syntax_(syntax), noKeyReason_(noKeyReason) {}

    void Damaged(const std::string& reason, int line = 0) {
        if (diagnostics_)
            diagnostics_(Where(file_, line ? line : lines_.Number()) + reason);
    }

    // The keys of parts_ below the root, made where missing; new ones get `time`.
    RegKey& AddKeys(ULONGLONG time) {
        // With no parts this is the root. Keys that already exist keep their time; only the ones
        // made on the way get the new one.
        RegKey* key = &root_;
        for (auto part : parts_) {
            bool created = false;
            key = &tree_.Child(*key, part, &created);
            if (created)
                key->lastWrite = time;
        }
        return *key;
    }

    void Value(std::basic_string_view<Char> line) {
        // A hex list may run over further lines: damage is reported at the first.
        const int first = lines_.Number();
        // No key is current before the first key line, after a damaged one, or after one that
        // deletes a key. Its values are reported and dropped, so that they do not land in the key
        // before it.
        if (!key_)
            return Damaged(sawSection_ ? noKeyReason_ : "value before any key");
        DecodedValue decoded;
        // The value is built apart from the tree, so a line found damaged halfway leaves the key
        // as it was.
        if (const char* reason = DecodeValue(line, lines_, syntax_, decoded))
            return Damaged(reason, first);
        RegValue& v = decoded.value;
        if (decoded.remove)
            key_->DeleteValue(v.name);
        else
            key_->SetValue(v.name, v.type, std::move(v.data));
    }

    Lines<Char> lines_;
    const std::string& file_;
    RegKey& root_;
    const RegDiagnostics& diagnostics_;
    RegFileInfo& info_;
    const ValueSyntax<Char> syntax_;
    const char* const noKeyReason_; // a value line under a key line that was not taken
    RegKey* key_ = nullptr;
    bool sawSection_ = false;
    std::vector<std::u16string_view> parts_;
    RegTreeBuilder tree_; // sorts what it added when the parser goes
};

// ---- Wine's text format -----------------------------------------------------

// Wine's string escapes: \a \b \e \f \n \r \t \v, \x with 1 to 4 hex digits (one UTF-16
// code unit), 1 to 3 octal digits, any other character taken as itself. Wine writes only
// ASCII; raw bytes above 127 are read as UTF-8. Returns the position after `end`, or npos
// when the string is not terminated.
std::size_t ParseWineString(std::string_view s, std::size_t pos, char end, std::u16string& out) {
    while (pos < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c == static_cast<unsigned char>(end))
            return pos + 1;
        if (c >= 0x80) {
            std::size_t runEnd = pos;
            while (runEnd < s.size() && static_cast<unsigned char>(s[runEnd]) >= 0x80)
                ++runEnd;
            // The whole run is converted at once, because a character's UTF-8 bytes must not be
            // split.
            out += FromUtf8(s.substr(pos, runEnd - pos));
            pos = runEnd;
            continue;
        }
        if (c != '\\') {
            out.push_back(static_cast<char16_t>(c));
            ++pos;
            continue;
        }
        if (++pos >= s.size())
            return std::string_view::npos;
        const char e = s[pos];
        // The C escapes, and what each stands for.
        static constexpr std::string_view kLetters = "abefnrtv";
        static constexpr char16_t kUnits[] = {u'\a', u'\b', 0x1B,  u'\f',
                                              u'\n', u'\r', u'\t', u'\v'};
        if (const std::size_t letter = kLetters.find(e); letter != kLetters.npos) {
            out.push_back(kUnits[letter]);
            ++pos;
            continue;
        }
        if (e == 'x') {
            ++pos;
            ULONGLONG v = 0;
            int n = 0;
            // Up to four digits are taken greedily: \xe9 before "z" is U+00E9, but before "a" it
            // would read as U+0E9A. The writer therefore pads to four digits when a hex digit
            // follows.
            for (; n < 4 && pos < s.size() && HexDigitValue(s[pos]) >= 0; ++pos, ++n)
                v = v * 16 + static_cast<ULONGLONG>(HexDigitValue(s[pos]));
            // Without a digit after it, \x is just the letter x.
            out.push_back(n ? static_cast<char16_t>(v) : u'x');
            continue;
        }
        if (e >= '0' && e <= '7') {
            unsigned v = 0;
            // At most three digits, so the largest value is \777 = 511, which fits a UTF-16 unit.
            // \0 gives a NUL that stays in the string.
            for (int n = 0; n < 3 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++n)
                v = v * 8 + static_cast<unsigned>(s[pos++] - '0');
            out.push_back(static_cast<char16_t>(v));
            continue;
        }
        // Any other escaped character stands for itself (\\, \", \[, \]); a non-ASCII
        // one is left to the UTF-8 reading above.
        if (static_cast<unsigned char>(e) < 0x80) {
            out.push_back(static_cast<char16_t>(e));
            ++pos;
        }
    }
    return std::string_view::npos;
}

ValueSyntax<char> WineValueSyntax() {
    ValueSyntax<char> s;
    // A lambda without captures turns into the plain function pointer that readString needs. It
    // fixes the end mark to a quote; section names call the same function with ']'.
    s.readString = [](std::string_view line, std::size_t pos, std::u16string& out) {
        return ParseWineString(line, pos, '"', out);
    };
    s.typedStrings = true;
    return s;
}

class WineParser : TextParser<char> {
public:
    WineParser(std::string_view text, const std::string& file, RegKey& root,
               const RegDiagnostics& diagnostics, RegFileInfo& info)
        : TextParser(text, file, root, diagnostics, info, WineValueSyntax(),
                     "value under a damaged key") {}

    void Run() {
        std::string_view line;
        lines_.Next(line); // the header, checked by the caller
        while (lines_.Next(line)) {
            std::size_t p = 0;
            SkipBlanks(line, p);
            line.remove_prefix(p);
            if (line.empty())
                continue;
            // The first character after the blanks decides what a line is. An unknown one is
            // reported but keeps the current key, so the value lines after it still count.
            switch (line[0]) {
            case '[':
                Section(line);
                break;
            case '@':
            case '"':
                Value(line);
                break;
            case '#':
                Option(line);
                break;
            case ';':
                // Only the first such line with a name counts, and the 24 characters cut off are
                // the length of the matched text.
                if (info_.relativeTo.empty() && StartsWith(line, 0, ";; All keys relative to ")) {
                    // Further CRs before the line's end are no part of the root's name: the
                    // writer ends the line with LF alone, and reading it back would drop one.
                    std::string_view root = line.substr(24);
                    while (!root.empty() && root.back() == '\r')
                        root.remove_suffix(1);
                    info_.relativeTo = std::string(root);
                }
                break;
            default:
                Damaged("unrecognised line");
            }
        }
    }

private:
    void Section(std::string_view line) {
        sawSection_ = true;
        // Cleared before anything can fail, so that values under a damaged header are not added to
        // the previous key.
        key_ = nullptr;
        std::u16string path;
        const std::size_t after = ParseWineString(line, 1, ']', path);
        if (after == std::string_view::npos)
            return Damaged("unterminated key name");
        std::size_t p = after;
        SkipBlanks(line, p);
        ULONGLONG seconds = 0;
        bool haveTime = false;
        while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
            // Tested before the next digit is added, so the number stays below 43 billion and
            // neither this sum nor the conversion to ticks can overflow 64 bits.
            if (seconds > 0xFFFFFFFFull)
                return Damaged("bad time stamp after key name");
            seconds = seconds * 10 + static_cast<ULONGLONG>(line[p++] - '0');
            haveTime = true;
        }
        SkipBlanks(line, p);
        if (p != line.size())
            return Damaged("unexpected text after key name");
        std::string reason;
        // The path is checked as a whole before any key is made, so a bad part near its end leaves
        // no half-made branch behind.
        if (!SplitKeyPath(path, parts_, reason))
            return Damaged(reason);
        // A header without a time stamp gives 0. A "#time=" line that follows replaces this
        // whole-second value by the exact one.
        const ULONGLONG time = haveTime ? kTicksTo1970 + seconds * kTicksPerSecond : 0;
        RegKey& key = AddKeys(time);
        // AddKeys sets the time on new keys only, but this header speaks for the key itself, so
        // one that was made earlier as the parent of another gets its own time here.
        key.lastWrite = time;
        key_ = &key;
    }

    void Option(std::string_view line) {
        if (!key_) {
            // The architecture is a property of the file, so it counts only ahead of the first key
            // line.
            if (!sawSection_ && StartsWith(line, 0, "#arch=")) {
                // As for the relative root: CRs before the line's end are no part of it.
                std::string_view arch = line.substr(6);
                while (!arch.empty() && arch.back() == '\r')
                    arch.remove_suffix(1);
                info_.arch = std::string(arch);
            }
            return; // other options before a key, or under a damaged one, mean nothing
        }
        if (StartsWith(line, 0, "#time=")) {
            std::size_t p = 6;
            ULONGLONG t = 0;
            // Up to 16 digits, a full 64-bit count of 100 ns ticks, with nothing but blanks after
            // it.
            if (!ReadHexNumber(line, p, 16, t) || (SkipBlanks(line, p), p != line.size()))
                return Damaged("bad #time line");
            key_->lastWrite = t;
        } else if (StartsWith(line, 0, "#class=\"")) {
            std::u16string cls;
            const std::size_t after = ParseWineString(line, 8, '"', cls);
            if (after == std::string_view::npos)
                return Damaged("unterminated #class string");
            key_->className = std::move(cls);
        } else if (line == "#link" || StartsWith(line, 0, "#link ")) {
            key_->isLink = true;
        }
        // Unknown options are ignored, as Wine ignores them.
    }
};

// ---- regedit exports --------------------------------------------------------

// Regedit escapes only \\ and \"; any other backslash stands for itself.
std::size_t ParseRegeditString(std::u16string_view s, std::size_t pos, std::u16string& out) {
    while (pos < s.size()) {
        const char16_t c = s[pos];
        if (c == u'"')
            return pos + 1;
        // The pair is taken as one step, so in "a\\" the second backslash cannot escape the
        // closing quote. A path written with single backslashes, such as C:\new, keeps its \n as
        // two characters.
        if (c == u'\\' && pos + 1 < s.size() && (s[pos + 1] == u'\\' || s[pos + 1] == u'"')) {
            out.push_back(s[pos + 1]);
            pos += 2;
            continue;
        }
        out.push_back(c);
        ++pos;
    }
    return std::u16string_view::npos;
}

ValueSyntax<char16_t> RegeditValueSyntax(bool regedit4) {
    ValueSyntax<char16_t> s;
    s.readString = ParseRegeditString;
    s.deleteMarker = true;
    // REGEDIT4 files hold the text of string types in the ANSI code page.
    s.ansiHexStrings = regedit4;
    return s;
}

class RegeditParser : TextParser<char16_t> {
public:
    // The value syntax is chosen from info.regedit4 during construction, so ParseRegFile must set
    // that field first.
    RegeditParser(std::u16string_view text, const std::string& file, RegKey& root,
                  const RegDiagnostics& diagnostics, RegFileInfo& info)
        : TextParser(text, file, root, diagnostics, info, RegeditValueSyntax(info.regedit4),
                     "value under a damaged or deleted key") {}

    void Run() {
        std::u16string_view line;
        lines_.Next(line); // the header
        while (lines_.Next(line)) {
            std::size_t p = 0;
            SkipBlanks(line, p);
            line.remove_prefix(p);
            if (line.empty() || line[0] == ';' || line[0] == '#')
                continue;
            if (line[0] == '[')
                Section(line);
            else if (line[0] == '@' || line[0] == '"')
                Value(line);
            else
                Damaged("unrecognised line");
        }
    }

private:
    void Section(std::u16string_view line) {
        sawSection_ = true;
        key_ = nullptr;
        // The last ']' closes the name, so that names may hold one: "[HKEY_X\a]b]" gives the path
        // HKEY_X\a]b.
        const std::size_t close = line.rfind(u']');
        if (close == std::u16string_view::npos)
            return Damaged("unterminated key name");
        std::size_t p = close + 1;
        SkipBlanks(line, p);
        if (p != line.size())
            return Damaged("unexpected text after key name");
        std::u16string_view path = line.substr(1, close - 1);
        const bool remove = !path.empty() && path[0] == u'-';
        if (remove)
            path.remove_prefix(1);
        // Full key names start with a root key's name: "[--X]" is no removal of "-X".
        if (remove && !path.empty() && path[0] == u'-')
            return Damaged("key name starts with \"-\"");
        while (!path.empty() && path.back() == u'\\')
            path.remove_suffix(1);
        if (path.empty())
            return Damaged("empty key name");
        // The first key named in the file, even in a removal, becomes the path that the tree's
        // root stands for, unless one was already set. Later keys must be that key or lie below
        // it.
        if (info_.exportRoot.empty())
            info_.exportRoot = std::u16string(path);
        std::u16string_view rel;
        const std::u16string_view rootPath = info_.exportRoot;
        if (SameText(path, rootPath)) {
            rel = {};
        } else if (path.size() > rootPath.size() && path[rootPath.size()] == u'\\' &&
                   StartsWithText(rootPath, path)) {
            rel = path.substr(rootPath.size() + 1);
        } else {
            return Damaged("key outside " + ToUtf8(rootPath));
        }
        std::string reason;
        if (!SplitKeyPath(rel, parts_, reason))
            return Damaged(reason);
        if (remove) {
            // Finishing also drops the builder's pointers to keys, some of which the removal below
            // may destroy.
            tree_.Finish(); // the search below needs every key in order
            if (parts_.empty()) {
                // The root cannot be detached from anything, so it is emptied and stays as an
                // empty key.
                root_.subkeys.clear();
                root_.ClearValues();
                return;
            }
            RegKey* parent = &root_;
            for (std::size_t i = 0; i + 1 < parts_.size() && parent; ++i)
                parent = parent->FindChild(parts_[i]).get();
            // Removing a key that is not there is no error. The current key stays unset either
            // way, so value lines under a removal are reported.
            if (parent)
                parent->DetachChild(parts_.back());
            return;
        }
        key_ = &AddKeys(now_);
    }

    // Regedit files hold no times, so all keys made by one parse share the moment the parser was
    // built.
    ULONGLONG now_ = NowFileTime();
};

std::string_view FirstLine(std::string_view bytes) {
    // Without a newline find gives npos and the whole text is the first line.
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

std::u16string_view FirstLine(std::u16string_view text) {
    std::u16string_view line = text.substr(0, text.find(u'\n'));
    // More forgiving than the form for bytes above: blanks at the end of a regedit header are
    // dropped, where that one takes off a single CR.
    while (!line.empty() && IsBlank(line.back()))
        line.remove_suffix(1);
    return line;
}

// ---- writers ----------------------------------------------------------------

void AppendHex2(std::string& out, unsigned v) {
    static const char digits[] = "0123456789abcdef";
    out.push_back(digits[(v >> 4) & 0xF]);
    out.push_back(digits[v & 0xF]);
}

std::string HexNumber(ULONGLONG v, int minDigits = 1) {
    char buf[32];
    // The width only pads: 0x1f gives "1f" with one digit asked for and "0000001f" with eight. A
    // larger number is not cut, and 16 digits fit the buffer well.
    std::snprintf(buf, sizeof buf, "%0*llx", minDigits, static_cast<unsigned long long>(v));
    return buf;
}

// Wine's string escaping: \\ and the two given quote characters escaped; control
// characters as C escapes or octal; everything above 127 as \x (four digits when a hex
// digit follows). A NUL that ends the text is left out. Returns the characters written.
std::size_t DumpWineString(std::string& out, std::u16string_view s, char q1, char q2,
                           bool dropFinalNul) {
    static const char escapes[33] = ".......abtnvfr.............e....";
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        const bool hasNext = i + 1 < s.size();
        if (c > 127) {
            const char16_t n = hasNext ? s[i + 1] : 0;
            out += "\\x";
            // The reader takes up to four digits, so a hex digit that follows would be read as
            // part of the number. U+00E9 before "a" is written \x00e9a, before "z" just \xe9z.
            out += HexNumber(c, hasNext && n < 128 && HexDigitValue(n) >= 0 ? 4 : 1);
            continue;
        }
        if (c < 32) {
            if (c == 0 && !hasNext && dropFinalNul)
                continue;
            out.push_back('\\');
            if (escapes[c] != '.') {
                out.push_back(escapes[c]);
            } else {
                char buf[8];
                // The same care for octal, which takes up to three digits: unit 1 before "5"
                // becomes \0015, before "9" just \19, since 9 is no octal digit.
                const bool digitNext = hasNext && s[i + 1] >= u'0' && s[i + 1] <= u'7';
                std::snprintf(buf, sizeof buf, digitNext ? "%03o" : "%o", static_cast<unsigned>(c));
                out += buf;
            }
            continue;
        }
        if (c == u'\\' || c == static_cast<char16_t>(q1) || c == static_cast<char16_t>(q2))
            out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out.size() - start;
}

// The data's UTF-16 code units; an odd last byte is no unit.
std::u16string UnitsOf(const std::vector<BYTE>& data) {
    return TByteReader(data).Utf16(0, data.size() / 2, "value data");
}

bool IsTerminatedString(const RegValue& v) {
    const auto& d = v.data;
    // Data that is empty, of odd length or without a final zero unit fails, and the writers then
    // use hex. A quoted string would come back with a terminator that the data never had.
    return d.size() >= 2 && d.size() % 2 == 0 && d[d.size() - 1] == 0 && d[d.size() - 2] == 0;
}

void WriteWineValue(std::string& out, const RegValue& v) {
    std::size_t count;
    if (!v.name.empty()) {
        out.push_back('"');
        count = 1 + DumpWineString(out, v.name, '"', '"', false);
        out += "\"=";
        count += 2;
    } else {
        out += "@=";
        count = 2;
    }
    // Only data that a quoted string gives back unchanged is written as one; the rest falls
    // through to the hex form with its type number, as does a REG_DWORD that is not four bytes
    // long.
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) &&
        IsTerminatedString(v)) {
        if (v.type != REG_SZ)
            out += "str(" + HexNumber(v.type) + "):";
        out.push_back('"');
        DumpWineString(out, UnitsOf(v.data), '"', '"', true);
        out += "\"\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        const DWORD dw = TByteReader(v.data).U32(0, "dword value");
        out += "dword:" + HexNumber(dw, 8) + "\n";
        return;
    }
    const std::string prefix = v.type == REG_BINARY ? "hex:" : "hex(" + HexNumber(v.type) + "):";
    out += prefix;
    count += prefix.size();
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        AppendHex2(out, v.data[i]);
        count += 2;
        if (i + 1 < v.data.size()) {
            out.push_back(',');
            // Breaks after the comma that takes the line past 76 characters. After "@=hex:" the
            // count starts at 6 and grows by 3 a byte, so the first line holds 24 bytes (78).
            // Later lines start at 2 for their indent and hold 25 (77).
            if (++count > 76) {
                out += "\\\n  ";
                count = 2;
            }
        }
    }
    out.push_back('\n');
}

// Climbs to the child of the base first and writes names on the way back, so they come out from
// the top down. The base's own name is left out, and the separator is a doubled backslash because
// the reader undoes escapes before it splits the path.
void DumpWinePath(std::string& out, const RegKey& key, const RegKey& base) {
    if (key.parent && key.parent != &base) {
        DumpWinePath(out, *key.parent, base);
        out += "\\\\";
    }
    DumpWineString(out, key.name, '[', ']', false);
}

// Writes a key and then its subkeys, parents first. A volatile key is left out with everything
// below it, and so is a subkey of another hive than the base's.
void WriteWineKey(std::string& out, const RegKey& key, const RegKey& base) {
    if (key.isVolatile)
        return;
    bool hasSubkeys = false;
    for (const auto& k : key.subkeys)
        hasSubkeys = hasSubkeys || k->hive == base.hive;
    // As Wine does: a key with subkeys and nothing else of its own is implied by them.
    if (!key.values.empty() || !hasSubkeys || !key.className.empty() || key.isLink) {
        out += "\n[";
        // The base is written as "[]", whose empty path the reader takes for the root.
        if (&key != &base)
            DumpWinePath(out, key, base);
        // The difference is signed because a key without a time holds 0, which lies before 1970.
        // The exact value follows in the "#time=" line.
        const auto seconds = static_cast<std::int64_t>(key.lastWrite - kTicksTo1970) /
                             static_cast<std::int64_t>(kTicksPerSecond);
        out += "] " + std::to_string(static_cast<unsigned>(seconds)) + "\n";
        // The two halves together read as one 64-bit number. The lower one needs its eight digits,
        // or zeros in the middle would be lost.
        out += "#time=" + HexNumber(key.lastWrite >> 32) +
               HexNumber(key.lastWrite & 0xFFFFFFFFu, 8) + "\n";
        if (!key.className.empty()) {
            out += "#class=\"";
            DumpWineString(out, key.className, '"', '"', false);
            out += "\"\n";
        }
        if (key.isLink)
            out += "#link\n";
        for (const auto& v : key.values)
            WriteWineValue(out, v);
    }
    for (const auto& k : key.subkeys)
        if (k->hive == base.hive)
            WriteWineKey(out, *k, base);
}

// Regedit: strings with \\ and \" escaped; anything a quoted string cannot hold as hex(N).
bool RegeditQuotable(const RegValue& v) {
    if (v.type != REG_SZ || !IsTerminatedString(v))
        return false;
    const std::u16string s = UnitsOf(v.data);
    // The last unit is the terminator and is not looked at. A NUL before it, or a line break, has
    // no escape in this format, so such a string goes out as hex.
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == 0 || s[i] == u'\r' || s[i] == u'\n')
            return false;
    return true;
}

void AppendRegeditQuoted(std::u16string& out, std::u16string_view s) {
    out.push_back(u'"');
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"')
            out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
}

void WriteRegeditValue(std::u16string& out, const RegValue& v) {
    const std::size_t lineStart = out.size();
    if (v.name.empty())
        out.push_back(u'@');
    else
        AppendRegeditQuoted(out, v.name);
    out.push_back(u'=');
    if (RegeditQuotable(v)) {
        const std::u16string s = UnitsOf(v.data);
        // Cuts off the terminator, which the reader adds again. RegeditQuotable made sure there is
        // one, so the size is at least 1 and an empty string is written as "".
        AppendRegeditQuoted(out, std::u16string_view(s).substr(0, s.size() - 1));
        out += u"\r\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        const DWORD dw = TByteReader(v.data).U32(0, "dword value");
        out += FromUtf8("dword:" + HexNumber(dw, 8)) + u"\r\n";
        return;
    }
    out += FromUtf8(v.type == REG_BINARY ? std::string("hex:") : "hex(" + HexNumber(v.type) + "):");
    // Counts from the start of the line, name included, so a long name leaves less room for bytes
    // before the first break.
    std::size_t count = out.size() - lineStart;
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        static const char16_t digits[] = u"0123456789abcdef";
        out.push_back(digits[v.data[i] >> 4]);
        out.push_back(digits[v.data[i] & 0xF]);
        count += 2;
        if (i + 1 < v.data.size()) {
            out.push_back(u',');
            if (++count > 76) {
                out += u"\\\r\n  ";
                count = 2;
            }
        }
    }
    out += u"\r\n";
}

bool HoldsLineBreak(std::u16string_view name) {
    return name.find_first_of(u"\r\n") != std::u16string_view::npos;
}

// Writes a key, its values and then its subkeys. One path string serves the whole walk: each
// subkey's name is added before the call and cut off after it. Unlike subkeys, the key the walk
// starts from is written even when it is volatile.
void WriteRegeditKey(std::u16string& out, const RegKey& key, std::u16string& path,
                     const RegKey& base, bool sameHiveOnly, const RegDiagnostics& leftOut) {
    const auto skip = [&](const char* what, std::u16string_view name) {
        if (leftOut)
            leftOut(ToUtf8(path) + ": " + what + " \"" + ToUtf8(name) +
                    "\" holds a line break, which a regedit file cannot hold; left out");
    };
    out += u"[" + path + u"]\r\n";
    for (const auto& v : key.values) {
        if (HoldsLineBreak(v.name))
            skip("value", v.name);
        else
            WriteRegeditValue(out, v);
    }
    out += u"\r\n";
    for (const auto& k : key.subkeys) {
        if (k->isVolatile || (sameHiveOnly && k->hive != base.hive))
            continue;
        if (HoldsLineBreak(k->name)) {
            // The subkey is left out with all that lies below it, and only its own name is
            // reported.
            skip("subkey", k->name);
            continue;
        }
        const std::size_t len = path.size();
        path += u"\\" + k->name;
        WriteRegeditKey(out, *k, path, base, sameHiveOnly, leftOut);
        path.resize(len);
    }
}

// Takes the error number as an argument because callers close the file first, which may change
// errno. ERROR_INVALID_FUNCTION is treated as no useful translation and gives way to the caller's
// fallback.
[[noreturn]] void ThrowOs(const std::string& path, const char* what, int err, DWORD fallback) {
    const DWORD code = ErrorFromErrno(err);
    throw EWideOSError(FromUtf8(path + ": " + what + ": " + std::strerror(err)),
                       code == ERROR_INVALID_FUNCTION ? fallback : code);
}

} // namespace

// ---- public entry points ------------------------------------------------------

RegFileInfo ParseRegFile(std::string_view bytes, const std::string& fileName, RegKey& root,
                         const RegDiagnostics& diagnostics) {
    // Only the header decides whether the file is accepted. Damage further down goes to the
    // diagnostics, and root keeps what could be read.
    RegFileInfo info;
    if (FirstLine(bytes) == "WINE REGISTRY Version 2") {
        info.format = RegFileFormat::Wine;
        WineParser(bytes, fileName, root, diagnostics, info).Run();
        return info;
    }
    std::u16string text;
    bool known = false;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // Starts after the two-byte mark; an odd byte at the end is left out by the division.
        text = TByteReader(bytes).Utf16(2, (bytes.size() - 2) / 2, "regedit text");
        known = true;
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        text = FromUtf8(bytes.substr(3));
        known = true;
    } else if (FirstLine(bytes).substr(0, 8) == "REGEDIT4") {
        text = FromCodePage(bytes, 1252);
        known = true;
    } else if (FirstLine(bytes).substr(0, 36) == "Windows Registry Editor Version 5.00") {
        text = FromUtf8(bytes);
        known = true;
    }
    if (known) {
        // The decoded line must match exactly apart from blanks at its end, so "REGEDIT4x" passes
        // the test on the bytes but is refused here.
        const std::u16string_view first = FirstLine(text);
        if (first == u"Windows Registry Editor Version 5.00" || first == u"REGEDIT4") {
            info.format = RegFileFormat::Regedit;
            info.regedit4 = first == u"REGEDIT4";
            RegeditParser(text, fileName, root, diagnostics, info).Run();
            return info;
        }
    }
    throw RegFileFormatError(fileName + ": not a registry file (unknown header)");
}

std::string ReadHostFile(const std::string& path) {
    std::string problem;
    const int fd = OpenRegularFileForReading(path, problem);
    if (fd < 0) {
        // Worked out before the message is put together, since building strings may change errno.
        const DWORD code = errno == EINVAL ? ERROR_CANTREAD : ErrorFromErrno(errno);
        throw EWideOSError(FromUtf8(path + ": cannot open: " + problem),
                           code == ERROR_INVALID_FUNCTION ? ERROR_CANTOPEN : code);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        ThrowOs(path, "cannot read", err, ERROR_CANTREAD);
    }
    // Registry files are a few megabytes; anything far larger is no registry file.
    if (st.st_size > kMaxRegFileSize) {
        ::close(fd);
        throw RegFileFormatError(path + ": not a registry file (larger than 256 MB)");
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data came; that is no failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ThrowOs(path, "cannot read", err, ERROR_CANTREAD);
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
        // Checked again while reading, because the file may grow after its size was taken or may
        // not report its real one.
        if (data.size() > static_cast<std::size_t>(kMaxRegFileSize)) {
            ::close(fd);
            throw RegFileFormatError(path + ": not a registry file (larger than 256 MB)");
        }
    }
    ::close(fd);
    return data;
}

std::string FormatWineRegistry(const RegKey& root, const RegFileInfo& info) {
    std::string out;
    out.reserve(1 << 20);
    out += "WINE REGISTRY Version 2\n";
    // The root's name and the architecture must come before the first key, as the reader takes
    // "#arch=" only there.
    out += ";; All keys relative to " + info.relativeTo + "\n";
    if (!info.arch.empty())
        out += "\n#arch=" + info.arch + "\n";
    WriteWineKey(out, root, root);
    return out;
}

std::string FormatRegeditExport(const RegKey& root, std::u16string_view rootPath, bool sameHiveOnly,
                                const RegDiagnostics& leftOut) {
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n";
    std::u16string path(rootPath);
    WriteRegeditKey(text, root, path, root, sameHiveOnly, leftOut);
    std::string out;
    out.reserve(2 + text.size() * 2);
    // The mark FF FE and the low-byte-first units are what ParseRegFile recognises as UTF-16.
    out += "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

void SaveFileAtomic(const std::string& file, std::string_view bytes) {
    TSafeFileWriter writer(FromUtf8(file));
    // Each step runs only when the one before it succeeded, and the writer's error is read after
    // the first failure. A missing or meaningless code becomes ERROR_CANTWRITE, so the exception
    // does not carry 0.
    if (writer.Open() && writer.Write(bytes) && writer.Commit())
        return;
    const DWORD code = static_cast<DWORD>(writer.ErrorCode());
    throw EWideOSError(FromUtf8(writer.Error()),
                       code == 0 || code == ERROR_INVALID_FUNCTION ? ERROR_CANTWRITE : code);
}

} // namespace vm::host
