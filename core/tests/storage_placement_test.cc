/*
 * Tests where storage puts uploads and how it files them: device, album and date folders, the temp
 * folder's write probe, free space, collision names that never replace a stored file, duplicate
 * detection by hash, and store_upload's dating, folder syncing and refusal to file a temp file
 * swapped during filing. Each test builds its fixture under the TempDirTest folder `dir_` with the
 * helpers `write`, `read` and `hash_of`, then calls the storage functions and checks the disk.
 * FileStepGuard callbacks get a step and a path from inside the code under test, so a test can
 * change the disk at a set moment. SyncedFolders records which folders were synced.
 */
#include "files.h"
#include "hash.h"
#include "logging.h"
#include "storage.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessaron
{
namespace
{

namespace fs = std::filesystem;

// Makes the parent folders first, so fixtures deep in the target tree need no setup; the stream
// opens for output, so an existing file is truncated and takes the new content exactly.
void write(fs::path const& p, std::string_view content)
{
    fs::create_directories(p.parent_path());
    std::ofstream{ p, std::ios::binary } << content;
}

// Gives a marker text instead of failing, so an expectation on a missing or unreadable file shows
// as a plain mismatch.
std::string read(fs::path const& p)
{
    auto r = read_file(p);
    return r ? *r : std::string{ "<unreadable>" };
}

// hash_file works on paths, so the content goes through a scratch file, which is removed again and
// does not show up in any folder listing.
std::string hash_of(std::string_view content, fs::path const& scratch)
{
    write(scratch, content);
    auto h = hash_file(scratch);
    fs::remove(scratch);
    return h ? *h : std::string{};
}

class StoragePlacementTest : public tessaron::testing::TempDirTest
{
protected:
    // The target folder need not exist yet; tests make it through write_probe or write.
    StorageRoot root() const
    {
        return StorageRoot{ dir_ / "target", FolderLayout::Month };
    }
};

TEST_F(StoragePlacementTest, FoldersFollowDeviceAlbumAndLayout)
{
    // With the Month layout the date folder is the year, then year and month; with Day, the leaf
    // holds the full date.
    auto const date = CaptureDate{ 2026, 2, 26 };
    auto r = root();
    EXPECT_EQ(fs::path{ "2026" } / "2026-02", date_folder(r, date));
    // The year is padded to four digits, so 999 gives "0999" and "0999-01".
    EXPECT_EQ(fs::path{ "0999" } / "0999-01", date_folder(r, CaptureDate{ 999, 1, 5 }));
    r.folder_layout = FolderLayout::Day;
    EXPECT_EQ(fs::path{ "2026" } / "2026-02-26", date_folder(r, date));

    struct Case
    {
        char const* name;
        std::optional<std::string> album;
        fs::path expected;
    };
    // The album cases expect these results: an album that is missing, blank, only dots, "unnamed"
    // or the name the case calls a fallback files under the device folder alone. A run of spaces
    // becomes one space, and "../../etc" keeps only its last part, so the folder stays below the
    // device folder.
    auto const cases = std::vector<Case>{
        { "no album", std::nullopt, r.target_dir / "Pixel" },
        { "spaces only", "   ", r.target_dir / "Pixel" },
        { "fallback name", "Gerät", r.target_dir / "Pixel" },
        { "unnamed", "unnamed", r.target_dir / "Pixel" },
        { "dots", "...", r.target_dir / "Pixel" },
        { "plain", "Urlaub  2026", r.target_dir / "Pixel" / "Urlaub 2026" },
        { "traversal", "../../etc", r.target_dir / "Pixel" / "etc" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, device_folder(r, "Pixel", c.album));
    }
    EXPECT_EQ(r.target_dir / ".tessaron-tmp" / "abc", temp_path(r, "abc"));
}

TEST_F(StoragePlacementTest, WriteProbeCreatesTheTempFolderAndLeavesNoProbe)
{
    // A probe file left from before must not make the probe fail, and it must be gone afterwards.
    write(dir_ / "target" / ".tessaron-tmp" / ".write-probe", "stale");
    ASSERT_TRUE(write_probe(root()));
    EXPECT_TRUE(fs::is_directory(dir_ / "target" / ".tessaron-tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "target" / ".tessaron-tmp" / ".write-probe"));
}

TEST_F(StoragePlacementTest, WriteProbesOnSeveralThreadsAtOnceAllSucceed)
{
    // The first probe makes the temp folder before the threads start, so the threads only race on
    // the probe itself.
    ASSERT_TRUE(write_probe(root()));
    auto failures = std::atomic<int>{ 0 };
    auto threads = std::vector<std::thread>{};
    // 8 threads of 300 probes each make 2400 calls on one probe name; not one may fail, and no
    // probe may be left behind.
    for (auto t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (auto i = 0; i < 300; ++i)
                {
                    if (!write_probe(root()))
                    {
                        ++failures;
                    }
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(fs::exists(dir_ / "target" / ".tessaron-tmp" / ".write-probe"));
}

TEST_F(StoragePlacementTest, WriteProbeFailsWhenTargetIsAFile)
{
    write(dir_ / "file", "x");
    // The target lies below a regular file, so its temp folder cannot be made; the text names that
    // temp folder, followed by ": " and a reason.
    auto const result = write_probe(StorageRoot{ dir_ / "file" / "sub", FolderLayout::Month });
    ASSERT_FALSE(result);
    EXPECT_EQ(StorageErrorKind::TargetUnavailable, result.error().kind);
    auto const text = storage_error_text(result.error());
    EXPECT_TRUE(text.starts_with(
        "target folder not available: " + (dir_ / "file" / "sub" / ".tessaron-tmp").string() + ": "))
        << text;
}

TEST_F(StoragePlacementTest, FreeSpaceOfAMissingFolderIsThatOfItsNearestAncestor)
{
    // The folder does not exist, yet the call succeeds and reports a nonzero amount.
    auto const missing = free_space(StorageRoot{ dir_ / "not" / "yet", FolderLayout::Month });
    ASSERT_TRUE(missing);
    EXPECT_GT(*missing, 0u);
}

TEST_F(StoragePlacementTest, PlaceFileNeverReplacesAndRecognisesStoredFiles)
{
    auto const folder = dir_ / "target" / "Pixel" / "2026" / "2026-02";
    auto const temp = dir_ / "target" / ".tessaron-tmp";
    auto const new_hash = hash_of("new", dir_ / "scratch");

    struct Case
    {
        char const* name;
        std::vector<std::pair<std::string, std::string>> existing; // file name, content ("/" = folder)
        // A source in the temp folder goes away even when its content was already stored; a source
        // elsewhere stays when it turns out to be a duplicate.
        bool source_in_temp;
        std::string expected_name;
        bool duplicate;
        bool source_remains;
    };
    // Collision names put " (n)" before the extension, starting at 2; "two taken" finds IMG_1.jpg
    // and IMG_1 (2).jpg holding other content and lands on IMG_1 (3).jpg, while a folder of the
    // base name counts as taken.
    auto const cases = std::vector<Case>{
        { "free name", {}, true, "IMG_1.jpg", false, false },
        { "other content", { { "IMG_1.jpg", "old" } }, true, "IMG_1 (2).jpg", false, false },
        { "two taken",
          { { "IMG_1.jpg", "old" }, { "IMG_1 (2).jpg", "older" } },
          true,
          "IMG_1 (3).jpg",
          false,
          false },
        { "same content from temp", { { "IMG_1.jpg", "new" } }, true, "IMG_1.jpg", true, false },
        { "same content elsewhere", { { "IMG_1.jpg", "new" } }, false, "IMG_1.jpg", true, true },
        { "folder bears the name", { { "IMG_1.jpg", "/" } }, true, "IMG_1 (2).jpg", false, false },
        { "same content after collision",
          { { "IMG_1.jpg", "old" }, { "IMG_1 (2).jpg", "new" } },
          true,
          "IMG_1 (2).jpg",
          true,
          false },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty target, so no case sees another's files.
        fs::remove_all(dir_ / "target");
        for (auto const& [name, content] : c.existing)
        {
            if (content == "/")
            {
                fs::create_directories(folder / name);
            }
            else
            {
                write(folder / name, content);
            }
        }
        auto const source = c.source_in_temp ? temp / "0123" : dir_ / "target" / "elsewhere" / "IMG_1.jpg";
        write(source, "new");
        auto const placed = place_file(source, folder, "IMG_1.jpg", new_hash);
        ASSERT_TRUE(placed) << storage_error_text(placed.error());
        EXPECT_EQ(folder / c.expected_name, placed->path);
        EXPECT_EQ(c.duplicate, placed->duplicate);
        EXPECT_EQ("new", read(placed->path));
        EXPECT_EQ(c.source_remains, fs::exists(source));
        // Every stored file keeps its content, whatever name the new file got.
        for (auto const& [name, content] : c.existing)
        {
            if (content != "/")
            {
                EXPECT_EQ(content, read(folder / name)) << "stored file changed: " << name;
            }
        }
    }
}

TEST_F(StoragePlacementTest, PlaceFileOntoItsOwnPathIsNoDuplicate)
{
    auto const file = dir_ / "target" / "Pixel" / "a.jpg";
    write(file, "x");
    // The hash passed is not a real hash, so this result cannot rest on hashing: a file already at
    // its own destination name comes back as placed, not as a duplicate.
    auto const placed = place_file(file, file.parent_path(), "a.jpg", "irrelevant");
    ASSERT_TRUE(placed);
    EXPECT_EQ(file, placed->path);
    EXPECT_FALSE(placed->duplicate);
    EXPECT_EQ("x", read(file));
}

TEST_F(StoragePlacementTest, PlaceFileGivesUpAfterTenThousandNames)
{
    auto const folder = dir_ / "full";
    fs::create_directories(folder);
    write(folder / "a", "taken");
    for (std::uint32_t n = 2; n <= 10000; ++n)
    {
        // Every hundredth name is a file of other content (a hard link keeps the fixture small), the
        // rest are folders, which are skipped without hashing: the limit is the same either way.
        if (n % 100 == 0 || n == 10000)
        {
            fs::create_hard_link(folder / "a", folder / collision_name("a", n));
        }
        else
        {
            fs::create_directory(folder / collision_name("a", n));
        }
    }
    auto const source = dir_ / "src";
    write(source, "mine");
    // "a" and its collision names for n from 2 to 10000 are all taken, and none holds "mine", so
    // the search ends with an error and the source is left as it was.
    auto const placed = place_file(source, folder, "a", hash_of("mine", dir_ / "scratch"));
    ASSERT_FALSE(placed);
    EXPECT_EQ("io error: too many name collisions", storage_error_text(placed.error()));
    EXPECT_EQ("mine", read(source));
}

TEST_F(StoragePlacementTest, PlaceFileAcrossFileSystemsCopiesExactlyAndRemovesTheSource)
{
    auto other = fs::path{ "/dev/shm" };
    struct stat a
    {
    }, b{};
    // The test needs /dev/shm on another device than dir_, so that the rename fails and place_file
    // copies; if either stat fails or the devices match, it is skipped.
    if (::stat(other.c_str(), &a) != 0 || ::stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    {
        GTEST_SKIP() << "/dev/shm is not a separate file system here";
    }
    auto const shm_dir = other / dir_.filename();
    fs::create_directories(shm_dir / ".tessaron-tmp");
    auto const source = shm_dir / ".tessaron-tmp" / "upload";
    // 3 MiB plus 17 bytes of varying content, so a dropped, repeated or misplaced chunk in the
    // copy changes the hash or the size.
    auto content = std::string(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
    {
        content[i] = static_cast<char>((i * 131) % 251);
    }
    write(source, content);
    auto const expected_hash = *hash_file(source);
    auto const capture = log::Capture{};

    auto const placed = place_file(source, dir_ / "target" / "Pixel", "big.bin", expected_hash);

    ASSERT_TRUE(placed) << storage_error_text(placed.error());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(expected_hash, *hash_file(placed->path));
    EXPECT_EQ(content.size(), fs::file_size(placed->path));
    // Exactly one log line tells of the fallback from rename to copy.
    EXPECT_EQ(1u, capture.with_message("rename failed, copying instead").size());
    fs::remove_all(shm_dir);
}

TEST_F(StoragePlacementTest, ConcurrentPlacementsOfDifferentFilesNeverOverwrite)
{
    auto const folder = dir_ / "target" / "Pixel";
    constexpr int N = 16;
    auto threads = std::vector<std::thread>{};
    // Slots are filled with an error beforehand; each thread writes only its own index, so the
    // vector needs no lock.
    auto results = std::vector<Result<PlaceOutcome, StorageError>>(N, Unexpected{ StorageError{} });
    for (int i = 0; i < N; ++i)
    {
        write(dir_ / "src" / std::to_string(i), "content " + std::to_string(i));
    }
    for (int i = 0; i < N; ++i)
    {
        threads.emplace_back(
            [&, i] {
                // All 16 files go to one name with a hash that matches none of them, so every
                // clash must move on to a collision name instead of counting as a duplicate.
                results[i] = place_file(dir_ / "src" / std::to_string(i), folder, "same.jpg", "no-such-hash");
            });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    auto contents = std::set<std::string>{};
    for (int i = 0; i < N; ++i)
    {
        if (results[i])
        {
            contents.insert(read(results[i]->path));
        }
        else
        {
            // a lost race reports the move's error and keeps the source
            EXPECT_EQ("content " + std::to_string(i), read(dir_ / "src" / std::to_string(i)));
        }
    }
    auto on_disk = std::size_t{ 0 };
    for ([[maybe_unused]] auto const& e : fs::directory_iterator{ folder })
    {
        ++on_disk;
    }
    // The distinct contents reached through the reported paths are compared with the folder's
    // entries; an entry that no successful placement reports, or two reports of one file, makes
    // the counts differ.
    EXPECT_EQ(contents.size(), on_disk);
}

TEST_F(StoragePlacementTest, StoreUploadFilesByAnnouncedDateAndSanitisedName)
{
    auto r = root();
    ASSERT_TRUE(write_probe(r));
    auto const temp = temp_path(r, "id1");
    write(temp, "video bytes");
    auto const hash = *hash_file(temp);
    // The name loses its path part and "?" becomes "_", giving "clip_.mp4"; the announced time is
    // filed by its own date, 2024-01, although in UTC it falls on 2023-12-31.
    auto const stored =
        store_upload(r, temp, "Pixel", "../clip?.mp4", hash, "2024-01-01T00:30:00+01:00", "Urlaub");
    ASSERT_TRUE(stored) << storage_error_text(stored.error());
    EXPECT_EQ(r.target_dir / "Pixel" / "Urlaub" / "2024" / "2024-01" / "clip_.mp4", stored->path);
    EXPECT_FALSE(stored->duplicate);
    EXPECT_EQ(DateSource::CaptureTime, stored->date_source);
    EXPECT_FALSE(fs::exists(temp));

    // The same bytes again, announced with a date only: found as a duplicate at the first path,
    // and the temp file is still removed.
    write(temp, "video bytes");
    auto const again = store_upload(r, temp, "Pixel", "clip?.mp4", hash, "2024-01-01", "Urlaub");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->duplicate);
    EXPECT_EQ(stored->path, again->path);
    EXPECT_FALSE(fs::exists(temp));

    write(temp, "other");
    // No date and no album: the date comes from the current time in local time, marked Received,
    // and no album folder is made.
    auto const today = store_upload(r, temp, "Pixel", "x.bin", *hash_file(temp), std::nullopt, std::nullopt);
    ASSERT_TRUE(today);
    EXPECT_EQ(DateSource::Received, today->date_source);
    EXPECT_EQ(r.target_dir / "Pixel" / date_folder(r, local_date(std::chrono::system_clock::now())) / "x.bin",
              today->path);
}

// Everything below the folder that is not a folder: files and links.
std::vector<fs::path> non_folders_below(fs::path const& folder)
{
    auto found = std::vector<fs::path>{};
    auto ec = std::error_code{};
    for (auto it = fs::recursive_directory_iterator{ folder, ec }; !ec && it != fs::recursive_directory_iterator{};
         it.increment(ec))
    {
        // is_directory follows links, so a link to a folder is also counted, through is_symlink;
        // an error ends the walk early without being reported.
        if (!it->is_directory() || it->is_symlink())
        {
            found.push_back(it->path());
        }
    }
    return found;
}

// The temporary file is checked once, and dated and filed through that check's open file: when
// its name leads to something else afterwards (a link, a pipe, another file), nothing is filed,
// and nothing waits for a pipe's writer.
TEST_F(StoragePlacementTest, StoreUploadFilesOnlyTheFileItChecked)
{
    using namespace std::chrono_literals;
    auto const r = root();
    ASSERT_TRUE(write_probe(r));
    auto const temp = temp_path(r, "id1");
    auto const aside = dir_ / "aside";
    auto const outside = dir_ / "outside.jpg";
    auto const hash = hash_of("upload bytes", dir_ / "scratch");
    struct Case
    {
        char const* name;
        std::function<void(fs::path const&)> put;
    };
    auto const cases = std::vector<Case>{
        { "a link to a file outside",
          [&](fs::path const& p)
          {
              fs::create_symlink(outside, p);
          } },
        { "a pipe",
          [](fs::path const& p)
          {
              ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600));
          } },
        { "another file",
          [](fs::path const& p)
          {
              write(p, "other bytes");
          } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(r.target_dir / "Pixel");
        fs::remove(aside);
        fs::remove(temp);
        write(outside, "outside bytes");
        write(temp, "upload bytes");
        auto swapped = false;
        // At the Opened step for the temp path, the checked file is moved aside and something else
        // put in its place, only once per case, since the guard also sees the test's own file
        // steps.
        auto const swap =
            tessaron::testing::FileStepGuard{ [&](FileStep step, fs::path const& path)
                                              {
                                                  if (step == FileStep::Opened && path == temp && !swapped)
                                                  {
                                                      swapped = true;
                                                      fs::rename(temp, aside);
                                                      c.put(temp);
                                                  }
                                              } };
        auto filing =
            std::async(std::launch::async,
                       [&] { return store_upload(r, temp, "Pixel", "IMG.jpg", hash, "2024-05-06", std::nullopt); });
        // Opening a pipe to read can wait for a writer; the ten second limit turns such a hang
        // into a failure.
        if (filing.wait_for(10s) != std::future_status::ready)
        {
            ADD_FAILURE() << "the filing waits for a pipe's writer";
            // Opening the pipe to write, without blocking, lets a waiting reader's open return, so
            // the filing can finish and the test does not hang.
            auto const writer = ::open(temp.c_str(), O_WRONLY | O_NONBLOCK);
            ::close(writer);
        }
        auto const stored = filing.get();
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(stored) << stored->path;
        EXPECT_NE(std::string::npos, storage_error_text(stored.error()).find("was replaced while it was being filed"))
            << storage_error_text(stored.error());
        // Nothing of any case may reach the device folder, and neither the moved upload nor the
        // outside file may change.
        EXPECT_EQ(std::vector<fs::path>{}, non_folders_below(r.target_dir / "Pixel"));
        EXPECT_EQ("upload bytes", read(aside));
        EXPECT_EQ("outside bytes", read(outside));
    }
}

// A 201 promises the file and its entry: before filing returns, the file's new name and the name
// of every folder made for it are on the disk.
TEST_F(StoragePlacementTest, StoreUploadSyncsEveryFolderItMade)
{
    auto const r = root();
    ASSERT_TRUE(write_probe(r));
    auto const temp = temp_path(r, "id1");
    auto synced = tessaron::testing::SyncedFolders{};
    write(temp, "first");
    auto const first =
        store_upload(r, temp, "Pixel", "a.jpg", hash_of("first", dir_ / "scratch"), "2024-05-06", "Urlaub");
    ASSERT_TRUE(first) << storage_error_text(first.error());
    auto const date = r.target_dir / "Pixel" / "Urlaub" / "2024" / "2024-05";
    EXPECT_EQ(date, first->path.parent_path());
    // The first filing makes the date folder, its two parents and Pixel; each is synced once,
    // along with the target folder that holds the new Pixel, making five.
    auto const folders = synced.taken();
    for (auto const& folder :
         { date, date.parent_path(), date.parent_path().parent_path(), r.target_dir / "Pixel", r.target_dir })
    {
        EXPECT_EQ(1, std::ranges::count(folders, folder)) << folder;
    }
    EXPECT_EQ(5u, folders.size());

    // Into folders that are there already, only the new name is synced.
    write(temp, "second");
    auto const second =
        store_upload(r, temp, "Pixel", "b.jpg", hash_of("second", dir_ / "scratch"), "2024-05-07", "Urlaub");
    ASSERT_TRUE(second);
    // taken() gives only what was synced since the last call; into existing folders only the date
    // folder is synced, for the new name.
    EXPECT_EQ(std::vector<fs::path>{ date }, synced.taken());
}

// A candidate name is hashed as the file that was looked at: swapped for a link to a file of the
// upload's content in between, it is not taken for the stored copy (which would drop the upload).
TEST_F(StoragePlacementTest, PlaceFileTakesNoLinkPutInACandidatesPlaceForTheStoredCopy)
{
    auto const folder = dir_ / "target" / "Pixel" / "2024" / "2024-05";
    auto const candidate = folder / "IMG.jpg";
    auto const outside = dir_ / "outside.jpg";
    auto const source = dir_ / "target" / ".tessaron-tmp" / "id1";
    write(candidate, "another photo");
    write(outside, "the upload");
    write(source, "the upload");
    // Just before the candidate is opened for hashing, it is replaced by a link to a file with the
    // upload's content; the check on is_symlink keeps the swap from running again.
    auto const swap = tessaron::testing::FileStepGuard{ [&](FileStep step, fs::path const& path)
                                                        {
                                                            if (step == FileStep::Opening && path == candidate &&
                                                                !fs::is_symlink(candidate))
                                                            {
                                                                fs::remove(candidate);
                                                                fs::create_symlink(outside, candidate);
                                                            }
                                                        } };
    auto const placed = place_file(source, folder, "IMG.jpg", hash_of("the upload", dir_ / "scratch"));
    ASSERT_TRUE(fs::is_symlink(candidate)) << "no swap";
    EXPECT_FALSE(placed && placed->duplicate);
    // Either the upload was placed under a name that is not a duplicate, or placing failed and the
    // source still holds it; in both cases the upload's bytes survive.
    EXPECT_EQ("the upload", read(placed ? placed->path : source));
}

// What a filed upload whose entry was not saved is looked for by: a file of its name or one of
// the name's collision names, with its size and its hash. A stray file of that name and size
// with other content is not its stored copy.
TEST_F(StoragePlacementTest, PlacedFilesFindsOnlyAFileWithTheHash)
{
    auto const base = dir_ / "target" / "Pixel";
    auto const hash = hash_of("photo", dir_ / "scratch");
    // "stray" and "photo" both have five bytes, so only the hash tells them apart.
    write(base / "2024" / "2024-05" / "a.jpg", "stray");
    EXPECT_EQ(std::nullopt, PlacedFiles{ base }.find("a.jpg", 5, hash));

    // A collision name in another date folder below the base is still found, by the name "a.jpg"
    // it was uploaded under.
    write(base / "2024" / "2024-05-06" / "a (2).jpg", "photo");
    EXPECT_EQ(base / "2024" / "2024-05-06" / "a (2).jpg", PlacedFiles{ base }.find("a.jpg", 5, hash));
}

} // namespace
} // namespace tessaron
