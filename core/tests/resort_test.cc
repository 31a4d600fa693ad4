#include "files.h"
#include "hash.h"
#include "logging.h"
#include "resort.h"
#include "test_support.h"

#include <fstream>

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

TEST(ResortReportTest, TextFormNamesTheCounters)
{
    EXPECT_EQ("ResortReport { moved: 1, unchanged: 2, missing: 3, errors: 4 }",
              format_resort_report(ResortReport{ 1, 2, 3, 4 }));
}

} // namespace
} // namespace tessaron
