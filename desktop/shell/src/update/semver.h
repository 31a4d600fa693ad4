#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaron::desktop
{

// A semantic version as semver.org 2.0.0 defines it: MAJOR.MINOR.PATCH, an optional pre-release
// ("-" and dot-separated identifiers) and optional build metadata ("+" and identifiers).
struct SemVer
{
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // identifiers, in order; empty for a release
    std::vector<std::string> build;       // identifiers; never compared
};

// The version, or a text saying what is wrong with it ("version `1.2` is not a semantic version:
// ..."). Nothing around the version is accepted: no "v" in front, no white space.
[[nodiscard]] Result<SemVer, std::string> parse_semver(std::string_view text);

// Precedence as semver.org orders it: major, minor and patch numerically; a pre-release before its
// release; pre-release identifiers one by one, numeric ones numerically and before alphanumeric
// ones, alphanumeric ones by their ASCII bytes, a shorter list before a longer one with the same
// start. Build metadata plays no part, so 1.0.0+a and 1.0.0+b are equivalent.
[[nodiscard]] std::strong_ordering compare_semver(SemVer const& a, SemVer const& b);

// The canonical text: "1.2.3-rc.1+build.5".
[[nodiscard]] std::string semver_text(SemVer const& version);

} // namespace tessaron::desktop
