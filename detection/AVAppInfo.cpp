/*
 * Reads antivirus product descriptions from XML and picks the installed product of a category,
 * with the dates it reports. The load methods bring a file, stream or registered resource down to
 * LoadFromBytes, which checks the document and builds one definition per AVAPP element, its values
 * in a TAVvalues list. Evaluate runs a value's references and options before its handler, which is
 * looked up by tag name in a process-wide registry. FindProductWithDates evaluates the loaded
 * definitions and compares the results, so loading comes first and must not overlap with a search.
 * A handler must be registered before the evaluation that needs it.
 */
#include "detection/AVAppInfo.h"

#include <map>
#include <pugixml.hpp>

#include "detection/ValueHandlers.h"
#include "platform/Hex.h"
#include "platform/WideClasses.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Evaluation follows references recursively; a longer chain is refused rather than
// allowed to exhaust the stack.
constexpr int kMaxReferenceDepth = 256;
// Deeper documents are refused before anything is read from them.
constexpr int kMaxElementDepth = 128;

// ---- text with its references --------------------------------------------------------
//
// The document is parsed without expanding references, so that a character reference
// (which is text) can be told from an entity reference (which is not): the text of an
// element leaves entity references out, while parameters turn the five predefined ones
// into their characters.

struct Piece {
    // When true, text is the name without its "&" and ";": "&lt;" is kept as "lt".
    bool entity = false;
    std::string text; // the characters, or the entity's name
};

// Works on single UTF-8 bytes, so every byte from 0x80 up passes: letters outside ASCII are
// accepted without looking at which character they form.
bool IsNameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Lead byte first, then six bits per following byte: 0x20AC gives E2 82 AC. The caller has already
// refused surrogates and values above 0x10FFFF, so the last branch needs four bytes at most.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Splits raw character data into text and entity references; false when a "&" starts
// no well-formed reference.
bool SplitReferences(std::string_view raw, std::vector<Piece>& pieces) {
    pieces.clear();
    // Gives the text piece to append to and opens a new one only at the start or after an entity.
    // Plain text and character references therefore join: "a&#66;&lt;c" becomes "aB", the entity
    // lt, then "c".
    auto text = [&pieces]() -> std::string& {
        if (pieces.empty() || pieces.back().entity)
            pieces.push_back({false, {}});
        return pieces.back().text;
    };
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            const std::size_t next = raw.find('&', i);
            const std::size_t end = next == std::string_view::npos ? raw.size() : next;
            text() += raw.substr(i, end - i);
            i = end;
            continue;
        }
        const std::size_t semi = raw.find(';', i);
        // "&;" is refused here, which also guarantees that body has a first character for the
        // tests below.
        if (semi == std::string_view::npos || semi == i + 1)
            return false;
        const std::string_view body = raw.substr(i + 1, semi - i - 1);
        if (body[0] == '#') {
            const bool hex = body.size() > 1 && body[1] == 'x';
            const std::string_view digits = body.substr(hex ? 2 : 1);
            // At most eight digits keep cp within 32 bits in either base (FFFFFFFF or 99999999),
            // so the sum below can't wrap round to a legal character. Longer forms are refused
            // even when they are only padded with zeros.
            if (digits.empty() || digits.size() > 8)
                return false;
            std::uint32_t cp = 0;
            for (const char c : digits) {
                const int d = hex ? HexDigitValue(c) : c >= '0' && c <= '9' ? c - '0' : -1;
                if (d < 0)
                    return false;
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            }
            // The characters XML 1.0 allows: of the control characters below 0x20 only tab, line
            // feed and carriage return, and no surrogates, 0xFFFE or 0xFFFF.
            const bool legal = cp == 0x9 || cp == 0xA || cp == 0xD ||
                               (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                               (cp >= 0x10000 && cp <= 0x10FFFF);
            if (!legal)
                return false;
            // The character goes in as text and is not scanned again, so "&#38;lt;" yields the
            // four characters "&lt;" and no entity.
            AppendUtf8(text(), cp);
        } else {
            if (!IsNameStart(static_cast<unsigned char>(body[0])))
                return false;
            for (const char c : body)
                if (!IsNameChar(static_cast<unsigned char>(c)))
                    return false;
            pieces.push_back({true, std::string(body)});
        }
        i = semi + 1;
    }
    return true;
}

