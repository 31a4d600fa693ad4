/*
 * Parses and checks the update manifest JSON and builds the URL the check asks for. A manifest
 * carries a semantic version, optional notes and an optional RFC 3339 pub_date. It also has either
 * a map of per-platform package sources or one url and signature at its top level.
 * select_update_package picks a source by trying platform keys in order of preference, and
 * fill_update_url replaces the double-brace placeholders in the endpoint, plain or
 * percent-encoded.
 */
#include "update/update_manifest.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json.h"
#include "update/update_text.h"

namespace tessaron::desktop
{
namespace
{

std::string manifest_error(std::string_view detail)
{
    // Every manifest failure gets the same prefix, and its detail passes through shown_message.
    return fmt::format("invalid update manifest: {}", shown_message(detail));
}

// The number in the digits at text[at, at + count), or none when one of them is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count)
{
    // A range past the end counts as not a number, so callers can probe fixed positions without
    // checking the length first.
    if (at + count > text.size())
    {
        return std::nullopt;
    }
    auto value = 0;
    for (auto i = at; i < at + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
        {
            return std::nullopt;
        }
        // Callers read at most four digits, so the int cannot overflow.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_leap_year(int year)
{
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static constexpr auto DAYS = std::array{ 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // month must be 1 to 12; is_rfc3339 checks the month range before it calls this.
    return month == 2 && is_leap_year(year) ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

Result<UpdatePackageSource, std::string> read_source(json::Value const& value, std::string_view record)
{
    // Reads the required string fields url and signature of one object; `record` names what was
    // expected in a type error.
    auto reader = json::ObjectReader::open(value, record);
    if (!reader)
    {
        return Unexpected{ reader.error().text };
    }
    auto url = reader->string("url");
    if (!url)
    {
        return Unexpected{ url.error().text };
    }
    auto signature = reader->string("signature");
    if (!signature)
    {
        return Unexpected{ signature.error().text };
    }
    return UpdatePackageSource{ .url = std::move(*url), .signature = std::move(*signature) };
}

// The length of "{" or "}" (1) or of its percent-encoded form (3) at text[at], or 0.
std::size_t brace_at(std::string_view text, std::size_t at, char brace)
{
    if (at < text.size() && text[at] == brace)
    {
        return 1;
    }
    auto const hex = brace == '{' ? 'b' : 'd';
    // Setting bit 0x20 lowercases the hex letter, so "%7B" and "%7b" both match '{', and "%7D" and
    // "%7d" both match '}'.
    if (at + 3 <= text.size() && text[at] == '%' && text[at + 1] == '7' && (text[at + 2] | 0x20) == hex)
    {
        return 3;
    }
    return 0;
}

// The length of "{{name}}" in any mix of plain and encoded braces at text[at], or 0.
std::size_t placeholder_at(std::string_view text, std::size_t at, std::string_view name)
{
    // Example: "%7B{current_version}%7d}" matches with length 3 + 1 + 15 + 3 + 1 = 23.
    auto pos = at;
    for (auto i = 0; i < 2; ++i)
    {
        auto const n = brace_at(text, pos, '{');
        if (n == 0)
        {
            return 0;
        }
        pos += n;
    }
    if (text.substr(pos, name.size()) != name)
    {
        return 0;
    }
    pos += name.size();
    for (auto i = 0; i < 2; ++i)
    {
        auto const n = brace_at(text, pos, '}');
        if (n == 0)
        {
            return 0;
        }
        pos += n;
    }
    return pos - at;
}

} // namespace

bool is_rfc3339(std::string_view text)
{
    // date-time = full-date "T" partial-time time-offset
    auto const year = digits_at(text, 0, 4);
    auto const month = digits_at(text, 5, 2);
    auto const day = digits_at(text, 8, 2);
    auto const hour = digits_at(text, 11, 2);
    auto const minute = digits_at(text, 14, 2);
    auto const second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    {
        return false;
    }
    // The day must exist in that month and year (2023-02-29 fails), and a second of 60 is allowed
    // only at minute 59.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60 || (*second == 60 && *minute != 59))
    {
        return false;
    }
    auto rest = text.substr(19);
    // A fraction needs at least one digit: ".Z" fails, ".5Z" passes.
    if (rest.starts_with('.'))
    {
        auto digits = std::size_t{ 1 };
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        {
            ++digits;
        }
        if (digits == 1)
        {
            return false;
        }
        rest.remove_prefix(digits);
    }
    if (rest == "Z" || rest == "z")
    {
        return true;
    }
    // A numeric offset is exactly six characters, such as "+05:30"; anything else after the time
    // except Z fails.
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':')
    {
        return false;
    }
    auto const offset_hour = digits_at(rest, 1, 2);
    auto const offset_minute = digits_at(rest, 4, 2);
    return offset_hour && offset_minute && *offset_hour <= 23 && *offset_minute <= 59;
}

Result<UpdateManifest, std::string> parse_update_manifest(std::string_view body)
{
    auto value = json::parse(body);
    if (!value)
    {
        return Unexpected{ manifest_error(value.error().text) };
    }
    auto reader = json::ObjectReader::open(*value, "an update manifest object");
    if (!reader)
    {
        return Unexpected{ manifest_error(reader.error().text) };
    }
    auto manifest = UpdateManifest{};
    auto version = reader->string("version");
    if (!version)
    {
        return Unexpected{ manifest_error(version.error().text) };
    }
    auto parsed = parse_semver(*version);
    if (!parsed)
    {
        return Unexpected{ manifest_error(parsed.error()) };
    }
    manifest.version = std::move(*parsed);
    // The version text is kept beside its parsed form.
    manifest.version_text = std::move(*version);
    auto notes = reader->optional_string("notes");
    if (!notes)
    {
        return Unexpected{ manifest_error(notes.error().text) };
    }
    manifest.notes = std::move(*notes);
    auto pub_date = reader->optional_string("pub_date");
    if (!pub_date)
    {
        return Unexpected{ manifest_error(pub_date.error().text) };
    }
    // pub_date may be absent; only a given value must be RFC 3339.
    if (*pub_date && !is_rfc3339(**pub_date))
    {
        return Unexpected{ manifest_error(
            fmt::format("pub_date `{}` is not an RFC 3339 date-time", shown_text(**pub_date))) };
    }
    manifest.pub_date = std::move(*pub_date);
    // A platforms key that is present and not null decides the shape: its entries are used and a
    // top-level url and signature are not read. Without it, or with null, those two fields are
    // required.
    if (auto const* platforms = reader->find("platforms"); platforms != nullptr && !platforms->is_null())
    {
        if (!platforms->is_object())
        {
            return Unexpected{ manifest_error(json::invalid_type(*platforms, "a map of platforms").text) };
        }
        // Entries stay in the order items() gives them; duplicates are not merged.
        auto entries = std::vector<std::pair<std::string, UpdatePackageSource>>{};
        for (auto const& [key, entry] : platforms->items())
        {
            auto source = read_source(entry, "a platform entry with url and signature");
            if (!source)
            {
                return Unexpected{ manifest_error(fmt::format("platforms.{}: {}", shown_text(key), source.error())) };
            }
            entries.emplace_back(key, std::move(*source));
        }
        manifest.platforms = std::move(entries);
        return manifest;
    }
    auto source = read_source(*value, "an update manifest object");
    if (!source)
    {
        return Unexpected{ manifest_error(source.error()) };
    }
    manifest.package = std::move(*source);
    return manifest;
}

// The key with the installer kind comes first, so a package for this installer wins over the
// generic one for the target and architecture.
std::vector<std::string> update_platform_keys(std::optional<std::string_view> installer_kind)
{
    auto keys = std::vector<std::string>{};
    if (installer_kind)
    {
        keys.push_back(fmt::format("{}-{}-{}", UPDATE_TARGET, UPDATE_ARCH, *installer_kind));
    }
    keys.push_back(fmt::format("{}-{}", UPDATE_TARGET, UPDATE_ARCH));
    return keys;
}

Result<UpdatePackageSource, std::string> select_update_package(UpdateManifest const& manifest,
                                                               std::optional<std::string_view> installer_kind)
{
    if (!manifest.platforms)
    {
        // Parsing always sets either platforms or package, so package is present when platforms is
        // not.
        return *manifest.package;
    }
    auto const keys = update_platform_keys(installer_kind);
    // The outer loop runs over keys, so preference follows key order, not manifest order; among
    // equal names the first entry wins.
    for (auto const& key : keys)
    {
        for (auto const& [name, source] : *manifest.platforms)
        {
            if (name == key)
            {
                return source;
            }
        }
    }
    return Unexpected{ fmt::format("the update manifest has no package for this platform (tried {})",
                                   fmt::join(keys, ", ")) };
}

std::string fill_update_url(std::string_view url, UpdateUrlValues const& values)
{
    auto const replacements = std::array<std::pair<std::string_view, std::string_view>, 4>{ {
        { "current_version", values.current_version },
        { "target", UPDATE_TARGET },
        { "arch", UPDATE_ARCH },
        { "bundle_type", values.installer_kind.value_or("unknown") },
    } };
    auto out = std::string{};
    auto at = std::size_t{ 0 };
    // The URL is scanned once from left to right; an inserted value is not scanned again, and text
    // outside placeholders is copied a character at a time. Example: "?v={{current_version}}" with
    // 1.2.0 gives "?v=1.2.0".
    while (at < url.size())
    {
        auto matched = false;
        for (auto const& [name, value] : replacements)
        {
            if (auto const n = placeholder_at(url, at, name); n != 0)
            {
                out += value;
                at += n;
                matched = true;
                break;
            }
        }
        if (!matched)
        {
            out += url[at];
            ++at;
        }
    }
    return out;
}

} // namespace tessaron::desktop
