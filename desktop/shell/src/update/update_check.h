#pragma once

// The self-update's check: the endpoint, the manifest, the download, the signature and the hand-over
// to the installer. The tasks that run it (updater.h) add the waits and the messages.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaron::desktop
{

inline constexpr std::uint64_t UPDATE_MANIFEST_MAX_BYTES = 1024 * 1024;
inline constexpr std::uint64_t UPDATE_PACKAGE_MAX_BYTES = 512 * 1024 * 1024;

// The update configuration built into the program.
struct UpdateConfig
{
    std::string endpoint;        // HTTPS URL of the manifest; may hold the URL placeholders
    std::string public_key;      // the minisign public-key file, as standard base64 (152 characters)
    std::string current_version; // the running version
    std::optional<std::string> installer_kind; // "deb" for the installed package; none when not known
    std::uint64_t manifest_max_bytes = UPDATE_MANIFEST_MAX_BYTES;
    std::uint64_t package_max_bytes = UPDATE_PACKAGE_MAX_BYTES;
    // Time limits of each request: the connection, the answer's first byte, and the whole transfer
    // (the manifest's, the package's).
    std::chrono::milliseconds connect_limit{ 30'000 };
    std::chrono::milliseconds first_byte_limit{ 60'000 };
    std::chrono::milliseconds manifest_limit{ 120'000 };
    std::chrono::milliseconds package_limit{ 1'800'000 };
    // A version whose installation was declined or failed: not offered again (the periodic check).
    std::optional<std::string> skipped_version;
};

// The built-in endpoint and public key (compiled-in settings), the version given, and the installer
// kind of the running executable (detect_installer_kind).
[[nodiscard]] UpdateConfig built_in_update_config(std::string_view current_version);

// "deb" when the executable is a file of the installed Debian package "tessaron" (listed in
// {dpkg_info}/tessaron.list); none otherwise, as for a program run from its build folder.
[[nodiscard]] std::optional<std::string> detect_installer_kind(std::filesystem::path const& executable,
                                                               std::filesystem::path const& dpkg_info = "/var/lib/dpkg/info");

// The endpoint to ask: TESSARON_UPDATE_ENDPOINT when it is set, valid UTF-8 and not empty (it must
// parse as an absolute URL: "TESSARON_UPDATE_ENDPOINT: {parser's message}" otherwise), else the
// built-in one. The URL is not yet checked for HTTPS here.
[[nodiscard]] Result<std::string, std::string> update_endpoint(std::string_view built_in);

// The installed helper that installs a package as root: it copies the package into a folder of
// root's, checks its signature with the built-in key and its version itself, and installs it.
[[nodiscard]] std::filesystem::path installed_update_helper();

// How the program hands over to the installer.
struct UpdateHandOver
{
    std::filesystem::path executable;   // the program the installer starts again
    std::vector<std::string> arguments; // its arguments for that start (the current ones)
    std::filesystem::path shell = "/bin/sh";
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path helper = installed_update_helper();
    // Where the installer records a declined or failed installation (remember_failed_install);
    // none when empty.
    std::filesystem::path failure_record;
    // Ends the process with exit code 0; does not return in the program. Tests record instead.
    std::function<void()> end_process;
};

// This process: its executable, the given arguments, the failure record in the data folder, and
// an immediate exit with code 0.
[[nodiscard]] UpdateHandOver current_process_hand_over(std::vector<std::string> arguments,
                                                       std::filesystem::path const& data_dir);

// The files of the data folder that remember a failed installation: the installer's record of it,
// and the version the periodic check no longer offers.
inline constexpr auto UPDATE_FAILURE_FILE = std::string_view{ "update_failure.txt" };
inline constexpr auto UPDATE_SKIP_FILE = std::string_view{ "update_skip.json" };

// Takes the installer's record of a declined or failed installation, if there is one: writes WARN
// "update was not installed" {version, error} once, remembers the version as skipped and removes
// the record. Gives the skipped version (the remembered one when there is no new record).
std::optional<std::string> remember_failed_install(std::filesystem::path const& data_dir);

struct UpdateCheckOutcome
{
    enum class Kind
    {
        UpToDate,  // no newer version
        Installed, // the installer was started and end_process returned (never in the program)
    };
    Kind kind = Kind::UpToDate;
    std::string version; // the installed version, for Installed
};

// One check, as the update server sees it: a GET of the endpoint (placeholders filled, asking for
// "application/json"); 204 means no newer version; another success status brings the manifest;
// only a greater version is an update. For an update: INFO "update available, downloading"
// {current, new}, a GET of the package ("application/octet-stream"), INFO "update downloaded,
// handing over to the installer" (the package streamed into a private folder as it arrives), the
// minisign signature checked with the built-in key, the Debian package (by itself or inside a ZIP
// archive) checked to be tessaron in the manifest's version, a detached installer started (pkexec
// with the installed helper, which checks it all again on its own copy before it installs, then
// the program again with its arguments), and the process ended. Every failure before the
// installer starts comes back as a text and leaves the system as it was.
[[nodiscard]] Result<UpdateCheckOutcome, std::string> check_and_install_update(UpdateConfig const& config,
                                                                               UpdateHandOver const& hand_over);

// The installer's command line: `shell` running a short script that has the helper install the
// package through the desktop's elevation prompt, records a refusal or failure, removes the
// package's folder and starts the program again.
[[nodiscard]] std::vector<std::string> installer_command(UpdateHandOver const& hand_over,
                                                         std::filesystem::path const& package,
                                                         std::filesystem::path const& signature,
                                                         std::string_view version);

} // namespace tessaron::desktop
