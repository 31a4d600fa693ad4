/*
 * Tests configuration loading and saving, the atomic file writer, locating the data folder and
 * migrating an older one, the default target folder, and how a host name becomes a server name.
 * Scratch files live in TempDirTest's dir_, and EnvGuard sets variables such as HOME and the XDG
 * folders for a scope, so path functions resolve inside the temporary folder. load_config's result
 * converts to bool, carries error() with a kind and text on failure, and on success holds an
 * optional Config that is empty for a missing file. Migration tests inspect logged events through
 * log::Capture and the order of moves through inotify.
 */
#include "config.h"
#include "files.h"
#include "logging.h"
#include "test_support.h"

#include <fstream>
#include <sstream>
#include <chrono>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessaron
{
namespace
{

using tessaron::testing::EnvGuard;

using tessaron::testing::read_text;
using tessaron::testing::write_text;

// Adds nothing to TempDirTest; tests use its dir_ as a fresh scratch folder.
class ConfigTest : public tessaron::testing::TempDirTest
{
};

TEST_F(ConfigTest, LoadReadsEveryFormOfTheFile)
{
    struct Case
    {
        char const* name;
        std::string_view text;
        std::optional<Config> config; // none: the load fails with kind InvalidData
        std::string_view error = {};  // part of the error text
    };
    // Only the two required keys; the "month spelled out" and "highest port" cases show that the
    // defaults include the Month layout.
    auto const minimal = Config { .target_dir = "/data/fotos", .server_name = "Büro" };
    // Accepted forms: any key order, unknown keys skipped, white space around the object, escaped
    // characters, and "~" or "~/" expanded from HOME. Rejected: relative or empty folders,
    // trailing text, missing or duplicate keys, wrong types, case-mismatched layouts, and ports
    // outside 0 to 65535, where 65535 passes and 70000 and -1 fail.
    auto const cases = std::vector<Case> {
        { "only the required keys", R"({"target_dir":"/data/fotos","server_name":"Büro"})", minimal },
        { "all keys in another order",
          R"({"folder_layout":"day","preferred_port":1,"server_name":"Büro","target_dir":"/data/fotos"})",
          Config { "/data/fotos", "Büro", 1, FolderLayout::Day } },
        { "month spelled out", R"({"target_dir":"/data/fotos","server_name":"Büro","folder_layout":"month"})",
          minimal },
        { "highest port", R"({"target_dir":"/data/fotos","server_name":"Büro","preferred_port":65535})",
          Config { "/data/fotos", "Büro", 65535, FolderLayout::Month } },
        { "unknown key ignored", R"({"target_dir":"/data/fotos","server_name":"Büro","theme":{"a":[1]}})",
          minimal },
        { "white space around", " \n\t{\"target_dir\":\"/data/fotos\",\"server_name\":\"Büro\"}\r\n ",
          minimal },
        { "escaped backslashes", R"({"target_dir":"/Users\\Ana\\Bilder","server_name":"\"PC\""})",
          Config { "/Users\\Ana\\Bilder", "\"PC\"" } },
        // A folder written by hand: "~" is the home folder; any other relative one would depend on
        // the folder the program was started from.
        { "home folder", R"({"target_dir":"~","server_name":"Büro"})",
          Config { .target_dir = "/home/ana", .server_name = "Büro" } },
        { "below the home folder", R"({"target_dir":"~/Fotos/2026","server_name":"Büro"})",
          Config { .target_dir = "/home/ana/Fotos/2026", .server_name = "Büro" } },
        { "relative", R"({"target_dir":"Fotos","server_name":"s"})", std::nullopt,
          "target_dir must be an absolute path or begin with \"~/\": Fotos" },
        { "relative to the current folder", R"({"target_dir":"./Fotos","server_name":"s"})", std::nullopt,
          "absolute path" },
        { "another user's home", R"({"target_dir":"~ana/Fotos","server_name":"s"})", std::nullopt, "absolute path" },
        { "empty", R"({"target_dir":"","server_name":"s"})", std::nullopt, "absolute path" },
        { "empty file", "", std::nullopt, "EOF while parsing a value" },
        { "text after the object", R"({"target_dir":"/x","server_name":"s"} {})", std::nullopt,
          "trailing characters" },
        { "missing target_dir", R"({"server_name":"s"})", std::nullopt, "missing field `target_dir`" },
        { "missing server_name", R"({"target_dir":"/x"})", std::nullopt, "missing field `server_name`" },
        { "key given twice", R"({"target_dir":"/x","server_name":"s","server_name":"t"})", std::nullopt,
          "duplicate field `server_name`" },
        { "layout in upper case", R"({"target_dir":"/x","server_name":"s","folder_layout":"Month"})",
          std::nullopt, "unknown variant `Month`" },
        { "unknown layout", R"({"target_dir":"/x","server_name":"s","folder_layout":"week"})", std::nullopt,
          "unknown variant `week`" },
        { "layout null", R"({"target_dir":"/x","server_name":"s","folder_layout":null})", std::nullopt,
          "invalid type: null" },
        { "layout a number", R"({"target_dir":"/x","server_name":"s","folder_layout":1})", std::nullopt,
          "invalid type: integer `1`" },
        { "port too large", R"({"target_dir":"/x","server_name":"s","preferred_port":70000})", std::nullopt,
          "invalid value: integer `70000`, expected u16" },
        { "port negative", R"({"target_dir":"/x","server_name":"s","preferred_port":-1})", std::nullopt,
          "invalid value: integer `-1`, expected u16" },
        { "port null", R"({"target_dir":"/x","server_name":"s","preferred_port":null})", std::nullopt,
          "invalid type: null, expected u16" },
        { "port a text", R"({"target_dir":"/x","server_name":"s","preferred_port":"8737"})", std::nullopt,
          "expected u16" },
        { "target_dir a number", R"({"target_dir":5,"server_name":"s"})", std::nullopt,
          "invalid type: integer `5`, expected a string" },
        { "not an object", R"(["/x","s"])", std::nullopt, "expected struct Config" },
    };
    // HOME is fixed so the "~" cases expand to a known folder; the guard restores it after the
    // loop.
    auto const home = EnvGuard { "HOME", "/home/ana" };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const path = dir_ / "config.json";
        // Every case overwrites the same file.
        write_text(path, c.text);
        auto const loaded = load_config(path);
        if (c.config)
        {
            ASSERT_TRUE(loaded) << loaded.error().text;
            ASSERT_TRUE(loaded->has_value());
            // Config is compared as a whole, so defaulted fields have to match too.
            EXPECT_EQ(*c.config, **loaded);
        }
        else
        {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(IoErrorKind::InvalidData, loaded.error().kind);
            // Only a substring of the error text is checked.
            EXPECT_NE(std::string::npos, loaded.error().text.find(c.error)) << loaded.error().text;
        }
    }
}