// The character of a predefined entity (name compared ignoring case), or none.
const char* PredefinedEntity(const std::string& name) {
    // The texts are UTF-8 literals with static lifetime, so callers may keep the returned pointer.
    static const std::pair<const char16_t*, const char*> kEntities[] = {
        {u"amp", "&"}, {u"lt", "<"}, {u"gt", ">"}, {u"apos", "'"}, {u"quot", "\""}};
    const std::u16string wide = FromUtf8(name);
    for (const auto& [entity, character] : kEntities)
        if (SameText(wide, entity))
            return character;
    return nullptr;
}

bool IsTextNode(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Text of a text node: character data and character references; entity references
// are left out. CDATA sections are taken as they stand.
std::string NodeText(const pugi::xml_node& node, bool predefinedEntities) {
    if (node.type() == pugi::node_cdata)
        return node.value();
    std::vector<Piece> pieces;
    SplitReferences(node.value(), pieces); // checked when the document was loaded
    std::string out;
    for (const auto& piece : pieces) {
        // For "A &amp; B" a parameter gets "A & B", while element text, read with
        // predefinedEntities false, gets "A  B" with two spaces. Entities with other names drop
        // out in both cases.
        if (!piece.entity)
            out += piece.text;
        else if (const char* c = predefinedEntities ? PredefinedEntity(piece.text) : nullptr)
            out += c;
    }
    return out;
}

// The text of an element: its child text nodes only.
std::u16string ElementText(const pugi::xml_node& element) {
    std::string out;
    for (const pugi::xml_node child : element.children())
        if (IsTextNode(child))
            out += NodeText(child, false);
    return FromUtf8(out);
}

// Attributes turn the predefined entities into characters, as parameters do and ElementText does
// not. The split result is not tested because CheckDocument has already split every attribute
// value.
std::u16string AttributeText(const pugi::xml_attribute& attribute) {
    std::vector<Piece> pieces;
    SplitReferences(attribute.value(), pieces);
    std::string out;
    for (const auto& piece : pieces) {
        if (!piece.entity)
            out += piece.text;
        else if (const char* c = PredefinedEntity(piece.text))
            out += c;
    }
    return FromUtf8(out);
}

// The next node of a pre-order walk below root (no recursion: depth comes from the file).
pugi::xml_node NextNode(const pugi::xml_node& node, const pugi::xml_node& root) {
    if (node.first_child())
        return node.first_child();
    // Climbs until an ancestor has a next sibling. The test against root comes before the sibling
    // test, so the walk can't leave the subtree, and the empty node returned at the end stops the
    // callers' loops.
    for (pugi::xml_node n = node; n && n != root; n = n.parent())
        if (n.next_sibling())
            return n.next_sibling();
    return {};
}

// What the parser leaves to us: one root element, no stray text beside it, references
// that are well-formed, and a nesting depth the reader can follow.
bool CheckDocument(const pugi::xml_document& doc) {
    int elements = 0;
    for (const pugi::xml_node child : doc.children()) {
        if (child.type() == pugi::node_element)
            ++elements;
        else if (child.type() == pugi::node_pcdata &&
                 std::string_view(child.value()).find_first_not_of(" \t\r\n") !=
                     std::string_view::npos)
            return false;
    }
    if (elements != 1)
        return false;
    std::vector<Piece> pieces;
    const pugi::xml_node root = doc.document_element();
    int depth = 0;
    // The limit is the document and not its root element, so nodes that follow the root are
    // visited too.
    for (pugi::xml_node n = root; n; n = NextNode(n, doc)) {
        depth = 0;
        // Counts the node itself, so the root element has depth 1, and a text node is one deeper
        // than its element. A parent is visited before its children and the walk stops at the
        // first node that is too deep, so a climb takes at most kMaxElementDepth + 1 steps.
        for (pugi::xml_node p = n; p && p != doc; p = p.parent())
            ++depth;
        if (depth > kMaxElementDepth)
            return false;
        // CDATA is left out because NodeText takes it literally; a bare "&" is legal there.
        if (n.type() == pugi::node_pcdata && !SplitReferences(n.value(), pieces))
            return false;
        for (const pugi::xml_attribute a : n.attributes())
            if (!SplitReferences(a.value(), pieces))
                return false;
    }
    return true;
}

// Fills value from its element: the tag name selects the handler, the element's own text is the
// content, and child elements become parameters, or options when the tag is "option". The
// recursion for nested options is bounded by the depth CheckDocument allows.
void ReadValueElement(TAVValue& value, const pugi::xml_node& element) {
    value.ValueMethod = FromUtf8(element.name());
    value.Content = ElementText(element);
    for (const pugi::xml_attribute a : element.attributes())
        value.Attributes.Add(FromUtf8(a.name()) + u'=' + AttributeText(a));
    const bool isOption = SameText(value.ValueMethod, u"option");
    for (const pugi::xml_node child : element.children()) {
        if (isOption && child.type() == pugi::node_element) {
            // An option lives in the same list as its owner and is linked through OptionList.
            // Adding to the list while value is in use is fine, as the list holds pointers and its
            // growth doesn't move the values.
            TAVValue& option = value.OwnerValues().Add();
            option.IsOption = true;
            value.OptionList.push_back(&option);
            ReadValueElement(option, child);
            continue;
        }
        // An empty child sets no parameter; neither does one whose text comes out empty further
        // down.
        if (!child.first_child())
            continue;
        std::string text;
        for (const pugi::xml_node part : child.children()) {
            // Keeps a reference's place inside the parameter text: a REF child holding DIR,
            // followed by "\x.dat", gives "<DIR>\x.dat". ResolveRefs later looks for these angle
            // brackets. Other nested elements add nothing.
            if (IsTextNode(part))
                text += NodeText(part, true);
            else if (part.type() == pugi::node_element && std::string_view(part.name()) == "REF")
                text += "<" + ToUtf8(ElementText(part)) + ">";
        }
        if (!text.empty())
            value.Parameters.SetValue(FromUtf8(child.name()), FromUtf8(text));
    }
}

// ---- handler registry ------------------------------------------------------------------

struct HandlerRegistry {
    std::mutex lock;
    std::vector<RAvValueHandler> entries;
};

HandlerRegistry& Handlers() {
    // Built on first use, with the standard handlers placed before any registered ones. It is not
    // freed, so lookups still work while other static objects are being destroyed at exit.
    static HandlerRegistry* registry = [] {
        auto* r = new HandlerRegistry;
        for (auto& [name, routine] : StandardValueHandlers())
            r->entries.push_back({name, routine});
        return r;
    }();
    return *registry;
}

// The first entry with the name wins, so registering a name that is already present doesn't
// replace its handler. The routine is returned by value and runs after the lock is released, which
// lets a handler use the registry itself.
TAvValueHandlerProc FindHandler(const std::u16string& method) {
    HandlerRegistry& registry = Handlers();
    const std::lock_guard guard(registry.lock);
    for (const auto& entry : registry.entries)
        if (SameText(entry.Name, method))
            return entry.Handler;
    return {};
}

struct ResourceRegistry {
    std::mutex lock;
    std::map<std::u16string, std::string> texts;
};

ResourceRegistry& Resources() {
    static ResourceRegistry registry;
    return registry;
}

template <class MakeText> void Log(const TAVLogProc& log, void* target, MakeText&& make) {
    // The message is built only when there is a log, so evaluation without one doesn't pay for the
    // string work.
    if (log)
        log(target, make());
}

} // namespace

