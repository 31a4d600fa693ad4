/*
 * Tests the desktop log setup: the file names and folder for each day, removal of old files from
 * the log folder, the choice of filter from an environment value, console colouring, and
 * QueuedFileSink. QueuedFileSink takes formatted lines from spdlog and writes each to the file of
 * that line's UTC day. log_through feeds it exactly what the core's formatter would produce. The
 * tests call wait_written before reading files back, because writing happens behind a queue.
 */
#include "log_setup.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <array>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <regex>
#include <sstream>

namespace tessaron::desktop
{
namespace
{

using namespace std::chrono_literals;
using tessaron::testing::read_text;
using tessaron::testing::write_text;

// Each test works in the temporary folder dir_ that TempDirTest provides.
class LogSetupTest : public tessaron::testing::TempDirTest
{
protected:
    // Logs one event through the sink as the core's output does: the line of the log's form.
    static void log_through(spdlog::sinks::sink& sink, log::Event const& event)
    {
        // The message is the whole formatted line, and the spdlog level is always info. The time
        // copied from the event is what the tests rely on to choose the day's file.
        auto const line = log::format_line(event);
        auto msg = spdlog::details::log_msg{ "tessaron", spdlog::level::info, line };
        msg.time = event.time;
        sink.log(msg);
    }

    // An info event on the desktop library target, with no fields, at the given time.
    static log::Event event_at(std::chrono::system_clock::time_point time, std::string message)
    {
        return log::Event{ time, log::Level::Info, "tessaron_desktop_lib", std::move(message), {} };
    }

    // Reads the file line by line without newlines; a missing file gives an empty list.
    static std::vector<std::string> lines(std::filesystem::path const& file)
    {
        auto in = std::ifstream{ file };
        auto out = std::vector<std::string>{};
        for (auto line = std::string{}; std::getline(in, line);)
        {
            out.push_back(line);
        }
        return out;
    }
};

// A UTC time point from date, hour and minute. Hours past 23 roll into the next day, which the
// year-end case relies on.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hour, int minute)
{
    return std::chrono::sys_days{ std::chrono::year{ y } / m / d } + std::chrono::hours{ hour } +
           std::chrono::minutes{ minute };
}

TEST_F(LogSetupTest, FileNameIsTheUtcDate)
{
    // The name follows the UTC calendar day, so the first and last minute of a day share a file.
    // Hour 24 on the last day of a year belongs to the next year's first file.
    EXPECT_EQ("desktop.log.2026-02-26", log_file_name(utc(2026, 2, 26, 0, 0)));
    EXPECT_EQ("desktop.log.2026-02-26", log_file_name(utc(2026, 2, 26, 23, 59)));
    EXPECT_EQ("desktop.log.2027-01-01", log_file_name(utc(2026, 12, 31, 24, 0)));
    EXPECT_EQ(dir_ / "logs", log_folder(dir_));
}

TEST_F(LogSetupTest, RetentionRemovesOnlyOldFilesOfTheLogPrefix)
{
    auto const now = std::filesystem::file_time_type::clock::now();
    // Files written before the cut-off are removed, and a file exactly at the cut-off stays. The
    // two cases an hour either side of fourteen days expect the cut-off to lie between them.
    auto const cutoff = now - LOG_RETENTION;
    struct Case
    {
        char const* name;
        std::filesystem::file_time_type written;
        bool folder;
        bool removed;
    };
    // Removal needs a regular file whose name starts with the exact, case-sensitive desktop.log
    // prefix. The bare name counts, and so does a name with a byte that is not UTF-8. A folder
    // with that name stays however old, and other names stay even at 400 days.
    auto const cases = std::vector<Case>{
        { "desktop.log", now - 15 * 24h, false, true },
        { "desktop.log.2026-01-01", now - 15 * 24h, false, true },
        { "desktop.log.just-before", cutoff - 1s, false, true },
        { "desktop.log.at-cut-off", cutoff, false, false },
        { "desktop.log.recent", now - 13 * 24h, false, false },
        { "desktop.log.an-hour-short-of-14-days", now - 14 * 24h + 1h, false, false },
        { "desktop.log.an-hour-past-14-days", now - 14 * 24h - 1h, false, true },
        { "desktop.log.\xff-not-utf8", now - 15 * 24h, false, true },
        { "Desktop.log.2026-01-01", now - 15 * 24h, false, false },
        { "other.log", now - 400 * 24h, false, false },
        { "xdesktop.log", now - 400 * 24h, false, false },
        { "desktop.lo", now - 400 * 24h, false, false },
        { "desktop.log.old", now - 15 * 24h, true, false },
    };
    auto const logs = dir_ / "logs";
    for (auto const& c : cases)
    {
        auto const path = logs / c.name;
        if (c.folder)
        {
            std::filesystem::create_directories(path);
        }
        else
        {
            write_text(path, "line\n");
        }
        // Times are set after writing, because writing would otherwise leave each file's time at
        // the moment of the test.
        std::filesystem::last_write_time(path, c.written);
    }

    remove_old_logs(logs, now);

    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!c.removed, std::filesystem::exists(logs / c.name));
    }
}

