/*
 * Parses a semantic version text into a SemVer, orders two versions by precedence, and writes one
 * back as canonical text. parse_semver hands the whole text to parse_parts, which consumes it from
 * left to right through read_number, expect_dot and read_identifiers. Each of those takes the
 * remaining view by reference and removes only what it accepted, and any text left over is an
 * error. Step errors are wrapped once, with the quoted version, by parse_semver. compare_semver
 * uses compare_identifier for pre-release identifiers, while build identifiers are kept for the
 * text but never compared.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "update/update_text.h"

namespace tessaron::desktop
{
namespace
{

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Only ASCII letters, digits and the hyphen are accepted, with no locale involved, so "rc_1" or
// "é" is refused.
bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text)
{
    return std::ranges::all_of(text, is_digit);
}

// Reads a numeric part (no leading zero unless it is "0") up to the next byte that is not a digit.
Result<std::uint64_t, std::string> read_number(std::string_view& rest, std::string_view what)
{
    // Offset of the first non-digit; when every byte is a digit it equals rest.size(), so the
    // number runs to the end.
    auto const end = std::ranges::find_if_not(rest, is_digit) - rest.begin();
    auto const digits = rest.substr(0, static_cast<std::size_t>(end));
    if (digits.empty())
    {
        return Unexpected{ fmt::format("expected the {} version number", what) };
    }
    // "0" itself passes, but "01" or "007" is refused.
    if (digits.size() > 1 && digits.front() == '0')
    {
        return Unexpected{ fmt::format("the {} version number has a leading zero", what) };
    }
    auto value = std::uint64_t{};
    // Values above 2^64-1, such as the 20 digits "18446744073709551616", make from_chars report
    // result_out_of_range, which is reported as too large.
    auto const [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || ptr != digits.data() + digits.size())
    {
        return Unexpected{ fmt::format("the {} version number is too large", what) };
    }
    // The view is shortened only on success, so on error the caller's rest is unchanged.
    rest.remove_prefix(digits.size());
    return value;
}

Result<void, std::string> expect_dot(std::string_view& rest, std::string_view after)
{
    if (rest.empty() || rest.front() != '.')
    {
        return Unexpected{ fmt::format("expected \".\" after the {} version number", after) };
    }
    rest.remove_prefix(1);
    return {};
}

// Dot-separated identifiers up to `stop` (or the end); numeric pre-release identifiers must not
// have leading zeros, build identifiers may.
Result<std::vector<std::string>, std::string> read_identifiers(std::string_view& rest, char stop, bool pre_release)
{
    auto const what = pre_release ? "pre-release" : "build metadata";
    // With no `stop` byte, find gives npos, which is clamped to the size. For the '\0' stop of
    // build metadata the part runs to the end unless the text holds a NUL; in that case the NUL is
    // left in rest and parse_parts rejects it as an unexpected character.
    auto const end = std::min(rest.find(stop), rest.size());
    auto const part = rest.substr(0, end);
    rest.remove_prefix(end);
    auto out = std::vector<std::string>{};
    auto start = std::size_t{ 0 };
    while (true)
    {
        // For "rc.1", this yields "rc" and then "1". A trailing dot ("rc.") or a doubled one
        // ("rc..1") leaves an empty identifier, and so does "1.0.0-+b", whose pre-release part is
        // empty.
        auto const dot = std::min(part.find('.', start), part.size());
        auto const identifier = part.substr(start, dot - start);
        if (identifier.empty())
        {
            return Unexpected{ fmt::format("empty {} identifier", what) };
        }
        if (!std::ranges::all_of(identifier, is_identifier_char))
        {
            return Unexpected{ fmt::format("invalid character in {} identifier `{}`", what, shown_text(identifier)) };
        }
        // "01" is refused only in a pre-release; "0a1" passes because it is not all digits, and
        // build metadata such as "+001" passes.
        if (pre_release && identifier.size() > 1 && identifier.front() == '0' && all_digits(identifier))
        {
            return Unexpected{ fmt::format("numeric pre-release identifier `{}` has a leading zero",
                                           shown_text(identifier)) };
        }
        out.emplace_back(identifier);
        if (dot == part.size())
        {
            return out;
        }
        start = dot + 1;
    }
}

Result<SemVer, std::string> parse_parts(std::string_view rest)
{
    auto version = SemVer{};
    auto const major = read_number(rest, "major");
    if (!major)
    {
        return Unexpected{ major.error() };
    }
    if (auto dot = expect_dot(rest, "major"); !dot)
    {
        return Unexpected{ dot.error() };
    }
    auto const minor = read_number(rest, "minor");
    if (!minor)
    {
        return Unexpected{ minor.error() };
    }
    if (auto dot = expect_dot(rest, "minor"); !dot)
    {
        return Unexpected{ dot.error() };
    }
    auto const patch = read_number(rest, "patch");
    if (!patch)
    {
        return Unexpected{ patch.error() };
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    // A pre-release is looked for before build metadata, so "1.0.0+b-c" reads "b-c" as one build
    // identifier.
    if (!rest.empty() && rest.front() == '-')
    {
        rest.remove_prefix(1);
        auto identifiers = read_identifiers(rest, '+', true);
        if (!identifiers)
        {
            return Unexpected{ identifiers.error() };
        }
        version.pre_release = std::move(*identifiers);
    }
    if (!rest.empty() && rest.front() == '+')
    {
        rest.remove_prefix(1);
        auto identifiers = read_identifiers(rest, '\0', false);
        if (!identifiers)
        {
            return Unexpected{ identifiers.error() };
        }
        version.build = std::move(*identifiers);
    }
    // For example, "1.2.3x" stops here with 'x', while "1.2" has already failed at the dot after
    // the minor number.
    if (!rest.empty())
    {
        return Unexpected{ fmt::format("unexpected character '{}' after the patch version number", rest.front()) };
    }
    return version;
}

std::strong_ordering compare_identifier(std::string const& a, std::string const& b)
{
    auto const a_numeric = all_digits(a);
    auto const b_numeric = all_digits(b);
    if (a_numeric && b_numeric)
    {
        // Without leading zeros, the longer digit string is the larger number, whatever its size.
        if (auto const by_length = a.size() <=> b.size(); by_length != 0)
        {
            return by_length;
        }
        // With equal lengths, the byte order of digit strings is their numeric order: "10" against
        // "09" compares like 10 against 9.
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric)
    {
        // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Plain byte comparison, so upper case sorts before lower case: "RC" < "rc".
    return a.compare(b) <=> 0;
}

} // namespace

Result<SemVer, std::string> parse_semver(std::string_view text)
{
    auto version = parse_parts(text);
    if (!version)
    {
        return Unexpected{ fmt::format("version `{}` is not a semantic version: {}", shown_text(text),
                                       version.error()) };
    }
    return version;
}

std::strong_ordering compare_semver(SemVer const& a, SemVer const& b)
{
    // The tuples compare member by member, so 1.10.0 > 1.9.9.
    if (auto const c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    {
        return c;
    }
    if (a.pre_release.empty() || b.pre_release.empty())
    {
        // A release follows every pre-release of the same version.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    auto const common = std::min(a.pre_release.size(), b.pre_release.size());
    for (auto i = std::size_t{ 0 }; i < common; ++i)
    {
        if (auto const c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0)
        {
            return c;
        }
    }
    // After an equal common prefix, the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

std::string semver_text(SemVer const& version)
{
    // Build identifiers are written too, so the text of a parsed version parses back to equal
    // fields.
    auto out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre_release.empty())
    {
        out += fmt::format("-{}", fmt::join(version.pre_release, "."));
    }
    if (!version.build.empty())
    {
        out += fmt::format("+{}", fmt::join(version.build, "."));
    }
    return out;
}

} // namespace tessaron::desktop
