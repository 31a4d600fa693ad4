/*
 * Looks up the interface's texts by key in one fixed English and German table, fills {name}
 * placeholders, and picks the language once per process. ui_language caches detect_german_ui,
 * which prefers TESSARON_LANG and otherwise the first entry of preferred_ui_languages, built from
 * the locale variables and LANGUAGE. translate falls back to the key itself when no row matches,
 * and translate_args applies the arguments after translating.
 */
#include "translations.h"

#include "platform/os.h"
#include "unicode.h"

#include <algorithm>

namespace tessaron::desktop
{

namespace
{

// Each row is key, English, German; keys are matched exactly and the first matching row wins.
std::vector<Translation> const TRANSLATIONS = {
    { "status.starting", "Starting \u2026", "Starte \u2026" },
    { "status.ready", "Ready", "Bereit" },
    { "status.receiving", "Receiving from {device} \u2026 {percent} %", "Empfange von {device} \u2026 {percent} %" },
    { "status.error", "Error: {message}", "Fehler: {message}" },
    { "menu.pair", "Connect a new device\u2026", "Neues Ger\u00e4t verbinden\u2026" },
    { "menu.open", "Open folder", "Ordner \u00f6ffnen" },
    { "menu.version", "Version {version}", "Version {version}" },
    { "menu.update", "Check for updates", "Nach Updates suchen" },
    { "menu.quit", "Quit", "Beenden" },
    { "window.wizard", "Set up Tessaron", "Tessaron einrichten" },
    { "window.pair", "Connect a new device", "Neues Ger\u00e4t verbinden" },
    { "error.not_running", "The server is not running yet \u2013 please finish the setup first.",
      "Der Server l\u00e4uft noch nicht \u2013 bitte zuerst die Einrichtung abschlie\u00dfen." },
    { "error.target_dir", "Please choose a target folder.", "Bitte einen Zielordner w\u00e4hlen." },
    { "error.server_name", "Please enter a name for this PC.", "Bitte einen Namen f\u00fcr diesen PC angeben." },
    { "error.server_name_long", "The name of this PC may have at most 64 characters.",
      "Der Name dieses PCs darf h\u00f6chstens 64 Zeichen haben." },
    { "error.server_start", "Server could not start: {error}", "Server konnte nicht starten: {error}" },
    { "error.data_dir", "The data folder {path} cannot be written: {error}",
      "Der Datenordner {path} ist nicht beschreibbar: {error}" },
    { "update.busy", "A device is being backed up right now. Please try again afterwards.",
      "Gerade wird ein Ger\u00e4t gesichert. Bitte danach noch einmal versuchen." },
    { "update.up_to_date", "Tessaron {version} is up to date.", "Tessaron {version} ist aktuell." },
    { "update.installing", "Version {version} is being installed.", "Version {version} wird installiert." },
    { "update.failed", "Update check failed: {error}", "Update-Pr\u00fcfung fehlgeschlagen: {error}" },
};

Translation const* find(std::string_view key)
{
    // Linear search comparing each row's key; nullptr when none matches.
    auto const it = std::ranges::find(TRANSLATIONS, key, &Translation::key);
    return it == TRANSLATIONS.end() ? nullptr : &*it;
}

// Each argument in turn replaces every occurrence of its {name}. The search continues after the
// inserted value, so a value is not rescanned for the same name, but later arguments do scan it.
// "Error: {message}" with message "disk full" gives "Error: disk full"; a name with no placeholder
// leaves the text as it was.
std::string apply_args(std::string text, std::vector<TranslationArg> const& args)
{
    for (auto const& [name, value] : args)
    {
        auto const pattern = "{" + std::string{ name } + "}";
        auto out = std::string{};
        auto pos = std::size_t{ 0 };
        for (auto hit = text.find(pattern); hit != std::string::npos; hit = text.find(pattern, pos))
        {
            out.append(text, pos, hit - pos);
            out += value;
            pos = hit + pattern.size();
        }
        out.append(text, pos);
        text = std::move(out);
    }
    return text;
}

// "de_DE.UTF-8@euro" -> "de-DE"
std::string language_name(std::string_view locale)
{
    // Cuts at the first '.' or '@'; without either, find gives npos and substr keeps the whole
    // string.
    locale = locale.substr(0, locale.find_first_of(".@"));
    auto out = std::string{ locale };
    std::ranges::replace(out, '_', '-');
    return out;
}

} // namespace

std::vector<Translation> const& translations()
{
    return TRANSLATIONS;
}

std::string translate(std::string_view key, Language language)
{
    auto const* row = find(key);
    if (row == nullptr)
    {
        return std::string{ key };
    }
    return std::string{ language == Language::German ? row->german : row->english };
}

std::string translate(std::string_view key)
{
    // Unknown keys return before ui_language, so they never trigger language detection.
    if (find(key) == nullptr)
    {
        return std::string{ key };
    }
    return translate(key, ui_language());
}

std::string translate_args(std::string_view key, std::vector<TranslationArg> const& args, Language language)
{
    return apply_args(translate(key, language), args);
}

std::string translate_args(std::string_view key, std::vector<TranslationArg> const& args)
{
    return apply_args(translate(key), args);
}

Language ui_language()
{
    // Decided by exactly one caller; the others wait for it, later reads take no lock.
    static Language const language = detect_german_ui() ? Language::German : Language::English;
    return language;
}

bool is_german_ui()
{
    return ui_language() == Language::German;
}

bool german_from(std::optional<std::string> const& tessaron_lang, std::vector<std::string> const& ui_languages)
{
    auto chosen = std::string{};
    // TESSARON_LANG decides only when set, non-empty and valid UTF-8; otherwise the first
    // preferred language decides, and none at all means English.
    if (tessaron_lang && !tessaron_lang->empty() && unicode::is_valid_utf8(*tessaron_lang))
    {
        chosen = *tessaron_lang;
    }
    else if (!ui_languages.empty())
    {
        chosen = ui_languages.front();
    }
    else
    {
        return false;
    }
    // ASCII-only lowercasing, so "DE_at" and "de-DE" both count as German.
    std::ranges::transform(chosen, chosen.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return chosen.starts_with("de");
}

std::vector<std::string> preferred_ui_languages()
{
    // The locale of messages is the first set and non-empty one of LC_ALL, LC_MESSAGES and LANG;
    // the later ones do not count once one is found. "C" and "POSIX" (with any code set) are the
    // plain locale: English, whatever LANGUAGE says, as the system's own message catalogues do.
    auto locale = std::optional<std::string>{};
    for (auto const* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        if (auto value = tessaron::platform::environment_variable(name); value && !value->empty())
        {
            locale = std::move(value);
            break;
        }
    }
    if (!locale)
    {
        return {};
    }
    auto const locale_name = language_name(*locale);
    if (locale_name == "C" || locale_name == "POSIX")
    {
        return {};
    }
    auto out = std::vector<std::string>{};
    auto add = [&](std::string_view entry) {
        auto name = language_name(entry);
        if (!name.empty() && name != "C" && name != "POSIX" && std::ranges::find(out, name) == out.end())
        {
            out.push_back(std::move(name));
        }
    };
    // LANGUAGE is read only once a real locale was found. Its colon-separated entries go through
    // language_name, with empty, C, POSIX and repeated names skipped, and the locale is appended
    // last: LANGUAGE=fr:de with LANG=de_DE.UTF-8 gives fr, de, de-DE.
    if (auto const language = tessaron::platform::environment_variable("LANGUAGE"))
    {
        auto rest = std::string_view{ *language };
        while (!rest.empty())
        {
            auto const colon = rest.find(':');
            add(rest.substr(0, colon));
            // npos means the last entry was just added; a trailing colon leaves an empty rest and
            // also ends the loop.
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    add(*locale);
    return out;
}

bool detect_german_ui()
{
    return german_from(tessaron::platform::environment_variable("TESSARON_LANG"), preferred_ui_languages());
}

} // namespace tessaron::desktop
