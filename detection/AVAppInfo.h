// The protection definitions: the in-memory model of "definitions.xml" (products, each
// with named values computed by value handlers), its loader, and the evaluation of a
// product's values with reference resolution and circular-reference detection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/Variant.h"
#include "platform/Stream.h"
#include "platform/WideClasses.h"

namespace vm {

class TAVvalues;
class TAvDefinition;

// Diagnostics of an evaluation: (target, message). Without a callback no message text is
// built.
using TAVLogProc = std::function<void(void* target, const std::u16string& message)>;

// One named value of a product: the element that describes it, and its last result.
class TAVValue {
public:
    explicit TAVValue(TAVvalues& owner) : owner_(&owner) {}
    TAVValue(const TAVValue&) = delete;
    TAVValue& operator=(const TAVValue&) = delete;

    // The element name, which selects the value handler ("REGVAL", "OPTION", ...).
    std::u16string ValueMethod;
    // "name=value" lines: the element's attributes, and its child elements' texts.
    TWideStringList Attributes;
    TWideStringList Parameters;
    // The element's own text.
    std::u16string Content;
    // An OPTION value's options, in document order (they live in the same collection).
    std::vector<TAVValue*> OptionList;
    bool IsOption = false;
    // Where the last evaluation failed ("Solving " method ":" name).
    std::u16string LastError;

    // The "NAME" attribute.
    std::u16string NameAttr() const { return Attributes.Values(u"NAME"); }
    // The result of the last evaluation; Null when none.
    const TVariant& Value() const { return value_; }
    TAVvalues& OwnerValues() const { return *owner_; }
    // The values the parameters refer to, once a reference was resolved.
    const std::optional<std::vector<TAVValue*>>& Dependencies() const { return dependencies_; }

private:
    friend class TAVvalues;
    TAVvalues* owner_;
    TVariant value_ = TVariant::Null();
    std::optional<std::vector<TAVValue*>> dependencies_;
    bool busy_ = false;
};

// A product's values, evaluated in order.
class TAVvalues {
public:
    explicit TAVvalues(TAvDefinition* owner = nullptr) : owner_(owner) {}
    TAVvalues(const TAVvalues&) = delete;
    TAVvalues& operator=(const TAVvalues&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    // Null for a negative index; raises WideException beyond the end.
    TAVValue* Items(int index) const;
    TAVValue& Add();
    void Clear();
    // Copies the items (their definitions; results start empty).
    void Assign(const TAVvalues& source);
    TAvDefinition* Owner() const { return owner_; }

    // Evaluates every value in order under the collection's lock; 0 when all succeeded,
    // else the failing value's result (1 circular reference, 3 handler error).
    int Evaluate(const TAVLogProc& log = {}, void* target = nullptr);
    // The first value that is not an option whose name equals name ignoring case.
    TAVValue* FindValue(std::u16string_view name) const;
    // The first value, options included, whose name equals name exactly.
    TAVValue* FindByExactName(std::u16string_view name) const;
    // The index of the value evaluated at the top level, -1 when idle (after a failure
    // it keeps the failing index).
    int CurrentIndex() const { return currentIndex_; }

private:
    struct Context {
        const TAVLogProc& log;
        void* target;
        int depth;
    };
    int EvaluateValue(TAVValue& value, Context& ctx);
    void ResolveRefs(TAVValue& value, Context& ctx);
    int EvaluateDependencies(TAVValue& value, Context& ctx);
    void ExecuteHandler(TAVValue& value, Context& ctx);
    void SetLastError(TAVValue& value) const;

    TAvDefinition* owner_;
    std::vector<std::unique_ptr<TAVValue>> items_;
    std::mutex lock_;
    int currentIndex_ = -1;
};

// One product.
class TAvDefinition {
public:
    TAvDefinition() : Values(this) {}
    TAvDefinition(const TAvDefinition&) = delete;
    TAvDefinition& operator=(const TAvDefinition&) = delete;

    std::u16string AppNames; // reported as the product name
    std::u16string Versions;
    std::u16string Category; // "ANTISPYWARE", ...
    TAVvalues Values;
};

// The products of one definitions document.
class TAVDefinitions {
public:
    TAVDefinitions() = default;
    TAVDefinitions(const TAVDefinitions&) = delete;
    TAVDefinitions& operator=(const TAVDefinitions&) = delete;

    // False when the file is missing or not well-formed XML (the products stay as they
    // were). Raises WideException "Wrong XML version, 2.3 expected. <v> found." when the
    // root's VERSION is not "2.3" (the products are then empty).
    bool LoadFromFile(const std::u16string& path);
    // As LoadFromFile, from the stream's current position; FileName becomes empty.
    bool LoadFromStream(TStream& stream);
    // A definitions text compiled into the program and registered under name; raises
    // WideException "Resource <name> not found" when there is none.
    bool LoadFromResource(const std::u16string& name);

    // Why the last load gave false ("larger than ...", "not well-formed XML: ..."); empty
    // after a load that succeeded.
    const std::string& LoadError() const { return loadError_; }
    const std::u16string& FileName() const { return fileName_; }
    // Loads the file.
    void SetFileName(const std::u16string& path) { LoadFromFile(path); }
    // The document's version text, "?" while none was found.
    const std::u16string& Version() const { return version_; }

    int Count() const { return static_cast<int>(items_.size()); }
    // Raises WideException for an index outside the collection.
    TAvDefinition& Items(int index) const;
    TAvDefinition& Add();
    void Clear();

    // The installed product of a category with the newest definitions date: its name,
    // that date and its last full scan (-2 unknown, 0 or -1 never). False when no product
    // of the category is installed (the outputs are then untouched, dates -2).
    bool FindProductWithDates(const std::u16string& category, std::u16string& name, double& defDate,
                              double& fullScanDate);

private:
    bool LoadFromBytes(std::string bytes);

    std::vector<std::unique_ptr<TAvDefinition>> items_;
    std::u16string fileName_;
    std::u16string version_ = u"?";
    std::string loadError_;
};

// Definitions files above this size are refused as not loadable.
inline constexpr std::int64_t kMaxDefinitionsSize = 64ll << 20;

// Definitions texts compiled into the program, found by name (the stand-in for the
// program's data resources).
void RegisterDefinitionsResource(const std::u16string& name, std::string_view text);
bool FindDefinitionsResource(const std::u16string& name, std::string& text);

// ---- value handlers ----------------------------------------------------------------

// A handler fills result from the value's attributes and parameters.
using TAvValueHandlerProc =
    std::function<void(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target)>;

struct RAvValueHandler {
    std::u16string Name;
    TAvValueHandlerProc Handler; // empty: the name is reserved, its handler not built
};

// Appends a handler (the first of equal names wins at lookup). The seven standard
// handlers are registered before the first registration or lookup.
void RegisterValueHandler(const std::u16string& name, TAvValueHandlerProc routine);
// A copy of the registry, in registration order.
std::vector<RAvValueHandler> ValueHandlers();

} // namespace vm