// ---- TAVvalues -------------------------------------------------------------------------

TAVValue* TAVvalues::Items(int index) const {
    // A negative index, such as a "not found" result of -1, gives null, while one past the end
    // raises.
    if (index < 0)
        return nullptr;
    if (index >= Count())
        throw WideException(u"TAVvalues.Items: List index out of bounds (" + WideIntToStr(index) +
                            u")");
    return items_[static_cast<std::size_t>(index)].get();
}

TAVValue& TAVvalues::Add() {
    // The value gets a reference to this list, which OwnerValues hands back when options are read.
    items_.push_back(std::make_unique<TAVValue>(*this));
    return *items_.back();
}

void TAVvalues::Clear() {
    items_.clear();
    currentIndex_ = -1;
}

void TAVvalues::Assign(const TAVvalues& source) {
    if (&source == this)
        return;
    Clear();
    // Maps each source value to its copy. Options are linked in a second pass because an option
    // stands after its owner in the list: when item 0 is copied, the copy of its option at 1
    // doesn't exist yet. Results, errors and resolved references are not taken over, so the copies
    // resolve references within their own list.
    std::map<const TAVValue*, TAVValue*> copies;
    for (const auto& item : source.items_) {
        TAVValue& copy = Add();
        copy.ValueMethod = item->ValueMethod;
        copy.Attributes.Assign(item->Attributes);
        copy.Parameters.Assign(item->Parameters);
        copy.Content = item->Content;
        copy.IsOption = item->IsOption;
        copies[item.get()] = &copy;
    }
    for (const auto& item : source.items_)
        for (const TAVValue* option : item->OptionList)
            copies[item.get()]->OptionList.push_back(copies.at(option));
}

