#pragma once

#include "framework/framework.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaron::desktop::framework::qt
{

// The per-user autostart folder: $XDG_CONFIG_HOME/autostart (when absolute), else
// ~/.config/autostart. Nothing when no home folder is known.
[[nodiscard]] std::optional<std::filesystem::path> autostart_folder();

// An XDG desktop entry that starts `program` with the single argument "--autostart".
[[nodiscard]] std::string autostart_entry(std::string_view name, std::filesystem::path const& program);

// Writes the entry as <folder>/<identifier>.desktop, replacing the file atomically.
Status write_autostart_entry(std::filesystem::path const& folder, std::string_view identifier, std::string_view name,
                             std::filesystem::path const& program);

} // namespace tessaron::desktop::framework::qt
