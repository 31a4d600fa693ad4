#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
#include "update/semver.h"

namespace tessaron::desktop
{

// The system and processor this build runs on, as update URLs and platform keys name them.
inline constexpr auto UPDATE_TARGET = std::string_view{ "linux" };
inline constexpr auto UPDATE_ARCH = std::string_view{ "x86_64" };

// Where one package comes from.
struct UpdatePackageSource
{
    std::string url;
    std::string signature; // the minisign signature file, as standard base64 text
};

// The JSON object the update endpoint answers with.
struct UpdateManifest
{
    SemVer version;
    std::string version_text; // as the manifest wrote it
    std::optional<std::string> notes;
    std::optional<std::string> pub_date; // RFC 3339, checked
    std::optional<UpdatePackageSource> package; // "url" and "signature" at the top level
    // "platforms", in the manifest's order; none when the key is absent.
    std::optional<std::vector<std::pair<std::string, UpdatePackageSource>>> platforms;
};

// Whether the text is an RFC 3339 date-time: "2026-02-26T09:30:00Z", "...T09:30:00.5+01:00"
// (T and Z in either case; a real calendar date; seconds up to 60 for a leap second).
[[nodiscard]] bool is_rfc3339(std::string_view text);

// Reads the manifest: "version" (a semantic version) is required; "notes" and "pub_date" (RFC
// 3339) are optional; without "platforms", "url" and "signature" are required; every entry of
// "platforms" needs both. Other keys are ignored. Fails with "invalid update manifest: ..." and
// what was wrong.
[[nodiscard]] Result<UpdateManifest, std::string> parse_update_manifest(std::string_view body);

// The platform keys tried, in order: "linux-x86_64-{kind}" when the installer kind is known,
// then "linux-x86_64".
[[nodiscard]] std::vector<std::string> update_platform_keys(std::optional<std::string_view> installer_kind);

// The package for this program: from "platforms" by the first key of update_platform_keys that
// is present, else the top-level one. Fails naming the keys tried when none is present.
[[nodiscard]] Result<UpdatePackageSource, std::string> select_update_package(
    UpdateManifest const& manifest, std::optional<std::string_view> installer_kind);

// What the endpoint's placeholders stand for.
struct UpdateUrlValues
{
    std::string_view current_version;
    std::optional<std::string_view> installer_kind; // "unknown" in the URL when none
};

// The URL with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" replaced,
// also where their braces are percent-encoded ("%7B%7Btarget%7D%7D", hex digits in either case).
[[nodiscard]] std::string fill_update_url(std::string_view url, UpdateUrlValues const& values);

} // namespace tessaron::desktop
