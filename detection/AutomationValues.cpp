// "OLEVAL": a property or method result of an automation object. No automation server
// can be reached from this host, so the object is looked up in the target's class
// registrations only: an unregistered programmatic id fails as an invalid class string,
// a registered one is an object that could not be created.
#include "detection/HandlerSupport.h"
#include "detection/ValueHandlers.h"
#include "platform/BaseRegistry.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// A programmatic id is registered when HKEY_CLASSES_ROOT\<id>\CLSID exists.
bool ProgIdRegistered(const std::u16string& progId) {
    if (progId.empty() || progId.find(u'\\') != std::u16string::npos)
        return false;
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(HKEY_CLASSES_ROOT);
    return registry->KeyExists(progId + u"\\CLSID");
}

} // namespace

void OleValue(TAVValue& value, TVariant& result, const TAVLogProc& log, void* target) {
    result = TVariant::Null();
    const THandlerInputs in(value, log, target);
    std::u16string oleName;
    std::u16string oleProp;
    std::u16string defaultText;
    try {
        oleName = in.Param(u"OLENAME");
        oleProp = in.Param(u"OLEPROP");
        defaultText = in.Attr(u"DEFAULT");
        if (!ProgIdRegistered(oleName))
            throw EWideOSError(WideSysErrorMessage(CO_E_CLASSSTRING), CO_E_CLASSSTRING);
        // A registered class lives in a server this host cannot start: no object, so
        // neither the member look-up nor the call can take place.
        in.Log([&] { return u"NOT FOUND: OLE object not found (" + oleName + u")"; });
        result = DefaultOrNull(defaultText);
    } catch (const std::exception& e) {
        const auto* wide = dynamic_cast<const WideException*>(&e);
        const std::u16string message = wide ? wide->Message() : FromUtf8(e.what());
        in.Log([&] {
            return u"*ERROR (" + oleName + u"." + oleProp + u"): Exception \"" + message +
                   u"\" with OLE call";
        });
        result = DefaultOrNull(defaultText);
    }
}

} // namespace vm
