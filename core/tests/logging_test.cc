/*
 * Tests the log line format, the escaping of text that comes from outside, the level filter and
 * the capture that tests use to see log events. format_line turns an Event (time, level, target,
 * message, fields) into one line, and the cases compare whole lines so every separator is checked.
 * Filter decides from the target which levels pass, and Capture records events that a filter would
 * drop.
 */
#include "logging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::log
{
namespace
{

TEST(LoggingTest, LineFormHasUtcMicrosecondsPaddedLevelAndFields)
{
    // The 1234567 ns part is shown as microseconds cut off, 001234, not rounded to 001235.
    auto const time = std::chrono::sys_days{ std::chrono::year{ 2026 } / 2 / 26 } + std::chrono::hours{ 14 } +
                      std::chrono::minutes{ 3 } + std::chrono::seconds{ 7 } + std::chrono::nanoseconds{ 1234567 };
    auto const event = Event{ std::chrono::time_point_cast<std::chrono::system_clock::duration>(time), Level::Info,
                              "tessaron_core::config", "migrated data directory",
                              { field("from", "/a b"), quoted("path", "C:\\x\"y"), field("n", 5) } };
    // field writes its value as it is, space included; quoted wraps it in quotes and escapes
    // backslash and quote.
    EXPECT_EQ("2026-02-26T14:03:07.001234Z  INFO tessaron_core::config: migrated data directory from=/a b "
              "path=\"C:\\\\x\\\"y\" n=5",
              format_line(event));
    auto warn = event;
    warn.level = Level::Warn;
    // With no fields the line ends at the message, with no trailing space.
    warn.fields.clear();
    EXPECT_EQ("2026-02-26T14:03:07.001234Z  WARN tessaron_core::config: migrated data directory", format_line(warn));
}

TEST(LoggingTest, OutsideTextStaysOnItsLineWithoutControlCharacters)
{
    struct Case
    {
        char const* name;
        std::string text;
        char const* written;
    };
    auto const cases = std::vector<Case>{
        { "forged line", "boom\n2026-02-26T14:03:07.000000Z ERROR tessaron_core: forged",
          "boom\\n2026-02-26T14:03:07.000000Z ERROR tessaron_core: forged" },
        { "carriage return and tab", "a\rb\tc", "a\\rb\\tc" },
        { "terminal colour", "\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m" },
        { "NUL, bell and DEL", std::string{ "a\0b\x07" "c\x7f", 6 }, "a\\u{0}b\\u{7}c\\u{7f}" },
        { "C1 controls in UTF-8", "next\u0085line\u009b31m", "next\\u{85}line\\u{9b}31m" },
        { "Unicode separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c" },
        { "ordinary text is kept", "Pixel 7 \u00e4\u20ac \\ \"x\"", "Pixel 7 \u00e4\u20ac \\ \"x\"" },
        { "invalid UTF-8 is kept", "\xff\xc2", "\xff\xc2" },
    };
    auto const time = std::chrono::sys_days{ std::chrono::year{ 2026 } / 2 / 26 };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The same text serves as target, message, field key and field value, so each place must
        // escape it the same way.
        auto const event = Event{ time, Level::Warn, c.text, c.text, { field(c.text, c.text) } };
        auto const line = format_line(event);
        auto const w = std::string{ c.written };
        EXPECT_EQ("2026-02-26T00:00:00.000000Z  WARN " + w + ": " + w + " " + w + "=" + w, line);
    }
}

TEST(LoggingTest, FilterPicksTheMostSpecificDirective)
{
    auto const def = Filter::default_filter();
    EXPECT_TRUE(def.enabled(Level::Info, "tessaron_core::server"));
    EXPECT_FALSE(def.enabled(Level::Debug, "tessaron_core::server"));
    EXPECT_FALSE(def.enabled(Level::Info, "avahi"));
    EXPECT_TRUE(def.enabled(Level::Warn, "avahi"));

    // The most specific matching directive wins: storage falls under tessaron_core=debug, and mdns
    // is off even for errors. tessaron_corex matches no module prefix, so it gets the global warn.
    auto const f = Filter::parse("warn,tessaron_core=debug,tessaron_core::mdns=off");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Debug, "tessaron_core::storage"));
    EXPECT_FALSE(f->enabled(Level::Error, "tessaron_core::mdns"));
    EXPECT_FALSE(f->enabled(Level::Info, "tessaron_corex"));
    // An unknown level name makes the whole directive string fail to parse.
    EXPECT_FALSE(Filter::parse("x=loud"));
}

TEST(LoggingTest, CaptureSeesEventsTheFilterDrops)
{
    // Debug is below what the default filter passes, yet the capture must still hold the event.
    auto const capture = Capture{};
    debug("tessaron_core::storage", "rename failed, copying instead", { field("error", "EXDEV") });
    auto const events = capture.with_message("rename failed, copying instead");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(Level::Debug, events[0].level);
    EXPECT_EQ("EXDEV", field_value(events[0], "error"));
}

} // namespace
} // namespace tessaron::log
