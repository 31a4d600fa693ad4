#pragma once

#include <filesystem>
#include <string_view>

#include "result.h"

namespace tessaron
{

// Stores the bytes in the file through a sibling "<name>.tmp" renamed over it, so that a reader
// sees the old or the new complete file. If the rename fails, the target is removed and the
// rename repeated; that second rename's error is the result.
[[nodiscard]] IoResult<void> write_atomic(std::filesystem::path const& target, std::string_view bytes);

} // namespace tessaron
