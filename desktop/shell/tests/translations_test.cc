/*
 * Checks the translation table, the lookup with placeholders and how the UI language is chosen.
 * translations() holds rows of key, English and German text. translate and translate_args look up
 * a key, falling back to the key itself, and fill {name} placeholders. german_from decides from a
 * TESSARON_LANG value and a list of UI languages, and preferred_ui_languages builds that list from
 * LANGUAGE, LC_ALL, LC_MESSAGES and LANG. The language used when none is passed is fixed once per
 * process, so one test re-executes the binary and runs a child test in a fresh process.
 */
#include "translations.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaron::desktop
{
namespace
{

using tessaron::testing::EnvGuard;

TEST(Translations, TableHoldsEveryKeyOnceWithBothTexts)
{
    auto const& table = translations();
    auto keys = std::set<std::string_view>{};
    for (auto const& row : table)
    {
        SCOPED_TRACE(row.key);
        // insert reports false for a key already in the set, so a duplicate row fails with its key
        // in the trace.
        EXPECT_TRUE(keys.insert(row.key).second);
        EXPECT_FALSE(row.english.empty());
        EXPECT_FALSE(row.german.empty());
    }
    // The table must hold exactly these 21 keys, so a new key has to be added here as well.
    EXPECT_EQ((std::set<std::string_view>{ "status.starting", "status.ready", "status.receiving", "status.error",
                                           "menu.pair", "menu.open", "menu.version", "menu.update", "menu.quit",
                                           "window.wizard", "window.pair", "error.not_running", "error.target_dir",
                                           "error.server_name", "error.server_name_long", "error.server_start", "error.data_dir",
                                           "update.busy", "update.up_to_date", "update.installing", "update.failed" }),
              keys);
}

TEST(Translations, TextsInBothLanguages)
{
    // A hex escape swallows every hex digit after \x, so the literals below end the string before
    // a following letter that is a hex digit.
    struct Case
    {
        char const* key;
        char const* english;
        char const* german;
    };
    // Spelled out byte for byte: the ellipsis U+2026 (e2 80 a6) and the en dash U+2013 (e2 80 93),
    // plain spaces before the ellipsis and the percent sign.
    auto const cases = std::vector<Case>{
        { "status.starting", "Starting \xe2\x80\xa6", "Starte \xe2\x80\xa6" },
        { "status.ready", "Ready", "Bereit" },
        { "status.receiving", "Receiving from {device} \xe2\x80\xa6 {percent} %",
          "Empfange von {device} \xe2\x80\xa6 {percent} %" },
        { "menu.pair", "Connect a new device\xe2\x80\xa6", "Neues Ger\xc3\xa4t verbinden\xe2\x80\xa6" },
        { "window.pair", "Connect a new device", "Neues Ger\xc3\xa4t verbinden" },
        { "menu.version", "Version {version}", "Version {version}" },
        { "error.not_running", "The server is not running yet \xe2\x80\x93 please finish the setup first.",
          "Der Server l\xc3\xa4uft noch nicht \xe2\x80\x93 bitte zuerst die Einrichtung abschlie\xc3\x9f" "en." },
        { "update.failed", "Update check failed: {error}", "Update-Pr\xc3\xbc" "fung fehlgeschlagen: {error}" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.key);
        // The language is passed explicitly, so the once-per-process decision has no effect on
        // these checks.
        EXPECT_EQ(c.english, translate(c.key, Language::English));
        EXPECT_EQ(c.german, translate(c.key, Language::German));
    }
}

TEST(Translations, UnknownKeysComeBackUnchanged)
{
    // The list covers an empty key, a case variant, a trailing space and an unknown key; none
    // contains braces, so translate_args returns each one unchanged as well.
    for (auto const* key : { "", "status.Ready", "status.ready ", "no.such.key" })
    {
        SCOPED_TRACE(key);
        EXPECT_EQ(key, translate(key));
        EXPECT_EQ(key, translate_args(key, { { "version", "1" } }));
    }
}

TEST(Translations, PlaceholderReplacement)
{
    struct Case
    {
        char const* name;
        char const* key;
        std::vector<TranslationArg> args;
        Language language;
        char const* expected;
    };
    // Pairs apply in order, each replacing every {name} in the current text, so a later pair can
    // rewrite what an earlier one inserted but a pair never rewrites its own insert. For example,
    // device "{percent}" followed by percent "7" yields "7 … 7 %". An unknown key serves as the
    // text itself, and the empty name matches "{}".
    auto const cases = std::vector<Case>{
        { "error in English", "status.error", { { "message", "disk full" } }, Language::English, "Error: disk full" },
        { "error in German", "status.error", { { "message", "disk full" } }, Language::German, "Fehler: disk full" },
        { "no pairs keeps the braces", "menu.version", {}, Language::English, "Version {version}" },
        { "a pair that does not occur", "status.ready", { { "version", "1" } }, Language::English, "Ready" },
        { "both placeholders", "status.receiving", { { "device", "Pixel 7" }, { "percent", "42" } },
          Language::English, "Receiving from Pixel 7 \xe2\x80\xa6 42 %" },
        { "an inserted value is not replaced again by its own pair", "menu.version",
          { { "version", "{version}" } }, Language::English, "Version {version}" },
        { "a later pair replaces what an earlier one inserted", "menu.version",
          { { "version", "{version}" }, { "version", "0.1.3" } }, Language::English, "Version 0.1.3" },
        { "a device named like the next placeholder", "status.receiving",
          { { "device", "{percent}" }, { "percent", "7" } }, Language::German, "Empfange von 7 \xe2\x80\xa6 7 %" },
        { "an unknown key is the text", "x {a} {a}", { { "a", "b" } }, Language::English, "x b b" },
        { "empty name replaces the empty braces", "a{}b", { { "", "-" } }, Language::English, "a-b" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, translate_args(c.key, c.args, c.language));
    }
}

TEST(Translations, LanguageDecision)
{
    struct Case
    {
        char const* name;
        std::optional<std::string> tessaron_lang;
        std::vector<std::string> ui_languages;
        bool german;
    };
    // A set, non-empty, valid UTF-8 TESSARON_LANG decides on its own; in these cases it gives
    // German exactly when it begins with "de" in either case. An empty, invalid or unset value
    // falls back to the list, where only the first entry counts and an empty list means English.
    auto const cases = std::vector<Case>{
        { "DE", "DE", {}, true },
        { "de_AT", "de_AT", {}, true },
        { "Deutsch", "Deutsch", { "en-US" }, true },
        { "d", "d", { "de-DE" }, false },
        { "english", "english", { "de-DE" }, false },
        { "fr-DE", "fr-DE", { "de-DE" }, false },
        { "leading space", " de", {}, false },
        { "empty value: the list decides", "", { "de-CH" }, true },
        { "not valid UTF-8: the list decides", "\xff" "de", { "de-DE" }, true },
        { "unset, de-CH first", std::nullopt, { "de-CH" }, true },
        { "unset, en-GB before de-DE", std::nullopt, { "en-GB", "de-DE" }, false },
        { "unset, no list", std::nullopt, {}, false },
        { "TESSARON_LANG wins over the list", "en", { "de-DE" }, false },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.german, german_from(c.tessaron_lang, c.ui_languages));
    }
}

TEST(Translations, PreferredLanguagesFromTheEnvironment)
{
    struct Case
    {
        char const* name;
        std::optional<std::string> language, lc_all, lc_messages, lang;
        std::vector<std::string> expected;
    };
    // Locale names become tags: the underscore turns into a hyphen and codesets and modifiers are
    // dropped. The first non-empty of LC_ALL, LC_MESSAGES and LANG is the locale; C, POSIX or
    // C.UTF-8 yields an empty list. LANGUAGE entries come first, but only when some locale is set;
    // POSIX entries are skipped and a tag already listed is not repeated.
    auto const cases = std::vector<Case>{
        { "nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {} },
        { "LANG alone", std::nullopt, std::nullopt, std::nullopt, "de_DE.UTF-8", { "de-DE" } },
        { "LANGUAGE list first", "en_GB:de_DE", std::nullopt, std::nullopt, "de_DE.UTF-8", { "en-GB", "de-DE" } },
        { "LC_ALL decides over LC_MESSAGES and LANG", std::nullopt, "de_CH.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8",
          { "de-CH" } },
        { "LC_MESSAGES decides over LANG", std::nullopt, std::nullopt, "en_US.UTF-8", "de_DE.UTF-8", { "en-US" } },
        { "LC_ALL=C with a German LANG is English", std::nullopt, "C", std::nullopt, "de_DE.UTF-8", {} },
        { "LC_ALL=POSIX with a German LANG is English", std::nullopt, "POSIX", std::nullopt, "de_DE.UTF-8", {} },
        { "LC_ALL=C.UTF-8 with a German LANGUAGE is English", "de_DE", "C.UTF-8", std::nullopt, "de_DE.UTF-8", {} },
        { "empty values are skipped", "", "", "", "de_AT@euro", { "de-AT" } },
        { "LANGUAGE without a locale counts for nothing", "de_DE", std::nullopt, std::nullopt, std::nullopt, {} },
        { "POSIX in LANGUAGE names no language", "POSIX:de", std::nullopt, std::nullopt, "en_US", { "de", "en-US" } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each variable is set for this case only, with nullopt meaning unset, so a case cannot
        // inherit another's environment.
        auto const g1 = EnvGuard{ "LANGUAGE", c.language };
        auto const g2 = EnvGuard{ "LC_ALL", c.lc_all };
        auto const g3 = EnvGuard{ "LC_MESSAGES", c.lc_messages };
        auto const g4 = EnvGuard{ "LANG", c.lang };
        EXPECT_EQ(c.expected, preferred_ui_languages());
    }
}

// Run by DecidedOncePerProcess in a process of its own; skipped otherwise.
TEST(Translations, ChildProcessDecidesOnce)
{
    // The parent sets this variable, so in a normal run this test is only skipped.
    if (std::getenv("TESSARON_TRANSLATIONS_CHILD") == nullptr)
    {
        GTEST_SKIP() << "runs only as the child of DecidedOncePerProcess";
    }
    // An unknown key decides nothing.
    ASSERT_EQ("no.such.key", translate("no.such.key"));
    ::setenv("TESSARON_LANG", "de-DE", 1);
    // The parent's TESSARON_LANG=en was not fixed by the unknown-key lookup above; this first
    // known key reads de-DE and decides German, so the later switch to en-US changes nothing.
    ASSERT_EQ("Bereit", translate("status.ready"));
    ::setenv("TESSARON_LANG", "en-US", 1);
    ASSERT_EQ("Bereit", translate("status.ready"));
    ASSERT_TRUE(is_german_ui());
}

TEST(Translations, DecidedOncePerProcess)
{
    // A fork followed by exec of /proc/self/exe gives a fresh process where the language is still
    // undecided, running only the child test; if exec fails, the child exits with 127.
    auto const pid = ::fork();
    ASSERT_NE(-1, pid);
    if (pid == 0)
    {
        ::setenv("TESSARON_TRANSLATIONS_CHILD", "1", 1);
        ::setenv("TESSARON_LANG", "en", 1);
        ::execl("/proc/self/exe", "tessaron_shell_tests", "--gtest_filter=Translations.ChildProcessDecidesOnce",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto status = 0;
    // The child's assertions count only through its exit status, which must be a normal exit with
    // 0.
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
} // namespace tessaron::desktop