// Options are skipped, so a lookup by name gives a value of the product itself; the first match
// counts.
TAVValue* TAVvalues::FindValue(std::u16string_view name) const {
    for (const auto& item : items_)
        if (!item->IsOption && SameText(item->NameAttr(), name))
            return item.get();
    return nullptr;
}

// Used for references: letter case matters here and options can be found, both unlike FindValue.
TAVValue* TAVvalues::FindByExactName(std::u16string_view name) const {
    for (const auto& item : items_)
        if (item->NameAttr() == name)
            return item.get();
    return nullptr;
}

// Returns 0 when all values ran, otherwise the code of the first that failed. The lock is held
// throughout, because the busy flags, the results and currentIndex_ belong to one run at a time.
int TAVvalues::Evaluate(const TAVLogProc& log, void* target) {
    const std::lock_guard guard(lock_);
    Context ctx{log, target, 0};
    int result = 0;
    // currentIndex_ is the loop variable itself so that SetLastError can tell which listed value
    // was being worked on. On failure it stays at that value; after a full run it returns to -1.
    // Options are list members too, so they also get a turn of their own.
    for (currentIndex_ = 0; currentIndex_ < Count(); ++currentIndex_) {
        result = EvaluateValue(*items_[static_cast<std::size_t>(currentIndex_)], ctx);
        if (result != 0)
            return result;
    }
    currentIndex_ = -1;
    return 0;
}

void TAVvalues::SetLastError(TAVValue& value) const {
    // During a run the text names the value the Evaluate loop has reached, even when the failure
    // lies in something it refers to. The failing value is named only when no run position is set.
    const TAVValue& source =
        currentIndex_ >= 0 && currentIndex_ < Count() ? *items_[currentIndex_] : value;
    value.LastError = u"Solving " + source.ValueMethod + u":" + source.NameAttr();
}

