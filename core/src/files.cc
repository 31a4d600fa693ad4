#include "files.h"

#include <optional>
#include <utility>

namespace tessaron
{

IoResult<void> write_atomic(std::filesystem::path const& target, std::string_view bytes)
{
    auto file = AtomicWrite::begin(target);
    if (!file)
    {
        return Unexpected { std::move(file.error()) };
    }
    if (auto written = file->write(bytes); !written)
    {
        return written;
    }
    return file->commit();
}

IoResult<AtomicWrite> AtomicWrite::begin(std::filesystem::path const& target)
{
    auto tmp = target;
    tmp += ".tmp";
    auto file = AppendFile::create(tmp);
    if (!file)
    {
        return Unexpected { std::move(file.error()) };
    }
    return AtomicWrite { target, std::move(tmp), std::move(*file) };
}

AtomicWrite::AtomicWrite(std::filesystem::path target, std::filesystem::path tmp, AppendFile file)
    : target_ { std::move(target) }, tmp_ { std::move(tmp) }, file_ { std::move(file) }
{
}

AtomicWrite::AtomicWrite(AtomicWrite&& other) noexcept
    : target_ { std::move(other.target_) }, tmp_ { std::move(other.tmp_) }, file_ { std::exchange(other.file_, std::nullopt) }
{
}

AtomicWrite::~AtomicWrite()
{
    if (file_)
    {
        (void)file_->close();
        auto ec = std::error_code {};
        std::filesystem::remove(tmp_, ec);
    }
}

IoResult<void> AtomicWrite::write(std::string_view bytes)
{
    if (!file_)
    {
        return Unexpected { IoError::other("state file already closed") };
    }
    return file_->append(bytes);
}

IoResult<void> AtomicWrite::write_if_full(std::string& pending, std::size_t piece)
{
    if (pending.size() < piece)
    {
        return {};
    }
    auto written = write(pending);
    pending.clear();
    return written;
}

IoResult<void> AtomicWrite::commit(FolderSync folder_sync)
{
    if (!file_)
    {
        return Unexpected { IoError::other("state file already closed") };
    }
    // Synced before the rename: after a power loss the target holds the old or the new content,
    // never a renamed file whose data did not reach the disk.
    if (auto synced = file_->sync(); !synced)
    {
        return synced;
    }
    auto closed = file_->close();
    file_.reset();
    if (!closed)
    {
        return closed;
    }
    // Also a file of one block: freed by the rename itself it cost 2 to 4 ms here whenever the
    // disk was busy (its blocks given back to the device), held 0.02 ms.
    auto const replaced = ReplacedFile::hold(target_);
    auto ec = std::error_code {};
    std::filesystem::rename(tmp_, target_, ec);
    if (ec)
    {
        std::filesystem::remove(target_, ec);
        ec.clear();
        std::filesystem::rename(tmp_, target_, ec);
        if (ec)
        {
            return Unexpected { IoError::from_code(ec) };
        }
    }
    // The rename is a change of the folder: until the folder is synced, a power loss can bring
    // back the old name.
    if (folder_sync == FolderSync::Skip)
    {
        return {};
    }
    auto folder = target_.parent_path();
    return sync_folder(folder.empty() ? std::filesystem::path { "." } : folder);
}

} // namespace tessaron
