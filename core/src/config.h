#pragma once

#include "data_dir.h"
#include "result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron
{

// The port the server tries first unless the configuration names another.
inline constexpr std::uint16_t DEFAULT_PORT = 8737;

// Which date folders are built below a device (or album) folder.
enum class FolderLayout
{
    Month, // "month": 2026/2026-02
    Day,   // "day": 2026/2026-02-26
};

// "month" or "day", the text in config.json.
[[nodiscard]] std::string_view folder_layout_name(FolderLayout layout);

// The user's settings, stored in config.json with the keys in this order.
struct Config
{
    std::filesystem::path target_dir;
    std::string server_name;
    std::uint16_t preferred_port = DEFAULT_PORT;
    FolderLayout folder_layout = FolderLayout::Month;

    bool operator==(Config const&) const = default;
};

// The data folder: "Tessaron" in the roaming application-data folder, else in the profile
// folder, else in ".". Reads and creates nothing.
[[nodiscard]] std::filesystem::path data_dir_path();

// Moves the state of an older installation ("Tessaron" in the local application-data folder)
// into the data folder, once: only when the data folder holds no config.json and the older one
// does. Moves config.json, paired_devices.json, sessions.json, identity and index, each that
// exists; logs a WARN event for each item that cannot be moved and an INFO event at the end.
// Nothing is moved or logged when the data folder cannot be created. Reports nothing.
void migrate_legacy_data_dir(std::filesystem::path const& data_dir);

// Reads config.json: none when the file does not exist; other read errors unchanged; content
// that does not parse as an error of kind InvalidData with the reader's message.
[[nodiscard]] IoResult<std::optional<Config>> load_config(std::filesystem::path const& path);

// The settings from config.json's bytes. `target_dir` and `server_name` are required,
// `preferred_port` defaults to DEFAULT_PORT and `folder_layout` to month; unknown keys are
// ignored; a key given twice, a wrong type or value, or text after the object fails (InvalidData).
// `target_dir` goes through target_dir_from_text; a relative one fails (InvalidData, "target_dir
// must be an absolute path or begin with \"~/\": {text}").
[[nodiscard]] IoResult<Config> parse_config(std::string_view bytes);

// The target folder for a path as the user gave it: "~" alone or before a "/" stands for the home
// folder, and what results must be absolute. None for any other relative path ("Fotos",
// "~other/Fotos", which would depend on the folder the program was started from), and for "~"
// when the home folder is not known.
[[nodiscard]] std::optional<std::filesystem::path> target_dir_from_text(std::string_view text);

// config.json's form: six lines indented by two spaces, no line break at the end. Fails
// (InvalidData, "path contains invalid UTF-8 characters") when `target_dir` is not valid UTF-8.
[[nodiscard]] IoResult<std::string> serialize_config(Config const& config);

// Creates the file's folder when missing and writes the settings through write_atomic. A failed
// folder creation or a `target_dir` that is not valid UTF-8 leaves the old file untouched.
[[nodiscard]] IoResult<void> save_config(std::filesystem::path const& path, Config const& config);

// The target folder proposed to the user: "Tessaron" in the pictures folder, else in the
// profile folder's "Pictures", else in ".". Creates nothing.
[[nodiscard]] std::filesystem::path default_target_dir();

// The server name proposed to the user: the computer's host name (server_name_from_host), or
// "Tessaron-PC" when the system does not tell it. Never empty.
[[nodiscard]] std::string default_server_name();

// The server name for a raw host name: bytes that are not UTF-8 replaced by U+FFFD, Unicode
// white space trimmed at both ends, then every trailing ".local" removed (case-sensitive, no
// second trim); "Tessaron-PC" when nothing is left.
[[nodiscard]] std::string server_name_from_host(std::string_view host);

} // namespace tessaron
