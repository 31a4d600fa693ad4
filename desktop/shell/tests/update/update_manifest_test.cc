/*
 * Tests the update-manifest parser, the choice of a package for this platform, the RFC 3339
 * date-time check and the filling of update-URL placeholders. parse_update_manifest returns an
 * expected-style value that holds either the manifest or an error text, and the tests compare that
 * text. select_update_package takes a parsed manifest and an optional installer kind. It tries a
 * kind-specific platform key, then the plain platform key, and then the top-level url and
 * signature. Most tests are tables of cases, each run under SCOPED_TRACE so that a failure names
 * its case.
 */
#include "update/update_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::desktop
{
namespace
{

TEST(UpdateManifestTest, ReadsTopLevelPackage)
{
    // This manifest has no platforms map, so url and signature sit at the top level; the unknown
    // "extra" field is expected to be ignored rather than refused.
    auto const manifest = parse_update_manifest(R"({"version":"0.2.0-rc.1","notes":"Fixes","pub_date":"2026-02-26T09:30:00.123+01:00",
        "url":"https://updates.example/tessaron.deb","signature":"c2ln","extra":[1,2]})");

    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ("0.2.0-rc.1", manifest->version_text);
    EXPECT_EQ("Fixes", manifest->notes);
    EXPECT_EQ("2026-02-26T09:30:00.123+01:00", manifest->pub_date);
    // platforms is optional and stays empty when the key is absent.
    EXPECT_FALSE(manifest->platforms);
    // With no platforms map, selection falls back to the top-level url and signature.
    auto const source = select_update_package(*manifest, "deb");
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ("https://updates.example/tessaron.deb", source->url);
    EXPECT_EQ("c2ln", source->signature);
}

TEST(UpdateManifestTest, PicksThePlatformKeyInOrder)
{
    // Holds both the kind key and the plain key for linux-x86_64, plus a Windows entry that must
    // never be chosen.
    auto const both = R"({"version":"1.0.0","platforms":{
        "windows-x86_64":{"url":"https://u/win.msi","signature":"w"},
        "linux-x86_64":{"url":"https://u/plain.deb","signature":"p"},
        "linux-x86_64-deb":{"url":"https://u/kind.deb","signature":"k"}}})";
    // Has top-level fields and a matching plain platform key, to show that the platform entry
    // wins.
    auto const plain_only = R"({"version":"1.0.0","url":"https://u/top.deb","signature":"t","platforms":{
        "linux-x86_64":{"url":"https://u/plain.deb","signature":"p"}}})";
    // Only keys for other systems or architectures, and no top-level url, so nothing can be
    // chosen.
    auto const other_system = R"({"version":"1.0.0","platforms":{
        "windows-x86_64-nsis":{"url":"https://u/setup.exe","signature":"w"},
        "linux-aarch64":{"url":"https://u/arm.deb","signature":"a"}}})";

    struct Case
    {
        char const* name;
        char const* manifest;
        std::optional<std::string_view> kind;
        char const* url; // empty: no package for this platform
    };
    auto const cases = std::vector<Case>{
        { "kind key first", both, "deb", "https://u/kind.deb" },
        { "unknown kind skips the kind key", both, std::nullopt, "https://u/plain.deb" },
        { "plain key when the kind key is missing", plain_only, "deb", "https://u/plain.deb" },
        { "platforms win over the top level", plain_only, std::nullopt, "https://u/plain.deb" },
        { "only other systems", other_system, "deb", "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const manifest = parse_update_manifest(c.manifest);
        ASSERT_TRUE(manifest) << manifest.error();
        // Kind "deb" tries "linux-x86_64-deb" and then "linux-x86_64"; with no kind the first key
        // is skipped and only the plain key is tried.
        auto const source = select_update_package(*manifest, c.kind);
        if (std::string_view{ c.url }.empty())
        {
            ASSERT_FALSE(source);
            // The error lists the keys that were tried, in order, so the platform a user's machine
            // looked for can be read from the message.
            EXPECT_EQ("the update manifest has no package for this platform (tried linux-x86_64-deb, linux-x86_64)",
                      source.error());
        }
        else
        {
            ASSERT_TRUE(source) << source.error();
            EXPECT_EQ(c.url, source->url);
        }
    }
}