TEST_F(ConfigTest, MissingFileIsNoConfigurationButOtherReadErrorsAreErrors)
{
    // A missing file, even below a missing folder, is success with no configuration.
    auto const missing = load_config(dir_ / "nothing" / "config.json");
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_FALSE(missing->has_value());

    // A folder in place of the file must fail with an error that is neither InvalidData nor
    // NotFound, so it cannot be mistaken for a bad or absent file.
    std::filesystem::create_directory(dir_ / "config.json");
    auto const folder = load_config(dir_ / "config.json");
    ASSERT_FALSE(folder);
    EXPECT_NE(IoErrorKind::InvalidData, folder.error().kind);
    EXPECT_NE(IoErrorKind::NotFound, folder.error().kind);
}

TEST_F(ConfigTest, SaveWritesSixLinesByteForByteAndLoadsBack)
{
    auto const config = Config { .target_dir = "/home/ana/Bilder/Tessaron\\neu",
                                 .server_name = "Anas \"PC\"\tÄ",
                                 .preferred_port = 9000,
                                 .folder_layout = FolderLayout::Day };
    auto const path = dir_ / "data" / "deeper" / "config.json";
    // The parent folders data/deeper do not exist yet, so save_config has to create them.
    ASSERT_TRUE(save_config(path, config));
    auto const text = read_text(path);
    // Fixed layout: two-space indent, keys in a fixed order, backslash, quote and tab escaped,
    // non-ASCII written as is, and no final newline, hence five newlines for six lines.
    EXPECT_EQ("{\n"
              "  \"target_dir\": \"/home/ana/Bilder/Tessaron\\\\neu\",\n"
              "  \"server_name\": \"Anas \\\"PC\\\"\\tÄ\",\n"
              "  \"preferred_port\": 9000,\n"
              "  \"folder_layout\": \"day\"\n"
              "}",
              text);
    EXPECT_EQ(5, std::count(text.begin(), text.end(), '\n'));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

    auto const loaded = load_config(path);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(config, **loaded);
    // Saving the loaded value again must give the same bytes, so load and save round-trip exactly.
    ASSERT_TRUE(save_config(path, **loaded));
    EXPECT_EQ(text, read_text(path));
}

