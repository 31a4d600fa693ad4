#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaron
{

// The whole file's bytes; the OS error (kind NotFound for a missing file) otherwise.
[[nodiscard]] IoResult<std::string> read_file(std::filesystem::path const& path);

// Writes the bytes to the file, creating it or truncating an old one.
[[nodiscard]] IoResult<void> write_file(std::filesystem::path const& path, std::string_view bytes);

// Creates the folder with all missing parents (an existing folder is fine).
[[nodiscard]] IoResult<void> create_dirs(std::filesystem::path const& folder);

} // namespace tessaron