// A link counts by its own time and goes as itself: its target, old or new, is never touched.
TEST_F(LogSetupTest, RetentionJudgesALinkByItsOwnTime)
{
    auto const now = std::filesystem::file_time_type::clock::now();
    auto const logs = dir_ / "logs";
    auto const outside = dir_ / "outside";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(outside);
    write_text(outside / "recent", "kept\n");
    write_text(outside / "old", "kept\n");
    std::filesystem::last_write_time(outside / "old", now - 30 * 24h);
    // std::filesystem::last_write_time follows links, so the link's own times are set with
    // utimensat and AT_SYMLINK_NOFOLLOW. Access and modification time both get the file-clock time
    // converted to system time, split into whole seconds and nanoseconds.
    auto const set_link_time = [](std::filesystem::path const& link, std::filesystem::file_time_type time) {
        auto const since = std::chrono::file_clock::to_sys(time).time_since_epoch();
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto const times = std::array<timespec, 2>{
            timespec{ seconds.count(), static_cast<long>((since - seconds).count() % 1'000'000'000) },
            timespec{ seconds.count(), static_cast<long>((since - seconds).count() % 1'000'000'000) },
        };
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, link.c_str(), times.data(), AT_SYMLINK_NOFOLLOW));
    };
    struct Case
    {
        char const* name;
        std::filesystem::path target;
        std::filesystem::file_time_type link_time;
        bool removed;
    };
    auto const cases = std::vector<Case>{
        { "desktop.log.old-link-to-recent", outside / "recent", now - 20 * 24h, true },
        { "desktop.log.recent-link-to-old", outside / "old", now - 1h, false },
        { "desktop.log.old-dangling-link", outside / "missing", now - 20 * 24h, true },
        { "desktop.log.old-link-to-folder", outside, now - 20 * 24h, true },
    };
    for (auto const& c : cases)
    {
        std::filesystem::create_symlink(c.target, logs / c.name);
        set_link_time(logs / c.name, c.link_time);
    }

    remove_old_logs(logs, now);

    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!c.removed, std::filesystem::is_symlink(logs / c.name));
    }
    // The targets read back unchanged and the outside folder remains, so only the links themselves
    // were removed.
    EXPECT_EQ("kept\n", read_text(outside / "recent"));
    EXPECT_EQ("kept\n", read_text(outside / "old"));
    EXPECT_TRUE(std::filesystem::is_directory(outside));
}