TEST_F(ConfigTest, SavingALoadedMinimalFileWritesAllKeysAndDropsUnknownOnes)
{
    auto const path = dir_ / "config.json";
    write_text(path, R"({"server_name":"pc","extra":true,"target_dir":"/t"})");
    auto const loaded = load_config(path);
    ASSERT_TRUE(loaded && loaded->has_value());
    // Missing keys take the defaults, which are written out on save as port 8737 and layout
    // "month"; the unknown "extra" key is dropped.
    EXPECT_EQ(DEFAULT_PORT, (*loaded)->preferred_port);
    ASSERT_TRUE(save_config(path, **loaded));
    EXPECT_EQ("{\n  \"target_dir\": \"/t\",\n  \"server_name\": \"pc\",\n  \"preferred_port\": 8737,\n"
              "  \"folder_layout\": \"month\"\n}",
              read_text(path));
}

TEST_F(ConfigTest, SaveFailuresLeaveTheOldFileUntouched)
{
    auto const path = dir_ / "config.json";
    write_text(path, "old");

    // The folder is rejected with InvalidData and the shown text before anything is written: the
    // old content stays and no temporary file is left.
    auto const bad_path = save_config(path, Config { .target_dir = "/bad/\xff\xfe", .server_name = "pc" });
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(IoErrorKind::InvalidData, bad_path.error().kind);
    EXPECT_EQ("path contains invalid UTF-8 characters", bad_path.error().text);
    EXPECT_EQ("old", read_text(path));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json.tmp"));

    write_text(dir_ / "file", "x");
    // The parent path is a regular file, so the folder cannot be created and the save fails with
    // some error text.
    auto const no_folder = save_config(dir_ / "file" / "config.json", Config { "/t", "pc" });
    ASSERT_FALSE(no_folder);
    EXPECT_FALSE(no_folder.error().text.empty());
}

TEST_F(ConfigTest, WriteAtomicReplacesTheWholeFileOrNothing)
{
    auto const target = dir_ / "state.json";
    write_text(target, std::string(10000, 'o'));
    // The write leaves no state.json.tmp behind on success.
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ("new", read_text(target));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "state.json.tmp"));

    // The temporary file cannot be written: the target keeps its old content.
    std::filesystem::create_directory(dir_ / "state.json.tmp");
    auto const failed = write_atomic(target, "newer");
    ASSERT_FALSE(failed);
    EXPECT_EQ("new", read_text(target));
    std::filesystem::remove(dir_ / "state.json.tmp");

    // A target that cannot be replaced by a rename (an empty folder) is removed and the rename repeated.
    auto const folder = dir_ / "was-a-folder.json";
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(write_atomic(folder, "file now"));
    EXPECT_EQ("file now", read_text(folder));

    // When the second rename fails too, its error is returned and the new bytes stay in the temporary file.
    auto const stuck = dir_ / "stuck.json";
    // stuck.json is a folder that is not empty, so neither the rename nor removing the folder can
    // succeed, and its content survives.
    write_text(stuck / "inside", "kept");
    auto const second = write_atomic(stuck, "pending");
    ASSERT_FALSE(second);
    EXPECT_EQ("pending", read_text(dir_ / "stuck.json.tmp"));
    EXPECT_EQ("kept", read_text(stuck / "inside"));
}

