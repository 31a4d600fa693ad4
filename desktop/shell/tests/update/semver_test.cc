/*
 * Tests parse_semver, semver_text and compare_semver against semantic-version rules. Parsing must
 * split the core numbers, the pre-release and the build identifiers, and printing must give back
 * the same text. Malformed text is refused with an error that quotes the version. Comparison must
 * follow the precedence chain and ignore build metadata.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::desktop
{
namespace
{

TEST(SemVerTest, ParsesEveryPart)
{
    // A hyphen inside an identifier is kept ("x-y"), and the build identifier "007" keeps its
    // leading zeros, which are refused only in numeric pre-release identifiers.
    auto const version = parse_semver("1.22.333-rc.1.x-y+build.007");

    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(1u, version->major);
    EXPECT_EQ(22u, version->minor);
    EXPECT_EQ(333u, version->patch);
    EXPECT_EQ((std::vector<std::string>{ "rc", "1", "x-y" }), version->pre_release);
    EXPECT_EQ((std::vector<std::string>{ "build", "007" }), version->build);
    EXPECT_EQ("1.22.333-rc.1.x-y+build.007", semver_text(*version));
}

TEST(SemVerTest, RefusesWhatIsNotASemanticVersion)
{
    struct Case
    {
        char const* name;
        std::string text;
    };
    // "too large" is 2^64, one past what a 64-bit part holds, while 2^64 - 1 parses in the
    // ordering test. "NUL after" has length 6, so the parser must use the full length rather than
    // stop at the NUL.
    auto const cases = std::vector<Case>{
        { "empty", "" },
        { "two parts", "1.2" },
        { "four parts", "1.2.3.4" },
        { "leading v", "v1.2.3" },
        { "leading zero", "01.2.3" },
        { "leading zero in patch", "1.2.03" },
        { "white space", " 1.2.3" },
        { "trailing white space", "1.2.3 " },
        { "empty pre-release", "1.2.3-" },
        { "empty pre-release identifier", "1.2.3-rc..1" },
        { "numeric pre-release with leading zero", "1.2.3-01" },
        { "bad character in pre-release", "1.2.3-rc_1" },
        { "empty build", "1.2.3+" },
        { "empty build identifier", "1.2.3+a..b" },
        { "negative", "-1.2.3" },
        { "too large", "18446744073709551616.0.0" },
        { "letters", "one.two.three" },
        { "NUL after", std::string{ "1.2.3\0", 6 } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const version = parse_semver(c.text);
        ASSERT_FALSE(version);
        EXPECT_TRUE(version.error().starts_with("version `")) << version.error();
        EXPECT_NE(std::string::npos, version.error().find("is not a semantic version: ")) << version.error();
    }
}

TEST(SemVerTest, OrdersAsSemverOrgDoes)
{
    // The chain of precedence from semver.org, plus numeric parts beyond one digit and 64 bits.
    auto const chain = std::vector<char const*>{
        "0.1.3",
        "0.1.10",
        "0.2.0-0",
        "0.2.0-2",
        "0.2.0-10",
        "0.2.0-99999999999999999999999",
        "0.2.0-A",
        "0.2.0-a",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.1",
        "1.1.0",
        "2.0.0",
        "18446744073709551615.0.0",
    };
    for (auto i = std::size_t{ 0 }; i < chain.size(); ++i)
    {
        for (auto j = std::size_t{ 0 }; j < chain.size(); ++j)
        {
            SCOPED_TRACE(std::string{ chain[i] } + " vs " + chain[j]);
            auto const a = parse_semver(chain[i]);
            auto const b = parse_semver(chain[j]);
            ASSERT_TRUE(a) << a.error();
            ASSERT_TRUE(b) << b.error();
            // Comparing indices gives the expected strong_ordering for each of the 20 * 20 = 400
            // pairs, so equality on the diagonal and antisymmetry are checked too.
            EXPECT_EQ(i <=> j, compare_semver(*a, *b));
        }
    }
}

TEST(SemVerTest, BuildMetadataDoesNotCount)
{
    auto const a = parse_semver("1.0.0+build.1");
    auto const b = parse_semver("1.0.0+build.2");
    auto const c = parse_semver("1.0.0");

    ASSERT_TRUE(a && b && c);
    // Build metadata is ignored both between two builds and against the plain version.
    EXPECT_EQ(std::strong_ordering::equal, compare_semver(*a, *b));
    EXPECT_EQ(std::strong_ordering::equal, compare_semver(*a, *c));
}

} // namespace
} // namespace tessaron::desktop
