/*
 * Checks how a capture date is found for a file: first from its Exif data in the container formats
 * covered, then from the capture time the phone sent, and last from a fallback that is marked as
 * Received. A full RFC 3339 capture time gives its date as written, and any other text goes
 * through parse_date_prefix, which has its own rules for bytes, padding and the lowest year.
 * Damaged, cut and corrupted files must give no date, or only the real one, with nothing written
 * to standard error. Reads that run at the same time on several threads must agree, and the local
 * and UTC calendar dates of an instant are checked under set time zones.
 */
#include "capture_date.h"
#include "files.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaron
{

// gtest finds this printer by argument lookup in the namespace of CaptureDate, so a failed
// comparison shows a date as YYYY-MM-DD, with year 0 as 0000.
void PrintTo(CaptureDate const& date, std::ostream* os)
{
    *os << fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// Prints the date followed by the name of the source it came from, so a wrong source can be seen
// in a failure message.
void PrintTo(ResolvedDate const& resolved, std::ostream* os)
{
    PrintTo(resolved.date, os);
    *os << " from " << date_source_name(resolved.source);
}

namespace
{

using tessaron::testing::capture_fixture;

// No fixture or capture time holds this date, so it can only turn up as the result of the last
// step.
constexpr auto FALLBACK = CaptureDate { 2030, 7, 4 };

class CaptureDateTest : public tessaron::testing::TempDirTest
{
};

TEST_F(CaptureDateTest, EveryContainerYieldsItsExifDate)
{
    struct Case
    {
        char const* name;
        char const* file;
        std::optional<CaptureDate> expected;
    };
    // As the expected values show, a blank original date, or one before 1900, gives no date at all
    // even though the file also holds a valid datetime.
    auto const cases = {
        Case { "jpeg original before datetime", "original.jpg", CaptureDate { 2023, 5, 12 } },
        Case { "png exif chunk", "original.png", CaptureDate { 2021, 3, 4 } },
        Case { "webp", "original.webp", CaptureDate { 2022, 7, 8 } },
        Case { "tiff", "original.tif", CaptureDate { 2019, 11, 12 } },
        Case { "heic original before datetime", "original.heic", CaptureDate { 2024, 2, 29 } },
        Case { "avif", "original.avif", CaptureDate { 2017, 9, 10 } },
        Case { "jpeg with datetime only", "only_datetime.jpg", CaptureDate { 2018, 8, 9 } },
        Case { "heic with datetime only", "only_datetime.heic", CaptureDate { 2016, 4, 5 } },
        Case { "blank original hides a valid datetime", "blank_original.jpg", std::nullopt },
        Case { "blank original with colons hides a valid datetime", "blank_colons_original.jpg",
               std::nullopt },
        Case { "original before 1900 hides a valid datetime", "early_original.jpg", std::nullopt },
        Case { "png without exif", "no_exif.png", std::nullopt },
        Case { "video", "video.mp4", std::nullopt },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Asserting that the fixture exists keeps a missing fixture from passing as a file with no
        // date.
        ASSERT_TRUE(std::filesystem::is_regular_file(capture_fixture(c.file))) << c.file;
        EXPECT_EQ(c.expected, read_exif_date(capture_fixture(c.file)));
    }
}

TEST_F(CaptureDateTest, DateSourcesAreTriedInOrderForEachFixture)
{
    struct Case
    {
        char const* name;
        char const* file;
        std::optional<std::string> capture_time;
        ResolvedDate expected;
    };
    // Exif wins even over a full capture time. A blank or too early Exif date leaves the capture
    // time to decide, a damaged file still takes the capture time, and an empty or unreadable
    // capture time falls back.
    auto const cases = {
        Case { "exif wins over the capture time",
               "original.jpg",
               "2001-02-03T04:05:06Z",
               { { 2023, 5, 12 }, DateSource::Exif } },
        Case { "exif without capture time",
               "original.heic",
               std::nullopt,
               { { 2024, 2, 29 }, DateSource::Exif } },
        Case { "datetime alone is exif",
               "only_datetime.jpg",
               "2001-02-03",
               { { 2018, 8, 9 }, DateSource::Exif } },
        Case { "webp exif", "original.webp", "2001-02-03", { { 2022, 7, 8 }, DateSource::Exif } },
        Case { "tiff exif", "original.tif", std::nullopt, { { 2019, 11, 12 }, DateSource::Exif } },
        Case { "png exif", "original.png", std::nullopt, { { 2021, 3, 4 }, DateSource::Exif } },
        Case { "blank original falls to the capture time",
               "blank_original.jpg",
               "2024-01-01T00:30:00+01:00",
               { { 2024, 1, 1 }, DateSource::CaptureTime } },
        Case { "blank original without capture time falls back",
               "blank_original.jpg",
               std::nullopt,
               { FALLBACK, DateSource::Received } },
        Case { "early original falls to the capture time",
               "early_original.jpg",
               "2022-10-11",
               { { 2022, 10, 11 }, DateSource::CaptureTime } },
        Case { "video uses the capture time",
               "video.mp4",
               "2023-05-12T10:00:00",
               { { 2023, 5, 12 }, DateSource::CaptureTime } },
        Case { "video without capture time falls back",
               "video.mp4",
               std::nullopt,
               { FALLBACK, DateSource::Received } },
        Case { "empty capture time falls back", "no_exif.png", "", { FALLBACK, DateSource::Received } },
        Case { "unusable capture time falls back",
               "no_exif.png",
               "yesterday",
               { FALLBACK, DateSource::Received } },
        Case { "damaged file uses the capture time",
               "truncated.jpg",
               "2020-06-07",
               { { 2020, 6, 7 }, DateSource::CaptureTime } },
        Case { "missing file falls back",
               "does-not-exist.jpg",
               std::nullopt,
               { FALLBACK, DateSource::Received } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, resolve_capture_date(capture_fixture(c.file), c.capture_time, FALLBACK));
    }
}

TEST_F(CaptureDateTest, CaptureTimeGivesTheDateAsWrittenOrThroughThePrefix)
{
    struct Case
    {
        char const* name;
        char const* capture_time;
        std::optional<CaptureDate> expected; // none: the fallback
    };
    // An offset is never applied: 2024-01-01T00:30:00+01:00 is 2023-12-31 in UTC, yet it gives
    // 2024-01-01. Only the full form reaches years before 1900. The 1850 cases that are not valid
    // RFC 3339 then go to the prefix reader, whose floor of 1900 rejects them, so only the
    // fallback is left. Similarly, the impossible 31 February is not valid RFC 3339 but passes the
    // prefix reader, which does not check days against months. 1850 has no 29 February, while 1848
    // does.
    auto const cases = {
        Case { "positive offset is not converted", "2024-01-01T00:30:00+01:00", CaptureDate { 2024, 1, 1 } },
        Case { "negative offset is not converted", "2023-12-31T23:30:00-05:00",
               CaptureDate { 2023, 12, 31 } },
        Case { "utc with fraction", "2023-05-12T10:11:12.123456Z", CaptureDate { 2023, 5, 12 } },
        Case { "lower-case separator and zone", "1850-06-01t10:00:00z", CaptureDate { 1850, 6, 1 } },
        Case { "rfc 3339 has no year floor", "1850-06-01T00:00:00Z", CaptureDate { 1850, 6, 1 } },
        Case { "year zero", "0000-01-01T00:00:00Z", CaptureDate { 0, 1, 1 } },
        Case { "leap day", "1848-02-29T12:00:00+00:00", CaptureDate { 1848, 2, 29 } },
        Case { "date only goes through the prefix", "2023-05-12", CaptureDate { 2023, 5, 12 } },
        Case { "no offset goes through the prefix", "2023-05-12T10:00:00", CaptureDate { 2023, 5, 12 } },
        Case { "impossible day goes through the prefix", "2023-02-31T10:00:00Z",
               CaptureDate { 2023, 2, 31 } },
        Case { "exif form goes through the prefix", "2023:05:12 10:11:12", CaptureDate { 2023, 5, 12 } },
        Case { "date only before 1900", "1850-06-01", std::nullopt },
        Case { "no leap day in 1850", "1850-02-29T12:00:00Z", std::nullopt },
        Case { "hour 24", "1850-06-01T24:00:00Z", std::nullopt },
        Case { "leap second", "1850-06-30T23:59:60Z", std::nullopt },
        Case { "offset hour 24", "1850-06-01T10:00:00+24:00", std::nullopt },
        Case { "offset without colon", "1850-06-01T10:00:00+0100", std::nullopt },
        Case { "empty fraction", "1850-06-01T10:00:00.Z", std::nullopt },
        Case { "text after the zone", "1850-06-01T10:00:00Z ", std::nullopt },
        Case { "space before the text", " 1850-06-01T10:00:00Z", std::nullopt },
        Case { "one-digit month", "1850-6-01T10:00:00Z", std::nullopt },
        Case { "empty", "", std::nullopt },
        Case { "words", "last tuesday", std::nullopt },
    };
    // A video fixture without Exif data, so the capture time alone decides.
    auto const no_exif = capture_fixture("video.mp4");
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A case that expects none has to end at the fallback with source Received.
        auto const expected = c.expected ? ResolvedDate { *c.expected, DateSource::CaptureTime }
                                         : ResolvedDate { FALLBACK, DateSource::Received };
        EXPECT_EQ(expected, resolve_capture_date(no_exif, c.capture_time, FALLBACK));
    }
    EXPECT_EQ((ResolvedDate { FALLBACK, DateSource::Received }),
              resolve_capture_date(no_exif, std::nullopt, FALLBACK));
}

TEST(ParseDatePrefixTest, AcceptsOnlyAWellFormedLeadingDate)
{
    struct Case
    {
        char const* name;
        std::string text;
        std::optional<CaptureDate> expected;
    };
    // Per these cases the reader looks at the first ten bytes after trimming ASCII and Unicode
    // white space. Four digits for the year are followed by a colon or hyphen, a month from two
    // bytes and a day from two bytes, while byte 7 itself is not examined. Month and day may take
    // a plus sign but not a minus sign, must lie in 1 to 12 and 1 to 31, and the year must be 1900
    // or later. A one-digit month or day shifts the bytes, so that field no longer holds two
    // digits.
    auto const cases = {
        Case { "exif colons", "2023:05:12", CaptureDate { 2023, 5, 12 } },
        Case { "hyphens", "2023-05-12", CaptureDate { 2023, 5, 12 } },
        Case { "byte 7 is not examined", "2023-05/12", CaptureDate { 2023, 5, 12 } },
        Case { "time and offset ignored", "2023-05-12T10:11:12+02:00", CaptureDate { 2023, 5, 12 } },
        Case { "anything after byte 10", "2023-05-12garbage", CaptureDate { 2023, 5, 12 } },
        Case { "ascii white space trimmed", " \t2023-05-12\r\n", CaptureDate { 2023, 5, 12 } },
        Case { "unicode white space trimmed", "\u00a0\u30002023-05-12\u2029", CaptureDate { 2023, 5, 12 } },
        Case { "day not checked against the month", "2023-02-31", CaptureDate { 2023, 2, 31 } },
        Case { "year floor", "1900-01-01", CaptureDate { 1900, 1, 1 } },
        Case { "plus sign and one digit in the month", "2023-+5-12", CaptureDate { 2023, 5, 12 } },
        Case { "plus sign and one digit in the day", "2023-05-+7", CaptureDate { 2023, 5, 7 } },
        Case { "last day and month", "9999-12-31", CaptureDate { 9999, 12, 31 } },
        Case { "slash at byte 4", "2023/05/12", std::nullopt },
        Case { "before 1900", "1899-12-31", std::nullopt },
        Case { "month 13", "2023-13-01", std::nullopt },
        Case { "month 0", "2023-00-10", std::nullopt },
        Case { "day 0", "2023-05-00", std::nullopt },
        Case { "day 32", "2023-05-32", std::nullopt },
        Case { "one-digit month", "2023-5-12", std::nullopt },
        Case { "one-digit day", "2023-05-1", std::nullopt },
        Case { "one-digit day with padding", "  2023-05-1  ", std::nullopt },
        Case { "one-digit month with padding", "\t2023-5-12\n", std::nullopt },
        Case { "before 1900 with padding", " 1899-12-31 ", std::nullopt },
        Case { "signed year", "+202-05-12", std::nullopt },
        Case { "negative year", "-202-05-12", std::nullopt },
        Case { "minus sign in the month", "2023--5-12", std::nullopt },
        Case { "two-byte character at byte 7", "2023-05\u00b712", std::nullopt },
        Case { "full-width digits", "\uff12\uff10\uff12\uff13-05-12", std::nullopt },
        Case { "empty", "", std::nullopt },
        Case { "white space only", " \u3000 \t          ", std::nullopt },
        Case { "nul bytes", std::string(10, '\0'), std::nullopt },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, parse_date_prefix(c.text));
    }
}

// Files that are not pictures, and paths that are no readable file at all, have to give no date.
TEST_F(CaptureDateTest, DamagedFilesGiveNoDateAndNoLibraryOutput)
{
    ASSERT_TRUE(write_file(dir_ / "empty.jpg", ""));
    ASSERT_TRUE(write_file(dir_ / "text.jpg", "2023:05:12 10:11:12 is not a picture"));
    // A file named "-" checks that the name is opened as a path and not taken as standard input.
    ASSERT_TRUE(write_file(dir_ / "-", "a name that must not mean standard input"));
    auto const cases = {
        capture_fixture("truncated.jpg"),
        capture_fixture("garbage_exif.jpg"),
        capture_fixture("overlong_directory.jpg"),
        capture_fixture("bad_offset.heic"),
        dir_ / "empty.jpg",
        dir_ / "text.jpg",
        dir_ / "-",
        dir_ / "missing.jpg",
        dir_,
    };
    ::testing::internal::CaptureStderr();
    // Standard error is captured around these reads, so any message from the Exif library makes
    // the test fail.
    for (auto const& path : cases)
    {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(std::nullopt, read_exif_date(path));
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// Every prefix of every container, as an interrupted transfer would leave it, and every single byte
// of the first kilobyte inverted: no crash, no exception, and a date only when it is the real one.
// The Exif item of a HEIF file is read whole; one that announces more than the bound is not read
// for its date. exiftool writes the items: a long UserComment makes the item as large as asked.
TEST_F(CaptureDateTest, HeifExifItemLargerThanTheBoundGivesNoDate)
{
    // A missing exiftool fails the test instead of skipping it, so the bound cannot go untested
    // unnoticed.
    if (!tessaron::testing::have_program("exiftool"))
    {
        FAIL() << "exiftool is missing (tools/packages.txt)";
    }
    struct Case
    {
        char const* name;
        std::size_t comment;
        std::optional<CaptureDate> expected;
    };
    // The comment length is chosen relative to MAX_HEIF_EXIF_ITEM; the case within the bound keeps
    // 4096 below it to leave room for the rest of the item.
    auto const cases = std::vector<Case>{
        { "well within the bound", 200'000, CaptureDate{ 2024, 2, 29 } },
        { "just within the bound", MAX_HEIF_EXIF_ITEM - 4096, CaptureDate{ 2024, 2, 29 } },
        { "past the bound", MAX_HEIF_EXIF_ITEM + 1, std::nullopt },
        { "far past the bound", 3 * MAX_HEIF_EXIF_ITEM, std::nullopt },
    };
    // The unchanged fixture has to read first, so a missing date further on can only come from the
    // size of the item.
    ASSERT_EQ((CaptureDate{ 2024, 2, 29 }), read_exif_date(capture_fixture("original.heic")));
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one case's comment never adds to the next.
        auto const file = dir_ / "big.heic";
        std::filesystem::copy_file(capture_fixture("original.heic"), file,
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream{ dir_ / "comment.txt", std::ios::binary } << std::string(c.comment, 'x');
        // exiftool takes the UserComment value from the named file and rewrites the copy in place.
        tessaron::testing::run_command("exiftool -q -overwrite_original '-UserComment<=" +
                                       (dir_ / "comment.txt").string() + "' " + file.string());
        // A file larger than the comment shows that exiftool did write it, so a missing date is
        // not simply an unchanged file.
        ASSERT_GT(std::filesystem::file_size(file), c.comment);
        EXPECT_EQ(c.expected, read_exif_date(file));
    }
}

TEST_F(CaptureDateTest, CutAndCorruptedCopiesNeverCrash)
{
    // For each fixture there is one read for every prefix, from 0 bytes up to one byte short, then
    // one for each of the first bytes up to 1024, each inverted in a fresh copy.
    auto const sources = { "original.jpg", "original.png", "original.webp", "original.tif", "original.heic" };
    for (auto const* source : sources)
    {
        SCOPED_TRACE(source);
        auto const bytes = read_file(capture_fixture(source));
        ASSERT_TRUE(bytes);
        auto const real = read_exif_date(capture_fixture(source));
        ASSERT_TRUE(real);
        auto const copy = dir_ / source;
        for (auto length = std::size_t { 0 }; length < bytes->size(); ++length)
        {
            ASSERT_TRUE(write_file(copy, std::string_view { *bytes }.substr(0, length)));
            auto const got = read_exif_date(copy);
            // A cut copy may lose its date but must never give a different one.
            EXPECT_TRUE(!got || got == real) << "cut at " << length;
        }
        auto const flips = std::min<std::size_t>(bytes->size(), 1024);
        for (auto at = std::size_t { 0 }; at < flips; ++at)
        {
            auto changed = *bytes;
            changed[at] = static_cast<char>(~changed[at]);
            ASSERT_TRUE(write_file(copy, changed));
            // An inverted byte may give any result; only that the read returns without crashing or
            // throwing is checked, and the cast discards the nodiscard value.
            static_cast<void>(read_exif_date(copy));
        }
    }
}

// Uploads are filed on a pool of threads, each reading its own file.
TEST_F(CaptureDateTest, ThreadsReadFilesAtTheSameTime)
{
    auto const files = std::vector<std::pair<char const*, CaptureDate>> {
        { "original.jpg", { 2023, 5, 12 } },  { "original.png", { 2021, 3, 4 } },
        { "original.webp", { 2022, 7, 8 } },  { "original.tif", { 2019, 11, 12 } },
        { "original.heic", { 2024, 2, 29 } }, { "original.avif", { 2017, 9, 10 } },
    };
    auto wrong = std::atomic<int> { 0 };
    auto threads = std::vector<std::thread> {};
    // 8 threads of 30 rounds each make 240 reads. The index (t + round) % 6 starts each thread at
    // another file, so different files are read at the same time.
    for (auto t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (auto round = 0; round < 30; ++round)
                {
                    auto const& [file, expected] = files[static_cast<std::size_t>(t + round) % files.size()];
                    if (read_exif_date(capture_fixture(file)) != expected)
                    {
                        ++wrong;
                    }
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    // The threads have all been joined, so the counter holds every miss.
    EXPECT_EQ(0, wrong.load());
}

TEST(CalendarDateTest, LocalDateUsesTheLocalOffsetAndUtcDateDoesNot)
{
    // 2024-01-01 10:30:00 UTC
    auto const instant = std::chrono::system_clock::time_point { std::chrono::seconds { 1704105000 } };
    struct Case
    {
        char const* name;
        char const* tz;
        CaptureDate expected;
    };
    // In POSIX TZ strings the sign is inverted, so XXX-14 lies 14 hours east of UTC. From 10:30
    // UTC that gives 00:30 on 2 January, and twelve hours west gives 22:30 on 31 December.
    auto const cases = {
        Case { "fourteen hours east", "XXX-14", { 2024, 1, 2 } },
        Case { "twelve hours west", "YYY+12", { 2023, 12, 31 } },
        Case { "utc", "UTC0", { 2024, 1, 1 } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            // tzset makes the C library read TZ again. After the guard restores the variable at
            // the end of this block, the second tzset brings back the zone the process had before.
            auto const tz = tessaron::testing::EnvGuard { "TZ", c.tz };
            ::tzset();
            EXPECT_EQ(c.expected, local_date(instant));
            EXPECT_EQ((CaptureDate { 2024, 1, 1 }), utc_date(instant));
        }
        ::tzset();
    }
    // One second before 1970 gives 31 December 1969, so times before 1970 are counted back across
    // the day boundary.
    EXPECT_EQ((CaptureDate { 1969, 12, 31 }),
              utc_date(std::chrono::system_clock::time_point { std::chrono::seconds { -1 } }));
}

} // namespace
} // namespace tessaron
