/*
 * Checks the paired-device registry: loading and saving a JSON array of device records, pairing
 * devices under unique folder names, finding and removing them by fingerprint, and formatting
 * pairing times. The fixture tests work on one file under a temporary directory from the base
 * fixture. Most tests change the registry through pair_device, remove_paired_device or
 * save_paired_devices, then reload with load_paired_devices to check that memory and disk agree.
 * Table-driven tests loop over cases with SCOPED_TRACE so that a failure names its case. The time
 * tests need no fixture, and one of them runs the date command to cross-check the calendar
 * arithmetic.
 */
#include "devices.h"
#include "logging.h"
#include "test_support.h"
#include "unicode.h"

#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace tessaron
{
namespace
{

using tessaron::testing::read_text;
using tessaron::testing::write_text;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction that does not end in 0, then "Z".
bool has_rfc3339_shape(std::string_view text)
{
    // Each 'd' stands for one digit and every other character must match exactly, so the text has
    // 19 fixed characters before the optional fraction and the final Z.
    constexpr auto pattern = std::string_view { "dddd-dd-ddTdd:dd:dd" };
    auto const digit = [](char c)
    {
        return c >= '0' && c <= '9';
    };
    // The +1 leaves room for the trailing Z, since shorter text cannot hold both the fixed part
    // and the Z.
    if (text.size() < pattern.size() + 1 || !text.ends_with('Z'))
    {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        if (pattern[i] == 'd' ? !digit(text[i]) : pattern[i] != text[i])
        {
            return false;
        }
    }
    // Everything between the seconds and the Z. For text ending in ".50Z" this is ".50", which is
    // rejected because it ends in 0.
    auto const fraction = text.substr(pattern.size(), text.size() - pattern.size() - 1);
    if (fraction.empty())
    {
        return true;
    }
    // A dot followed by one to nine digits, so at most nanosecond precision is accepted.
    return fraction.size() >= 2 && fraction.size() <= 10 && fraction[0] == '.' && fraction.back() != '0' &&
           std::all_of(fraction.begin() + 1, fraction.end(), digit);
}

class DevicesTest : public tessaron::testing::TempDirTest
{
protected:
    // Every test in the fixture reads and writes this one path, while tests that need a missing
    // parent folder build their own path from dir_.
    [[nodiscard]] std::filesystem::path file() const
    {
        return dir_ / "paired_devices.json";
    }
};

// A case with a count must load exactly that many devices. A case without one must fail as
// InvalidData with the given text somewhere in the message, so a fragment such as "missing field"
// is enough.
TEST_F(DevicesTest, LoadReadsEveryFormOfTheFile)
{
    auto const pixel = R"({"fingerprint":"fp1","display_name":"Pixel","folder_name":"Pixel","paired_at":""})";
    struct Case
    {
        char const* name;
        std::string text;
        std::optional<std::size_t> count; // none: the load fails with kind InvalidData
        std::string_view error = {};
    };
    // Key order does not matter, since the second device lists its keys backwards, and unknown
    // keys are ignored. All four keys must still appear exactly once as strings, and one bad
    // element fails the whole file instead of being skipped.
    auto const cases = std::vector<Case> {
        { "empty list", "[]", 0 },
        { "white space around", "\n [ ]\n\t", 0 },
        { "two devices",
          fmt::format("[{},{}]", pixel,
                      R"({"paired_at":"x","folder_name":"b","display_name":"","fingerprint":"fp2"})"),
          2 },
        { "unknown key ignored",
          R"([{"fingerprint":"f","display_name":"d","folder_name":"n","paired_at":"","colour":1}])", 1 },
        { "empty file", "", std::nullopt, "EOF while parsing a value" },
        { "text after the array", "[] []", std::nullopt, "trailing characters" },
        { "object at the top", R"({"devices":[]})", std::nullopt, "expected a sequence" },
        { "element not an object", R"(["fp1"])", std::nullopt,
          "invalid type: string \"fp1\", expected struct PairedDevice" },
        { "three of four keys", R"([{"fingerprint":"f","display_name":"d","folder_name":"n"}])", std::nullopt,
          "missing field `paired_at`" },
        { "no fingerprint", R"([{"display_name":"d","folder_name":"n","paired_at":""}])", std::nullopt,
          "missing field `fingerprint`" },
        { "key given twice",
          R"([{"fingerprint":"f","fingerprint":"g","display_name":"d","folder_name":"n","paired_at":""}])",
          std::nullopt, "duplicate field `fingerprint`" },
        { "number for a text", R"([{"fingerprint":5,"display_name":"d","folder_name":"n","paired_at":""}])",
          std::nullopt, "invalid type: integer `5`, expected a string" },
        { "null for a text", R"([{"fingerprint":"f","display_name":null,"folder_name":"n","paired_at":""}])",
          std::nullopt, "invalid type: null, expected a string" },
        { "one bad element among good ones", fmt::format("[{},{{}}]", pixel), std::nullopt, "missing field" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file, so nothing carries over from the previous case.
        write_text(file(), c.text);
        auto const loaded = load_paired_devices(file());
        if (c.count)
        {
            ASSERT_TRUE(loaded) << loaded.error().text;
            // The registry remembers the path it was loaded from, and a later save writes back to
            // that path.
            EXPECT_EQ(file(), loaded->path);
            EXPECT_EQ(*c.count, loaded->devices.size());
        }
        else
        {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(IoErrorKind::InvalidData, loaded.error().kind);
            EXPECT_NE(std::string::npos, loaded.error().text.find(c.error)) << loaded.error().text;
        }
    }
}

TEST_F(DevicesTest, DeviceWhoseFolderNameIsNoPlainFolderNameIsLeftOut)
{
    struct Case
    {
        char const* folder_name; // as written in the file, JSON escapes and all
        bool kept;
    };
    // Rejected names are empty, dot-only or absolute, contain a separator or parent step, a
    // drive-style colon or a control character including the C1 range. Dots inside a name, a
    // trailing space and a prefixed name like _CON are kept.
    auto const cases = std::vector<Case> {
        { "../escaped", false },
        { "..", false },
        { ".", false },
        { "", false },
        { "/tmp/absolute", false },
        { "a/../../x", false },
        { "a\\\\..\\\\..\\\\x", false }, // JSON escapes: a\..\..\x
        { "C:x", false },
        { "tab\\tinside", false },
        { "nul\\u0000inside", false },
        { "c1\\u0085control", false },
        { "Pixel 8", true },
        { "Gerät-2", true },
        { "..dots..", true },
        { "name ending in a space ", true },
        { "_CON", true },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.folder_name);
        // The bad device comes first and a good one second, so the load must skip only the bad
        // record and not fail. The doubled braces are literal braces in the format string.
        write_text(file(), fmt::format(R"([{{"fingerprint":"bad","display_name":"d","folder_name":"{}","paired_at":""}},)"
                                       R"({{"fingerprint":"good","display_name":"d","folder_name":"Pixel","paired_at":""}}])",
                                       c.folder_name));
        // The capture exists before the load so that the drop warning gets recorded.
        auto const capture = log::Capture {};
        auto const loaded = load_paired_devices(file());
        ASSERT_TRUE(loaded) << loaded.error().text;
        ASSERT_EQ(c.kept ? 2u : 1u, loaded->devices.size());
        // back() is the good device whether or not the first one was kept.
        EXPECT_EQ("good", loaded->devices.back().fingerprint);
        auto const warned = capture.with_message("dropping paired device with an unusable folder name");
        ASSERT_EQ(c.kept ? 0u : 1u, warned.size());
        if (!c.kept)
        {
            EXPECT_EQ(log::Level::Warn, warned[0].level);
            // The warning carries the dropped device's fingerprint as a field.
            EXPECT_EQ("bad", log::field_value(warned[0], "fingerprint").value_or(""));
        }
    }
}

TEST_F(DevicesTest, MissingFileIsAnEmptyRegistryOtherReadErrorsFail)
{
    // The data folder is missing too, and that still counts as an empty registry, not an error.
    auto const path = dir_ / "data" / "paired_devices.json";
    auto const loaded = load_paired_devices(path);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_TRUE(loaded->devices.empty());
    EXPECT_EQ(path, loaded->path);

    // A directory at the file's path makes reading fail for a reason other than content, so the
    // error kind must differ from InvalidData, which marks bad content.
    std::filesystem::create_directory(file());
    auto const folder = load_paired_devices(file());
    ASSERT_FALSE(folder);
    EXPECT_NE(IoErrorKind::InvalidData, folder.error().kind);
}

TEST_F(DevicesTest, SaveWritesTheIndentedFormByteForByteAndLoadsBack)
{
    // Both parent folders are absent, so the save must create them.
    auto registry = DeviceRegistry { .path = dir_ / "new" / "data" / "paired_devices.json", .devices = {} };
    ASSERT_TRUE(save_paired_devices(registry));
    // An empty list is written as [] on one line. Lists with entries use two-space indentation, a
    // fixed key order, escaped quotes, raw UTF-8 for non-ASCII text and no trailing newline.
    EXPECT_EQ("[]", read_text(registry.path));

    registry.devices = {
        { "fp-1", "Anas \"Pixel\"", "Anas _Pixel_", "2026-02-26T14:03:07Z" },
        { "fp-2", "", "Gerät", "2026-02-26T14:03:07.1234567Z" },
    };
    ASSERT_TRUE(save_paired_devices(registry));
    auto const text = read_text(registry.path);
    EXPECT_EQ("[\n"
              "  {\n"
              "    \"fingerprint\": \"fp-1\",\n"
              "    \"display_name\": \"Anas \\\"Pixel\\\"\",\n"
              "    \"folder_name\": \"Anas _Pixel_\",\n"
              "    \"paired_at\": \"2026-02-26T14:03:07Z\"\n"
              "  },\n"
              "  {\n"
              "    \"fingerprint\": \"fp-2\",\n"
              "    \"display_name\": \"\",\n"
              "    \"folder_name\": \"Gerät\",\n"
              "    \"paired_at\": \"2026-02-26T14:03:07.1234567Z\"\n"
              "  }\n"
              "]",
              text);
    auto const loaded = load_paired_devices(registry.path);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(registry.devices, loaded->devices);
    // Saving what was loaded must give the same bytes, so a load followed by a save loses nothing.
    ASSERT_TRUE(save_paired_devices(*loaded));
    EXPECT_EQ(text, read_text(registry.path));

    // The compact form keeps the same key order with no spaces.
    EXPECT_EQ(
        R"({"fingerprint":"fp-2","display_name":"","folder_name":"Gerät","paired_at":"2026-02-26T14:03:07.1234567Z"})",
        *json::dump_compact(serialize_paired_device(registry.devices[1])));
}

TEST_F(DevicesTest, PairingGivesEachDeviceAFolderNameOfItsOwn)
{
    // Display names are only trimmed. Folder names also collapse runs of white space into one
    // space, drop everything up to a slash and turn a colon into an underscore.
    struct Case
    {
        char const* name;
        std::vector<std::string_view> device_names;
        std::vector<std::string_view> folder_names;
        // Left empty when a case does not check display names.
        std::vector<std::string_view> display_names = {};
    };
    // Folder names are compared case-insensitively for ASCII letters only, and a colliding name
    // takes the lowest free suffix from -2 up. With three names differing only in ASCII case, the
    // second becomes -2. The third collides with the first and also with the second's -2, so it
    // takes -3. In the non-ASCII case the second name differs only in the case of Ä and stays
    // unsuffixed, while the third folds to the first and takes -2. Blank names, including
    // ideographic space, get an empty display name and the fallback folder name.
    auto const cases = std::vector<Case> {
        { "same name in other cases", { "Pixel", "pixel", "PIXEL" }, { "Pixel", "pixel-2", "PIXEL-3" } },
        { "a name that looks like a collision",
          { "Pixel", "Pixel", "Pixel-2" },
          { "Pixel", "Pixel-2", "Pixel-2-2" } },
        { "non-ASCII case counts", { "Ärger", "ärger", "ÄRGER" }, { "Ärger", "ärger", "ÄRGER-2" } },
        { "white space only", { " \t ", "\u3000" }, { "Gerät", "Gerät-2" }, { "", "" } },
        { "names are cleaned",
          { "  Anas   Pixel\t7 ", "a/b:c" },
          { "Anas Pixel 7", "b_c" },
          { "Anas   Pixel\t7", "a/b:c" } },
        { "the fallback name collides like any other",
          { "Gerät", "", "gerät" },
          { "Gerät", "Gerät-2", "gerät-3" } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // pair_device saves on every call, so the previous case's file is removed first.
        std::filesystem::remove(file());
        auto registry = DeviceRegistry { .path = file(), .devices = {} };
        for (std::size_t i = 0; i < c.device_names.size(); ++i)
        {
            auto const paired = pair_device(registry, fmt::format("fp{}", i), c.device_names[i]);
            ASSERT_TRUE(paired) << paired.error().text;
            EXPECT_EQ(c.folder_names[i], paired->folder_name);
            if (!c.display_names.empty())
            {
                EXPECT_EQ(c.display_names[i], paired->display_name);
            }
        }
        // Reloading shows that each pairing was written to disk and not only kept in memory.
        auto const loaded = load_paired_devices(file());
        ASSERT_TRUE(loaded) << loaded.error().text;
        EXPECT_EQ(registry.devices, loaded->devices);
    }
}

TEST_F(DevicesTest, PairingWritesTheFileAndItsFolderAndStampsTheTime)
{
    // The data folder does not exist yet, so pairing must create it when it saves.
    auto registry = DeviceRegistry { .path = dir_ / "data" / "paired_devices.json", .devices = {} };
    auto const paired = pair_device(registry, "fp", "Pixel 9");
    ASSERT_TRUE(paired) << paired.error().text;
    EXPECT_EQ("fp", paired->fingerprint);
    EXPECT_EQ("Pixel 9", paired->display_name);
    EXPECT_TRUE(has_rfc3339_shape(paired->paired_at)) << paired->paired_at;
    // These two checks test the helper itself: a fraction ending in 0 and a space in place of T
    // must both be rejected.
    EXPECT_FALSE(has_rfc3339_shape("2026-02-26T14:03:07.50Z"));
    EXPECT_FALSE(has_rfc3339_shape("2026-02-26 14:03:07Z"));
    auto const loaded = load_paired_devices(registry.path);
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_EQ(1u, loaded->devices.size());
    EXPECT_EQ(*paired, loaded->devices[0]);
}

TEST_F(DevicesTest, PairingAKnownFingerprintReturnsTheOldRecordAndWritesNothing)
{
    auto registry = DeviceRegistry { .path = file(), .devices = {} };
    auto const first = pair_device(registry, "fp", "Pixel");
    ASSERT_TRUE(first);
    // The marker shows whether the repeated pairing writes anything.
    write_text(file(), "marker");
    auto const again = pair_device(registry, "fp", "Ganz anders");
    ASSERT_TRUE(again);
    // The stored record is returned, and the new display name is ignored.
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(1u, registry.devices.size());
    EXPECT_EQ("marker", read_text(file()));
}

TEST_F(DevicesTest, NamesThatAreNotUtf8StillSave)
{
    auto registry = DeviceRegistry { .path = file(), .devices = {} };
    // 0xFF and a lead byte 0xC3 followed by a space are invalid UTF-8. Each becomes U+FFFD, and
    // the surrounding spaces are trimmed.
    auto const paired = pair_device(registry, "fp", " Pi\xffxel\xc3 ");
    ASSERT_TRUE(paired) << paired.error().text;
    EXPECT_EQ("Pi\uFFFDxel\uFFFD", paired->display_name);
    EXPECT_EQ("Pi\uFFFDxel\uFFFD", paired->folder_name);
    EXPECT_TRUE(unicode::is_valid_utf8(read_text(file())));
    // Saving again with the repaired record already in the registry must still succeed.
    ASSERT_TRUE(pair_device(registry, "fp2", "Zweites"));
}

TEST_F(DevicesTest, FindComparesFingerprintsExactly)
{
    auto registry = DeviceRegistry { .path = file(), .devices = {} };
    ASSERT_TRUE(pair_device(registry, "AbC", "one"));
    ASSERT_TRUE(pair_device(registry, "xyz", "two"));
    ASSERT_TRUE(find_paired_device(registry, "xyz"));
    EXPECT_EQ("two", find_paired_device(registry, "xyz")->display_name);
    // Lookup is exact, so a case change, a trailing space and an empty fingerprint all miss.
    EXPECT_FALSE(find_paired_device(registry, "abc"));
    EXPECT_FALSE(find_paired_device(registry, "AbC "));
    EXPECT_FALSE(find_paired_device(registry, ""));
}

TEST_F(DevicesTest, RemovalKeepsTheOrderAndFreesTheFolderName)
{
    auto registry = DeviceRegistry { .path = file(), .devices = {} };
    ASSERT_TRUE(pair_device(registry, "a", "Pixel"));
    ASSERT_TRUE(pair_device(registry, "b", "Pixel"));
    ASSERT_TRUE(pair_device(registry, "c", "Galaxy"));

    // The marker shows that removing an unknown fingerprint reports false without writing.
    write_text(file(), "marker");
    auto const unknown = remove_paired_device(registry, "zzz");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    EXPECT_EQ("marker", read_text(file()));

    auto const removed = remove_paired_device(registry, "a");
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_TRUE(*removed);
    auto loaded = load_paired_devices(file());
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_EQ(2u, loaded->devices.size());
    EXPECT_EQ("b", loaded->devices[0].fingerprint);
    EXPECT_EQ("c", loaded->devices[1].fingerprint);

    // The first device's folder name was freed, so the lower-case name no longer collides. The
    // next name collides with it and with the second device's -2 folder, so it takes -3.
    auto const again = pair_device(registry, "d", "pixel");
    ASSERT_TRUE(again);
    EXPECT_EQ("pixel", again->folder_name);
    auto const taken = pair_device(registry, "e", "Pixel");
    ASSERT_TRUE(taken);
    EXPECT_EQ("Pixel-3", taken->folder_name);

    for (auto const* fp : { "b", "c", "d", "e" })
    {
        ASSERT_TRUE(remove_paired_device(registry, fp));
    }
    // Removing every device leaves the one-line empty form.
    EXPECT_EQ("[]", read_text(file()));
}

TEST_F(DevicesTest, AFailedSaveReturnsTheErrorButMemoryKeepsTheChange)
{
    // A regular file where the folder must go makes creating the folder, and so the save, fail.
    write_text(dir_ / "blocker", "a file where the data folder must be");
    auto registry = DeviceRegistry { .path = dir_ / "blocker" / "paired_devices.json", .devices = {} };
    auto const paired = pair_device(registry, "fp", "Pixel");
    ASSERT_FALSE(paired);
    EXPECT_FALSE(paired.error().text.empty());
    // The device stays in memory even though the save failed.
    ASSERT_TRUE(find_paired_device(registry, "fp"));

    auto good = DeviceRegistry { .path = file(), .devices = {} };
    ASSERT_TRUE(pair_device(good, "fp", "Pixel"));
    // Pointing the saved registry at the blocked path makes only the removal's save fail, while
    // the file at the old path still holds the device.
    good.path = registry.path;
    auto const removed = remove_paired_device(good, "fp");
    ASSERT_FALSE(removed);
    EXPECT_FALSE(find_paired_device(good, "fp"));
    auto const on_disk = load_paired_devices(file());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(1u, on_disk->devices.size());
}

TEST(PairedAtTest, TimesAreWrittenInRfc3339WithTheShortestFraction)
{
    using namespace std::chrono;
    struct Case
    {
        char const* name;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::string_view text;
    };
    // Trailing zeros of the nanoseconds are dropped, leaving at most nine digits. Negative seconds
    // with positive nanoseconds count forward from that second, and years outside 0 to 9999 give
    // an empty string.
    auto const cases = std::vector<Case> {
        { "whole second", 1772114587, 0, "2026-02-26T14:03:07Z" },
        { "100 ns steps", 1772114587, 123456700, "2026-02-26T14:03:07.1234567Z" },
        { "half a second", 1772114587, 500000000, "2026-02-26T14:03:07.5Z" },
        { "one nanosecond", 1772114587, 1, "2026-02-26T14:03:07.000000001Z" },
        { "epoch", 0, 0, "1970-01-01T00:00:00Z" },
        { "before the epoch", -1, 900000000, "1969-12-31T23:59:59.9Z" },
        { "first moment of year 0", -62167219200, 0, "0000-01-01T00:00:00Z" },
        { "last moment of year 9999", 253402300799, 999999900, "9999-12-31T23:59:59.9999999Z" },
        { "year 10000", 253402300800, 0, "" },
        { "year -1", -62167219201, 0, "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, format_paired_at(sys_seconds { seconds { c.seconds } }, c.nanoseconds));
    }
    auto const now = system_clock::time_point { seconds { 1772114587 } + nanoseconds { 250000000 } };
    EXPECT_EQ("2026-02-26T14:03:07.25Z", format_paired_at(now));
    // The time-point overload splits with flooring: -250,000,000 ns becomes second -1 plus
    // 750,000,000 ns, which is .75 in the previous second.
    EXPECT_EQ("1969-12-31T23:59:59.75Z",
              format_paired_at(system_clock::time_point { -nanoseconds { 250000000 } }));
}

TEST(PairedAtTest, AgreesWithTheDateProgram)
{
    // Only whole seconds are checked. The expected text comes from the date command in UTC, cut at
    // its first newline.
    for (auto const seconds : { 951782400LL, 1772114587LL, 4102444799LL })
    {
        SCOPED_TRACE(seconds);
        auto const expected =
            tessaron::testing::run_command(fmt::format("date -u -d @{} +%Y-%m-%dT%H:%M:%SZ", seconds));
        EXPECT_EQ(expected.substr(0, expected.find('\n')),
                  format_paired_at(std::chrono::sys_seconds { std::chrono::seconds { seconds } }, 0));
    }
}

} // namespace
} // namespace tessaron
