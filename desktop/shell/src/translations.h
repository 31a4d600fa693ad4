#pragma once

// The native side's texts in English or German: one fixed table looked up by key, and the UI
// language, decided once per process.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::desktop
{

enum class Language
{
    English,
    German,
};

struct Translation
{
    std::string_view key;
    std::string_view english;
    std::string_view german;
};

// Every text of the table, keys unique and compared byte for byte.
[[nodiscard]] std::vector<Translation> const& translations();

// One placeholder's value: "{name}" in the text is replaced by `value`.
using TranslationArg = std::pair<std::string_view, std::string_view>;

// The key's text in the UI language; a key that is not in the table comes back unchanged (and
// does not decide the language). Never fails.
[[nodiscard]] std::string translate(std::string_view key);
// The same in a given language; decides nothing.
[[nodiscard]] std::string translate(std::string_view key, Language language);

// translate's text with the pairs applied in order: each replaces every "{name}" of the text as
// it stands after the pairs before it, left to right without overlaps. Never fails.
[[nodiscard]] std::string translate_args(std::string_view key, std::vector<TranslationArg> const& args);
[[nodiscard]] std::string translate_args(std::string_view key, std::vector<TranslationArg> const& args,
                                         Language language);

// The UI language, deciding it first (detect_german_ui) on the first call of the process.
[[nodiscard]] Language ui_language();
// ui_language() == German.
[[nodiscard]] bool is_german_ui();

// The decision from its inputs: TESSARON_LANG's value when it is set, valid UTF-8 and not empty
// (taken as it is, without trimming), else the first of the preferred UI languages, else English;
// German when that text, lower-cased in ASCII, begins with "de".
[[nodiscard]] bool german_from(std::optional<std::string> const& tessaron_lang,
                               std::vector<std::string> const& ui_languages);

// The user's preferred UI languages from the environment, most preferred first, as language names
// ("de_DE.UTF-8" becomes "de-DE"): the locale of messages is the first set and non-empty one of
// LC_ALL, LC_MESSAGES and LANG; when it is "C" or "POSIX", or none is set, the list is empty
// (English); otherwise the entries of LANGUAGE (colon-separated) come first, then that locale.
[[nodiscard]] std::vector<std::string> preferred_ui_languages();

// The decision from the environment (TESSARON_LANG and preferred_ui_languages). Called once per
// process through ui_language; other code asks ui_language.
[[nodiscard]] bool detect_german_ui();

} // namespace tessaron::desktop
