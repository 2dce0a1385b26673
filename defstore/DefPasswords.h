// The passwords of the definitions layers and the settings they are built from.
//
// Each password is derived at run time from a fixed 12-character text. The texts (and the
// Blowfish construction text) have built-in defaults and can be overridden through the
// environment, so that readers and writers of one installation always agree:
//
//   AUDIT_MASTER_AES_TEXT            master file body, AES layer        (12 letters/digits)
//   AUDIT_MASTER_BLOWFISH_TEXT       master file body, Blowfish layer   (12 letters/digits)
//   AUDIT_CONSTANT_AES_TEXT          constant part, AES layer           (12 letters/digits)
//   AUDIT_CONSTANT_BLOWFISH_TEXT     constant part, Blowfish layer      (12 letters/digits)
//   AUDIT_BLOWFISH_CONSTRUCTION_TEXT Blowfish construction text         (4 upper-case letters)
//
// An empty variable counts as unset; a malformed value raises WideException naming the
// variable rather than silently producing unreadable data.
#pragma once

#include <string>
#include <string_view>

namespace vm {

enum class DefPasswordText { MasterAes, MasterBlowfish, ConstantAes, ConstantBlowfish };

inline constexpr const char* kMasterAesTextSetting = "AUDIT_MASTER_AES_TEXT";
inline constexpr const char* kMasterBlowfishTextSetting = "AUDIT_MASTER_BLOWFISH_TEXT";
inline constexpr const char* kConstantAesTextSetting = "AUDIT_CONSTANT_AES_TEXT";
inline constexpr const char* kConstantBlowfishTextSetting = "AUDIT_CONSTANT_BLOWFISH_TEXT";
inline constexpr const char* kConstructionTextSetting = "AUDIT_BLOWFISH_CONSTRUCTION_TEXT";

// The password routine: code unit c at position i becomes ((i + c*c + 1) mod 94) + 32,
// in 32-bit arithmetic; the result has the length of the input, every unit in 32..125.
std::u16string MakeDefPassword(std::u16string_view fixedText);

// The environment variable of a text setting.
const char* DefPasswordTextSetting(DefPasswordText which);
// The 12-character fixed text: the setting's value, else the built-in default.
std::u16string DefPasswordFixedText(DefPasswordText which);
// MakeDefPassword(DefPasswordFixedText(which)).
std::u16string DefPassword(DefPasswordText which);

// Shorthands for the four passwords.
inline std::u16string MasterAesPassword() {
    return DefPassword(DefPasswordText::MasterAes);
}
inline std::u16string MasterBlowfishPassword() {
    return DefPassword(DefPasswordText::MasterBlowfish);
}
inline std::u16string ConstantAesPassword() {
    return DefPassword(DefPasswordText::ConstantAes);
}
inline std::u16string ConstantBlowfishPassword() {
    return DefPassword(DefPasswordText::ConstantBlowfish);
}

// The four-letter upper-case construction text every Blowfish layer is created with.
std::u16string BlowfishConstructionText();

} // namespace vm