// Returns 0 on success, 1 for a circular reference and 3 for too deep a chain or an exception; a
// failing dependency's code is passed up. It expects Evaluate to hold the lock and calls itself
// through EvaluateDependencies.
int TAVvalues::EvaluateValue(TAVValue& value, Context& ctx) {
    value.LastError.clear();
    const std::u16string name = value.NameAttr();
    // busy_ marks the values on the current path. With A referring to B and B to A, the second
    // entry into A stops here and leaves the flag set, since the outer call still owns it.
    if (value.busy_) {
        Log(ctx.log, ctx.target, [&] { return u"*ERROR: Circular <REF> to " + name; });
        SetLastError(value);
        return 1;
    }
    // Depth starts at 0 and grows by one per nested call, so a chain of 256 values runs and the
    // 257th is refused.
    if (ctx.depth >= kMaxReferenceDepth) {
        Log(ctx.log, ctx.target, [&] { return u"*ERROR: <REF> chain too deep at " + name; });
        SetLastError(value);
        return 3;
    }
    ++ctx.depth;
    value.busy_ = true;
    int result = 0;
    try {
        Log(ctx.log, ctx.target, [&] { return u"Evaluating " + name; });
        // References are resolved once and kept for later runs. A value without any leaves
        // dependencies_ unset and has its parameters scanned again each time.
        if (!value.dependencies_)
            ResolveRefs(value, ctx);
        // Nothing marks a value as already computed: one that two others refer to runs for each of
        // them and again on its own turn, so handlers must bear repeated calls.
        result = EvaluateDependencies(value, ctx);
        if (result == 0) {
            Log(ctx.log, ctx.target, [&] { return u"Executing " + name; });
            ExecuteHandler(value, ctx);
        }
    } catch (...) {
        // Both must be undone here as well: a flag left set would make the next run report a
        // circular reference, and a depth left raised would shorten the chain allowed to later
        // values.
        value.busy_ = false;
        --ctx.depth;
        SetLastError(value);
        return 3;
    }
    value.busy_ = false;
    --ctx.depth;
    return result;
}

void TAVvalues::ResolveRefs(TAVValue& value, Context& ctx) {
    for (int i = 0; i < value.Parameters.Count(); ++i) {
        const std::u16string line = value.Parameters.Get(i);
        const std::size_t open = line.find(u'<');
        const std::size_t close = line.rfind(u'>');
        // Skips lines without a pair of brackets and those with nothing between them: for "P=<>",
        // open is 2 and close is 3, so there is no name to look up.
        if (open == std::u16string::npos || close == std::u16string::npos || close <= open + 1)
            continue;
        const std::u16string ref = line.substr(open + 1, close - open - 1);
        if (TAVValue* found = FindByExactName(ref)) {
            if (!value.dependencies_)
                value.dependencies_.emplace();
            value.dependencies_->push_back(found);
        } else {
            // An unknown name is only logged. The value still runs, with the bracketed text left
            // in its parameter.
            Log(ctx.log, ctx.target, [&] {
                return u"*ERROR " + value.NameAttr() + u": Can't solve <REF> tag \"" + ref + u"\"";
            });
        }
    }
}

int TAVvalues::EvaluateDependencies(TAVValue& value, Context& ctx) {
    int result = 0;
    if (value.dependencies_ && !value.dependencies_->empty()) {
        Log(ctx.log, ctx.target, [&] { return u"Solving " + value.NameAttr() + u" dependencies"; });
        for (TAVValue* dependency : *value.dependencies_) {
            result = EvaluateValue(*dependency, ctx);
            if (result != 0) {
                SetLastError(value);
                break;
            }
        }
    }
    if (!value.OptionList.empty()) {
        Log(ctx.log, ctx.target, [&] { return u"Solving OPTIONS of " + value.NameAttr(); });
        for (TAVValue* option : value.OptionList) {
            result = EvaluateValue(*option, ctx);
            if (result != 0) {
                SetLastError(value);
                break;
            }
        }
    }
    return result;
}

void TAVvalues::ExecuteHandler(TAVValue& value, Context& ctx) {
    // Cleared before the lookup, so a missing handler or one that throws leaves null and not the
    // result of an earlier run.
    value.value_ = TVariant::Null();
    const TAvValueHandlerProc handler = FindHandler(value.ValueMethod);
    if (!handler) {
        Log(ctx.log, ctx.target, [&] {
            return u"*ERROR " + value.NameAttr() + u": Can't find a Value Handler for tag \"" +
                   value.ValueMethod + u"\"";
        });
        // A missing handler is no failure: EvaluateValue still returns 0 and the run goes on with
        // this value null.
        return;
    }
    // The handler writes to a local that is stored only after it returns, so a half-made result is
    // dropped if it throws.
    TVariant result = TVariant::Null();
    handler(value, result, ctx.log, ctx.target);
    value.value_ = std::move(result);
}

// ---- TAVDefinitions --------------------------------------------------------------------

TAvDefinition& TAVDefinitions::Items(int index) const {
    if (index < 0 || index >= Count())
        throw WideException(u"TAVDefinitions.Items: List index out of bounds (" +
                            WideIntToStr(index) + u")");
    return *items_[static_cast<std::size_t>(index)];
}

