#include "shared_save.h"

#include <optional>
#include <utility>

namespace tessaron
{

IoResult<void> SharedSave::save(std::unique_lock<std::mutex>& lock, FolderSync folder, Write const& write,
                                BeforeCommit const& before_commit)
{
    auto const batch = open_;
    batch->folder_sync = batch->folder_sync || folder == FolderSync::Sync;
    ended_.wait(lock, [&] { return batch->done || !saving_; });
    if (batch->done)
    {
        return batch->result;
    }

    // No save runs and this batch was not saved: it is still the open one, unless its leader's
    // write threw.
    saving_ = true;
    if (open_ == batch)
    {
        open_ = std::make_shared<Batch>();
    }
    struct Ended
    {
        SharedSave& shared;
        std::unique_lock<std::mutex>& lock;
        ~Ended()
        {
            if (!lock.owns_lock())
            {
                lock.lock();
            }
            shared.saving_ = false;
            shared.ended_.notify_all();
        }
    } const ended{ *this, lock };

    auto result = IoResult<void>{};
    {
        // Gone before "saving" is cleared: a sibling that failed to commit is removed by its
        // destructor, which must not meet the next leader's sibling.
        auto file = write();
        if (!file)
        {
            result = Unexpected{ std::move(file.error()) };
        }
        else
        {
            auto const sync = batch->folder_sync ? FolderSync::Sync : FolderSync::Skip;
            lock.unlock();
            if (before_commit)
            {
                before_commit(file->target());
            }
            result = file->commit(sync);
        }
    }
    if (!lock.owns_lock())
    {
        lock.lock();
    }
    batch->result = result;
    batch->done = true;
    return result;
}

} // namespace tessaron
