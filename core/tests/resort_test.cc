#include "files.h"
#include "hash.h"
#include "logging.h"
#include "resort.h"
#include "test_support.h"

#include <fmt/format.h>
#include <fstream>
#include <set>

namespace tessaron
{
namespace
{

namespace fs = std::filesystem;

class ResortTest : public tessaron::testing::TempDirTest
{
protected:
    fs::path target() const
    {
        return dir_ / "target";
    }

    // A stored file with its index entry; its date comes from the announced capture time.
    IndexEntry stored(fs::path const& rel, std::string const& content,
                      std::optional<std::string> capture_time,
                      std::optional<std::string> album = std::nullopt)
    {
        auto const path = target() / rel;
        fs::create_directories(path.parent_path());
        std::ofstream{ path, std::ios::binary } << content;
        auto entry = IndexEntry{};
        entry.name = path.filename().string();
        entry.size = content.size();
        entry.hash = *hash_file(path);
        entry.stored_path = path;
        entry.capture_time = std::move(capture_time);
        entry.album = std::move(album);
        return entry;
    }

    StorageRoot root(FolderLayout layout) const
    {
        return StorageRoot{ target(), layout };
    }
};

TEST_F(ResortTest, MonthToDayAndBackMovesFilesAndRemovesEmptiedFolders)
{
    auto entries = std::vector<IndexEntry>{
        stored("Pixel/2026/2026-02/a.jpg", "a", "2026-02-26T10:00:00Z"),
        stored("Pixel/Urlaub/2026/2026-02/b.jpg", "b", "2026-02-03", "Urlaub"),
    };

    auto const to_day = resort_device(root(FolderLayout::Day), entries);
    EXPECT_EQ((ResortReport{ 2, 0, 0, 0 }), to_day);
    EXPECT_EQ(target() / "Pixel/2026/2026-02-26/a.jpg", fs::path{ entries[0].stored_path });
    EXPECT_EQ(target() / "Pixel/Urlaub/2026/2026-02-03/b.jpg", fs::path{ entries[1].stored_path });
    EXPECT_FALSE(fs::exists(target() / "Pixel/2026/2026-02"));
    EXPECT_TRUE(fs::exists(target() / "Pixel/2026"));

    auto const again = resort_device(root(FolderLayout::Day), entries);
    EXPECT_EQ((ResortReport{ 0, 2, 0, 0 }), again);

    auto const to_month = resort_device(root(FolderLayout::Month), entries);
    EXPECT_EQ((ResortReport{ 2, 0, 0, 0 }), to_month);
    EXPECT_EQ(target() / "Pixel/2026/2026-02/a.jpg", fs::path{ entries[0].stored_path });
    EXPECT_FALSE(fs::exists(target() / "Pixel/2026/2026-02-26"));
    EXPECT_FALSE(fs::exists(target() / "Pixel/Urlaub/2026/2026-02-03"));
    EXPECT_EQ("a", *read_file(entries[0].stored_path));
}

TEST_F(ResortTest, EveryEntryIsCountedOnceAndNoFileIsLost)
{
    auto entries = std::vector<IndexEntry>{
        stored("Pixel/2026/2026-02/gone.jpg", "gone", "2026-02-01"),
        stored("Pixel/2026/2026-02/kept (2).jpg", "kept", "2026-02-01"),
        stored("loose.jpg", "loose", "2026-02-01"),
        stored("Pixel/2026/2026-03/same.jpg", "same", "2026-02-01"),
        stored("Pixel/2025/2025-01/same.jpg", "same", "2026-02-01"),
        stored("Pixel/2025/2025-02/diff.jpg", "one", "2026-02-01"),
        stored("Pixel/2025/2025-03/diff.jpg", "two", "2026-02-01"),
    };
    fs::remove(entries[0].stored_path);
    auto outside = stored("../elsewhere/x.jpg", "x", "2026-02-01");
    entries.push_back(outside);
    auto const before = entries;

    auto const capture = log::Capture{};
    auto const report = resort_device(root(FolderLayout::Month), entries);

    EXPECT_EQ((ResortReport{ 4, 1, 2, 1 }), report);
    EXPECT_EQ(1u, capture.with_message("resort failed").size());
    // deleted and outside entries keep their paths; the loose file is not touched
    EXPECT_EQ(before[0].stored_path, entries[0].stored_path);
    EXPECT_EQ(before[2].stored_path, entries[2].stored_path);
    EXPECT_TRUE(fs::exists(target() / "loose.jpg"));
    EXPECT_EQ(before[7].stored_path, entries[7].stored_path);
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere/x.jpg"));
    // same content meets: the second entry points to the first file, its own file stays
    auto const month = target() / "Pixel/2026/2026-02";
    EXPECT_EQ(month / "same.jpg", fs::path{ entries[3].stored_path });
    EXPECT_EQ(month / "same.jpg", fs::path{ entries[4].stored_path });
    EXPECT_TRUE(fs::exists(target() / "Pixel/2025/2025-01/same.jpg"));
    // different content meets: a collision name
    EXPECT_EQ(month / "diff.jpg", fs::path{ entries[5].stored_path });
    EXPECT_EQ(month / "diff (2).jpg", fs::path{ entries[6].stored_path });
    EXPECT_EQ("one", *read_file(entries[5].stored_path));
    EXPECT_EQ("two", *read_file(entries[6].stored_path));
    EXPECT_FALSE(fs::exists(target() / "Pixel/2025/2025-03"));
    EXPECT_TRUE(fs::exists(target()));
}

TEST_F(ResortTest, FilesWithoutDateGoByTheirLastWriteTimeInUtc)
{
    auto entries = std::vector<IndexEntry>{ stored("Pixel/2026/2026-02/x.bin", "x", std::nullopt) };
    auto const t = std::chrono::sys_days{ std::chrono::year{ 2024 } / 7 / 15 } + std::chrono::hours{ 23 };
    fs::last_write_time(entries[0].stored_path,
                        std::chrono::file_clock::from_sys(
                            std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
    auto const report = resort_device(root(FolderLayout::Day), entries);
    EXPECT_EQ((ResortReport{ 1, 0, 0, 0 }), report);
    EXPECT_EQ(target() / "Pixel/2024/2024-07-15/x.bin", fs::path{ entries[0].stored_path });
    EXPECT_FALSE(fs::exists(target() / "Pixel/2026"));
    EXPECT_TRUE(fs::exists(target() / "Pixel"));
}

// Every entry's path holds a file with the entry's size and hash, and no file is named twice.
void expect_every_entry_holds_its_file(std::vector<IndexEntry> const& entries)
{
    auto seen = std::set<std::string>{};
    for (auto const& entry : entries)
    {
        SCOPED_TRACE(entry.stored_path);
        EXPECT_TRUE(seen.insert(fs::path{ entry.stored_path }.lexically_normal().string()).second);
        ASSERT_TRUE(fs::is_regular_file(entry.stored_path));
        EXPECT_EQ(entry.size, fs::file_size(entry.stored_path));
        EXPECT_EQ(entry.hash, *hash_file(entry.stored_path));
    }
}

TEST_F(ResortTest, ResortWhoseMovesWereNotSavedIsMendedByTheNext)
{
    auto saved = std::vector<IndexEntry>{};
    for (auto day = 1; day <= 6; ++day)
    {
        auto const date = fmt::format("2026-02-{:02}", day);
        saved.push_back(stored("Pixel/2026/2026-02/IMG_" + std::to_string(day) + ".jpg", "photo " + date, date));
    }
    // Same name in one month folder: the second is a collision name, which a day folder keeps.
    saved.push_back(stored("Pixel/2026/2026-02/same.jpg", "first", "2026-02-01"));
    saved.push_back(stored("Pixel/2026/2026-02/same (2).jpg", "other", "2026-02-02"));
    saved.push_back(stored("Pixel/Urlaub/2026/2026-02/b.jpg", "album", "2026-02-03", "Urlaub"));
    auto gone = stored("Pixel/2026/2026-02/gone.jpg", "gone", "2026-02-01");
    fs::remove(gone.stored_path);
    saved.push_back(gone);

    // A re-sort to day folders that moved everything, of which the index kept only the first two
    // moves (as a saved progress would) before the process ended.
    auto const crash = [&](std::vector<IndexEntry> const& before)
    {
        auto moved = before;
        EXPECT_EQ((ResortReport{ 9, 0, 1, 0 }), resort_device(root(FolderLayout::Day), moved));
        auto index = before;
        index[0] = moved[0];
        index[1] = moved[1];
        return std::pair{ moved, index };
    };
    auto const expect_back_in_months = [&](std::vector<IndexEntry> back)
    {
        auto const report = resort_device(root(FolderLayout::Month), back);
        EXPECT_EQ((ResortReport{ 9, 0, 1, 0 }), report);
        EXPECT_EQ(saved, back);
        back.pop_back();
        expect_every_entry_holds_its_file(back);
        EXPECT_FALSE(fs::exists(target() / "Pixel/2026/2026-02-01"));
        EXPECT_FALSE(fs::exists(target() / "Pixel/Urlaub/2026/2026-02-03"));
    };

    // Switched to day folders again: the entries are mended, nothing needs to move.
    auto [moved, index] = crash(saved);
    auto again = index;
    EXPECT_EQ((ResortReport{ 0, 9, 1, 0 }), resort_device(root(FolderLayout::Day), again));
    EXPECT_EQ(moved, again);
    auto without_gone = again;
    without_gone.pop_back();
    expect_every_entry_holds_its_file(without_gone);
    expect_back_in_months(again);

    // Switched back at once: every file goes back.
    {
        SCOPED_TRACE("switched back");
        auto [moved_again, unsaved] = crash(saved);
        expect_back_in_months(unsaved);
    }
}

TEST_F(ResortTest, LostEntryIsFoundBeforeAnotherFileCanTakeItsPath)
{
    // Two files of one name and size in two day folders; the index still names the first by the
    // month path it left, and lists the second before it.
    auto const first = stored("Pixel/2026/2026-02-01/a.jpg", "AAAA", "2026-02-01");
    auto const second = stored("Pixel/2026/2026-02-02/a.jpg", "BBBB", "2026-02-02");
    auto stale = first;
    stale.stored_path = (target() / "Pixel/2026/2026-02/a.jpg").string();
    auto entries = std::vector<IndexEntry>{ second, stale };

    auto const capture = log::Capture{};
    EXPECT_EQ((ResortReport{ 2, 0, 0, 0 }), resort_device(root(FolderLayout::Month), entries));
    expect_every_entry_holds_its_file(entries);
    EXPECT_EQ(1u, capture.with_message("index entries found at another place").size());
    EXPECT_EQ(target() / "Pixel/2026/2026-02/a.jpg", fs::path{ entries[0].stored_path });
    EXPECT_EQ(target() / "Pixel/2026/2026-02/a (2).jpg", fs::path{ entries[1].stored_path });
}

TEST_F(ResortTest, ProgressIsHandedOutWhileFilesMove)
{
    auto entries = std::vector<IndexEntry>{
        stored("Pixel/2026/2026-02/a.jpg", "a", "2026-02-01"),
        stored("Pixel/2026/2026-02/b.jpg", "b", "2026-02-02"),
        stored("Pixel/2026/2026-03/c.jpg", "c", "2026-03-03"),
    };
    auto const before = entries;
    auto saves = std::vector<std::vector<IndexEntry>>{};
    auto saving = ResortSaving{};
    saving.interval = std::chrono::hours{ 1 };
    saving.bytes = 1; // every move's file is enough
    saving.save = [&](std::vector<IndexEntry> const& so_far)
    {
        saves.push_back(so_far);
        // Folders emptied so far are gone by then.
        EXPECT_EQ(saves.size() == 2, !fs::exists(target() / "Pixel/2026/2026-02"));
    };
    EXPECT_EQ((ResortReport{ 3, 0, 0, 0 }), resort_device(root(FolderLayout::Day), entries, saving));

    // After each move but the last; the final list is the caller's to write.
    ASSERT_EQ(2u, saves.size());
    EXPECT_EQ(entries[0], saves[0][0]);
    EXPECT_EQ(before[1], saves[0][1]);
    EXPECT_EQ(before[2], saves[0][2]);
    EXPECT_EQ(entries[1], saves[1][1]);
    EXPECT_EQ(before[2], saves[1][2]);

    // Saved once the moved files hold enough bytes...
    saves.clear();
    saving.bytes = 2;
    EXPECT_EQ((ResortReport{ 3, 0, 0, 0 }), resort_device(root(FolderLayout::Month), entries, saving));
    ASSERT_EQ(1u, saves.size());
    EXPECT_EQ(entries[1], saves[0][1]);

    // ... or once the time has come.
    saves.clear();
    saving.bytes = RESORT_SAVE_BYTES;
    saving.interval = std::chrono::milliseconds{ 0 };
    EXPECT_EQ((ResortReport{ 3, 0, 0, 0 }), resort_device(root(FolderLayout::Day), entries, saving));
    ASSERT_FALSE(saves.empty());
    EXPECT_EQ(entries[0], saves[0][0]);
}

TEST_F(ResortTest, SearchTakesNoFileThatAnotherEntryLists)
{
    // Two files of one content under names that a phone may give them, "a.jpg" and "a (2).jpg",
    // which is also the first's collision name; the first one's file is gone.
    auto const gone = stored("Pixel/2026/2026-02/a.jpg", "same", "2026-02-01");
    auto const other = stored("Pixel/2026/2026-02/a (2).jpg", "same", "2026-02-01");
    fs::remove(gone.stored_path);
    auto entries = std::vector<IndexEntry>{ gone, other };

    EXPECT_EQ((ResortReport{ 0, 1, 1, 0 }), resort_device(root(FolderLayout::Month), entries));
    EXPECT_EQ(gone, entries[0]);
    EXPECT_EQ(other, entries[1]);
}

TEST_F(ResortTest, StopEndsTheResortBeforeItsNextMove)
{
    auto entries = std::vector<IndexEntry>{
        stored("Pixel/2026/2026-02/a.jpg", "a", "2026-02-01"),
        stored("Pixel/2026/2026-02/b.jpg", "b", "2026-02-02"),
        stored("Pixel/2026/2026-02/c.jpg", "c", "2026-02-03"),
    };
    auto const before = entries;
    auto asked = 0;
    auto saving = ResortSaving{};
    saving.stop = [&]
    {
        return ++asked > 1;
    };

    EXPECT_EQ((ResortReport{ 1, 0, 0, 0 }), resort_device(root(FolderLayout::Day), entries, saving));
    EXPECT_EQ(target() / "Pixel/2026/2026-02-01/a.jpg", fs::path{ entries[0].stored_path });
    EXPECT_EQ(before[1], entries[1]);
    EXPECT_EQ(before[2], entries[2]);
    EXPECT_TRUE(fs::exists(before[1].stored_path));
    EXPECT_TRUE(fs::exists(before[2].stored_path));
}

TEST(ResortReportTest, TextFormNamesTheCounters)
{
    EXPECT_EQ("ResortReport { moved: 1, unchanged: 2, missing: 3, errors: 4 }",
              format_resort_report(ResortReport{ 1, 2, 3, 4 }));
}

} // namespace
} // namespace tessaron