TAvDefinition& TAVDefinitions::Add() {
    items_.push_back(std::make_unique<TAvDefinition>());
    return *items_.back();
}

void TAVDefinitions::Clear() {
    items_.clear();
}

// False means nothing was loaded, with the reason in loadError_. A wrong version number in the
// document raises instead, because LoadFromBytes is called outside the try block.
bool TAVDefinitions::LoadFromFile(const std::u16string& path) {
    loadError_.clear();
    if (!WideFileExists(path)) {
        loadError_ = "the file does not exist";
        return false;
    }
    fileName_ = path;
    std::string bytes;
    try {
        // Other processes may read the file meanwhile but not write to it, so the size taken next
        // still fits what is read.
        TWideFileStream stream(path, fmOpenRead | fmShareDenyWrite);
        const std::int64_t size = stream.Size();
        // Tested before the buffer is sized, so an oversized file costs no memory.
        if (size < 0 || size > kMaxDefinitionsSize) {
            loadError_ = "the file is larger than " + std::to_string(kMaxDefinitionsSize) +
                         " bytes (" + std::to_string(size) + " bytes)";
            return false;
        }
        bytes.resize(static_cast<std::size_t>(size));
        stream.ReadBuffer(bytes.data(), size);
    } catch (const WideException& e) {
        loadError_ = e.what();
        return false;
    }
    return LoadFromBytes(std::move(bytes));
}

bool TAVDefinitions::LoadFromStream(TStream& stream) {
    fileName_.clear();
    loadError_.clear();
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const std::int64_t n = stream.Read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        // A stream is read from its current position and its length is not asked for, so the limit
        // is applied to each chunk before it is appended.
        if (static_cast<std::int64_t>(bytes.size()) + n > kMaxDefinitionsSize) {
            loadError_ =
                "the text is larger than " + std::to_string(kMaxDefinitionsSize) + " bytes";
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return LoadFromBytes(std::move(bytes));
}

bool TAVDefinitions::LoadFromResource(const std::u16string& name) {
    std::string text;
    if (!FindDefinitionsResource(name, text))
        throw WideException(u"Resource " + name + u" not found");
    TMemoryStream stream;
    stream.WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
    // Writing left the position at the end; without the rewind LoadFromStream would read nothing.
    stream.SetPosition(0);
    return LoadFromStream(stream);
}

// Unreadable XML returns false and keeps the definitions loaded before. The old list is given up
// only once the document has passed the checks.
bool TAVDefinitions::LoadFromBytes(std::string bytes) {
    loadError_.clear();
    pugi::xml_document doc;
    // References stay unexpanded (see SplitReferences); whitespace-only text is kept as
    // the text nodes it is.
    const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_escapes;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_auto);
    if (!parsed) {
        loadError_ = std::string("not well-formed XML: ") + parsed.description() + " at byte " +
                     std::to_string(parsed.offset);
        return false;
    }
    if (!CheckDocument(doc)) {
        loadError_ = "not well-formed XML";
        return false;
    }
    // The parser works on its own copy of the buffer, so the raw text can go before the
    // definitions are built.
    bytes = std::string();

    version_ = u"?";
    // Cleared before the version test, so a wrong version raises and leaves the list empty. A root
    // without a VERSION attribute is reported as "?".
    Clear();
    const pugi::xml_node root = doc.document_element();
    if (const pugi::xml_attribute version = root.attribute("VERSION"))
        version_ = AttributeText(version);
    if (version_ != u"2.3")
        throw WideException(u"Wrong XML version, 2.3 expected. " + version_ + u" found.");

    // Walks the whole tree, so AVAPP elements are found at any depth and grouping elements around
    // them don't matter. Tag names are compared with their letter case, unlike handler names.
    for (pugi::xml_node n = root.first_child(); n; n = NextNode(n, root)) {
        if (n.type() != pugi::node_element || std::string_view(n.name()) != "AVAPP")
            continue;
        TAvDefinition& definition = Add();
        if (const pugi::xml_attribute category = n.attribute("CATEGORY"))
            definition.Category = AttributeText(category);
        for (const pugi::xml_node child : n.children()) {
            if (IsTextNode(child))
                continue;
            const std::string_view name = child.name();
            if (name == "APPNAMES")
                definition.AppNames = ElementText(child);
            else if (name == "VERS")
                definition.Versions = ElementText(child);
            else
                ReadValueElement(definition.Values.Add(), child);
        }
    }
    return true;
}

