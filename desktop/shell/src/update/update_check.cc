/*
 * Checks for, downloads, verifies and hands over an update of the program, and reads back the
 * result of an earlier install at start. check_and_install_update resolves the endpoint, the
 * built-in key and the current version, then fetches the JSON manifest over HTTPS. It stops as
 * UpToDate when nothing newer is offered or when the offered version was skipped. Otherwise it
 * downloads the package into a private folder, checks the minisign signature and the Debian
 * control data, and writes the signature beside the package. It then starts a detached shell
 * script that runs the helper through pkexec and restarts the program, and ends the current
 * process. A failed install leaves a record that remember_failed_install turns into a skip file at
 * the next start.
 */
#include "update/update_check.h"

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "encoding.h"
#include "files.h"
#include "logging.h"
#include "unicode.h"
#include "update/minisign.h"
#include "update/update_fetch.h"
#include "update/update_manifest.h"
#include "update/update_package.h"
#include "update/update_platform.h"
#include "update/update_text.h"
#include "update_settings.h"

namespace tessaron::desktop
{
namespace
{

constexpr auto TARGET = std::string_view{ "tessaron_desktop_lib" };

// Has the helper install the package as root, records a refusal or failure for the program's next
// start, removes the package's private folder, and starts the program again whatever the outcome
// (a refused password leaves the old version, which then runs again). The arguments are the
// package, its signature file, the version, pkexec, the helper and the failure record, then the
// program and its arguments; nothing is interpolated into the text. The record is written as the
// state files are: created anew (dd's exclusive create, which a link planted at the name makes fail
// instead of being followed) and renamed over the old one.
constexpr auto INSTALLER_SCRIPT = std::string_view{
    "package=\"$1\"; signature=\"$2\"; version=\"$3\"; pkexec=\"$4\"; helper=\"$5\"; failure=\"$6\"; shift 6; "
    "folder=\"${package%/*}\"; "
    "if [ -x \"$pkexec\" ]; then "
    "\"$pkexec\" \"$helper\" \"$package\" \"$signature\" \"$version\" 2>\"$folder/error\"; code=$?; "
    "else echo \"$pkexec is not installed\" >\"$folder/error\"; code=127; fi; "
    "if [ \"$code\" -ne 0 ] && [ -n \"$failure\" ]; then "
    "rm -f -- \"$failure.tmp\"; "
    "{ printf '%s\\n%s\\n' \"$version\" \"$code\"; head -c 4096 \"$folder/error\"; } "
    "| dd of=\"$failure.tmp\" conv=excl status=none && mv -fT -- \"$failure.tmp\" \"$failure\"; fi; "
    "rm -rf -- \"$folder\"; "
    "exec \"$@\""
};

// A view of the bytes that copies nothing; it is valid only while the bytes stay alive.
std::string_view as_text(std::span<std::byte const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

// The signature text of the manifest, decoded from base64; line breaks and spaces that a
// copy of `base64` output brings along are dropped first.
std::string remove_spaces(std::string_view text)
{
    // Only space, tab, CR and LF are dropped; any other stray byte is left for base64_decode to
    // refuse.
    auto compact = std::string{};
    for (auto const c : text)
    {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
        {
            compact.push_back(c);
        }
    }
    return compact;
}

Result<MinisignSignature, std::string> decode_signature(std::string_view text)
{
    // The decoded bytes are the text of a minisign signature file, which is parsed as such.
    auto const file = base64_decode(remove_spaces(text));
    if (!file)
    {
        return Unexpected{ std::string{ "signature: not valid base64" } };
    }
    return parse_minisign_signature_file(as_text(*file));
}

Result<std::optional<UpdateManifest>, std::string> fetch_manifest(UpdateConfig const& config, std::string_view endpoint)
{
    // The URL is filled in with the current version and the installer kind before it is checked
    // for HTTPS.
    auto const url = fill_update_url(endpoint, UpdateUrlValues{ .current_version = config.current_version,
                                                                 .installer_kind = config.installer_kind });
    if (auto https = require_https_url(url, "the update endpoint"); !https)
    {
        return Unexpected{ std::move(https.error()) };
    }
    // With body_fd at -1, the body is read from response->body below; it is bounded by
    // manifest_max_bytes and by the time limits.
    auto response = https_get(HttpsGet{ .url = url,
                                        .accept = "application/json",
                                        .max_bytes = config.manifest_max_bytes,
                                        .connect_limit = config.connect_limit,
                                        .first_byte_limit = config.first_byte_limit,
                                        .total_limit = config.manifest_limit,
                                        .body_fd = -1 });
    if (!response)
    {
        return Unexpected{ std::move(response.error()) };
    }
    // A 204 means no update is offered, and the caller treats the empty optional as up to date.
    if (response->status == 204)
    {
        return std::optional<UpdateManifest>{};
    }
    if (response->status < 200 || response->status > 299)
    {
        return Unexpected{ fmt::format("the update server answered {} for {}", response->status, shown_text(url)) };
    }
    auto manifest = parse_update_manifest(response->body);
    if (!manifest)
    {
        return Unexpected{ std::move(manifest.error()) };
    }
    return std::optional<UpdateManifest>{ std::move(*manifest) };
}

} // namespace

UpdateConfig built_in_update_config(std::string_view current_version)
{
    // installer_kind stays empty when the executable's path is unknown or dpkg does not list it.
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

std::optional<std::string> detect_installer_kind(std::filesystem::path const& executable,
                                                 std::filesystem::path const& dpkg_info)
{
    auto ec = std::error_code{};
    // The executable's path, resolved through its links, so that it can match either spelling in
    // dpkg's list.
    auto const real = std::filesystem::weakly_canonical(executable, ec);
    if (ec)
    {
        return std::nullopt;
    }
    // A missing list makes the stream fail, so the loop never runs and the result is nullopt.
    auto list = std::ifstream{ dpkg_info / "tessaron.list" };
    auto line = std::string{};
    while (std::getline(list, line))
    {
        // dpkg lists paths as the package ships them; /bin may be a link to /usr/bin.
        auto const listed = std::filesystem::weakly_canonical(line, ec);
        // The raw line is compared first, and the canonical form only when it could be computed,
        // because ec is set by the call just above.
        if (line == real.string() || (!ec && listed == real))
        {
            return std::string{ "deb" };
        }
    }
    return std::nullopt;
}

Result<std::string, std::string> update_endpoint(std::string_view built_in)
{
    auto const* value = std::getenv("TESSARON_UPDATE_ENDPOINT");
    // An unset, empty or non-UTF-8 variable falls back silently to the built-in endpoint. A
    // variable that is set but is not an absolute HTTPS URL is an error instead.
    if (value == nullptr || *value == '\0' || !unicode::is_valid_utf8(value))
    {
        return std::string{ built_in };
    }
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

std::filesystem::path installed_update_helper()
{
    return std::filesystem::path{ TESSARON_INSTALL_HELPER };
}

UpdateHandOver current_process_hand_over(std::vector<std::string> arguments, std::filesystem::path const& data_dir)
{
    auto hand_over = UpdateHandOver{};
    // "/usr/bin/tessaron" is used when the running executable's path cannot be found.
    hand_over.executable = platform::executable_path().value_or("/usr/bin/tessaron");
    hand_over.arguments = std::move(arguments);
    hand_over.failure_record = data_dir / UPDATE_FAILURE_FILE;
    // This exits with status 0; check_and_install_update calls it once the installer has started.
    hand_over.end_process = [] { platform::end_process_now(0); };
    return hand_over;
}

namespace
{

// The installer's record: two short lines and at most 4 KiB of the helper's messages.
constexpr std::size_t MAX_FAILURE_RECORD_BYTES = 8192;
constexpr std::size_t MAX_SKIP_FILE_BYTES = 4096;

// A small state file of the updater's, or none when it is missing or not a small regular file
// (that with WARN "update state file ignored" {path, error}).
std::optional<std::string> read_update_state(std::filesystem::path const& path, std::size_t max_bytes)
{
    // Every read error, whatever its cause, is logged and turned into "no state".
    auto read = read_small_file(path, max_bytes);
    if (!read)
    {
        log::warn(TARGET, "update state file ignored",
                  { log::field("path", path.string()), log::field("error", read.error().text) });
        return std::nullopt;
    }
    return std::move(*read);
}

std::optional<std::string> read_skipped_version(std::filesystem::path const& data_dir)
{
    auto const text = read_update_state(data_dir / UPDATE_SKIP_FILE, MAX_SKIP_FILE_BYTES);
    if (!text)
    {
        return std::nullopt;
    }
    // With exceptions off, malformed JSON yields a discarded value, which is not an object, so the
    // result is nullopt. The expected shape is {"version":"1.4.0"}.
    auto const json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("version") || !json["version"].is_string())
    {
        return std::nullopt;
    }
    return json["version"].get<std::string>();
}

// What the installer's exit code means, with what it wrote.
std::string failure_reason(std::string_view code, std::string_view written)
{
    auto text = std::string{};
    // The script itself writes 127 when pkexec is not executable.
    if (code == "126")
    {
        text = "the administrator's authentication was dismissed";
    }
    else if (code == "127")
    {
        text = "not authorised, or the installer could not be started";
    }
    else
    {
        text = fmt::format("the installation failed (exit code {})", code);
    }
    // Trailing line breaks and spaces are trimmed. Code "1" with "dpkg: error\n" gives "the
    // installation failed (exit code 1): dpkg: error".
    while (!written.empty() && (written.back() == '\n' || written.back() == '\r' || written.back() == ' '))
    {
        written.remove_suffix(1);
    }
    if (!written.empty())
    {
        text += fmt::format(": {}", written);
    }
    return text;
}

} // namespace

std::optional<std::string> remember_failed_install(std::filesystem::path const& data_dir)
{
    auto const record_path = data_dir / UPDATE_FAILURE_FILE;
    auto ec = std::error_code{};
    // Read before the existence check, so that what was read matches the entry removed below.
    auto const record = read_update_state(record_path, MAX_FAILURE_RECORD_BYTES);
    // symlink_status does not follow links, so a link planted at the name counts as present and is
    // removed rather than read through.
    if (std::filesystem::symlink_status(record_path, ec).type() == std::filesystem::file_type::not_found)
    {
        return read_skipped_version(data_dir);
    }
    // Taken once, also when it is no record (a pipe, a link): it would be reported at every check.
    std::filesystem::remove(record_path, ec);
    if (!record)
    {
        return read_skipped_version(data_dir);
    }
    auto const& text = *record;
    auto view = std::string_view{ text };
    // Each call splits the first line off view; without a newline it returns all that is left and
    // leaves view empty.
    auto const line = [&view] {
        auto const end = view.find('\n');
        auto const out = view.substr(0, end);
        view = end == std::string_view::npos ? std::string_view{} : view.substr(end + 1);
        return out;
    };
    // A record such as "1.4.0\n126\n" gives version "1.4.0", code "126" and no messages. Whatever
    // follows the second line is the helper's output.
    auto const version = std::string{ line() };
    auto const code = line();
    // A record without a version is dropped, having already been removed, and the skip file
    // decides instead.
    if (version.empty())
    {
        return read_skipped_version(data_dir);
    }
    log::warn(
        TARGET, "update was not installed",
        { log::field("version", shown_text(version)), log::field("error", shown_message(failure_reason(code, view))) });
    // The skip file takes the same shape that read_skipped_version reads. The version is returned
    // even when it cannot be written, so the current run still skips it.
    auto const skip = nlohmann::json{ { "version", version } }.dump();
    if (auto written = write_atomic(data_dir / UPDATE_SKIP_FILE, skip); !written)
    {
        log::warn(TARGET, "could not remember the update that was not installed",
                  { log::field("error", written.error().text) });
    }
    return version;
}

std::vector<std::string> installer_command(UpdateHandOver const& hand_over, std::filesystem::path const& package,
                                           std::filesystem::path const& signature, std::string_view version)
{
    // The order must match the script's positional parameters: "tessaron-installer" becomes $0,
    // the package through the failure record become $1 to $6, and the executable and its arguments
    // are left in "$@".
    auto command = std::vector<std::string>{ hand_over.shell.string(),          "-c",
                                             std::string{ INSTALLER_SCRIPT },   "tessaron-installer",
                                             package.string(),                  signature.string(),
                                             std::string{ version },            hand_over.pkexec.string(),
                                             hand_over.helper.string(),         hand_over.failure_record.string(),
                                             hand_over.executable.string() };
    command.insert(command.end(), hand_over.arguments.begin(), hand_over.arguments.end());
    return command;
}

namespace
{

// The private folder of one download, removed when the check ends without handing it over.
class PackageFolder
{
public:
    // Owns one folder path. Copying is deleted so that only one destructor removes it. Removal
    // errors are ignored, and an empty path, after hand_over, removes nothing.
    explicit PackageFolder(std::filesystem::path path) : path_{ std::move(path) } {}
    ~PackageFolder()
    {
        if (!path_.empty())
        {
            auto ec = std::error_code{};
            std::filesystem::remove_all(path_, ec);
        }
    }
    PackageFolder(PackageFolder const&) = delete;
    PackageFolder& operator=(PackageFolder const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const
    {
        return path_;
    }
    // The installer removes it from now on.
    void hand_over()
    {
        path_.clear();
    }

private:
    std::filesystem::path path_;
};

} // namespace

Result<UpdateCheckOutcome, std::string> check_and_install_update(UpdateConfig const& config,
                                                                 UpdateHandOver const& hand_over)
{
    // The environment override is validated before anything is fetched, so a malformed one fails
    // the check instead of falling back.
    auto const endpoint = update_endpoint(config.endpoint);
    if (!endpoint)
    {
        return Unexpected{ endpoint.error() };
    }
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
    // No manifest, an equal version or an older version all count as up to date.
    if (!*manifest || compare_semver((*manifest)->version, *current) != std::strong_ordering::greater)
    {
        return UpdateCheckOutcome{ .kind = UpdateCheckOutcome::Kind::UpToDate, .version = {} };
    }
    auto const& update = **manifest;
    if (config.skipped_version)
    {
        // Compared by precedence, so build metadata is ignored. An unparsable skipped version is
        // ignored, and a version newer than the skipped one is still offered.
        if (auto const skipped = parse_semver(*config.skipped_version);
            skipped && compare_semver(update.version, *skipped) == std::strong_ordering::equal)
        {
            log::debug(TARGET, "update not offered again", { log::field("version", shown_text(update.version_text)) });
            return UpdateCheckOutcome{ .kind = UpdateCheckOutcome::Kind::UpToDate, .version = {} };
        }
    }
    auto const source = select_update_package(update, config.installer_kind);
    if (!source)
    {
        return Unexpected{ source.error() };
    }
    log::info(TARGET, "update available, downloading",
              { log::field("current", config.current_version), log::field("new", shown_text(update.version_text)) });

    if (auto https = require_https_url(source->url, "the package URL"); !https)
    {
        return Unexpected{ std::move(https.error()) };
    }
    // The helper is checked before downloading, so that no package is fetched that could not be
    // installed.
    if (::access(hand_over.helper.c_str(), X_OK) != 0)
    {
        return Unexpected{ fmt::format("the update helper {} is not installed", hand_over.helper.string()) };
    }
    auto const signature = decode_signature(source->signature);
    auto made = platform::make_private_temp_folder("tessaron-update-");
    if (!made)
    {
        return Unexpected{ "update package: " + made.error() };
    }
    // From here on, every early return removes the folder and the download with it.
    auto folder = PackageFolder{ std::move(*made) };
    auto const download_path = folder.path() / "download";
    auto const download_fd = create_private_file(download_path);
    if (!download_fd)
    {
        return Unexpected{ "update package: " + download_fd.error() };
    }
    auto download = https_get(HttpsGet{ .url = source->url,
                                        .accept = "application/octet-stream",
                                        .max_bytes = config.package_max_bytes,
                                        .connect_limit = config.connect_limit,
                                        .first_byte_limit = config.first_byte_limit,
                                        .total_limit = config.package_limit,
                                        .body_fd = *download_fd });
    // The descriptor is closed before any result is examined, so it is closed on every path. A
    // failed close is reported only after the HTTP errors, as a write failure.
    auto const closed = ::close(*download_fd);
    if (!download)
    {
        return Unexpected{ std::move(download.error()) };
    }
    if (download->status < 200 || download->status > 299)
    {
        return Unexpected{ fmt::format("the update server answered {} for {}", download->status,
                                       shown_text(source->url)) };
    }
    if (closed != 0)
    {
        return Unexpected{ fmt::format("update package: {}: could not be written", download_path.string()) };
    }
    log::info(TARGET, "update downloaded, handing over to the installer");

    if (!signature)
    {
        return Unexpected{ signature.error() };
    }
    // The package is verified as a file, so the whole of it is never held in memory.
    if (auto verified = verify_minisign_file(*key, *signature, download_path); !verified)
    {
        return Unexpected{ std::move(verified.error()) };
    }
    // The folder is the work place for the package's contents. The control data must name the
    // manifest's version text.
    auto const package = debian_package_of(download_path, folder.path(), config.package_max_bytes);
    if (!package)
    {
        return Unexpected{ package.error() };
    }
    if (auto checked = check_package_control(*package, update.version_text); !checked)
    {
        return Unexpected{ std::move(checked.error()) };
    }
    // The helper gets the signed file itself and its signature, and checks both again as root.
    auto const signature_path = folder.path() / "download.minisig";
    // This decodes the same text that decode_signature decoded successfully above, so the optional
    // holds a value. Syncing puts the file on disk before the helper reads it.
    auto const signature_file = base64_decode(remove_spaces(source->signature));
    if (auto written = write_file(signature_path, as_text(*signature_file), Durability::Synced); !written)
    {
        return Unexpected{ fmt::format("update package: {}: {}", signature_path.string(), written.error().text) };
    }
    // Started detached, so that the script outlives this process, which ends right after.
    if (auto started = platform::start_detached(
            installer_command(hand_over, download_path, signature_path, update.version_text));
        !started)
    {
        return Unexpected{ fmt::format("the installer could not be started: {}", started.error()) };
    }
    // From here the script owns the folder and removes it. Clearing the path before end_process
    // keeps the destructor from deleting the package if end_process returns.
    folder.hand_over();
    hand_over.end_process();
    // Reached only when end_process returns.
    return UpdateCheckOutcome{ .kind = UpdateCheckOutcome::Kind::Installed, .version = update.version_text };
}

} // namespace tessaron::desktop
