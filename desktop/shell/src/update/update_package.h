#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaron::desktop
{

// Whether the bytes begin as a Debian package does: an ar archive whose first member is
// "debian-binary".
[[nodiscard]] bool is_debian_package(std::span<std::byte const> bytes);

// The Debian package of a downloaded update file: the file itself when it is one, else the one
// ".deb" entry of a ZIP archive (read with libzip), unpacked as "tessaron.deb" into `folder` (a
// new file, at most `max_bytes`). Fails when the file is neither, when the archive holds no
// package or more than one, or the entry is larger than `max_bytes` or not a Debian package;
// nothing is left in `folder` then.
[[nodiscard]] Result<std::filesystem::path, std::string> debian_package_of(std::filesystem::path const& download,
                                                                           std::filesystem::path const& folder,
                                                                           std::uint64_t max_bytes);

// The control fields Package and Version of a Debian package, as dpkg-deb reads them.
struct PackageControl
{
    std::string package;
    std::string version;
};
[[nodiscard]] Result<PackageControl, std::string> package_control(std::filesystem::path const& deb,
                                                                  std::filesystem::path const& dpkg_deb = "/usr/bin/dpkg-deb");

// Fails unless the package is "tessaron" in exactly the version given (the manifest's, or the
// version the installer was asked for).
[[nodiscard]] Result<void, std::string> check_package_control(std::filesystem::path const& deb,
                                                              std::string_view expected_version,
                                                              std::filesystem::path const& dpkg_deb = "/usr/bin/dpkg-deb");

// A new file for writing, created exclusively (O_EXCL, no link followed) with mode 0600; the
// open file or the OS error's text.
[[nodiscard]] Result<int, std::string> create_private_file(std::filesystem::path const& path);

} // namespace tessaron::desktop