TEST_F(ConfigTest, TemporaryFileIsCreatedExclusivelyNeverThroughALink)
{
    // Both the leftover case and the link case reuse path and tmp; the first save replaces tmp, so
    // the second case starts clean.
    auto const c = Config{ .target_dir = dir_ / "target", .server_name = "PC", .preferred_port = 8737,
                           .folder_layout = FolderLayout::Month };
    write_text(dir_ / "victim", "precious\n");
    struct Case
    {
        char const* name;
        bool link_to_victim; // else a leftover file of an interrupted write
    };
    for (auto const& each : { Case{ "link", true }, Case{ "leftover file", false } })
    {
        SCOPED_TRACE(each.name);
        auto const path = dir_ / "config.json";
        auto const tmp = dir_ / "config.json.tmp";
        if (each.link_to_victim)
        {
            // A link at the temporary path must not be written through: afterwards the victim
            // keeps its content, the target is not a link, and symlink_status shows the temporary
            // path gone, even as a dangling link.
            std::filesystem::create_symlink(dir_ / "victim", tmp);
        }
        else
        {
            write_text(tmp, "half a file");
        }

        ASSERT_TRUE(save_config(path, c));

        EXPECT_EQ("precious\n", read_text(dir_ / "victim"));
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
        auto const loaded = load_config(path);
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ("PC", (*loaded)->server_name);
    }
}

// Counts entries in /proc/self/fd; the iterator's own descriptor is counted on every call, so
// comparisons between calls are unaffected.
std::size_t open_descriptors()
{
    auto count = std::size_t{ 0 };
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator{ "/proc/self/fd" })
    {
        ++count;
    }
    return count;
}

// The replaced file is held while the rename runs and let go of afterwards.
TEST_F(ConfigTest, WriteAtomicLetsGoOfWhatItReplaced)
{
    auto const target = dir_ / "state.json";
    ASSERT_TRUE(write_atomic(target, "first"));
    auto const before = open_descriptors();
    // 300 writes: a leak of one descriptor per write would raise the count by 300.
    for (auto i = 0; i < 300; ++i)
    {
        ASSERT_TRUE(write_atomic(target, std::string(4096, static_cast<char>('a' + i % 26))));
    }
    // The last write uses i = 299, and 299 % 26 = 13 gives 'a' + 13, so the file holds 4096 'n'
    // characters.
    EXPECT_EQ(std::string(4096, 'a' + 299 % 26), read_text(target));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{ 10 };
    // Polls up to 10 s to allow for descriptors closed after write_atomic returns, before
    // requiring the count to be back at its earlier level.
    while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds{ 10 });
    }
    EXPECT_LE(open_descriptors(), before);

    // Holding a FIFO does not wait for a writer, and a link is replaced, not what it points to.
    auto const fifo = dir_ / "fifo.json";
    // write_atomic must replace the FIFO without blocking on it.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    ASSERT_TRUE(write_atomic(fifo, "was a fifo"));
    EXPECT_EQ("was a fifo", read_text(fifo));
    auto const link = dir_ / "link.json";
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(write_atomic(link, "was a link"));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ("was a link", read_text(link));
    // The link was replaced by a regular file, and the file it pointed to still holds the 'n'
    // content.
    EXPECT_EQ(std::string(4096, 'a' + 299 % 26), read_text(target));
}