TEST(UpdateManifestTest, RefusesUnusableManifests)
{
    struct Case
    {
        char const* name;
        char const* body;
        char const* error;
    };
    // Errors are matched by prefix. A case ending in ": " fixes only the lead-in and leaves the
    // parser's detail free.
    auto const cases = std::vector<Case>{
        { "not JSON", "<html>", "invalid update manifest: " },
        { "trailing text", R"({"version":"1.0.0","url":"https://u","signature":"s"} x)",
          "invalid update manifest: trailing characters" },
        { "not an object", "[]", "invalid update manifest: invalid type: sequence, expected an update manifest object" },
        { "no version", R"({"url":"https://u","signature":"s"})", "invalid update manifest: missing field `version`" },
        { "version a number", R"({"version":1,"url":"https://u","signature":"s"})",
          "invalid update manifest: invalid type: integer `1`, expected a string" },
        { "version not semver", R"({"version":"1.0","url":"https://u","signature":"s"})",
          "invalid update manifest: version `1.0` is not a semantic version: " },
        { "pub_date without time", R"({"version":"1.0.0","pub_date":"2026-02-26","url":"https://u","signature":"s"})",
          "invalid update manifest: pub_date `2026-02-26` is not an RFC 3339 date-time" },
        { "pub_date a number", R"({"version":"1.0.0","pub_date":5,"url":"https://u","signature":"s"})",
          "invalid update manifest: invalid type: integer `5`, expected a string" },
        { "no url", R"({"version":"1.0.0","signature":"s"})", "invalid update manifest: missing field `url`" },
        { "no signature", R"({"version":"1.0.0","url":"https://u"})",
          "invalid update manifest: missing field `signature`" },
        { "platforms not an object", R"({"version":"1.0.0","platforms":[]})",
          "invalid update manifest: invalid type: sequence, expected a map of platforms" },
        { "platform entry without signature", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://u"}}})",
          "invalid update manifest: platforms.linux-x86_64: missing field `signature`" },
        { "duplicate key", R"({"version":"1.0.0","version":"2.0.0","url":"https://u","signature":"s"})",
          "invalid update manifest: duplicate field `version`" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const manifest = parse_update_manifest(c.body);
        ASSERT_FALSE(manifest);
        EXPECT_TRUE(manifest.error().starts_with(c.error)) << manifest.error();
    }
}

TEST(UpdateManifestTest, ChecksRfc3339)
{
    // Accepted: lowercase t and z, second 60 at 23:59, a fraction of six digits, a negative
    // half-hour offset, and year 0001.
    for (auto const* good : { "2026-02-26T09:30:00Z", "2026-02-26t09:30:00z", "2024-02-29T23:59:60Z",
                              "2026-12-31T00:00:00.000001-12:30", "0001-01-01T00:00:00+00:00" })
    {
        SCOPED_TRACE(good);
        EXPECT_TRUE(is_rfc3339(good));
    }
    // Refused: missing parts, a space instead of T, no offset, 29 February 2026, month 13, 31
    // April, hour 24, minute 60, second 60 at 09:30, an empty fraction, an offset without a colon
    // or with hour 24, trailing text, short fields, and 29 February 1900, which is not a leap year
    // because 1900 is divisible by 100 but not by 400.
    for (auto const* bad : { "", "2026-02-26", "2026-02-26T09:30Z", "2026-02-26 09:30:00Z", "2026-02-26T09:30:00",
                             "2026-02-29T09:30:00Z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
                             "2026-02-26T24:00:00Z", "2026-02-26T09:60:00Z", "2026-02-26T09:30:60Z",
                             "2026-02-26T09:30:00.Z", "2026-02-26T09:30:00+0100", "2026-02-26T09:30:00+24:00",
                             "2026-02-26T09:30:00Z ", "26-02-26T09:30:00Z", "2026-2-26T09:30:00Z",
                             "1900-02-29T00:00:00Z" })
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_rfc3339(bad));
    }
}

TEST(UpdateManifestTest, FillsUrlPlaceholders)
{
    struct Case
    {
        char const* name;
        char const* url;
        std::optional<std::string_view> kind;
        char const* expected;
    };
    // Here target and arch resolve to linux and x86_64, bundle_type comes from the kind or is
    // "unknown", and current_version is the given value. Braces percent-encoded in either case are
    // decoded and filled too, while unknown names and single braces stay verbatim.
    auto const cases = std::vector<Case>{
        { "all four", "https://u/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}.json", "deb",
          "https://u/linux/x86_64/deb/0.1.3.json" },
        { "percent-encoded", "https://u/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d?v=%7B%7Bcurrent_version%7D%7D", "deb",
          "https://u/linux-x86_64?v=0.1.3" },
        { "unknown kind", "https://u/{{bundle_type}}", std::nullopt, "https://u/unknown" },
        { "every occurrence", "https://u/{{arch}}{{arch}}", "deb", "https://u/x86_64x86_64" },
        { "unknown name kept", "https://u/{{platform}}/{target}", "deb", "https://u/{{platform}}/{target}" },
        { "unclosed kept", "https://u/{{target}", "deb", "https://u/{{target}" },
        { "nothing to fill", "https://u/latest.json", "deb", "https://u/latest.json" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, fill_update_url(c.url, UpdateUrlValues{ .current_version = "0.1.3", .installer_kind = c.kind }));
    }
}

} // namespace
} // namespace tessaron::desktop
