/*
 * Runs one update check from start to finish and, when a newer version exists, installs it by
 * handing over to a detached shell script. check_and_install_update resolves the endpoint
 * (built-in or from TESSARON_UPDATE_ENDPOINT) and parses the minisign public key and the current
 * version. It then fetches the manifest, compares versions, picks the package for this installer
 * kind and downloads it. The signature is verified over the raw download before the Debian package
 * is extracted, written into a private folder and passed to the installer. Each step returns the
 * first failure as text; on success the process is ended through the hand-over before the
 * installer's outcome is known.
 */
#include "update_check.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "encoding.h"
#include "logging.h"
#include "minisign.h"
#include "unicode.h"
#include "update_fetch.h"
#include "update_manifest.h"
#include "update_package.h"
#include "update_platform.h"
#include "update_settings.h"

namespace tessaron::desktop
{
namespace
{

// Log target of the two download events this file writes.
constexpr auto TARGET = std::string_view{ "tessaron_desktop_lib" };

// Installs the package, removes its private folder, and starts the program again whatever the
// installation's outcome (a refused password leaves the old version, which then runs again).
// $1 is the package, the rest the program and its arguments; nothing is interpolated into the text.
constexpr auto INSTALLER_SCRIPT = std::string_view{
    "package=\"$1\"; shift; "
    "pkexec apt-get install -y \"$package\"; "
    "rm -rf -- \"${package%/*}\"; "
    "exec \"$@\"" };

// Views the bytes as characters without copying, so the view is only valid while the span's
// storage lives.
std::string_view as_text(std::span<std::byte const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

// The signature text of the manifest, decoded from base64; line breaks and spaces that a
// copy of `base64` output brings along are dropped first.
Result<MinisignSignature, std::string> decode_signature(std::string_view text)
{
    // Whitespace is removed anywhere in the text, not only at the ends, so a signature wrapped
    // over several lines decodes as one block.
    auto compact = std::string{};
    for (auto const c : text)
    {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
        {
            compact.push_back(c);
        }
    }
    // The decoded bytes are parsed as the text of a minisign signature file; a base64 failure
    // carries no detail beyond the fixed message.
    auto const file = base64_decode(compact);
    if (!file)
    {
        return Unexpected{ std::string{ "signature: not valid base64" } };
    }
    return parse_minisign_signature_file(as_text(*file));
}

Result<std::optional<UpdateManifest>, std::string> fetch_manifest(UpdateConfig const& config, std::string_view endpoint)
{
    // The HTTPS check runs on the filled URL, the one actually fetched, not on the endpoint
    // template.
    auto const url = fill_update_url(endpoint, UpdateUrlValues{ .current_version = config.current_version,
                                                                 .installer_kind = config.installer_kind });
    if (auto https = require_https_url(url, "the update endpoint"); !https)
    {
        return Unexpected{ std::move(https.error()) };
    }
    // A body longer than manifest_max_bytes makes https_get fail rather than return a truncated
    // manifest.
    auto response = https_get(HttpsGet{ .url = url, .accept = "application/json", .max_bytes = config.manifest_max_bytes });
    if (!response)
    {
        return Unexpected{ std::move(response.error()) };
    }
    // A 204 answer means nothing is offered: an empty optional, which the caller treats like an
    // equal or older version.
    if (response->status == 204)
    {
        return std::optional<UpdateManifest>{};
    }
    // Any other status outside 200 to 299, for example 404 or 500, is a failure naming the status
    // and the URL.
    if (response->status < 200 || response->status > 299)
    {
        return Unexpected{ fmt::format("the update server answered {} for {}", response->status, url) };
    }
    auto manifest = parse_update_manifest(response->body);
    if (!manifest)
    {
        return Unexpected{ std::move(manifest.error()) };
    }
    return std::optional<UpdateManifest>{ std::move(*manifest) };
}

} // namespace

// installer_kind stays empty when the executable's path cannot be found or is not in the package's
// dpkg file list.
UpdateConfig built_in_update_config(std::string_view current_version)
{
    auto config = UpdateConfig{};
    config.endpoint = std::string{ BUILT_IN_UPDATE_ENDPOINT };
    config.public_key = std::string{ BUILT_IN_UPDATE_PUBLIC_KEY };
    config.current_version = std::string{ current_version };
    if (auto const executable = platform::executable_path())
    {
        config.installer_kind = detect_installer_kind(*executable);
    }
    return config;
}

// A missing or unreadable list file yields no lines and so nullopt, as does an executable path
// that cannot be resolved.
std::optional<std::string> detect_installer_kind(std::filesystem::path const& executable,
                                                 std::filesystem::path const& dpkg_info)
{
    auto ec = std::error_code{};
    auto const real = std::filesystem::weakly_canonical(executable, ec);
    if (ec)
    {
        return std::nullopt;
    }
    auto list = std::ifstream{ dpkg_info / "tessaron.list" };
    auto line = std::string{};
    while (std::getline(list, line))
    {
        // dpkg lists paths as the package ships them; /bin may be a link to /usr/bin.
        auto const listed = std::filesystem::weakly_canonical(line, ec);
        // ec is overwritten by each weakly_canonical call, so a line that fails to resolve only
        // loses the resolved comparison for that line; the exact text match is still tried.
        if (line == real.string() || (!ec && listed == real))
        {
            return std::string{ "deb" };
        }
    }
    return std::nullopt;
}

// An unset, empty or non-UTF-8 variable falls back to the built-in endpoint silently, but a set
// value that is not an absolute HTTPS URL fails the check instead of falling back.
Result<std::string, std::string> update_endpoint(std::string_view built_in)
{
    auto const* value = std::getenv("TESSARON_UPDATE_ENDPOINT");
    if (value == nullptr || *value == '\0' || !unicode::is_valid_utf8(value))
    {
        return std::string{ built_in };
    }
    // Parsing first reports the parser's own message, such as a bad port, instead of only the
    // generic HTTPS refusal.
    if (auto parsed = parse_absolute_url(value); !parsed)
    {
        return Unexpected{ fmt::format("TESSARON_UPDATE_ENDPOINT: {}", parsed.error()) };
    }
    if (auto https = require_https_url(value, "TESSARON_UPDATE_ENDPOINT"); !https)
    {
        return Unexpected{ std::move(https.error()) };
    }
    return std::string{ value };
}

// When the executable's path cannot be determined, the restart falls back to a fixed path;
// end_process exits at once with code 0.
UpdateHandOver current_process_hand_over(std::vector<std::string> arguments)
{
    auto hand_over = UpdateHandOver{};
    hand_over.executable = platform::executable_path().value_or("/usr/bin/tessaron");
    hand_over.arguments = std::move(arguments);
    hand_over.end_process = [] { platform::end_process_now(0); };
    return hand_over;
}

// Builds an argv for "shell -c": the script, then "tessaron-installer" as the shell's $0, the
// package as $1 and the program with its arguments after it, so no value is ever read as shell
// text. E.g. package /tmp/d/p.deb, executable /usr/bin/p and argument --tray give [shell, -c,
// script, tessaron-installer, /tmp/d/p.deb, /usr/bin/p, --tray].
std::vector<std::string> installer_command(UpdateHandOver const& hand_over, std::filesystem::path const& package)
{
    auto command = std::vector<std::string>{ hand_over.shell.string(), "-c", std::string{ INSTALLER_SCRIPT },
                                             "tessaron-installer", package.string(), hand_over.executable.string() };
    command.insert(command.end(), hand_over.arguments.begin(), hand_over.arguments.end());
    return command;
}

Result<UpdateCheckOutcome, std::string> check_and_install_update(UpdateConfig const& config,
                                                                 UpdateHandOver const& hand_over)
{
    auto const endpoint = update_endpoint(config.endpoint);
    if (!endpoint)
    {
        return Unexpected{ endpoint.error() };
    }
    // The key and version are checked before any network traffic, so an unusable configuration
    // fails without contacting the server.
    auto const key = parse_minisign_public_key_base64(config.public_key);
    if (!key)
    {
        return Unexpected{ fmt::format("the built-in update key is unusable: {}", key.error()) };
    }
    auto const current = parse_semver(config.current_version);
    if (!current)
    {
        return Unexpected{ current.error() };
    }

    auto manifest = fetch_manifest(config, *endpoint);
    if (!manifest)
    {
        return Unexpected{ std::move(manifest.error()) };
    }
    // Only a strictly greater version is installed: equal, older or no manifest all give UpToDate
    // with an empty version; e.g. current 1.4.0 and manifest 1.4.0 gives UpToDate.
    if (!*manifest || compare_semver((*manifest)->version, *current) != std::strong_ordering::greater)
    {
        return UpdateCheckOutcome{ .kind = UpdateCheckOutcome::Kind::UpToDate, .version = {} };
    }
    auto const& update = **manifest;
    auto const source = select_update_package(update, config.installer_kind);
    if (!source)
    {
        return Unexpected{ source.error() };
    }
    log::info(TARGET, "update available, downloading",
              { log::field("current", config.current_version), log::field("new", update.version_text) });

    // The package URL comes from the manifest, so it is checked here with a message naming the
    // package URL.
    if (auto https = require_https_url(source->url, "the package URL"); !https)
    {
        return Unexpected{ std::move(https.error()) };
    }
    auto download = https_get(HttpsGet{ .url = source->url, .accept = "application/octet-stream",
                                        .max_bytes = config.package_max_bytes });
    if (!download)
    {
        return Unexpected{ std::move(download.error()) };
    }
    if (download->status < 200 || download->status > 299)
    {
        return Unexpected{ fmt::format("the update server answered {} for {}", download->status, source->url) };
    }
    log::info(TARGET, "update downloaded, handing over to the installer");

    // The signature covers the exact downloaded bytes and is checked before any ZIP is opened, so
    // libzip only reads signed content.
    auto const bytes = as_bytes(download->body);
    auto const signature = decode_signature(source->signature);
    if (!signature)
    {
        return Unexpected{ signature.error() };
    }
    if (auto verified = verify_minisign(*key, *signature, bytes); !verified)
    {
        return Unexpected{ std::move(verified.error()) };
    }
    // package_max_bytes bounds the unpacked ZIP entry as well as the download.
    auto const package = debian_package_of(bytes, config.package_max_bytes);
    if (!package)
    {
        return Unexpected{ package.error() };
    }
    // The file name uses the parsed version's text, e.g. tessaron_1.5.0.deb.
    auto const path = write_update_package(*package, fmt::format("tessaron_{}.deb", semver_text(update.version)));
    if (!path)
    {
        return Unexpected{ path.error() };
    }
    if (auto started = platform::start_detached(installer_command(hand_over, *path)); !started)
    {
        auto ec = std::error_code{};
        // The private folder holding the package is removed when the installer cannot start;
        // errors from the removal are ignored.
        std::filesystem::remove_all(path->parent_path(), ec);
        return Unexpected{ fmt::format("the installer could not be started: {}", started.error()) };
    }
    hand_over.end_process();
    // Reached only if end_process returns.
    return UpdateCheckOutcome{ .kind = UpdateCheckOutcome::Kind::Installed, .version = update.version_text };
}

} // namespace tessaron::desktop