// Points HOME, XDG_CONFIG_HOME and XDG_DATA_HOME into dir_, so data_ is the expected data folder
// under the config home and legacy_ the older one under the data home.
class DataDirTest : public tessaron::testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        home_.emplace("HOME", (dir_ / "home").string());
        config_home_.emplace("XDG_CONFIG_HOME", (dir_ / "roaming").string());
        data_home_.emplace("XDG_DATA_HOME", (dir_ / "local").string());
        data_ = dir_ / "roaming" / "Tessaron";
        legacy_ = dir_ / "local" / "Tessaron";
    }
    void TearDown() override
    {
        // The guards are reset before TempDirTest::TearDown so the environment is restored first,
        // in reverse order of setup.
        data_home_.reset();
        config_home_.reset();
        home_.reset();
        TempDirTest::TearDown();
    }

    // Writes the five items migration is expected to move: three files and two folders.
    void fill_legacy()
    {
        write_text(legacy_ / "config.json", "config");
        write_text(legacy_ / "paired_devices.json", "devices");
        write_text(legacy_ / "sessions.json", "sessions");
        write_text(legacy_ / "identity" / "cert.pem", "cert");
        write_text(legacy_ / "index" / "abc.json", "index");
    }

    std::optional<EnvGuard> home_;
    std::optional<EnvGuard> config_home_;
    std::optional<EnvGuard> data_home_;
    std::filesystem::path data_;
    std::filesystem::path legacy_;
};

TEST_F(DataDirTest, DataFolderComesFromTheRoamingFolderAndTouchesNothing)
{
    EXPECT_EQ(data_, data_dir_path());
    // Computing the data folder path creates nothing.
    EXPECT_FALSE(std::filesystem::exists(data_));
    // With XDG_CONFIG_HOME unset, the path falls back to HOME/.config.
    auto const unset = EnvGuard { "XDG_CONFIG_HOME", std::nullopt };
    EXPECT_EQ(dir_ / "home" / ".config" / "Tessaron", data_dir_path());
    EXPECT_EQ(dir_ / "roaming" / "Tessaron" / "config.json", config_path(data_));
}

TEST_F(DataDirTest, MigrationMovesEveryItemOfTheOlderFolderOnce)
{
    fill_legacy();
    // logs is not a migration item and must stay in the older folder.
    write_text(legacy_ / "logs" / "desktop.log", "not moved");
    auto const capture = log::Capture {};
    migrate_legacy_data_dir(data_);

    EXPECT_EQ("config", read_text(data_ / "config.json"));
    EXPECT_EQ("devices", read_text(data_ / "paired_devices.json"));
    EXPECT_EQ("sessions", read_text(data_ / "sessions.json"));
    EXPECT_EQ("cert", read_text(data_ / "identity" / "cert.pem"));
    EXPECT_EQ("index", read_text(data_ / "index" / "abc.json"));
    EXPECT_FALSE(std::filesystem::exists(legacy_ / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(legacy_ / "identity"));
    EXPECT_TRUE(std::filesystem::exists(legacy_ / "logs" / "desktop.log"));

    EXPECT_TRUE(capture.with_message("could not migrate legacy data").empty());
    // Success logs exactly one Info event whose from and to fields hold the plain folder paths.
    auto const done = capture.with_message("migrated data directory");
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(log::Level::Info, done[0].level);
    EXPECT_EQ("tessaron_core::config", done[0].target);
    EXPECT_EQ(legacy_.string(), log::field_value(done[0], "from"));
    EXPECT_EQ(data_.string(), log::field_value(done[0], "to"));

    // A second run finds config.json in the data folder and does nothing.
    write_text(legacy_ / "config.json", "newer legacy");
    migrate_legacy_data_dir(data_);
    EXPECT_EQ("config", read_text(data_ / "config.json"));
    EXPECT_EQ(1u, capture.with_message("migrated data directory").size());
}

// config.json ends the migration for good, so it is moved after everything else: a start that
// stops midway leaves it behind and the next start moves the rest. The kernel reports the moves
// out of the older folder in the order they happened.
TEST_F(DataDirTest, MigrationMovesConfigLast)
{
    fill_legacy();
    // Non-blocking, so read returns -1 once the queue is empty, which ends the loop below.
    auto const watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, legacy_.c_str(), IN_MOVED_FROM), 0);
    migrate_legacy_data_dir(data_);

    auto moved = std::vector<std::string> {};
    // Aligned for inotify_event so the casts below read properly aligned headers.
    alignas(inotify_event) char buffer[4096];
    for (auto n = ::read(watch, buffer, sizeof buffer); n > 0; n = ::read(watch, buffer, sizeof buffer))
    {
        for (auto* at = buffer; at < buffer + n;)
        {
            auto const* event = reinterpret_cast<inotify_event const*>(at);
            moved.emplace_back(event->name);
            // Each record is a header followed by len bytes of name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ((std::vector<std::string> { "paired_devices.json", "sessions.json", "identity", "index",
                                          "config.json" }),
              moved);
    EXPECT_EQ("config", read_text(data_ / "config.json"));
}

