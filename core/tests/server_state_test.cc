/*
 * Tests the server state: start-up from a data folder and a config, pairing tokens, per-upload
 * busy locks, re-sorting stored files into a new folder layout, batched saves of shared state
 * files under concurrent callers, and expiry of upload sessions. ServerStateTest gives each test a
 * fresh temporary folder with a data folder for state and a target folder for stored files. Its
 * helpers build month-layout files with their index entries, write device indexes, and read them
 * back either from disk or from the state's cache. StateSharedSaveTest hooks the state's
 * before_save_commit callback to hold the first save until every concurrent call has changed the
 * in-memory state, so the count of saves shows how the calls were batched. ExpiryTest writes
 * sessions.json and temp files before it builds the state, so the state loads them when it starts.
 */
#include "files.h"
#include "hash.h"
#include "json.h"
#include "logging.h"
#include "server/state.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tessaron::server
{
namespace
{

namespace fs = std::filesystem;

// Both device keys have 43 characters, the length the tests expect of the server fingerprint. The
// first four characters name the device's folder under the target, so DEVICE_A's files go under
// "AAAA".
constexpr std::string_view DEVICE_A = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view DEVICE_B = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// The error text of an error status, none for any other status.
std::optional<std::string> error_message(Status const& status)
{
    // std::get_if yields null unless the variant holds a Status::Error, so every other status
    // gives no message.
    if (auto const* error = std::get_if<Status::Error>(&status.value))
    {
        return error->message;
    }
    return std::nullopt;
}

// Keeps only events logged under the server's LOG_TARGET, so event counts in the tests are not
// changed by events from other targets.
std::vector<log::Event> server_events(log::Capture const& capture)
{
    auto events = capture.events();
    std::erase_if(events, [](log::Event const& e) { return e.target != LOG_TARGET; });
    return events;
}

class ServerStateTest : public tessaron::testing::TempDirTest
{
protected:
    fs::path data() const
    {
        return dir_ / "data";
    }
    fs::path target() const
    {
        return dir_ / "target";
    }

    Config config(FolderLayout layout = FolderLayout::Month) const
    {
        // Tests compare the pairing payload's name to this exact text, non-ASCII letter included.
        return Config{ .target_dir = target(), .server_name = "Büro-PC", .folder_layout = layout };
    }

    std::shared_ptr<ServerState> make_state(FolderLayout layout = FolderLayout::Month)
    {
        // On failure the EXPECT records the start error's text, and nullptr is returned so that
        // the caller's ASSERT_TRUE(state) ends the test.
        auto state = new_server_state(data(), config(layout));
        EXPECT_TRUE(state) << (state ? "" : server_start_error_text(state.error()));
        return state ? *state : nullptr;
    }

    // A stored file in the month layout with its index entry; its date comes from the capture time.
    IndexEntry stored(std::string_view device, std::string const& name, std::string const& content)
    {
        // The month folder 2026/2026-02 matches the capture time set below (2026-02-26). A re-sort
        // into the day layout moves the file to 2026/2026-02-26, as later tests expect.
        auto const path = target() / device.substr(0, 4) / "2026" / "2026-02" / name;
        fs::create_directories(path.parent_path());
        std::ofstream{ path, std::ios::binary } << content;
        // The hash is taken from the file just written, so the entry matches what is on disk; the
        // dereference relies on that write having worked.
        return IndexEntry{ .name = name,
                           .size = content.size(),
                           .hash = *hash_file(path),
                           .stored_path = path,
                           .capture_time = "2026-02-26T10:00:00Z",
                           .album = std::nullopt };
    }

    void write_index(std::string_view device, std::vector<IndexEntry> entries)
    {
        auto text = device_index_text(DeviceIndex{ std::move(entries) });
        // An ASSERT inside a void helper only returns from the helper, so the calling test goes on
        // after a failure here.
        ASSERT_TRUE(text);
        ASSERT_TRUE(create_dirs(data() / "index"));
        ASSERT_TRUE(write_file(index_file(device), *text));
    }

    fs::path index_file(std::string_view device) const
    {
        // Each device's index lives at data/index/<device>.json; the atomic write's temporary name
        // adds ".tmp" to it.
        return data() / "index" / (std::string{ device } + ".json");
    }

    std::vector<IndexEntry> index_on_disk(std::string_view device) const
    {
        auto const bytes = read_file(index_file(device));
        EXPECT_TRUE(bytes);
        // When the read fails, the EXPECT above records it and the parse result below gives an
        // empty list.
        auto const index = parse_device_index(bytes ? *bytes : "");
        EXPECT_TRUE(index);
        return index ? index->entries : std::vector<IndexEntry>{};
    }

    std::vector<IndexEntry> index_cached(ServerState& state, std::string_view device)
    {
        // device_entries reads the state's in-memory index, which can differ from the file on disk
        // after a save has failed.
        auto const entries = device_entries(state, device);
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<IndexEntry>{};
    }
};

// A fresh start creates nothing in the data folder but the identity: no index folder, session file
// or device file.
TEST_F(ServerStateTest, StartsWithEmptyStoresAndWritesOnlyTheIdentity)
{
    auto const state = make_state(FolderLayout::Day);
    ASSERT_TRUE(state);

    EXPECT_EQ(target(), state->storage_root.target_dir);
    EXPECT_EQ(FolderLayout::Day, state->storage_root.folder_layout);
    EXPECT_EQ(43u, state->identity.fingerprint.size());
    EXPECT_TRUE(paired_devices(*state).empty());
    EXPECT_TRUE(upload_sessions(*state).empty());
    // Before anything else runs, the status is Starting.
    EXPECT_EQ(Status{ Status::Starting{} }, state->status.status_snapshot());

    auto names = std::vector<std::string>{};
    for (auto const& entry : fs::directory_iterator{ data() })
    {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator lists only the top level, so files inside the identity folder are not
    // counted here.
    EXPECT_EQ(std::vector<std::string>{ "identity" }, names);

    // A second start reuses the identity made by the first.
    auto const again = make_state();
    ASSERT_TRUE(again);
    EXPECT_EQ(state->identity.fingerprint, again->identity.fingerprint);
}

TEST_F(ServerStateTest, UnwritableTargetIsShownAsErrorStatus)
{
    // A regular file stands where a parent folder of the target would have to be, so no folder can
    // be made under it.
    std::ofstream{ dir_ / "file" } << "x";
    auto cfg = config();
    cfg.target_dir = dir_ / "file" / "Tessaron";

    // The start itself succeeds; an unusable target shows only in the status.
    auto const state = new_server_state(data(), cfg);

    ASSERT_TRUE(state);
    auto const message = error_message((*state)->status.status_snapshot());
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("target folder not available: ")) << *message;
    // The message names the .tessaron-tmp folder inside the target, which is the path that could
    // not be made.
    EXPECT_NE(std::string::npos, message->find((dir_ / "file" / "Tessaron" / ".tessaron-tmp").string()))
        << *message;
}

// Each case leaves one state file unreadable. The start must fail with the expected kind, leave
// the file's bytes as they were, and create neither the index folder nor the target.
TEST_F(ServerStateTest, UnreadableStateFilesFailTheStart)
{
    struct Case
    {
        std::string name;
        std::string file; // written with `content` inside the data folder
        std::string content;
        ServerStartErrorKind kind;
        std::string what;
    };
    // A JSON object ("{}") where the device list is expected counts as invalid data, just like
    // truncated JSON.
    auto const cases = std::vector<Case>{
        { "corrupt sessions", "sessions.json", "[{\"id\":", ServerStartErrorKind::Io, "sessions.json" },
        { "corrupt devices", "paired_devices.json", "{}", ServerStartErrorKind::Io, "paired_devices.json" },
        { "certificate not pem", "identity/cert.pem", "nothing", ServerStartErrorKind::Identity, "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The data folder is wiped before each case, so files from an earlier case cannot change
        // the result of this one.
        fs::remove_all(data());
        ASSERT_TRUE(create_dirs((data() / c.file).parent_path()));
        ASSERT_TRUE(write_file(data() / c.file, c.content));
        if (c.kind == ServerStartErrorKind::Identity)
        {
            // Both identity files exist, so the failure comes from their content and not from a
            // missing file.
            ASSERT_TRUE(write_file(data() / "identity" / "key.pem", "nothing"));
        }

        auto const state = new_server_state(data(), config());

        ASSERT_FALSE(state);
        EXPECT_EQ(c.kind, state.error().kind);
        auto const text = server_start_error_text(state.error());
        if (c.kind == ServerStartErrorKind::Io)
        {
            EXPECT_EQ(c.what, state.error().what);
            EXPECT_EQ(IoErrorKind::InvalidData, state.error().source.kind);
            EXPECT_FALSE(state.error().source.text.empty());
            // The Io error text is "could not read <what>: <source text>".
            EXPECT_EQ("could not read " + c.what + ": " + state.error().source.text, text);
        }
        else
        {
            EXPECT_TRUE(text.starts_with("stored certificate is not valid PEM: ")) << text;
        }
        EXPECT_EQ(c.content, *read_file(data() / c.file));
        EXPECT_FALSE(fs::exists(data() / "index"));
        EXPECT_FALSE(fs::exists(target()));
    }
}

TEST_F(ServerStateTest, OnlyTheLatestPairingTokenIsAccepted)
{
    auto const state = make_state();
    ASSERT_TRUE(state);

    // Each start_pairing replaces the outstanding token, and the port given here appears in every
    // address hint.
    auto const first = start_pairing(*state, 8737);
    auto const second = start_pairing(*state, 8737);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ("Büro-PC", second->name);
    EXPECT_EQ(state->identity.fingerprint, second->fp);
    EXPECT_NE(first->token, second->token);
    for (auto const& hint : second->hints)
    {
        EXPECT_TRUE(hint.ends_with(":8737")) << hint;
    }

    EXPECT_FALSE(use_pairing_token(*state, first->token));
    EXPECT_TRUE(use_pairing_token(*state, second->token));
    // A token is single-use: once accepted, it is refused the second time.
    EXPECT_FALSE(use_pairing_token(*state, second->token));
}

TEST_F(ServerStateTest, ClearedPairingTokenIsRefused)
{
    auto const state = make_state();
    ASSERT_TRUE(state);
    auto const payload = start_pairing(*state, 1234);
    ASSERT_TRUE(payload);

    clear_pairing_tokens(*state);

    EXPECT_FALSE(use_pairing_token(*state, payload->token));
}

// The busy set holds upload ids: a second acquire of a held id fails, other ids are independent,
// and releasing an id not held has no effect.
TEST_F(ServerStateTest, BusySetAdmitsOneHolderPerUpload)
{
    auto const state = make_state();
    ASSERT_TRUE(state);

    EXPECT_TRUE(try_acquire_upload_lock(*state, "u1"));
    EXPECT_FALSE(try_acquire_upload_lock(*state, "u1"));
    EXPECT_TRUE(try_acquire_upload_lock(*state, "u2"));
    release_upload_lock(*state, "u1");
    EXPECT_TRUE(try_acquire_upload_lock(*state, "u1"));
    release_upload_lock(*state, "unknown");
    EXPECT_TRUE(is_upload_busy(*state, "u1"));
    EXPECT_TRUE(is_upload_busy(*state, "u2"));
    EXPECT_FALSE(is_upload_busy(*state, "unknown"));
}

TEST_F(ServerStateTest, UploadGuardGivesItsPlaceBackWhenItGoes)
{
    auto const state = make_state();
    ASSERT_TRUE(state);
    {
        // acquire takes the shared_ptr itself, and the use_count check at the end shows that no
        // copy outlives the guards.
        auto guard = UploadGuard::acquire(state, "u1");
        ASSERT_TRUE(guard);
        EXPECT_FALSE(UploadGuard::acquire(state, "u1"));

        auto moved = std::move(*guard);
        // Resetting the optional destroys the moved-from guard, yet the lock stays held, as the
        // next line checks.
        guard.reset(); // the moved-from guard releases nothing
        EXPECT_FALSE(try_acquire_upload_lock(*state, "u1"));
        EXPECT_EQ("u1", moved.upload_id());
    }
    // When the moved guard leaves the scope it releases u1.
    EXPECT_FALSE(is_upload_busy(*state, "u1"));
    EXPECT_EQ(1, state.use_count());
}

// With no index folder there is nothing to re-sort: the report is all zeros, nothing is logged,
// and the folder is not created.
TEST_F(ServerStateTest, ResortWithoutIndexFolderDoesNothing)
{
    auto const state = make_state(FolderLayout::Day);
    ASSERT_TRUE(state);
    auto const capture = log::Capture{};

    EXPECT_EQ((ResortReport{ 0, 0, 0, 0 }), resort_all(*state));

    EXPECT_TRUE(capture.events().empty());
    EXPECT_FALSE(fs::exists(data() / "index"));
}

TEST_F(ServerStateTest, ResortSkipsUnreadableIndexAndSumsTheOthers)
{
    // Device A has one present file and one whose file is deleted (missing). Device B's index is
    // truncated JSON (an error). Re-sorting into the day layout moves only a.jpg.
    auto const a = stored(DEVICE_A, "a.jpg", "a");
    auto gone = stored(DEVICE_A, "gone.jpg", "g");
    fs::remove(gone.stored_path);
    write_index(DEVICE_A, { a, gone });
    ASSERT_TRUE(write_file(index_file(DEVICE_B), "{\"entries\":"));
    auto const state = make_state(FolderLayout::Day);
    ASSERT_TRUE(state);
    auto const capture = log::Capture{};

    auto const report = resort_all(*state);

    // The returned report sums all devices. The per-device report logged for A shows errors 0,
    // because B's unreadable index is counted only in the total.
    EXPECT_EQ((ResortReport{ .moved = 1, .unchanged = 0, .missing = 1, .errors = 1 }), report);
    auto const events = server_events(capture);
    ASSERT_EQ(2u, events.size());
    auto const warn = capture.with_message("index unreadable, skipped");
    ASSERT_EQ(1u, warn.size());
    EXPECT_EQ(log::Level::Warn, warn[0].level);
    EXPECT_EQ(std::string{ DEVICE_B }, log::field_value(warn[0], "fp"));
    EXPECT_TRUE(log::field_value(warn[0], "error"));
    auto const info = capture.with_message("resorted");
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(log::Level::Info, info[0].level);
    EXPECT_EQ(std::string{ DEVICE_A }, log::field_value(info[0], "fp"));
    EXPECT_EQ("ResortReport { moved: 1, unchanged: 0, missing: 1, errors: 0 }",
              log::field_value(info[0], "report"));

    auto const on_disk = index_on_disk(DEVICE_A);
    // The entry whose file is missing stays in the index; only a.jpg's stored_path changes.
    ASSERT_EQ(2u, on_disk.size());
    EXPECT_EQ(target() / "AAAA/2026/2026-02-26/a.jpg", on_disk[0].stored_path);
    EXPECT_TRUE(fs::exists(on_disk[0].stored_path));
    // The unreadable index is left byte for byte as it was.
    EXPECT_EQ("{\"entries\":", *read_file(index_file(DEVICE_B)));
}

TEST_F(ServerStateTest, EntryRecordedDuringResortIsKept)
{
    auto const a = stored(DEVICE_A, "a.jpg", "a");
    write_index(DEVICE_A, { a });
    auto const state = make_state(FolderLayout::Day);
    ASSERT_TRUE(state);

    // An upload filed between the moves and the write-back, as the chunk route records it.
    auto const late = IndexEntry{ .name = "late.jpg",
                                  .size = 4,
                                  .hash = "late-hash",
                                  .stored_path = target() / "AAAA/2026/2026-02-26/late.jpg",
                                  .capture_time = std::nullopt,
                                  .album = std::nullopt };
    // From its use here, resort_all's second argument is called once per device key, after the
    // files are moved and before the index is written back.
    auto calls = 0;
    auto const report = resort_all(*state,
                                   [&](std::string_view key)
                                   {
                                       ++calls;
                                       EXPECT_EQ(DEVICE_A, key);
                                       ASSERT_TRUE(record_stored_file(*state, key, late));
                                       // Recording the re-sorted file again (by name, size and hash) must not
                                       // give it twice.
                                       ASSERT_TRUE(record_stored_file(*state, key, a));
                                   });

    EXPECT_EQ(1, calls);
    // Only a.jpg was moved by the re-sort; the late entry adds nothing to the report.
    EXPECT_EQ((ResortReport{ .moved = 1 }), report);
    auto moved = a;
    moved.stored_path = target() / "AAAA/2026/2026-02-26/a.jpg";
    auto const expected = std::vector<IndexEntry>{ moved, late };
    EXPECT_EQ(expected, index_on_disk(DEVICE_A));
    EXPECT_EQ(expected, index_cached(*state, DEVICE_A));
}

TEST_F(ServerStateTest, IndexThatCannotBeWrittenBackCountsAnError)
{
    auto const a = stored(DEVICE_A, "a.jpg", "a");
    write_index(DEVICE_A, { a });
    auto const before = *read_file(index_file(DEVICE_A));
    // The atomic write's temporary name is taken by a folder.
    fs::create_directories(data() / "index" / (std::string{ DEVICE_A } + ".json.tmp") / "x");
    auto const state = make_state(FolderLayout::Day);
    ASSERT_TRUE(state);
    auto const capture = log::Capture{};

    auto const report = resort_all(*state);

    // The failed write-back counts as one error in the returned report, while the logged
    // "resorted" report for the device shows errors 0.
    EXPECT_EQ((ResortReport{ .moved = 1, .errors = 1 }), report);
    auto const warn = capture.with_message("index not saved after resort");
    ASSERT_EQ(1u, warn.size());
    EXPECT_EQ(log::Level::Warn, warn[0].level);
    EXPECT_EQ(std::string{ DEVICE_A }, log::field_value(warn[0], "fp"));
    EXPECT_EQ("ResortReport { moved: 1, unchanged: 0, missing: 0, errors: 0 }",
              log::field_value(capture.with_message("resorted").at(0), "report"));
    // Disk and cache now differ: the file on disk still has the old path, while the cache has the
    // moved one.
    EXPECT_EQ(before, *read_file(index_file(DEVICE_A)));
    EXPECT_EQ(target() / "AAAA/2026/2026-02-26/a.jpg", index_cached(*state, DEVICE_A).at(0).stored_path);
    // The disk lacks the moves: the next start re-sorts.
    EXPECT_TRUE(is_resort_pending(data() / "index"));
}

TEST_F(ServerStateTest, ResortIsMarkedFromItsFirstMoveToItsEnd)
{
    // The day layout differs from the month folder that stored() uses, so the re-sort has a file
    // to move.
    write_index(DEVICE_A, { stored(DEVICE_A, "a.jpg", "a") });
    auto const state = make_state(FolderLayout::Day);
    ASSERT_TRUE(state);
    // SyncedFolders records the folders synced while it is alive; taken() lists them for the check
    // inside the callback.
    auto synced = tessaron::testing::SyncedFolders{};
    auto marked_while_moving = false;
    auto index_folder_synced = false;
    (void)resort_all(*state,
                     [&](std::string_view)
                     {
                         marked_while_moving = is_resort_pending(data() / "index");
                         // The pending mark must be synced into the index folder while the moves
                         // run, so that a crash during the moves leaves it on disk.
                         index_folder_synced = std::ranges::count(synced.taken(), data() / "index") > 0;
                     });
    EXPECT_TRUE(marked_while_moving);
    EXPECT_TRUE(index_folder_synced) << "the mark is not on the disk";
    // After the re-sort ends, the mark is cleared.
    EXPECT_FALSE(is_resort_pending(data() / "index"));
}

// The test runs in three phases: without a mark, a start moves nothing; with a mark, a stopping
// server's re-sort moves nothing and keeps the mark; a later start finishes the re-sort for every
// device into the configured day layout.
TEST_F(ServerStateTest, StartFinishesAnInterruptedResortIntoTheSavedLayout)
{
    auto const a = stored(DEVICE_A, "a.jpg", "a");
    auto const b = stored(DEVICE_B, "b.jpg", "b");
    write_index(DEVICE_A, { a });
    write_index(DEVICE_B, { b });

    // No mark: a start moves nothing, although the layout is not the files'.
    {
        auto const state = make_state(FolderLayout::Day);
        ASSERT_TRUE(state);
        finish_interrupted_resort(*state);
        EXPECT_EQ(a, index_on_disk(DEVICE_A).at(0));
        EXPECT_TRUE(fs::exists(a.stored_path));
    }

    // A re-sort cut short when its server began to stop, before its first move.
    ASSERT_TRUE(mark_resort_pending(data() / "index"));
    {
        auto const state = make_state(FolderLayout::Day);
        ASSERT_TRUE(state);
        // Once the state is marked as stopping, resort_all returns an empty report before its
        // first move and leaves the mark in place.
        mark_stopping(*state);
        EXPECT_EQ((ResortReport{}), resort_all(*state));
        EXPECT_TRUE(fs::exists(a.stored_path));
        EXPECT_TRUE(is_resort_pending(data() / "index"));
    }

    auto const state = make_state(FolderLayout::Day);
    ASSERT_TRUE(state);
    auto const capture = log::Capture{};
    finish_interrupted_resort(*state);
    EXPECT_EQ(1u, capture.with_message("finishing an interrupted resort").size());
    EXPECT_EQ(1u, capture.with_message("interrupted resort finished").size());
    EXPECT_FALSE(is_resort_pending(data() / "index"));
    // Both devices are moved, which shows that finishing a re-sort covers every index, not just
    // one.
    for (auto const& [device, entry] : { std::pair{ DEVICE_A, a }, std::pair{ DEVICE_B, b } })
    {
        auto const on_disk = index_on_disk(device);
        ASSERT_EQ(1u, on_disk.size());
        auto const name = fs::path{ entry.stored_path }.filename();
        // For device A the expected path is target/AAAA/2026/2026-02-26/a.jpg, the day folder
        // taken from the capture time.
        EXPECT_EQ(target() / std::string{ device.substr(0, 4) } / "2026" / "2026-02-26" / name, on_disk[0].stored_path);
        EXPECT_TRUE(fs::exists(on_disk[0].stored_path));
    }
}

// Calls that change one state file at the same time, as a phone's overlapping uploads do.
class StateSharedSaveTest : public ServerStateTest
{
protected:
    // The number of concurrent calls per test; hold_first_save waits until CALLS changes are
    // present.
    static constexpr std::size_t CALLS = 8;

    // Counts the state's saves and holds the first one until `changes()` counts every call's
    // change, so that the other calls queue behind it; `at_second` runs before the second save is
    // committed.
    void hold_first_save(ServerState& state, std::function<std::size_t()> changes,
                         std::function<void()> at_second = {})
    {
        // The hook runs on the thread doing the save, before that save is committed; saves_ counts
        // every save the state makes.
        state.before_save_commit = [this, changes = std::move(changes), at_second = std::move(at_second)](fs::path const&)
        {
            auto const save = ++saves_;
            if (save == 1)
            {
                // The first save waits until the in-memory state holds all CALLS changes, so the
                // other seven calls are queued behind it and are then handled by a single second
                // save; without the wait the number of saves would depend on thread timing.
                while (changes() < CALLS)
                {
                    std::this_thread::yield();
                }
            }
            if (save == 2 && at_second)
            {
                at_second();
            }
        };
    }

    // Runs call(0) .. call(CALLS - 1) on threads of their own at once; how many succeeded.
    static std::size_t run_at_once(std::function<bool(std::size_t)> const& call)
    {
        // The counter is atomic because every thread adds to it.
        auto succeeded = std::atomic<std::size_t>{ 0 };
        {
            // jthreads join when this block ends, so succeeded is read only after every call has
            // returned.
            auto threads = std::vector<std::jthread>{};
            for (auto i = std::size_t{ 0 }; i < CALLS; ++i)
            {
                // i is captured by value so each thread keeps its own index; call and succeeded
                // are shared by reference.
                threads.emplace_back([&, i] { succeeded += call(i) ? 1 : 0; });
            }
        }
        return succeeded.load();
    }

    IndexEntry numbered(std::size_t i) const
    {
        auto const name = fmt::format("IMG_{}.jpg", i);
        // Name, size and hash all depend on i, so no two numbered entries match one another. The
        // path lies in A's month folder, but no file is written there.
        return IndexEntry{ .name = name,
                           .size = i,
                           .hash = fmt::format("hash-{}", i),
                           .stored_path = target() / "AAAA/2026/2026-02" / name,
                           .capture_time = std::nullopt,
                           .album = std::nullopt };
    }

    // The order of entries on disk follows thread timing, so tests compare sorted names.
    static std::vector<std::string> sorted_names(std::vector<IndexEntry> const& entries)
    {
        auto names = std::vector<std::string>{};
        for (auto const& entry : entries)
        {
            names.push_back(entry.name);
        }
        std::ranges::sort(names);
        return names;
    }

    std::vector<IndexEntry> numbered_entries(std::size_t count) const
    {
        auto entries = std::vector<IndexEntry>{};
        for (auto i = std::size_t{ 0 }; i < count; ++i)
        {
            entries.push_back(numbered(i));
        }
        return entries;
    }

    std::atomic<int> saves_ = 0;
};

TEST_F(StateSharedSaveTest, RecordingsOfOneDeviceAtOnceShareSaves)
{
    auto const state = make_state();
    ASSERT_TRUE(state);
    hold_first_save(*state, [&] { return index_cached(*state, DEVICE_A).size(); });

    auto const succeeded =
        run_at_once([&](std::size_t i) { return record_stored_file(*state, DEVICE_A, numbered(i)).has_value(); });

    // All eight recordings succeed, yet only two saves are made: the first call's save, plus one
    // for the seven that arrived while it was held.
    EXPECT_EQ(CALLS, succeeded);
    // The first call's save, then one for the seven that came while it ran.
    EXPECT_EQ(2, saves_.load());
    EXPECT_EQ(sorted_names(numbered_entries(CALLS)), sorted_names(index_on_disk(DEVICE_A)));
    EXPECT_EQ(index_cached(*state, DEVICE_A), index_on_disk(DEVICE_A));
    // No temporary index file is left behind after the batched saves.
    EXPECT_FALSE(fs::exists(data() / "index" / (std::string{ DEVICE_A } + ".json.tmp")));

    // One after another, each recording saves on its own again.
    ASSERT_TRUE(record_stored_file(*state, DEVICE_A, numbered(CALLS)));
    ASSERT_TRUE(record_stored_file(*state, DEVICE_A, numbered(CALLS + 1)));
    // Two recordings one after another add one save each, bringing the count from 2 to 4.
    EXPECT_EQ(4, saves_.load());
    EXPECT_EQ(sorted_names(numbered_entries(CALLS + 2)), sorted_names(index_on_disk(DEVICE_A)));
}

TEST_F(StateSharedSaveTest, SessionsCreatedAtOnceShareSaves)
{
    auto const state = make_state();
    ASSERT_TRUE(state);
    hold_first_save(*state, [&] { return upload_sessions(*state).size(); });
    // Each thread writes only its own slot ids[i], so the threads never share an element.
    auto ids = std::vector<std::string>(CALLS);

    auto const succeeded = run_at_once(
        [&](std::size_t i)
        {
            auto const request = UploadRequest{ .name = fmt::format("IMG_{}.jpg", i),
                                                .size = i,
                                                .hash = "h",
                                                .capture_time = std::nullopt,
                                                .mime = std::nullopt,
                                                .album = std::nullopt };
            auto const session = new_upload_session(*state, DEVICE_A, request);
            if (session)
            {
                ids[i] = session->id;
            }
            return session.has_value();
        });

    EXPECT_EQ(CALLS, succeeded);
    EXPECT_EQ(2, saves_.load());
    auto const on_disk = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(on_disk);
    // sessions.json holds exactly the in-memory sessions, and below, each created id.
    EXPECT_EQ(upload_sessions(*state), on_disk->sessions);
    auto on_disk_ids = std::vector<std::string>{};
    for (auto const& session : on_disk->sessions)
    {
        on_disk_ids.push_back(session.id);
    }
    std::ranges::sort(on_disk_ids);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, on_disk_ids);
}

TEST_F(StateSharedSaveTest, FailedSaveReachesEveryCallerOfItsBatch)
{
    auto const state = make_state();
    ASSERT_TRUE(state);
    auto const file = index_file(DEVICE_A);
    // Before the second save is committed, a folder takes the index file's name: its rename fails.
    hold_first_save(*state, [&] { return index_cached(*state, DEVICE_A).size(); },
                    [&]
                    {
                        // The removal and the non-empty folder make the second save's rename onto
                        // the index file fail.
                        fs::remove(file);
                        fs::create_directories(file / "x");
                    });

    auto const succeeded =
        run_at_once([&](std::size_t i) { return record_stored_file(*state, DEVICE_A, numbered(i)).has_value(); });

    // Only the first call, which was saved on its own, succeeds; each of the seven batched behind
    // it receives the failure of the second save.
    EXPECT_EQ(1u, succeeded);
    EXPECT_EQ(2, saves_.load());
    // The cache keeps all eight entries even though the second save failed.
    EXPECT_EQ(CALLS, index_cached(*state, DEVICE_A).size());

    fs::remove_all(file);
    // Once the folder is gone, the next recording saves all nine entries, including those from the
    // failed batch.
    ASSERT_TRUE(record_stored_file(*state, DEVICE_A, numbered(CALLS)));
    EXPECT_EQ(sorted_names(numbered_entries(CALLS + 1)), sorted_names(index_on_disk(DEVICE_A)));
}

class ExpiryTest : public ServerStateTest
{
protected:
    // NOW is a time in seconds far above SESSION_MAX_AGE, so subtracting the maximum age cannot go
    // below zero.
    static constexpr std::uint64_t NOW = 1'800'000'000;
    // Upload ids as the server makes them; loading sessions.json drops any other.
    static constexpr std::string_view EXACT = "e0000000000000000000000000000001";
    static constexpr std::string_view OLDER = "e0000000000000000000000000000002";
    static constexpr std::string_view NOFILE = "e0000000000000000000000000000003";
    static constexpr std::string_view ONE = "e0000000000000000000000000000004";

    // A session in "sessions.json", from which the state is then built.
    void add_session(std::string_view id_text, std::uint64_t last_progress, bool with_temp_file)
    {
        auto const id = std::string{ id_text };
        sessions_.push_back(UploadSession{ .id = id,
                                           .device_fp = std::string{ DEVICE_A },
                                           .name = "IMG_" + id + ".jpg",
                                           .size = 10,
                                           .hash = "h",
                                           .capture_time = std::nullopt,
                                           .mime = std::nullopt,
                                           .album = std::nullopt,
                                           .created_at = last_progress,
                                           .last_progress = last_progress });
        ASSERT_TRUE(save_sessions(SessionStore{ .path = data() / "sessions.json", .sessions = sessions_ }));
        if (with_temp_file)
        {
            // The temp file's place comes from temp_path for the target alone, the same path the
            // state uses for the session's id.
            auto const path = temp_path(StorageRoot{ .target_dir = target() }, id);
            ASSERT_TRUE(create_dirs(path.parent_path()));
            ASSERT_TRUE(write_file(path, "partial"));
        }
    }

    // The ids as the file holds them (short ones too, which loading the store would drop).
    std::vector<std::string> session_ids_on_disk()
    {
        auto const list = json::parse(tessaron::testing::read_text(data() / "sessions.json"));
        EXPECT_TRUE(list);
        auto ids = std::vector<std::string>{};
        // If parsing fails, the EXPECT records it and an empty array is iterated, giving no ids.
        for (auto const& s : list ? *list : json::Value::array())
        {
            ids.push_back(s["id"].get<std::string>());
        }
        return ids;
    }

    std::vector<UploadSession> sessions_;
};

TEST_F(ExpiryTest, SessionOlderThanMaxAgeGoesWithItsTempFile)
{
    // The boundary is exclusive: a session whose last progress is exactly SESSION_MAX_AGE old is
    // kept, and one a second older expires.
    add_session(EXACT, NOW - SESSION_MAX_AGE, true);
    add_session(OLDER, NOW - SESSION_MAX_AGE - 1, true);
    // A session without a temp file still expires; only the missing delete has nothing to do.
    add_session(NOFILE, NOW - SESSION_MAX_AGE - 100, false);
    auto const state = make_state();
    ASSERT_TRUE(state);
    auto const capture = log::Capture{};

    expire_upload_sessions(*state, NOW);

    EXPECT_EQ(std::vector<std::string>{ std::string{ EXACT } }, session_ids_on_disk());
    EXPECT_TRUE(fs::exists(temp_path(state->storage_root, EXACT)));
    EXPECT_FALSE(fs::exists(temp_path(state->storage_root, OLDER)));
    auto const events = server_events(capture);
    ASSERT_EQ(2u, events.size());
    // The events follow the order of the sessions in the file, OLDER before NOFILE.
    auto const expected_ids = std::vector<std::string>{ std::string{ OLDER }, std::string{ NOFILE } };
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ(log::Level::Info, events[i].level);
        EXPECT_EQ("expired upload session removed", events[i].message);
        EXPECT_EQ(expected_ids[i], log::field_value(events[i], "id"));
        // The name field is logged as a quoted string.
        EXPECT_EQ("\"IMG_" + expected_ids[i] + ".jpg\"", log::field_value(events[i], "name"));
    }
}

// A now of 0 is earlier than the session's last progress of 1000, and in that case nothing expires
// and the temp file stays.
TEST_F(ExpiryTest, ClockBefore1970ExpiresNothing)
{
    add_session(ONE, 1'000, true);
    auto const state = make_state();
    ASSERT_TRUE(state);

    expire_upload_sessions(*state, 0);

    EXPECT_EQ(std::vector<std::string>{ std::string{ ONE } }, session_ids_on_disk());
    EXPECT_TRUE(fs::exists(temp_path(state->storage_root, ONE)));
}

TEST_F(ExpiryTest, TempFileThatCannotBeDeletedIsLogged)
{
    add_session(ONE, 1, false);
    auto const state = make_state();
    ASSERT_TRUE(state);
    // A folder that is not empty cannot be removed as a file.
    auto const path = temp_path(state->storage_root, ONE);
    // A non-empty folder at the temp path makes the deletion fail.
    fs::create_directories(path / "inner");
    auto const capture = log::Capture{};

    // The warning comes first, and the session is still removed and saved despite the failed
    // delete.
    expire_upload_sessions(*state, NOW);

    auto const events = server_events(capture);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(log::Level::Warn, events[0].level);
    EXPECT_EQ("could not delete expired temp file", events[0].message);
    EXPECT_EQ("\"" + path.string() + "\"", log::field_value(events[0], "path"));
    EXPECT_TRUE(log::field_value(events[0], "error"));
    EXPECT_EQ("expired upload session removed", events[1].message);
    EXPECT_TRUE(session_ids_on_disk().empty());
}

TEST_F(ExpiryTest, UnsavedExpiryKeepsTheTempFiles)
{
    add_session(ONE, 1, true);
    auto const state = make_state();
    ASSERT_TRUE(state);
    // A folder under the temporary name makes the atomic write of sessions.json fail.
    fs::create_directories(data() / "sessions.json.tmp" / "x");
    auto const capture = log::Capture{};

    expire_upload_sessions(*state, NOW);

    auto const events = server_events(capture);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(log::Level::Warn, events[0].level);
    EXPECT_EQ("could not persist session expiry", events[0].message);
    EXPECT_TRUE(log::field_value(events[0], "error"));
    EXPECT_TRUE(fs::exists(temp_path(state->storage_root, ONE)));
    // When the save fails, the temp files and the file on disk stay as they were, while the
    // in-memory store has already dropped the session.
    EXPECT_EQ(std::vector<std::string>{ std::string{ ONE } }, session_ids_on_disk());
    EXPECT_TRUE(upload_sessions(*state).empty());
}

} // namespace
} // namespace tessaron::server
