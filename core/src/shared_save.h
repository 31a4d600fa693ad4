#pragma once

#include "files.h"
#include "result.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace tessaron
{

// Lets the writers of one state file that change it at the same time share one write and one
// sync of it, while each still returns only once a save that holds its own change has ended.
//
// A writer changes the store in memory under the store's mutex and then calls save() with that
// mutex still held. Its change joins the open batch. When no save runs, the writer becomes the
// leader: it takes the open batch (later changes join a new one), writes the file's current
// content under the mutex, then syncs and renames it without the mutex, so that other writers
// change the store and join the next batch meanwhile, and hands the result to every writer of
// its batch. Every save of the file must go through here: a save of its own would cut the
// sibling that a leader is committing.
//
// Guarded by the store's mutex, which every call is given locked; not movable.
class SharedSave
{
public:
    // Writes the file's current content into an atomic write that is not committed yet; called
    // with the store's mutex held.
    using Write = std::function<IoResult<AtomicWrite>()>;
    // Called by a leader with no lock held before it commits the written file (the target's path).
    using BeforeCommit = std::function<void(std::filesystem::path const& target)>;

    SharedSave() = default;
    SharedSave(SharedSave const&) = delete;
    SharedSave& operator=(SharedSave const&) = delete;

    // Saves a change made under `lock` (held on return again): returns the result of the first
    // save that began after the change, once it has ended. The folder is synced after the rename
    // when any change of the batch asks for it. An exception of `write` reaches the caller (the
    // others of its batch save once more); `before_commit` may be empty.
    [[nodiscard]] IoResult<void> save(std::unique_lock<std::mutex>& lock, FolderSync folder, Write const& write,
                                      BeforeCommit const& before_commit = {});

private:
    struct Batch
    {
        bool done = false;
        IoResult<void> result;
        bool folder_sync = false;
    };

    std::condition_variable ended_; // a save ended
    std::shared_ptr<Batch> open_ = std::make_shared<Batch>();
    bool saving_ = false;
};

} // namespace tessaron