TEST_F(DataDirTest, MigrationMovesOnlyWhatExistsAndSkipsTheRestSilently)
{
    write_text(legacy_ / "config.json", "config");
    write_text(legacy_ / "index" / "abc.json", "index");
    auto const capture = log::Capture {};
    migrate_legacy_data_dir(data_);
    EXPECT_EQ("config", read_text(data_ / "config.json"));
    EXPECT_EQ("index", read_text(data_ / "index" / "abc.json"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "paired_devices.json"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "identity"));
    EXPECT_TRUE(capture.with_message("could not migrate legacy data").empty());
    EXPECT_EQ(1u, capture.with_message("migrated data directory").size());
}

TEST_F(DataDirTest, MigrationDoesNothingWhenItHasNoCause)
{
    struct Case
    {
        char const* name;
        bool config_in_data = false;
        bool config_in_legacy = true;
        bool same_folders = false;
        bool data_folder_blocked = false;
    };
    // Each case removes one cause: config already in the data folder, no config in the older
    // folder, the same folder under another spelling, or a file blocking the data folder. In every
    // case nothing is logged and nothing moves.
    auto const cases = std::vector<Case> {
        { .name = "config.json in both folders", .config_in_data = true },
        { .name = "no config.json in the older folder", .config_in_legacy = false },
        { .name = "both folders are the same", .same_folders = true },
        { .name = "data folder cannot be created", .data_folder_blocked = true },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both folders are wiped per case so no case inherits the previous one's files.
        std::filesystem::remove_all(dir_ / "roaming");
        std::filesystem::remove_all(dir_ / "local");
        fill_legacy();
        if (!c.config_in_legacy)
        {
            std::filesystem::remove(legacy_ / "config.json");
        }
        if (c.config_in_data)
        {
            write_text(data_ / "config.json", "current");
        }
        auto data = data_;
        if (c.same_folders)
        {
            // Same folder, spelled with a trailing separator and a "." part.
            data = dir_ / "local" / "." / "Tessaron" / "";
        }
        if (c.data_folder_blocked)
        {
            write_text(dir_ / "roaming", "a file where the folder must be");
        }
        auto const capture = log::Capture {};
        migrate_legacy_data_dir(data);
        EXPECT_TRUE(capture.events().empty());
        EXPECT_FALSE(std::filesystem::exists(data_ / "paired_devices.json"));
        EXPECT_EQ("devices", read_text(legacy_ / "paired_devices.json"));
        if (c.config_in_data)
        {
            EXPECT_EQ("current", read_text(data_ / "config.json"));
        }
    }
}

