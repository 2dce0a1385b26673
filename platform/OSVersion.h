// The one object that names the Windows product and edition of the target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/WinTypes.h"

namespace vm {

enum : std::uint8_t {
    prUnknown = 0,
    prWin3x = 1,
    prWin95 = 2,
    prWin98 = 3,
    prWinME = 4,
    prWinNT = 5,
    prWin2000 = 6,
    prWinXP = 7,
    prWin2003 = 8,
};

class TOSVersion {
public:
    // The version source: the extended and the basic record query, and the
    // ProductType registry read (empty when absent); tests replace them.
    struct Source {
        std::function<bool(OSVERSIONINFOEXW&)> versionEx;
        std::function<bool(OSVERSIONINFOEXW&)> versionBasic;
        std::function<std::u16string()> productType;
    };
    // Identifies the target's product; raises WideException for a refused version.
    TOSVersion();
    explicit TOSVersion(const Source& source);

    std::uint8_t Product() const { return product_; }
    std::uint8_t Edition() const { return edition_; }
    bool IsProductIn(std::uint16_t mask) const {
        return product_ <= 15 && (mask & (1u << product_)) != 0;
    }
    bool IsNT() const { return product_ > 4; }
    const char16_t* ProductName() const;
    const char16_t* EditionName() const;
    static const char16_t* ProductName(std::uint8_t product);
    static const char16_t* EditionName(std::uint8_t edition);

private:
    void Identify(const Source& source);
    std::uint8_t product_ = 0;
    std::uint8_t edition_ = 0;
};

// The process-wide version object (created by the platform start-up).
const TOSVersion& OSVersion();

} // namespace vm