// Returns false with both dates at -2 and name untouched when no product of the category is
// installed. Among installed ones the highest VIRUSDEF date wins; one without a date serves only
// while nothing better turns up.
bool TAVDefinitions::FindProductWithDates(const std::u16string& category, std::u16string& name,
                                          double& defDate, double& fullScanDate) {
    defDate = -2;
    fullScanDate = -2;
    double best = 0;
    TAvDefinition* chosen = nullptr;
    for (const auto& definition : items_) {
        // The category is tested first, so handlers of other categories don't run. A definition
        // whose evaluation fails is passed over.
        if (!SameText(definition->Category, category) || definition->Values.Evaluate() != 0)
            continue;
        const TAVValue* installed = definition->Values.FindValue(u"INSTALLED");
        if (!installed || installed->Value().IsNull() ||
            !VarEquals(installed->Value(), TVariant::Boolean(true)))
            continue;
        const TAVValue* virusDef = definition->Values.FindValue(u"VIRUSDEF");
        if (virusDef && !virusDef->Value().IsNull() &&
            !VarEquals(virusDef->Value(), TVariant::Integer(0))) {
            const double d = virusDef->Value().ToDouble();
            // With dates 45000 and 45100 the second product is taken. On equal dates the earlier
            // one stays.
            if (d > best) {
                best = d;
                chosen = definition.get();
            }
        } else if (!chosen) {
            // The first undated product is held as a fallback. A later one with a date above zero
            // still replaces it, since best is then 0 or -1.
            chosen = definition.get();
            if (virusDef)
                best = -1;
        }
    }
    if (!chosen)
        return false;
    name = chosen->AppNames;
    // Here best is the winning date, -1 when the chosen product's VIRUSDEF is null or zero, or 0
    // when it has no such value.
    defDate = best;
    if (const TAVValue* lastScan = chosen->Values.FindValue(u"LASTSCAN")) {
        const TVariant& v = lastScan->Value();
        // Text is converted as a date and time, other values are taken as numbers. Null or zero
        // gives -1, while -2 remains when the product has no LASTSCAN at all.
        if (!v.IsNull() && (v.IsString() || !VarEquals(v, TVariant::Integer(0))))
            fullScanDate = v.IsString() ? StrToDateTime(v.StringValue()) : v.ToDouble();
        else
            fullScanDate = -1;
    }
    return true;
}

void RegisterDefinitionsResource(const std::u16string& name, std::string_view text) {
    ResourceRegistry& registry = Resources();
    const std::lock_guard guard(registry.lock);
    // Names are stored in capitals, so lookups ignore letter case; registering a name again
    // replaces its text.
    registry.texts[UpperText(name)] = std::string(text);
}

bool FindDefinitionsResource(const std::u16string& name, std::string& text) {
    ResourceRegistry& registry = Resources();
    const std::lock_guard guard(registry.lock);
    const auto it = registry.texts.find(UpperText(name));
    if (it == registry.texts.end())
        return false;
    // Copied while the lock is held, so the caller's text is unaffected by a later registration.
    text = it->second;
    return true;
}

void RegisterValueHandler(const std::u16string& name, TAvValueHandlerProc routine) {
    HandlerRegistry& registry = Handlers();
    const std::lock_guard guard(registry.lock);
    registry.entries.push_back({name, std::move(routine)});
}

std::vector<RAvValueHandler> ValueHandlers() {
    HandlerRegistry& registry = Handlers();
    const std::lock_guard guard(registry.lock);
    // Returns a copy made under the lock, which the caller can walk while other threads register
    // handlers.
    return registry.entries;
}

} // namespace vm
