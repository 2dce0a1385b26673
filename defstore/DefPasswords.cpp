#include "defstore/DefPasswords.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

struct TextSetting {
    const char* variable;
    const char16_t* defaultValue;
};

// The built-in defaults, all in one place. Changing one makes existing definitions files
// unreadable, so an installation overrides them through the environment instead.
constexpr std::array<TextSetting, 4> kPasswordTexts = {{
    {kMasterAesTextSetting, u"Q7mRw2KdXa9T"},
    {kMasterBlowfishTextSetting, u"h4ZpL8sNc3Vy"},
    {kConstantAesTextSetting, u"F2uGk6YbM0qe"},
    {kConstantBlowfishTextSetting, u"t9JxB5oWn1Dr"},
}};
constexpr TextSetting kConstruction = {kConstructionTextSetting, u"VKRS"};

constexpr std::size_t kPasswordTextLength = 12;
constexpr std::size_t kConstructionTextLength = 4;

bool IsLetterOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The environment's value when set and non-empty, checked; else the default.
std::u16string ReadSetting(const TextSetting& setting, std::size_t length, bool upperOnly) {
    const char* value = std::getenv(setting.variable);
    if (value == nullptr || *value == '\0')
        return setting.defaultValue;
    const std::string text(value);
    bool ok = text.size() == length;
    for (char c : text)
        ok = ok && (upperOnly ? (c >= 'A' && c <= 'Z') : IsLetterOrDigit(c));
    if (!ok)
        throw WideException(std::string("The setting ") + setting.variable + " must be " +
                            std::to_string(length) +
                            (upperOnly ? " upper-case letters" : " letters or digits"));
    return FromUtf8(text);
}

} // namespace

std::u16string MakeDefPassword(std::u16string_view fixedText) {
    std::u16string result(fixedText);
    for (std::size_t i = 0; i < result.size(); ++i) {
        // Unsigned 32-bit arithmetic keeps every result in 32..125 even for code units
        // whose square overflows a signed 32-bit value (46341 and up; letters never do).
        const std::uint32_t c = result[i];
        const std::uint32_t v = static_cast<std::uint32_t>(i) + c * c + 1u;
        result[i] = static_cast<char16_t>(v % 94u + 32u);
    }
    return result;
}

const char* DefPasswordTextSetting(DefPasswordText which) {
    return kPasswordTexts[static_cast<std::size_t>(which)].variable;
}

std::u16string DefPasswordFixedText(DefPasswordText which) {
    return ReadSetting(kPasswordTexts[static_cast<std::size_t>(which)], kPasswordTextLength, false);
}

std::u16string DefPassword(DefPasswordText which) {
    return MakeDefPassword(DefPasswordFixedText(which));
}

std::u16string BlowfishConstructionText() {
    return ReadSetting(kConstruction, kConstructionTextLength, true);
}

} // namespace vm