TEST_F(LogSetupTest, RetentionOfAMissingFolderDoesNothing)
{
    // A folder that does not exist is neither an error nor created.
    remove_old_logs(dir_ / "missing", std::filesystem::file_time_type::clock::now());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(LogSetupTest, FilterChoice)
{
    struct Case
    {
        char const* name;
        std::optional<std::string> value;
        log::Level level;
        char const* target;
        bool enabled;
    };
    // Unset, empty and unparseable values all give the default. The default lets INFO and above
    // through but holds avahi and nghttp2 to WARN. A valid value replaces the default entirely, so
    // debug lets avahi's INFO through too. A directive for tessaron_core also covers
    // tessaron_core::mdns.
    auto const cases = std::vector<Case>{
        { "unset: INFO passes", std::nullopt, log::Level::Info, "tessaron_desktop_lib", true },
        { "unset: DEBUG does not", std::nullopt, log::Level::Debug, "tessaron_core::server", false },
        { "unset: Avahi's INFO does not", std::nullopt, log::Level::Info, "avahi", false },
        { "unset: Avahi's WARN does", std::nullopt, log::Level::Warn, "avahi", true },
        { "unset: nghttp2's INFO does not", std::nullopt, log::Level::Info, "nghttp2", false },
        { "invalid: the default", "tessaron=loud", log::Level::Info, "avahi", false },
        { "invalid: the default passes INFO", "tessaron=loud", log::Level::Info, "tessaron_core", true },
        { "empty: the default", "", log::Level::Warn, "avahi", true },
        { "valid: only it counts", "debug", log::Level::Info, "avahi", true },
        { "valid: DEBUG passes", "debug", log::Level::Debug, "tessaron_core::server", true },
        { "valid per target", "warn,tessaron_core=trace", log::Level::Trace, "tessaron_core::mdns", true },
        { "valid per target, others", "warn,tessaron_core=trace", log::Level::Info, "tessaron_desktop_lib", false },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.enabled, choose_filter(c.value).enabled(c.level, c.target));
    }
}

TEST_F(LogSetupTest, ConsoleColours)
{
    // Both 1 and 0 turn colours off, so only whether a value is set counts, not what it means.
    // Unset, empty, and a byte that is not valid UTF-8 all leave colours on.
    EXPECT_TRUE(console_colours(std::nullopt));
    EXPECT_TRUE(console_colours(""));
    EXPECT_TRUE(console_colours("\xff"));
    EXPECT_FALSE(console_colours("1"));
    EXPECT_FALSE(console_colours("0"));

    auto const event = log::Event{ utc(2026, 2, 26, 12, 0), log::Level::Warn, "tessaron_core::mdns", "message",
                                   { log::field("error", "x: y") } };
    auto const line = log::format_line(event);
    EXPECT_EQ(line, console_line(line, log::Level::Warn, false));
    // Colouring wraps the time and target in code 2 and the WARN level in code 33, each followed
    // by reset code 0. The message and fields stay uncoloured. The level is padded to five
    // characters, hence the space before WARN.
    auto const coloured = console_line(line, log::Level::Warn, true);
    EXPECT_EQ("\x1b[2m2026-02-26T12:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtessaron_core::mdns:\x1b[0m "
              "message error=x: y",
              coloured);
    // Without the codes the coloured line is the line.
    EXPECT_EQ(line, std::regex_replace(coloured, std::regex{ "\x1b\\[[0-9]+m" }, ""));
}

TEST_F(LogSetupTest, FileSinkWritesLinesToTheDayFileAndAppends)
{
    auto const logs = dir_ / "logs";
    std::filesystem::create_directories(logs);
    auto const today = log_file_name(std::chrono::system_clock::now());
    // Writing a line into today's file first checks that opening the sink appends rather than
    // truncates.
    write_text(logs / today, "earlier line\n");
    {
        auto sink = QueuedFileSink::open(logs);
        ASSERT_TRUE(sink);
        auto const now = std::chrono::system_clock::now();
        log_through(**sink, log::Event{ now, log::Level::Info, "tessaron_desktop_lib", "Tessaron desktop starting",
                                        { log::field("version", "0.1.3"), log::field("data_dir", "/home/u/Tessaron") } });
        log_through(**sink, event_at(utc(2026, 2, 26, 23, 59), "before midnight"));
        log_through(**sink, event_at(utc(2026, 2, 27, 0, 0), "after midnight"));
        (*sink)->wait_written();
    }
    auto const written = lines(logs / today);
    ASSERT_EQ(2u, written.size());
    EXPECT_EQ("earlier line", written[0]);
    // Only the shape of the current time is checked. It has six fractional digits and a Z, and
    // INFO is padded with one leading space.
    EXPECT_TRUE(std::regex_match(written[1], std::regex{ R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                                                         R"(tessaron_desktop_lib: Tessaron desktop starting )"
                                                         R"(version=0\.1\.3 data_dir=/home/u/Tessaron)" }))
        << written[1];
    // Events a minute apart across midnight land in two files, each named by the event's own UTC
    // day rather than the time of writing.
    EXPECT_EQ(std::vector<std::string>{ "2026-02-26T23:59:00.000000Z  INFO tessaron_desktop_lib: before midnight" },
              lines(logs / "desktop.log.2026-02-26"));
    EXPECT_EQ(std::vector<std::string>{ "2026-02-27T00:00:00.000000Z  INFO tessaron_desktop_lib: after midnight" },
              lines(logs / "desktop.log.2026-02-27"));
}

