#pragma once

// The items of the data folder, each named in one place: every store that keeps a file there
// takes its path from here.

#include <array>
#include <filesystem>
#include <string_view>

namespace tessaron
{

inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view PAIRED_DEVICES_FILE = "paired_devices.json";
inline constexpr std::string_view SESSIONS_FILE = "sessions.json";
inline constexpr std::string_view IDENTITY_FOLDER = "identity";
inline constexpr std::string_view INDEX_FOLDER = "index";

// Every item, config.json last: once it is in a data folder, that folder is in use and an older
// one is never moved over again, so an item whose move failed is tried again at the next start.
inline constexpr std::array<std::string_view, 5> DATA_DIR_ITEMS = {
    PAIRED_DEVICES_FILE, SESSIONS_FILE, IDENTITY_FOLDER, INDEX_FOLDER, CONFIG_FILE,
};

// The data folder joined with the item's name.
[[nodiscard]] inline std::filesystem::path config_path(std::filesystem::path const& data_dir)
{
    return data_dir / CONFIG_FILE;
}
[[nodiscard]] inline std::filesystem::path paired_devices_path(std::filesystem::path const& data_dir)
{
    return data_dir / PAIRED_DEVICES_FILE;
}
[[nodiscard]] inline std::filesystem::path sessions_path(std::filesystem::path const& data_dir)
{
    return data_dir / SESSIONS_FILE;
}
[[nodiscard]] inline std::filesystem::path identity_dir(std::filesystem::path const& data_dir)
{
    return data_dir / IDENTITY_FOLDER;
}
[[nodiscard]] inline std::filesystem::path index_dir(std::filesystem::path const& data_dir)
{
    return data_dir / INDEX_FOLDER;
}

} // namespace tessaron
