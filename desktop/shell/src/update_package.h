#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaron::desktop
{

// Whether the bytes begin as a Debian package does: an ar archive whose first member is
// "debian-binary".
[[nodiscard]] bool is_debian_package(std::span<std::byte const> bytes);

// The Debian package in a downloaded update: the bytes themselves when they are one, else the one
// ".deb" entry of a ZIP archive (read with libzip, at most `max_bytes` unpacked). Fails when the
// bytes are neither, when the archive holds no package or more than one, or the entry is larger
// than `max_bytes` or not a Debian package.
[[nodiscard]] Result<std::vector<std::byte>, std::string> debian_package_of(std::span<std::byte const> bytes,
                                                                           std::uint64_t max_bytes);

// Writes the package as `file_name` into a new private folder (mode 0700, made by mkdtemp in the
// temporary folder) and returns the file's path. Fails with the I/O error's text; nothing is left
// behind then.
[[nodiscard]] Result<std::filesystem::path, std::string> write_update_package(std::span<std::byte const> package,
                                                                            std::string_view file_name);

} // namespace tessaron::desktop
