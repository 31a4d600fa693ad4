#include "files.h"

namespace tessaron
{

IoResult<void> write_atomic(std::filesystem::path const& target, std::string_view bytes)
{
    auto tmp = target;
    tmp += ".tmp";
    // Synced before the rename: after a power loss the target holds the old or the new content,
    // never a renamed file whose data did not reach the disk.
    if (auto written = write_file(tmp, bytes, Durability::Synced); !written)
    {
        return written;
    }
    auto ec = std::error_code {};
    std::filesystem::rename(tmp, target, ec);
    if (!ec)
    {
        return {};
    }
    std::filesystem::remove(target, ec);
    ec.clear();
    std::filesystem::rename(tmp, target, ec);
    if (ec)
    {
        return Unexpected { IoError::from_code(ec) };
    }
    return {};
}

} // namespace tessaron