TEST_F(DataDirTest, AnItemThatCannotBeMovedIsReportedAndTheRestStillMoves)
{
    fill_legacy();
    write_text(data_ / "identity" / "other.pem", "in the way"); // a folder that is not empty cannot be replaced
    auto const capture = log::Capture {};
    migrate_legacy_data_dir(data_);

    // The identity folder stays behind while the other items still move and config.json moves last
    // as usual.
    EXPECT_EQ("cert", read_text(legacy_ / "identity" / "cert.pem"));
    EXPECT_EQ("in the way", read_text(data_ / "identity" / "other.pem"));
    EXPECT_EQ("config", read_text(data_ / "config.json"));
    EXPECT_EQ("index", read_text(data_ / "index" / "abc.json"));

    auto const events = capture.events();
    // One Warn for identity, with the path quoted in from and either of two error texts accepted,
    // then the usual success event.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(log::Level::Warn, events[0].level);
    EXPECT_EQ("could not migrate legacy data", events[0].message);
    EXPECT_EQ("tessaron_core::config", events[0].target);
    EXPECT_EQ("\"" + (legacy_ / "identity").string() + "\"", log::field_value(events[0], "from"));
    auto const error = log::field_value(events[0], "error").value_or("");
    EXPECT_TRUE(error == std::make_error_code(std::errc::directory_not_empty).message() ||
                error == std::make_error_code(std::errc::file_exists).message())
        << error;
    EXPECT_EQ("migrated data directory", events[1].message);
}

TEST_F(DataDirTest, DefaultTargetFolderIsInThePicturesFolder)
{
    // Without a user-dirs.dirs file the target is HOME/Pictures plus the program folder; with one,
    // XDG_PICTURES_DIR is read and $HOME expanded.
    EXPECT_EQ(dir_ / "home" / "Pictures" / "Tessaron", default_target_dir());
    write_text(dir_ / "roaming" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(dir_ / "home" / "Bilder" / "Tessaron", default_target_dir());
    // Neither lookup creates the home folder.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "home"));
}

TEST(ServerNameTest, HostNamesBecomeServerNames)
{
    struct Case
    {
        char const* name;
        std::string_view host;
        std::string_view server_name;
    };
    // Rules shown: white space, including Unicode spaces, is trimmed first, then a lower-case
    // ".local" ending is removed repeatedly, but only as a whole ending. "werkstatt .local" keeps
    // its inner space because trimming comes before the removal. An empty result gives the fixed
    // fallback name, and invalid bytes are replaced as in the last case.
    auto const cases = std::vector<Case> {
        { "plain", "werkstatt", "werkstatt" },
        { "white space around", " \t werkstatt\n", "werkstatt" },
        { "Unicode white space around", "\u3000\u00a0werkstatt\u2009", "werkstatt" },
        { "inner space kept", "Anas PC", "Anas PC" },
        { "local ending", "werkstatt.local", "werkstatt" },
        { "local ending twice", "werkstatt.local.local", "werkstatt" },
        { "trimmed before the ending goes", "werkstatt.local  ", "werkstatt" },
        { "space before the ending stays", "werkstatt .local", "werkstatt " },
        { "upper-case ending stays", "werkstatt.LOCAL", "werkstatt.LOCAL" },
        { "ending inside the name stays", "werkstatt.localnet", "werkstatt.localnet" },
        { "domain kept", "werkstatt.example.org", "werkstatt.example.org" },
        { "only the ending", ".local", "Tessaron-PC" },
        { "only endings", ".local.local", "Tessaron-PC" },
        { "empty", "", "Tessaron-PC" },
        { "white space only", " \t ", "Tessaron-PC" },
        { "bytes that are not UTF-8", "pc\xff", "pc\xef\xbf\xbd" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.server_name, server_name_from_host(c.host));
    }
}

TEST(ServerNameTest, DefaultServerNameIsTheHostName)
{
    // Compares against the hostname command's output put through the same conversion, so the test
    // does not depend on the machine's name; the command's trailing newline is removed by the
    // white-space trimming.
    auto host = tessaron::testing::run_command("hostname");
    EXPECT_EQ(server_name_from_host(host), default_server_name());
    EXPECT_FALSE(default_server_name().empty());
}

} // namespace
} // namespace tessaron
