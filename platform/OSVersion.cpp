/*
 * Works out which Windows product and edition the program is dealing with and keeps the answer as
 * two small numbers. Identify asks a Source for the extended version data, falls back to the basic
 * form, and maps platform, version and suite bits to numbers that index the two name tables. The
 * default constructor uses the host's own calls and registry, while the other takes any Source, so
 * version data can be supplied from outside.
 */
#include "platform/OSVersion.h"

#include "platform/Exceptions.h"
#include "platform/Unicode.h"
#include "platform/host/Host.h"
#include "platform/host/RegRead.h"
#include "platform/host/Target.h"

namespace vm {

namespace {

// The position is the product number Identify assigns, so entries must not be reordered: 7 is
// Windows XP.
const char16_t* const kProducts[] = {
    u"Unknown",    u"Windows 3.x",  u"Windows 95", u"Windows 98",   u"Windows ME",
    u"Windows NT", u"Windows 2000", u"Windows XP", u"Windows 2003",
};

// Indexed by the edition number in the same way: 13 is OSR2 and 15 the plain Standard.
const char16_t* const kEditions[] = {
    u"Unknown",
    u"Data Center Edition",
    u"Workstation",
    u"Home",
    u"Professional",
    u"Enterprise Edition",
    u"Web Edition",
    u"Standard Edition",
    u"Data Center Server",
    u"Advanced Server",
    u"Server",
    u"Server 4.0 Enterprise",
    u"Server 4.0",
    u"OSR2",
    u"SE",
    u"Standard",
};

TOSVersion::Source HostSource() {
    TOSVersion::Source s;
    s.versionEx = [](OSVERSIONINFOEXW& v) {
        // GetVersionEx tells from this size which form of the structure the caller wants, so it
        // has to be set before the call.
        v.dwOSVersionInfoSize = OSVERSIONINFOEXW_SIZE;
        return host::GetVersionEx(v) != 0;
    };
    s.versionBasic = [](OSVERSIONINFOEXW& v) {
        v.dwOSVersionInfoSize = OSVERSIONINFOW_SIZE;
        return host::GetVersionEx(v) != 0;
    };
    s.productType = []() -> std::u16string {
        DWORD type = 0;
        std::vector<BYTE> data;
        auto store = host::CurrentTarget()->Registry();
        // A missing store, a missing value or data that is not text all give an empty string,
        // which Identify matches to no edition.
        if (!store ||
            !host::ReadRegValue(*store, HKEY_LOCAL_MACHINE,
                                u"System\\CurrentControlSet\\Control\\ProductOptions",
                                u"ProductType", type, data) ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return {};
        return host::RegDataText(data);
    };
    return s;
}

} // namespace

TOSVersion::TOSVersion() {
    Identify(HostSource());
}

TOSVersion::TOSVersion(const Source& source) {
    Identify(source);
}

void TOSVersion::Identify(const Source& source) {
    // Both start at 0, the Unknown entry, and stay there when neither version call succeeds.
    product_ = 0;
    edition_ = 0;
    OSVERSIONINFOEXW info;
    bool extended = source.versionEx && source.versionEx(info);
    if (!extended) {
        // Reset so that nothing a failed extended call may have written is mistaken for the basic
        // answer.
        info = OSVERSIONINFOEXW{};
        info.dwOSVersionInfoSize = OSVERSIONINFOW_SIZE;
        if (!source.versionBasic || !source.versionBasic(info))
            return;
    }
    const DWORD major = info.dwMajorVersion;
    const DWORD minor = info.dwMinorVersion;
    switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        product_ = 1;
        edition_ = 15;
        break;
    case VER_PLATFORM_WIN32_WINDOWS: {
        // The release letter is the second character, after a leading blank: " A" on version 4.10
        // gives 14, SE. The first character is tested so that empty text yields no letter.
        const char16_t second = info.szCSDVersion[0] ? info.szCSDVersion[1] : u'\0';
        if (major == 4 && minor == 0) {
            product_ = 2;
            edition_ = (second == u'C' || second == u'B') ? 13 : 15;
        } else if (major == 4 && minor == 10) {
            product_ = 3;
            edition_ = second == u'A' ? 14 : 15;
        } else if (major == 4 && minor == 90) {
            product_ = 4;
            edition_ = 15;
        } else {
            throw WideException(u"TOSVersion.Create: Unknown product");
        }
        break;
    }
    case VER_PLATFORM_WIN32_NT:
        // Versions 5.2, 5.1 and 5.0 are matched exactly and 4 or lower counts as Windows NT.
        // Anything else, such as 6.1, raises.
        if (major == 5 && minor == 2)
            product_ = 8;
        else if (major == 5 && minor == 1)
            product_ = 7;
        else if (major == 5 && minor == 0)
            product_ = 6;
        else if (major <= 4)
            product_ = 5;
        else
            throw WideException(u"TOSVersion.Create: Unknown platform");
        // Product type and suite bits exist only in the extended structure; after the basic call
        // the registry text has to decide.
        if (extended) {
            const WORD suite = info.wSuiteMask;
            if (info.wProductType == VER_NT_WORKSTATION) {
                edition_ = major == 4 ? 2 : (suite & VER_SUITE_PERSONAL) ? 3 : 4;
            } else if (info.wProductType == VER_NT_SERVER ||
                       info.wProductType == VER_NT_DOMAIN_CONTROLLER) {
                // The data center bit is tested before the enterprise bit, so a 5.2 server with
                // both set becomes 1 and not 5.
                if (major == 5 && minor == 2)
                    edition_ = (suite & VER_SUITE_DATACENTER)   ? 1
                               : (suite & VER_SUITE_ENTERPRISE) ? 5
                               : suite == VER_SUITE_BLADE       ? 6
                                                                : 7;
                else if (major == 5 && minor == 0)
                    edition_ = (suite & VER_SUITE_DATACENTER)   ? 8
                               : (suite & VER_SUITE_ENTERPRISE) ? 9
                                                                : 10;
                else
                    edition_ = (suite & VER_SUITE_ENTERPRISE) ? 11 : 12;
            }
        } else if (source.productType) {
            // Upper case makes the comparison independent of how the registry spells the type;
            // unknown text leaves the edition at 0.
            const std::u16string type = UpperText(source.productType());
            if (type == u"WINNT")
                edition_ = 2;
            else if (type == u"LANMANNT")
                edition_ = 10;
            else if (type == u"SERVERNT")
                edition_ = 9;
        }
        break;
    default:
        throw WideException(u"TOSVersion.Create: Unknown platform ID");
    }
}

const char16_t* TOSVersion::ProductName(std::uint8_t product) {
    // A number past the table falls back to Unknown: there are nine products, so 9 gives entry 0.
    return product < std::size(kProducts) ? kProducts[product] : kProducts[0];
}

const char16_t* TOSVersion::EditionName(std::uint8_t edition) {
    return edition < std::size(kEditions) ? kEditions[edition] : kEditions[0];
}

const char16_t* TOSVersion::ProductName() const {
    return ProductName(product_);
}
const char16_t* TOSVersion::EditionName() const {
    return EditionName(edition_);
}

} // namespace vm
