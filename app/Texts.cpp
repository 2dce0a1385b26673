/*
 * Serves the window's texts in the chosen language and derives language and territory codes from
 * POSIX locale names. A text request adds its offset to the process-wide language base and loads
 * the resulting id through the Windows facade, after a one-time registration of the compiled-in
 * table. The locale functions work on the name alone: they cut it into parts, normalise the letter
 * case and look the part up in a constant table. Nothing here links the two halves, so a caller
 * has to take SystemLocaleName, pass it through LanguageBaseFromLocale and hand the result to
 * SetLanguageBase before text returns anything but English.
 */
#include "app/Texts.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/BaseWindows.h"
#include "platform/WideWindows.h"

namespace vm {

namespace {

// One row of the string table. The view refers to a string literal, which lives as long as the
// program, so the table can be constexpr and needs no set-up at run time.
struct TextEntry {
    UINT id;
    std::u16string_view text;
};

// The string table. Characters that are easy to mistake for others are written as
// escapes: \u00A0 no-break space, \u2019 typographic apostrophe, \u2026 ellipsis,
// \u3000 ideographic space. Japanese has no text for n = 37.
constexpr TextEntry kStringTable[] = {
    // English
    {kBaseEnglish + 0, u"Velmora Quillet"},
    {kBaseEnglish + 1, u"Scanning"},
    {kBaseEnglish + 2, u"Ver"},
    {kBaseEnglish + 8, u"Updating Spy Definitions..."},
    {kBaseEnglish + 37, u"Searching For AntiSpy Protection..."},
    {kBaseEnglish + 50, u"Performing Memory Sweep..."},
    {kBaseEnglish + 51, u"Sweep Completed"},
    {kBaseEnglish + 52, u"Performing File Sweep..."},
    {kBaseEnglish + 53, u"Performing Registry Sweep..."},
    {kBaseEnglish + 54, u"Performing Cookie Sweep..."},
    {kBaseEnglish + 55, u"Do you want to stop the scan?"},
    {kBaseEnglish + 56, u"Canceling the scan..."},
    // German
    {kBaseGerman + 0, u"Velmora Quillet"},
    {kBaseGerman + 1, u"Prüfvorgang läuft"},
    {kBaseGerman + 2, u"Version"},
    {kBaseGerman + 8, u"Spy-Definitionen werden aktualisiert ..."},
    {kBaseGerman + 37, u"AntiSpy-Schutz wird gesucht ..."},
    {kBaseGerman + 50, u"Suchvorgang im Arbeitspeicher wird durchgeführt..."},
    {kBaseGerman + 51, u"Suchvorgang beendet"},
    {kBaseGerman + 52, u"Suchvorgang in Dateien wird durchgeführt..."},
    {kBaseGerman + 53, u"Suchvorgang in Registrierung wird durchgeführt..."},
    {kBaseGerman + 54, u"Suchvorgang in Cookies wird durchgeführt..."},
    {kBaseGerman + 55, u"Möchten Sie den Suchvorgang abbrechen?"},
    {kBaseGerman + 56, u"Suchvorgang wird abgebrochen..."},
    // French
    {kBaseFrench + 0, u"Quillet Velmora"},
    {kBaseFrench + 1, u"Analyse"},
    {kBaseFrench + 2, u"Ver"},
    {kBaseFrench + 8, u"Mise à jour des définitions de logiciel espion en cours..."},
    {kBaseFrench + 37, u"Recherche de la protection anti-espion en cours..."},
    {kBaseFrench + 50, u"Exécution de l\u2019analyse de la mémoire..."},
    {kBaseFrench + 51, u"Analyse terminée"},
    {kBaseFrench + 52, u"Exécution de l\u2019analyse des fichiers..."},
    {kBaseFrench + 53, u"Exécution de l\u2019analyse du Registre..."},
    {kBaseFrench + 54, u"Exécution de l\u2019analyse des cookies..."},
    {kBaseFrench + 55, u"Voulez-vous arrêter l'analyse\u00A0?"},
    {kBaseFrench + 56, u"Annulation de l'analyse..."},
    // Dutch
    {kBaseDutch + 0, u"Velmora Quillet"},
    {kBaseDutch + 1, u"Scannen"},
    {kBaseDutch + 2, u"Versie"},
    {kBaseDutch + 8, u"Spywaredefinities bijwerken..."},
    {kBaseDutch + 37, u"Zoeken naar bescherming tegen spyware..."},
    {kBaseDutch + 50, u"Geheugen wordt geïnspecteerd..."},
    {kBaseDutch + 51, u"Inspectie voltooid"},
    {kBaseDutch + 52, u"Bestanden worden geïnspecteerd..."},
    {kBaseDutch + 53, u"Register wordt geïnspecteerd..."},
    {kBaseDutch + 54, u"Cookies worden geïnspecteerd..."},
    {kBaseDutch + 55, u"Wilt u de inspectie annuleren?"},
    {kBaseDutch + 56, u"Inspectie wordt geannuleerd..."},
    // Italian
    {kBaseItalian + 0, u"Velmora Quillet"},
    {kBaseItalian + 1, u"Scansione in corso"},
    {kBaseItalian + 2, u"Ver"},
    {kBaseItalian + 8, u"Raccolta definizioni Spy in corso..."},
    {kBaseItalian + 37, u"Ricerca protezione AntiSpy in corso..."},
    {kBaseItalian + 50, u"Scansione memoria in corso..."},
    {kBaseItalian + 51, u"Scansione completata"},
    {kBaseItalian + 52, u"Scansione file in corso..."},
    {kBaseItalian + 53, u"Scansione registro in corso..."},
    {kBaseItalian + 54, u"Scansione cookie in corso..."},
    {kBaseItalian + 55, u"Annullare la scansione?"},
    {kBaseItalian + 56, u"Cancellazione della scansione in corso..."},
    // Spanish
    {kBaseSpanish + 0, u"Velmora Quillet"},
    {kBaseSpanish + 1, u"Escaneando"},
    {kBaseSpanish + 2, u"Ver"},
    {kBaseSpanish + 8, u"Actualizando definiciones de software espía..."},
    {kBaseSpanish + 37, u"Buscando protección contra software espía..."},
    {kBaseSpanish + 50, u"Ejecutando barrido de memoria..."},
    {kBaseSpanish + 51, u"Barrido finalizado"},
    {kBaseSpanish + 52, u"Ejecutando barrido de archivos..."},
    {kBaseSpanish + 53, u"Ejecutando barrido de registro..."},
    {kBaseSpanish + 54, u"Ejecutando barrido de cookies..."},
    {kBaseSpanish + 55, u"¿Desea detener la exploración?"},
    {kBaseSpanish + 56, u"Cancelando exploración..."},
    // Danish
    {kBaseDanish + 0, u"Velmora Quillet"},
    {kBaseDanish + 1, u"Scanning"},
    {kBaseDanish + 2, u"Ver."},
    {kBaseDanish + 8, u"Opdaterer spy-definitioner..."},
    {kBaseDanish + 37, u"Søger efter antispy-beskyttelse..."},
    {kBaseDanish + 50, u"Udfører rensning af hukommelse..."},
    {kBaseDanish + 51, u"Rensning gennemført"},
    {kBaseDanish + 52, u"Udfører rensning af filer..."},
    {kBaseDanish + 53, u"Udfører rensning af registreringsdatabase..."},
    {kBaseDanish + 54, u"Udfører rensning af cookies..."},
    {kBaseDanish + 55, u"Vil du stoppe scanningen?"},
    {kBaseDanish + 56, u"Annullerer scanningen..."},
    // Japanese
    {kBaseJapanese + 0, u"Velmora\u3000Quillet"},
    {kBaseJapanese + 1, u"スキャン"},
    {kBaseJapanese + 2, u"バージョン"},
    {kBaseJapanese + 8, u"スパイウェア定義の更新中\u2026"},
    {kBaseJapanese + 50, u"メモリのスキャンを実行中"},
    {kBaseJapanese + 51, u"スキャン完了"},
    {kBaseJapanese + 52, u"ファイルのスキャンを実行中"},
    {kBaseJapanese + 53, u"レジストリのスキャンを実行中"},
    {kBaseJapanese + 54, u"クッキーのスキャンを実行中"},
    {kBaseJapanese + 55, u"スキャンを停止してもよろしいですか?"},
    {kBaseJapanese + 56, u"スキャンをキャンセルしています"},
};

// The language is narrow text because it is compared with locale names from the environment, while
// the code is UTF-16 because LanguageCodeFromLocale returns it in that form. Both spellings in a
// row have to agree.
struct LanguageEntry {
    std::string_view language; // ISO 639-1, as POSIX locale names spell it
    std::u16string_view code;
    UINT base;
};

// The eight languages by their primary language; every other language is English.
constexpr LanguageEntry kLanguages[] = {
    {"da", u"da", kBaseDanish}, {"de", u"de", kBaseGerman},  {"es", u"es", kBaseSpanish},
    {"fr", u"fr", kBaseFrench}, {"it", u"it", kBaseItalian}, {"ja", u"ja", kBaseJapanese},
    {"nl", u"nl", kBaseDutch},
};
// Kept apart from kLanguages as the fallback of LanguageOf. The name "en" has no row in the list
// above either, so it reaches this entry by the same way as an unknown language.
constexpr LanguageEntry kEnglish = {"en", u"en", kBaseEnglish};

// One row of the territory table. LocationFromLocale finds it by binary search on alpha2, so a new
// row has to go in at its sorted place and in capitals; a misplaced row could make the search miss
// it or its neighbours.
struct TerritoryEntry {
    std::string_view alpha2;
    std::u16string_view alpha3;
};

// ISO 3166-1 alpha-2 to alpha-3, sorted by alpha-2.
constexpr TerritoryEntry kTerritories[] = {
    {"AD", u"AND"}, {"AE", u"ARE"}, {"AF", u"AFG"}, {"AG", u"ATG"}, {"AI", u"AIA"}, {"AL", u"ALB"},
    {"AM", u"ARM"}, {"AO", u"AGO"}, {"AQ", u"ATA"}, {"AR", u"ARG"}, {"AS", u"ASM"}, {"AT", u"AUT"},
    {"AU", u"AUS"}, {"AW", u"ABW"}, {"AX", u"ALA"}, {"AZ", u"AZE"}, {"BA", u"BIH"}, {"BB", u"BRB"},
    {"BD", u"BGD"}, {"BE", u"BEL"}, {"BF", u"BFA"}, {"BG", u"BGR"}, {"BH", u"BHR"}, {"BI", u"BDI"},
    {"BJ", u"BEN"}, {"BL", u"BLM"}, {"BM", u"BMU"}, {"BN", u"BRN"}, {"BO", u"BOL"}, {"BQ", u"BES"},
    {"BR", u"BRA"}, {"BS", u"BHS"}, {"BT", u"BTN"}, {"BV", u"BVT"}, {"BW", u"BWA"}, {"BY", u"BLR"},
    {"BZ", u"BLZ"}, {"CA", u"CAN"}, {"CC", u"CCK"}, {"CD", u"COD"}, {"CF", u"CAF"}, {"CG", u"COG"},
    {"CH", u"CHE"}, {"CI", u"CIV"}, {"CK", u"COK"}, {"CL", u"CHL"}, {"CM", u"CMR"}, {"CN", u"CHN"},
    {"CO", u"COL"}, {"CR", u"CRI"}, {"CU", u"CUB"}, {"CV", u"CPV"}, {"CW", u"CUW"}, {"CX", u"CXR"},
    {"CY", u"CYP"}, {"CZ", u"CZE"}, {"DE", u"DEU"}, {"DJ", u"DJI"}, {"DK", u"DNK"}, {"DM", u"DMA"},
    {"DO", u"DOM"}, {"DZ", u"DZA"}, {"EC", u"ECU"}, {"EE", u"EST"}, {"EG", u"EGY"}, {"EH", u"ESH"},
    {"ER", u"ERI"}, {"ES", u"ESP"}, {"ET", u"ETH"}, {"FI", u"FIN"}, {"FJ", u"FJI"}, {"FK", u"FLK"},
    {"FM", u"FSM"}, {"FO", u"FRO"}, {"FR", u"FRA"}, {"GA", u"GAB"}, {"GB", u"GBR"}, {"GD", u"GRD"},
    {"GE", u"GEO"}, {"GF", u"GUF"}, {"GG", u"GGY"}, {"GH", u"GHA"}, {"GI", u"GIB"}, {"GL", u"GRL"},
    {"GM", u"GMB"}, {"GN", u"GIN"}, {"GP", u"GLP"}, {"GQ", u"GNQ"}, {"GR", u"GRC"}, {"GS", u"SGS"},
    {"GT", u"GTM"}, {"GU", u"GUM"}, {"GW", u"GNB"}, {"GY", u"GUY"}, {"HK", u"HKG"}, {"HM", u"HMD"},
    {"HN", u"HND"}, {"HR", u"HRV"}, {"HT", u"HTI"}, {"HU", u"HUN"}, {"ID", u"IDN"}, {"IE", u"IRL"},
    {"IL", u"ISR"}, {"IM", u"IMN"}, {"IN", u"IND"}, {"IO", u"IOT"}, {"IQ", u"IRQ"}, {"IR", u"IRN"},
    {"IS", u"ISL"}, {"IT", u"ITA"}, {"JE", u"JEY"}, {"JM", u"JAM"}, {"JO", u"JOR"}, {"JP", u"JPN"},
    {"KE", u"KEN"}, {"KG", u"KGZ"}, {"KH", u"KHM"}, {"KI", u"KIR"}, {"KM", u"COM"}, {"KN", u"KNA"},
    {"KP", u"PRK"}, {"KR", u"KOR"}, {"KW", u"KWT"}, {"KY", u"CYM"}, {"KZ", u"KAZ"}, {"LA", u"LAO"},
    {"LB", u"LBN"}, {"LC", u"LCA"}, {"LI", u"LIE"}, {"LK", u"LKA"}, {"LR", u"LBR"}, {"LS", u"LSO"},
    {"LT", u"LTU"}, {"LU", u"LUX"}, {"LV", u"LVA"}, {"LY", u"LBY"}, {"MA", u"MAR"}, {"MC", u"MCO"},
    {"MD", u"MDA"}, {"ME", u"MNE"}, {"MF", u"MAF"}, {"MG", u"MDG"}, {"MH", u"MHL"}, {"MK", u"MKD"},
    {"ML", u"MLI"}, {"MM", u"MMR"}, {"MN", u"MNG"}, {"MO", u"MAC"}, {"MP", u"MNP"}, {"MQ", u"MTQ"},
    {"MR", u"MRT"}, {"MS", u"MSR"}, {"MT", u"MLT"}, {"MU", u"MUS"}, {"MV", u"MDV"}, {"MW", u"MWI"},
    {"MX", u"MEX"}, {"MY", u"MYS"}, {"MZ", u"MOZ"}, {"NA", u"NAM"}, {"NC", u"NCL"}, {"NE", u"NER"},
    {"NF", u"NFK"}, {"NG", u"NGA"}, {"NI", u"NIC"}, {"NL", u"NLD"}, {"NO", u"NOR"}, {"NP", u"NPL"},
    {"NR", u"NRU"}, {"NU", u"NIU"}, {"NZ", u"NZL"}, {"OM", u"OMN"}, {"PA", u"PAN"}, {"PE", u"PER"},
    {"PF", u"PYF"}, {"PG", u"PNG"}, {"PH", u"PHL"}, {"PK", u"PAK"}, {"PL", u"POL"}, {"PM", u"SPM"},
    {"PN", u"PCN"}, {"PR", u"PRI"}, {"PS", u"PSE"}, {"PT", u"PRT"}, {"PW", u"PLW"}, {"PY", u"PRY"},
    {"QA", u"QAT"}, {"RE", u"REU"}, {"RO", u"ROU"}, {"RS", u"SRB"}, {"RU", u"RUS"}, {"RW", u"RWA"},
    {"SA", u"SAU"}, {"SB", u"SLB"}, {"SC", u"SYC"}, {"SD", u"SDN"}, {"SE", u"SWE"}, {"SG", u"SGP"},
    {"SH", u"SHN"}, {"SI", u"SVN"}, {"SJ", u"SJM"}, {"SK", u"SVK"}, {"SL", u"SLE"}, {"SM", u"SMR"},
    {"SN", u"SEN"}, {"SO", u"SOM"}, {"SR", u"SUR"}, {"SS", u"SSD"}, {"ST", u"STP"}, {"SV", u"SLV"},
    {"SX", u"SXM"}, {"SY", u"SYR"}, {"SZ", u"SWZ"}, {"TC", u"TCA"}, {"TD", u"TCD"}, {"TF", u"ATF"},
    {"TG", u"TGO"}, {"TH", u"THA"}, {"TJ", u"TJK"}, {"TK", u"TKL"}, {"TL", u"TLS"}, {"TM", u"TKM"},
    {"TN", u"TUN"}, {"TO", u"TON"}, {"TR", u"TUR"}, {"TT", u"TTO"}, {"TV", u"TUV"}, {"TW", u"TWN"},
    {"TZ", u"TZA"}, {"UA", u"UKR"}, {"UG", u"UGA"}, {"UM", u"UMI"}, {"US", u"USA"}, {"UY", u"URY"},
    {"UZ", u"UZB"}, {"VA", u"VAT"}, {"VC", u"VCT"}, {"VE", u"VEN"}, {"VG", u"VGB"}, {"VI", u"VIR"},
    {"VN", u"VNM"}, {"VU", u"VUT"}, {"WF", u"WLF"}, {"WS", u"WSM"}, {"YE", u"YEM"}, {"YT", u"MYT"},
    {"ZA", u"ZAF"}, {"ZM", u"ZMB"}, {"ZW", u"ZWE"},
};

// Atomic, so one thread may set the language while others load texts without a lock. It starts as
// English, which makes text usable before any language was chosen.
std::atomic<UINT> gLanguageBase{kBaseEnglish};
// Guards the registration done on first use. A direct call of RegisterStringTable does not set it,
// so the first LoadText after such a call registers the table once more.
std::once_flag gRegistered;

void EnsureRegistered() {
    // When several threads ask for their first text together, one registers and the others wait
    // here until the table is complete. If the registration throws, the flag stays unset and the
    // next call tries again.
    std::call_once(gRegistered, RegisterStringTable);
}

// Changes only A to Z and leaves other bytes alone. Unlike std::tolower it does not depend on the
// C locale, so a language name compares the same way on every system.
std::string AsciiLower(std::string_view s) {
    std::string result(s);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// The counterpart of AsciiLower, used for territories because kTerritories is written in capitals:
// "pt_br" is looked up as "BR".
std::string AsciiUpper(std::string_view s) {
    std::string result(s);
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return result;
}

// language[_territory][.codeset][@modifier]
std::string_view LanguagePart(std::string_view name) {
    // The name ends at whichever separator comes first: "de_DE.UTF-8" gives "de" and "ja.eucJP"
    // gives "ja". Without a separator find_first_of returns npos and substr keeps the whole name,
    // so "C" stays "C". The result is a view into the caller's characters and must not outlive
    // them.
    return name.substr(0, name.find_first_of("_.@"));
}

std::string_view TerritoryPart(std::string_view name) {
    // The codeset and modifier go first, so that an underscore inside them is not taken for the
    // start of a territory. "ja_JP.eucJP@mod" becomes "ja_JP" here and "JP" at the end.
    name = name.substr(0, name.find_first_of(".@"));
    const auto underscore = name.find('_');
    if (underscore == std::string_view::npos)
        return {};
    // A name that ends in the underscore, such as "de_", gives an empty view, the same as a name
    // without a territory.
    return name.substr(underscore + 1);
}

// Returns a reference to one of the constant entries above, valid for the whole run. The match is
// exact after lower-casing: "DE_AT" finds the "de" row, but "deu_DE" matches none and falls back
// to English.
const LanguageEntry& LanguageOf(std::string_view localeName) {
    const std::string language = AsciiLower(LanguagePart(localeName));
    for (const auto& entry : kLanguages)
        if (entry.language == language)
            return entry;
    return kEnglish;
}

} // namespace

void RegisterStringTable() {
    // Rows are registered as they stand, with no filling of gaps. Japanese therefore has no id
    // 8037, and a caller showing text 37 has to cope with an empty string in that language.
    for (const auto& entry : kStringTable)
        RegisterResourceString(entry.id, std::u16string(entry.text));
}

std::u16string LoadText(UINT id) {
    EnsureRegistered();
    std::u16string result;
    // A return of 0 counts as no text, and clearing the result keeps the promise of an empty
    // string whatever the call left in it.
    if (BaseWindows().LoadString(0, id, result) == 0)
        result.clear();
    return result;
}

void SetLanguageBase(UINT base) {
    // The base is stored unchecked and should be one of the kBase constants. With 9000, text(1)
    // would ask for id 9001, which this table does not have.
    gLanguageBase.store(base);
}

UINT LanguageBase() {
    return gLanguageBase.load();
}

std::u16string text(UINT n) {
    // The base is read anew on each call, so a language change affects the next text but not
    // strings already fetched. The bases lie 1000 apart, so n has to stay below 1000: with English
    // set, text(2) loads id 1002, but text(1000) would load 2000, the German title.
    return LoadText(LanguageBase() + n);
}

UINT LanguageBaseFromLocale(std::string_view localeName) {
    return LanguageOf(localeName).base;
}

std::u16string LanguageCodeFromLocale(std::string_view localeName) {
    return std::u16string(LanguageOf(localeName).code);
}

std::string SystemLocaleName() {
    // The order is the POSIX precedence, with LC_ALL overriding the other two. The first usable
    // value wins even if it names no language of ours: LC_ALL=C with LANG=de_DE still leads to
    // English.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // A variable that is set but empty counts as unset and the search goes on. The null test
        // has to come first, as getenv returns null for a missing variable. Returning the value
        // copies it into a std::string, so later changes of the environment do not touch the
        // result.
        if (value != nullptr && *value != '\0')
            return value;
    }
    return {};
}

std::u16string LocationFromLocale(std::string_view localeName) {
    const std::string territory = AsciiUpper(TerritoryPart(localeName));
    // Finds the first row whose alpha2 is not less than the territory, which is the wanted row
    // only if the two are equal.
    const auto it = std::lower_bound(
        std::begin(kTerritories), std::end(kTerritories), territory,
        [](const TerritoryEntry& entry, const std::string& key) { return entry.alpha2 < key; });
    // The end test must precede the access to the row, since a key such as "ZZ" sorts after the
    // last one. An unknown "XX" stops at "YE" and is rejected by the comparison; an empty
    // territory stops at the first row, "AD", and is rejected likewise.
    if (it == std::end(kTerritories) || it->alpha2 != territory)
        return {};
    return std::u16string(it->alpha3);
}

} // namespace vm
