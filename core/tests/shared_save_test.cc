/*
 * Exercises SharedSave::save, which runs a caller's write callback while the caller's lock is
 * held, commits the AtomicWrite it returns, and lets callers that arrive during a commit join the
 * next batch. The fixture's callback writes the shared change count into state.txt and counts its
 * own calls. Each test can then compare writes and commits against the number of changes callers
 * made. An optional hook passed as the last argument to save runs before each commit. Tests use it
 * to hold a commit open so that later callers pile into the next batch.
 */
#include "files.h"
#include "shared_save.h"
#include "test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaron
{
namespace
{

class SharedSaveTest : public tessaron::testing::TempDirTest
{
protected:
    // Writes the count of changes, as a store would write its content.
    SharedSave::Write write_changes()
    {
        // Runs inside save() with lock_ held, which is why it touches writes_ and changes_ without
        // locking. The AtomicWrite is returned uncommitted, for save() to finish.
        return [this]() -> IoResult<AtomicWrite>
        {
            ++writes_;
            auto file = AtomicWrite::begin(dir_ / "state.txt");
            if (!file)
            {
                return file;
            }
            // A failed begin is passed back unchanged. A failed write has its error wrapped in
            // Unexpected so that the callback's result type still matches.
            if (auto written = file->write(std::to_string(changes_)); !written)
            {
                return Unexpected{ written.error() };
            }
            return file;
        };
    }

    std::string on_disk() const
    {
        return tessaron::testing::read_text(dir_ / "state.txt");
    }

    // The callers' own mutex. save() receives it through a unique_lock and the tests check that it
    // is held again on return.
    std::mutex lock_;
    int changes_ = 0; // under lock_
    int writes_ = 0;  // under lock_
    // A single instance shared by every caller in a test, so concurrent saves meet in it.
    SharedSave shared_;
};

TEST_F(SharedSaveTest, SaveOneAfterAnotherWritesEachChange)
{
    for (auto i = 1; i <= 3; ++i)
    {
        auto lock = std::unique_lock{ lock_ };
        ++changes_;
        // With no other caller, each save forms its own batch, so after the i-th call the file
        // holds exactly i.
        ASSERT_TRUE(shared_.save(lock, FolderSync::Sync, write_changes()));
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_EQ(std::to_string(i), on_disk());
    }
    EXPECT_EQ(3, writes_);
    // After the commits no temporary sibling of state.txt remains.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "state.txt.tmp"));
}

TEST_F(SharedSaveTest, WriteThatThrowsReachesItsCallerAndItsBatchSavesAgain)
{
    constexpr auto CALLS = 6;
    auto commits = std::atomic<int>{ 0 };
    // The first save is held until every other caller has made its change: they all join the
    // second batch, whose first write throws.
    auto const before_commit = [&](std::filesystem::path const&)
    {
        // Only the first commit waits; later ones pass straight through. The wait takes lock_
        // itself, so it depends on save() calling the hook with lock_ released; otherwise no other
        // caller could make its change and the loop would never end.
        if (commits.fetch_add(1) == 0)
        {
            while (
                [&]
                {
                    auto const lock = std::scoped_lock{ lock_ };
                    return changes_ < CALLS;
                }())
            {
                std::this_thread::yield();
            }
        }
    };
    auto const write = write_changes();
    auto const throwing = [&]() -> IoResult<AtomicWrite>
    {
        // writes_ is 1 exactly when the first batch has written once, so the second batch's first
        // write throws. Bumping writes_ before throwing keeps the retry from throwing too.
        if (writes_ == 1)
        {
            ++writes_;
            throw std::runtime_error{ "write failed" };
        }
        return write();
    };

    auto saved = std::atomic<int>{ 0 };
    auto thrown = std::atomic<int>{ 0 };
    {
        // The jthreads join when this block ends, so every count checked below is final.
        auto threads = std::vector<std::jthread>{};
        for (auto i = 0; i < CALLS; ++i)
        {
            threads.emplace_back(
                [&]
                {
                    auto lock = std::unique_lock{ lock_ };
                    ++changes_;
                    try
                    {
                        if (shared_.save(lock, FolderSync::Sync, throwing, before_commit))
                        {
                            ++saved;
                        }
                    }
                    catch (std::runtime_error const&)
                    {
                        ++thrown;
                    }
                    EXPECT_TRUE(lock.owns_lock());
                });
        }
    }

    // Only the caller whose write threw sees the exception. The first batch's caller and the four
    // others in the second batch all report success once the batch is written again.
    EXPECT_EQ(1, thrown.load());
    EXPECT_EQ(CALLS - 1, saved.load());
    // The first batch, the second one's throw, the second one again.
    EXPECT_EQ(3, writes_);
    // The throwing write never reaches a commit, so only the first batch and the retry commit.
    EXPECT_EQ(2, commits.load());
    EXPECT_EQ(std::to_string(CALLS), on_disk());
}

// A batch syncs the folder when any of its changes asks for it, whichever came last.
TEST_F(SharedSaveTest, BatchSyncsTheFolderWhenAnyOfItsChangesAsksForIt)
{
    struct Case
    {
        char const* name;
        FolderSync first;
        FolderSync second;
        bool synced;
    };
    for (auto const& c : { Case{ "sync, then skip", FolderSync::Sync, FolderSync::Skip, true },
                           Case{ "skip, then sync", FolderSync::Skip, FolderSync::Sync, true },
                           Case{ "skip, then skip", FolderSync::Skip, FolderSync::Skip, false } })
    {
        SCOPED_TRACE(c.name);
        auto synced = tessaron::testing::SyncedFolders{};
        auto commits = std::atomic<int>{ 0 };
        auto queued = std::atomic<int>{ 0 };
        // The first save, which skips the sync, is held until both later changes wait in the
        // next batch.
        auto const before_commit = [&](std::filesystem::path const&)
        {
            // The first commit belongs to the lone Skip change, so that batch never syncs and only
            // the two later choices decide the outcome.
            if (commits.fetch_add(1) == 0)
            {
                while (queued.load() < 2)
                {
                    std::this_thread::yield();
                }
                // Taken once the last change waits in save(), which has noted its choice by then.
                auto const lock = std::scoped_lock{ lock_ };
            }
        };
        auto const change = [&](FolderSync folder)
        {
            auto lock = std::unique_lock{ lock_ };
            ++changes_;
            ++queued;
            EXPECT_TRUE(shared_.save(lock, folder, write_changes(), before_commit));
        };
        {
            auto first = std::jthread{ [&]
                                       {
                                           change(FolderSync::Skip);
                                       } };
            // Waiting until the first commit has begun means the two changes started below find a
            // commit in flight and share the next batch.
            while (commits.load() == 0)
            {
                std::this_thread::yield();
            }
            // The first change has already counted itself, so the counter restarts and the hook
            // waits for exactly the two later changes.
            queued = 0;
            auto second = std::jthread{ [&]
                                        {
                                            change(c.first);
                                        } };
            // The third change starts only after the second has counted, which keeps the order the
            // case name describes.
            while (queued.load() < 1)
            {
                std::this_thread::yield();
            }
            auto third = std::jthread{ [&]
                                       {
                                           change(c.second);
                                       } };
        }
        // Two commits are expected: the lone first change, then one batch holding both later
        // changes.
        EXPECT_EQ(2, commits.load());
        EXPECT_EQ(c.synced ? std::vector<std::filesystem::path>{ dir_ } : std::vector<std::filesystem::path>{},
                  synced.taken());
    }
}

} // namespace
} // namespace tessaron
