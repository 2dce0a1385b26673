// The string table and the choice of the language and location from the locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/Texts.h"
#include "platform/Unicode.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TestTarget.h"

namespace vm {
namespace {

// Every id the window uses, as UTF-8. Characters that look like others are spelt as
// their bytes: C2 A0 no-break space, E2 80 99 typographic apostrophe, E2 80 A6 ellipsis,
// E3 80 80 ideographic space.
struct ExpectedText {
    // A language base plus a text number that means the same in every language: 2055 is the German
    // base 2000 plus 55, and 3055 is the French wording of the same question.
    UINT id;
    // Goes through FromUtf8 before the comparison, because LoadText returns UTF-16.
    const char* utf8;
};
// Each language has twelve rows with the same text numbers, so a new text needs a row in all eight
// blocks. Some literals are split in two because a hex escape takes in every hex digit that
// follows: unsplit, the "a" of "analyse" would become part of \x99.
const ExpectedText kExpected[] = {
    // English
    {1000, "Velmora Quillet"},
    {1001, "Scanning"},
    {1002, "Ver"},
    {1008, "Updating Spy Definitions..."},
    {1037, "Searching For AntiSpy Protection..."},
    {1050, "Performing Memory Sweep..."},
    {1051, "Sweep Completed"},
    {1052, "Performing File Sweep..."},
    {1053, "Performing Registry Sweep..."},
    {1054, "Performing Cookie Sweep..."},
    {1055, "Do you want to stop the scan?"},
    {1056, "Canceling the scan..."},
    // German
    {2000, "Velmora Quillet"},
    {2001, "Prüfvorgang läuft"},
    {2002, "Version"},
    {2008, "Spy-Definitionen werden aktualisiert ..."},
    {2037, "AntiSpy-Schutz wird gesucht ..."},
    {2050, "Suchvorgang im Arbeitspeicher wird durchgeführt..."},
    {2051, "Suchvorgang beendet"},
    {2052, "Suchvorgang in Dateien wird durchgeführt..."},
    {2053, "Suchvorgang in Registrierung wird durchgeführt..."},
    {2054, "Suchvorgang in Cookies wird durchgeführt..."},
    {2055, "Möchten Sie den Suchvorgang abbrechen?"},
    {2056, "Suchvorgang wird abgebrochen..."},
    // French
    {3000, "Quillet Velmora"},
    {3001, "Analyse"},
    {3002, "Ver"},
    {3008, "Mise à jour des définitions de logiciel espion en cours..."},
    {3037, "Recherche de la protection anti-espion en cours..."},
    {3050, "Exécution de l\xE2\x80\x99"
           "analyse de la mémoire..."},
    {3051, "Analyse terminée"},
    {3052, "Exécution de l\xE2\x80\x99"
           "analyse des fichiers..."},
    {3053, "Exécution de l\xE2\x80\x99"
           "analyse du Registre..."},
    {3054, "Exécution de l\xE2\x80\x99"
           "analyse des cookies..."},
    {3055, "Voulez-vous arrêter l'analyse\xC2\xA0"
           "?"},
    {3056, "Annulation de l'analyse..."},
    // Dutch
    {4000, "Velmora Quillet"},
    {4001, "Scannen"},
    {4002, "Versie"},
    {4008, "Spywaredefinities bijwerken..."},
    {4037, "Zoeken naar bescherming tegen spyware..."},
    {4050, "Geheugen wordt geïnspecteerd..."},
    {4051, "Inspectie voltooid"},
    {4052, "Bestanden worden geïnspecteerd..."},
    {4053, "Register wordt geïnspecteerd..."},
    {4054, "Cookies worden geïnspecteerd..."},
    {4055, "Wilt u de inspectie annuleren?"},
    {4056, "Inspectie wordt geannuleerd..."},
    // Italian
    {5000, "Velmora Quillet"},
    {5001, "Scansione in corso"},
    {5002, "Ver"},
    {5008, "Raccolta definizioni Spy in corso..."},
    {5037, "Ricerca protezione AntiSpy in corso..."},
    {5050, "Scansione memoria in corso..."},
    {5051, "Scansione completata"},
    {5052, "Scansione file in corso..."},
    {5053, "Scansione registro in corso..."},
    {5054, "Scansione cookie in corso..."},
    {5055, "Annullare la scansione?"},
    {5056, "Cancellazione della scansione in corso..."},
    // Spanish
    {6000, "Velmora Quillet"},
    {6001, "Escaneando"},
    {6002, "Ver"},
    {6008, "Actualizando definiciones de software espía..."},
    {6037, "Buscando protección contra software espía..."},
    {6050, "Ejecutando barrido de memoria..."},
    {6051, "Barrido finalizado"},
    {6052, "Ejecutando barrido de archivos..."},
    {6053, "Ejecutando barrido de registro..."},
    {6054, "Ejecutando barrido de cookies..."},
    {6055, "¿Desea detener la exploración?"},
    {6056, "Cancelando exploración..."},
    // Danish
    {7000, "Velmora Quillet"},
    {7001, "Scanning"},
    {7002, "Ver."},
    {7008, "Opdaterer spy-definitioner..."},
    {7037, "Søger efter antispy-beskyttelse..."},
    {7050, "Udfører rensning af hukommelse..."},
    {7051, "Rensning gennemført"},
    {7052, "Udfører rensning af filer..."},
    {7053, "Udfører rensning af registreringsdatabase..."},
    {7054, "Udfører rensning af cookies..."},
    {7055, "Vil du stoppe scanningen?"},
    {7056, "Annullerer scanningen..."},
    // Japanese
    {8000, "Velmora\xE3\x80\x80"
           "Quillet"},
    {8001, "スキャン"},
    {8002, "バージョン"},
    {8008, "スパイウェア定義の更新中\xE2\x80\xA6"},
    {8037, ""}, // not present,
    {8050, "メモリのスキャンを実行中"},
    {8051, "スキャン完了"},
    {8052, "ファイルのスキャンを実行中"},
    {8053, "レジストリのスキャンを実行中"},
    {8054, "クッキーのスキャンを実行中"},
    {8055, "スキャンを停止してもよろしいですか?"},
    {8056, "スキャンをキャンセルしています"},
};

// The tests that go through all languages loop over this list, so a language missing here would
// escape them without a failure.
const UINT kBases[] = {kBaseEnglish, kBaseGerman,  kBaseFrench, kBaseDutch,
                       kBaseItalian, kBaseSpanish, kBaseDanish, kBaseJapanese};

// Restores the language base a test changes.
class LanguageBaseGuard {
public:
    // The base is one value shared by the whole process. Without the restore, the language a test
    // chose last would reach the tests that run after it.
    LanguageBaseGuard() : saved_(LanguageBase()) {}
    ~LanguageBaseGuard() { SetLanguageBase(saved_); }

private:
    // The base found on construction, not simply English, so guards can be nested.
    UINT saved_;
};

// Compares the table row by row and prints the id of each text that differs. It can't notice a
// text that is in the table but not in kExpected; PresentIdsPerLanguage does that.
TEST(StringTable, EveryTextOfEveryLanguage) {
    // Made without a registry text, unlike the Windows 98 targets further down. Here the texts
    // come back with every character intact, Japanese included.
    test::SyntheticTarget nt;
    for (const auto& [id, utf8] : kExpected)
        EXPECT_EQ(LoadText(id), FromUtf8(utf8)) << id;
}

// Pins down characters that are easily swapped by an editor or a translator and hard to tell apart
// on screen. The scan covers the whole table, so it reports one that has gone missing as well as
// one that has turned up in a new place.
TEST(StringTable, LookAlikeCharactersSitExactlyWhereExpected) {
    test::SyntheticTarget nt;
    // (id, index, code unit) of every apostrophe, no-break space, ellipsis character and
    // ideographic space in the whole table.
    using Hit = std::tuple<UINT, std::size_t, char16_t>;
    // Indexes count UTF-16 units from 0, not UTF-8 bytes. In 3050, "Exécution de l" fills 0 to 13
    // with é as a single unit, which puts the apostrophe at 14. The rows must stay sorted by id
    // and then index, the order in which the scan finds them.
    const std::vector<Hit> expected = {
        {3050, 14, 0x2019}, {3052, 14, 0x2019}, {3053, 14, 0x2019},
        {3054, 14, 0x2019}, {3055, 21, 0x0027}, {3055, 29, 0x00A0},
        {3056, 15, 0x0027}, {8000, 7, 0x3000},  {8008, 12, 0x2026},
    };
    // Holds the plain apostrophe 0x0027 beside the typographic 0x2019, so replacing either by the
    // other changes the result.
    const std::set<char16_t> lookAlikes = {0x0027, 0x00A0, 0x2019, 0x2026, 0x3000};
    std::vector<Hit> found;
    // Runs past the last language block, which ends at 8999. Ids without a text give an empty
    // string and add nothing.
    for (UINT id = 0; id < 10000; ++id) {
        const std::u16string t = LoadText(id);
        for (std::size_t i = 0; i < t.size(); ++i)
            if (lookAlikes.count(t[i]))
                found.emplace_back(id, i, t[i]);
    }
    // Vector equality checks order and count too, so one additional hit anywhere fails the test.
    EXPECT_EQ(found, expected);

    // The texts around them, unit by unit.
    const std::pair<UINT, std::u16string> whole[] = {
        {3055, {u'V', u'o', u'u', u'l', u'e',   u'z', u'-', u'v',   u'o', u'u', u's',
                u' ', u'a', u'r', u'r', 0x00EA, u't', u'e', u'r',   u' ', u'l', 0x0027,
                u'a', u'n', u'a', u'l', u'y',   u's', u'e', 0x00A0, u'?'}},
        {8000,
         {u'V', u'e', u'l', u'm', u'o', u'r', u'a', 0x3000, u'Q', u'u', u'i', u'l', u'l', u'e',
          u't'}},
        {8008,
         {0x30B9, 0x30D1, 0x30A4, 0x30A6, 0x30A7, 0x30A2, 0x5B9A, 0x7FA9, 0x306E, 0x66F4, 0x65B0,
          0x4E2D, 0x2026}},
    };
    for (const auto& [id, units] : whole)
        EXPECT_EQ(LoadText(id), units) << id;
    // Sixteen units reach from the start to the "a" just behind the typographic apostrophe at
    // index 14, so both neighbours of that character are checked.
    const std::u16string french = LoadText(3050);
    ASSERT_GE(french.size(), 16u);
    EXPECT_EQ(french.substr(0, 16),
              (std::u16string{0x0045, u'x', 0x00E9, u'c', u'u', u't', u'i', u'o', u'n', u' ', u'd',
                              u'e', u' ', u'l', 0x2019, u'a'}));
    // The other Japanese statuses end as written, without full stops or an ellipsis.
    for (UINT n : {50u, 52u, 53u, 54u}) {
        const std::u16string status = LoadText(kBaseJapanese + n);
        // Stops the test before the subtraction below: with fewer than three units, size() - 3
        // would wrap to a huge position and substr would throw.
        ASSERT_GE(status.size(), 3u) << n;
        // The three units are the ending that texts 50, 52, 53 and 54 have in common. Text 51 ends
        // differently and is therefore not in the loop.
        EXPECT_EQ(status.substr(status.size() - 3), (std::u16string{0x5B9F, 0x884C, 0x4E2D})) << n;
    }
}

// Checks the table from the other side: which numbers have a text at all. A stray entry fails here
// even if no other test knows its id.
TEST(StringTable, PresentIdsPerLanguage) {
    test::SyntheticTarget nt;
    const std::vector<UINT> all = {0, 1, 2, 8, 37, 50, 51, 52, 53, 54, 55, 56};
    // The same numbers without 37, the one text that Japanese lacks.
    const std::vector<UINT> japanese = {0, 1, 2, 8, 50, 51, 52, 53, 54, 55, 56};
    for (UINT base : kBases) {
        std::vector<UINT> present;
        // Bases lie 1000 apart, so this range covers one language's block without touching the
        // next: for Japanese, 8000 to 8999.
        for (UINT n = 0; n < 1000; ++n)
            if (!LoadText(base + n).empty())
                present.push_back(n);
        EXPECT_EQ(present, base == kBaseJapanese ? japanese : all) << base;
    }
    // Ids outside all blocks: two below the first base, two above the last block, and the largest
    // 16-bit value.
    for (UINT id : {0u, 999u, 9000u, 9037u, 65535u})
        EXPECT_EQ(LoadText(id), u"") << id;
}

// Checks that text() adds the text number to the current base at the time of the call, so a change
// of language takes effect at once.
TEST(StringTable, TextFollowsTheLanguageBase) {
    test::SyntheticTarget nt;
    LanguageBaseGuard guard;
    // Holds only if no earlier test in the process left another base behind, which is why each
    // test that changes it needs a LanguageBaseGuard.
    EXPECT_EQ(LanguageBase(), kBaseEnglish) << "English until chosen";
    for (UINT base : kBases) {
        SetLanguageBase(base);
        EXPECT_EQ(text(kTextScanning), LoadText(base + 1)) << base;
        EXPECT_EQ(text(kTextCanceling), LoadText(base + 56)) << base;
    }
    SetLanguageBase(kBaseGerman);
    EXPECT_EQ(text(kTextScanning), u"Pr\u00FCfvorgang l\u00E4uft");
    // The Japanese status line stays empty during the anti-spyware stage.
    SetLanguageBase(kBaseJapanese);
    // A missing text stays empty; text() does not fall back to the English wording.
    EXPECT_EQ(text(kTextAntiSpyStage), u"");
    EXPECT_EQ(text(kTextVersion), u"\u30D0\u30FC\u30B8\u30E7\u30F3");
    SetLanguageBase(kBaseEnglish);
    EXPECT_EQ(text(kTextAntiSpyStage), u"Searching For AntiSpy Protection...");
}

// A Windows 98 machine with the given ANSI code page.
std::string Win98WithCodePage(const std::string& acp) {
    // Registry text in Wine's format. Four backslashes in the source give the two that the format
    // uses between key names. With acp "932" the last line reads "ACP"="932".
    return "[Software\\\\Wine] 1700000000\n\"Version\"=\"win98\"\n"
           "[System\\\\CurrentControlSet\\\\Control\\\\Nls\\\\CodePage] 1700000000\n"
           "\"ACP\"=\"" +
           acp + "\"\n";
}

// On an ANSI system the texts pass through the code page on their way to UTF-16, so only
// characters that the code page has come back unchanged.
TEST(StringTable, AnsiSystemsReadTheTextsInTheirCodePage) {
    {
        // Western code page: the Latin texts survive, the Japanese ones do not.
        test::SyntheticTarget western(Win98WithCodePage("1252"));
        EXPECT_EQ(LoadText(2055), u"M\u00F6chten Sie den Suchvorgang abbrechen?");
        EXPECT_EQ(LoadText(3055), u"Voulez-vous arr\u00EAter l'analyse\u00A0?");
        EXPECT_EQ(LoadText(3050), u"Ex\u00E9cution de l\u2019analyse de la m\u00E9moire...");
        // One question mark for each character the code page lacks: four katakana give four.
        EXPECT_EQ(LoadText(8001), u"????");
        // Only the ideographic space is lost here, as the Latin letters around it exist in code
        // page 1252.
        EXPECT_EQ(LoadText(8000), u"Velmora?Quillet");
        EXPECT_EQ(LoadText(8037), u"");
    }
    {
        // The western target's block has ended by now, so the two machines never exist together.
        test::SyntheticTarget japanese(Win98WithCodePage("932"));
        EXPECT_EQ(LoadText(8001), u"\u30B9\u30AD\u30E3\u30F3");
        EXPECT_EQ(LoadText(8000), u"Velmora\u3000Quillet");
        EXPECT_EQ(LoadText(8008).back(), u'\u2026');
    }
}

// Two functions read the same locale name, one for the table base and one for the language code.
// Each row checks both, so they can't drift apart.
TEST(Language, FromLocaleName) {
    struct Case {
        const char* locale;
        UINT base;
        const char16_t* code;
    };
    // Territory, encoding and modifier have no influence, nor has letter case. The language part
    // must match as a whole: "dan_DK" does not count as "da". Languages without texts get English
    // for both results, so "pt_BR" gives the code "en", not "pt".
    const Case cases[] = {
        {"de_DE.UTF-8", kBaseGerman, u"de"},
        {"de_CH", kBaseGerman, u"de"},
        {"de", kBaseGerman, u"de"},
        {"fr_CA", kBaseFrench, u"fr"},
        {"fr_BE.ISO-8859-1", kBaseFrench, u"fr"},
        {"ja_JP.eucJP", kBaseJapanese, u"ja"},
        {"ja_JP.UTF-8@mod", kBaseJapanese, u"ja"},
        {"nl_BE@euro", kBaseDutch, u"nl"},
        {"it_IT@euro", kBaseItalian, u"it"},
        {"es_MX.UTF-8", kBaseSpanish, u"es"},
        {"es_419", kBaseSpanish, u"es"},
        {"da_DK", kBaseDanish, u"da"},
        {"DE_de", kBaseGerman, u"de"},
        {"en_US.UTF-8", kBaseEnglish, u"en"},
        {"en_GB", kBaseEnglish, u"en"},
        {"pt_BR", kBaseEnglish, u"en"},
        {"nb_NO", kBaseEnglish, u"en"},
        {"sv_SE", kBaseEnglish, u"en"},
        {"C", kBaseEnglish, u"en"},
        {"C.UTF-8", kBaseEnglish, u"en"},
        {"POSIX", kBaseEnglish, u"en"},
        {"", kBaseEnglish, u"en"},
        {"dan_DK", kBaseEnglish, u"en"},
        {"d", kBaseEnglish, u"en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageBaseFromLocale(c.locale), c.base) << c.locale;
        EXPECT_EQ(LanguageCodeFromLocale(c.locale), c.code) << c.locale;
    }
}

// Takes the location from the territory alone: "fr_CA" and "fr_CA.UTF-8" both give CAN, whatever
// the language.
TEST(Language, LocationFromLocaleName) {
    // The territory may be in lower case, as in "pt_br", and needn't belong to a language that has
    // texts. A numeric region such as "419", an unassigned code such as "XX" or a missing
    // territory gives no location.
    const std::pair<const char*, const char16_t*> cases[] = {
        {"de_DE", u"DEU"},
        {"en_US", u"USA"},
        {"fr_CA", u"CAN"},
        {"fr_CA.UTF-8", u"CAN"},
        {"en_GB.UTF-8", u"GBR"},
        {"ja_JP.eucJP", u"JPN"},
        {"nl_BE@euro", u"BEL"},
        {"de_CH", u"CHE"},
        {"da_DK", u"DNK"},
        {"es_ES", u"ESP"},
        {"it_IT", u"ITA"},
        {"nl_NL", u"NLD"},
        {"pt_br", u"BRA"},
        {"sr_RS@latin", u"SRB"},
        {"de_AT", u"AUT"},
        {"en_ZW", u"ZWE"},
        {"zh_TW", u"TWN"},
        {"es_419", u""},
        {"en_XX", u""},
        {"en_", u""},
        {"de", u""},
        {"C", u""},
        {"C.UTF-8", u""},
        {"POSIX", u""},
        {"", u""},
    };
    for (const auto& [locale, location] : cases)
        EXPECT_EQ(LocationFromLocale(locale), location) << locale;
}

using test::EnvironmentVariable;

// LC_ALL comes before LC_MESSAGES, and that before LANG. The first one that is set and not empty
// wins and is returned as it stands, with its encoding.
TEST(Language, SystemLocaleNamePrecedence) {
    using V = std::optional<std::string>;
    // In the three variables, nullopt means not set, which is distinct from set but empty. The
    // rows show that both are passed over.
    struct Case {
        V all, messages, lang;
        const char* expected;
    };
    // "C" counts as a real choice: it is returned although LANG names a Danish locale.
    const Case cases[] = {
        {"fr_FR.UTF-8", "de_DE.UTF-8", "ja_JP.UTF-8", "fr_FR.UTF-8"},
        {std::nullopt, "de_DE.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8"},
        {"", "de_DE.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8"},
        {"", "", "ja_JP.UTF-8", "ja_JP.UTF-8"},
        {std::nullopt, std::nullopt, "nl_NL", "nl_NL"},
        {"C", std::nullopt, "da_DK", "C"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {"", "", "", ""},
    };
    // The report's language setting plays no part in the user-interface language.
    EnvironmentVariable auditLang("AUDIT_LANG", "it");
    for (const auto& c : cases) {
        // All three are given on each pass, unset ones included, so that the locale of the machine
        // running the tests can't decide a case.
        EnvironmentVariable all("LC_ALL", c.all);
        EnvironmentVariable messages("LC_MESSAGES", c.messages);
        EnvironmentVariable lang("LANG", c.lang);
        // The failure text prints "-" for an unset variable, which tells it from an empty one.
        EXPECT_EQ(SystemLocaleName(), c.expected)
            << c.all.value_or("-") << " " << c.messages.value_or("-") << " "
            << c.lang.value_or("-");
    }
}

} // namespace
} // namespace vm