TEST_F(LogSetupTest, FullQueueDropsTheNewLine)
{
    auto const logs = dir_ / "logs";
    std::filesystem::create_directories(logs);
    // The sink is opened with room for three queued lines.
    auto sink = QueuedFileSink::open(logs, 3);
    ASSERT_TRUE(sink);
    auto const day = utc(2026, 3, 1, 8, 0);
    {
        auto const hold = QueuedFileSink::Hold{ **sink };
        for (auto i = 0; i < 5; ++i)
        {
            log_through(**sink, event_at(day + std::chrono::seconds{ i }, "line " + std::to_string(i)));
        }
        EXPECT_EQ(2u, (*sink)->dropped());
    }
    (*sink)->wait_written();
    auto const written = lines(logs / "desktop.log.2026-03-01");
    ASSERT_EQ(3u, written.size());
    EXPECT_TRUE(written[0].ends_with("line 0"));
    EXPECT_TRUE(written[2].ends_with("line 2"));
}

TEST_F(LogSetupTest, LinkAtTheDayFileIsNotWrittenThrough)
{
    auto const logs = dir_ / "logs";
    std::filesystem::create_directories(logs);
    write_text(dir_ / "victim", "precious\n");
    auto const today = logs / log_file_name(std::chrono::system_clock::now());
    // Before the sink opens, today's file name is a link to a file outside the log folder.
    std::filesystem::create_symlink(dir_ / "victim", today);
    {
        auto sink = QueuedFileSink::open(logs);
        ASSERT_TRUE(sink);
        log_through(**sink, event_at(std::chrono::system_clock::now(), "a line"));
        (*sink)->wait_written();
    }

    // The link's target keeps its content, and the day file becomes a regular file holding the new
    // line.
    EXPECT_EQ("precious\n", read_text(dir_ / "victim"));
    EXPECT_FALSE(std::filesystem::is_symlink(today));
    EXPECT_TRUE(read_text(today).ends_with("INFO tessaron_desktop_lib: a line\n"));
}

TEST_F(LogSetupTest, OutsideTextInTheFileStaysOneLine)
{
    auto const logs = dir_ / "logs";
    std::filesystem::create_directories(logs);
    {
        auto sink = QueuedFileSink::open(logs);
        ASSERT_TRUE(sink);
        // The error field holds a newline, text shaped like another log line, and an escape byte.
        log_through(**sink, log::Event{ utc(2026, 3, 2, 8, 0), log::Level::Warn, "tessaron_desktop_lib",
                                        "update check failed",
                                        { log::field("error", "bad\n2026-03-02T08:00:00.000000Z ERROR x: forged\x1b[31m") } });
        (*sink)->wait_written();
    }
    auto const text = read_text(logs / "desktop.log.2026-03-02");
    EXPECT_EQ("2026-03-02T08:00:00.000000Z  WARN tessaron_desktop_lib: update check failed "
              "error=bad\\n2026-03-02T08:00:00.000000Z ERROR x: forged\\u{1b}[31m\n",
              text);
}

TEST_F(LogSetupTest, OpeningFailsWhereNoFileCanBeMade)
{
    // A plain file named logs stands where the folder would go, so open returns an error with
    // non-empty text instead of a sink.
    write_text(dir_ / "logs", "a file where the folder should be");
    auto const sink = QueuedFileSink::open(dir_ / "logs");
    ASSERT_FALSE(sink);
    EXPECT_FALSE(sink.error().text.empty());
}

} // namespace
} // namespace tessaron::desktop
