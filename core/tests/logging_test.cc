#include "logging.h"

#include <gtest/gtest.h>

namespace tessaron::log
{
namespace
{

TEST(LoggingTest, LineFormHasUtcMicrosecondsPaddedLevelAndFields)
{
    auto const time = std::chrono::sys_days{ std::chrono::year{ 2026 } / 2 / 26 } + std::chrono::hours{ 14 } +
                      std::chrono::minutes{ 3 } + std::chrono::seconds{ 7 } + std::chrono::nanoseconds{ 1234567 };
    auto const event = Event{ std::chrono::time_point_cast<std::chrono::system_clock::duration>(time), Level::Info,
                              "tessaron_core::config", "migrated data directory",
                              { field("from", "/a b"), quoted("path", "C:\\x\"y"), field("n", 5) } };
    EXPECT_EQ("2026-02-26T14:03:07.001234Z  INFO tessaron_core::config: migrated data directory from=/a b "
              "path=\"C:\\\\x\\\"y\" n=5",
              format_line(event));
    auto warn = event;
    warn.level = Level::Warn;
    warn.fields.clear();
    EXPECT_EQ("2026-02-26T14:03:07.001234Z  WARN tessaron_core::config: migrated data directory", format_line(warn));
}

TEST(LoggingTest, FilterPicksTheMostSpecificDirective)
{
    auto const def = Filter::default_filter();
    EXPECT_TRUE(def.enabled(Level::Info, "tessaron_core::server"));
    EXPECT_FALSE(def.enabled(Level::Debug, "tessaron_core::server"));
    EXPECT_FALSE(def.enabled(Level::Info, "avahi"));
    EXPECT_TRUE(def.enabled(Level::Warn, "avahi"));

    auto const f = Filter::parse("warn,tessaron_core=debug,tessaron_core::mdns=off");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Debug, "tessaron_core::storage"));
    EXPECT_FALSE(f->enabled(Level::Error, "tessaron_core::mdns"));
    EXPECT_FALSE(f->enabled(Level::Info, "tessaron_corex"));
    EXPECT_FALSE(Filter::parse("x=loud"));
}

TEST(LoggingTest, CaptureSeesEventsTheFilterDrops)
{
    auto const capture = Capture{};
    debug("tessaron_core::storage", "rename failed, copying instead", { field("error", "EXDEV") });
    auto const events = capture.with_message("rename failed, copying instead");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(Level::Debug, events[0].level);
    EXPECT_EQ("EXDEV", field_value(events[0], "error"));
}

} // namespace
} // namespace tessaron::log
