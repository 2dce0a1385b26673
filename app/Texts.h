// The window's localized texts: the program's string table in eight languages and the
// choice of the user-interface language from the system locale.
//
// Each language owns a block of string ids starting at its base; a text is addressed as
// base + n. The texts are compiled in as UTF-16 and served through the Windows facade's
// LoadString, so the ANSI family gets them converted to its code page.
#pragma once

#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace vm {

inline constexpr UINT kBaseEnglish = 1000;
inline constexpr UINT kBaseGerman = 2000;
inline constexpr UINT kBaseFrench = 3000;
inline constexpr UINT kBaseDutch = 4000;
inline constexpr UINT kBaseItalian = 5000;
inline constexpr UINT kBaseSpanish = 6000;
inline constexpr UINT kBaseDanish = 7000;
inline constexpr UINT kBaseJapanese = 8000;

// Meaning of n (text(n)).
inline constexpr UINT kTextTitle = 0;           // window title
inline constexpr UINT kTextScanning = 1;        // caption of Label1
inline constexpr UINT kTextVersion = 2;         // first word of the version label
inline constexpr UINT kTextUpdatingDefs = 8;    // definitions and master file update
inline constexpr UINT kTextAntiSpyStage = 37;   // anti-spyware stage (none in Japanese)
inline constexpr UINT kTextMemorySweep = 50;    // sweep starts (memory stage)
inline constexpr UINT kTextSweepCompleted = 51; // after the last sweep stage
inline constexpr UINT kTextFileSweep = 52;      // file stage
inline constexpr UINT kTextRegistrySweep = 53;  // registry stage
inline constexpr UINT kTextCookieSweep = 54;    // cookie stage
inline constexpr UINT kTextCancelQuestion = 55; // "stop the scan?" question
inline constexpr UINT kTextCanceling = 56;      // after a confirmed cancel

// Registers every id of every language as a resource string of the program. Repeating
// it is harmless; LoadText and text do it on first use.
void RegisterStringTable();

// The text of a string id, or an empty text when the id is not present.
std::u16string LoadText(UINT id);

// The process-wide base of the user-interface language (English until set).
void SetLanguageBase(UINT base);
UINT LanguageBase();

// LoadText(LanguageBase() + n).
std::u16string text(UINT n);

// The language of a POSIX locale name ("de_DE.UTF-8", "fr_CA", "ja_JP.eucJP@mod"):
// its language part mapped to one of the eight bases; any other language, "C",
// "POSIX" and an empty name give English.
UINT LanguageBaseFromLocale(std::string_view localeName);
// The two-letter code of that language ("da", "de", "es", "fr", "it", "ja", "nl",
// else "en"), the "lang=" value of the report unless the settings replace it.
std::u16string LanguageCodeFromLocale(std::string_view localeName);

// The locale that names the user-interface language: the first non-empty one of
// LC_ALL, LC_MESSAGES and LANG; empty when none is set.
std::string SystemLocaleName();

// The territory of a POSIX locale name as its three-letter ISO 3166 code ("de_DE" gives
// "DEU", "en_US" "USA", "fr_CA.UTF-8" "CAN"). A name without a territory ("C", "de") or
// with one that is not a two-letter ISO 3166 code gives an empty text.
std::u16string LocationFromLocale(std::string_view localeName);

} // namespace vm
