#pragma once

// The root side of the self-update: what the installed helper does after pkexec has started it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "result.h"
#include "update/update_check.h"

namespace tessaron::desktop
{

struct VerifiedInstall
{
    std::filesystem::path package;   // the downloaded file (a Debian package or a ZIP archive holding one)
    std::filesystem::path signature; // its minisign signature file
    std::string version;             // the version the package must hold
    std::string public_key;          // the minisign public-key file as base64 (the built-in key)
    // The folder in which a new private folder for the copy is made: created with mode 0700 when
    // missing; refused unless it is a folder of this user's that no one else may write to.
    std::filesystem::path staging;
    // The installer and its arguments; the package's path is appended. Run with `environment`.
    std::vector<std::string> installer;
    std::vector<std::string> environment;
    std::uint64_t max_bytes = UPDATE_PACKAGE_MAX_BYTES;
    std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
};

// Copies the package and its signature into a new private folder inside `staging`, verifies the
// copy's signature with the key, takes the Debian package from it, checks that it is tessaron in
// the version given, and runs the installer on that copy; the folder is removed afterwards. No
// one but this user can change the bytes between the check and the installation. Fails with a
// text that says what was wrong, before anything is installed, or when the installer fails.
[[nodiscard]] Result<void, std::string> install_verified_update(VerifiedInstall const& request);

} // namespace tessaron::desktop
