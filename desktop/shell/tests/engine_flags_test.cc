#include "framework/qt/engine_flags.h"

#include <gtest/gtest.h>

namespace tessaron::desktop::framework::qt
{
namespace
{

// Every spelling in which the engine's parser takes a debugging switch on Linux ("--" or "-", a
// value after "=", the quotes Qt strips), and the ones it takes elsewhere ("/", another case), is
// dropped; every other argument stays as Qt reads it.
TEST(EngineFlagsTest, DebuggingSwitchesGoInEverySpellingAndTheRestStays)
{
    struct Case
    {
        char const* name;
        char const* flags;
        char const* kept;
    };
    auto const cases = std::vector<Case>{
        { "two dashes", "--remote-debugging-port=9222", "" },
        { "one dash", "-remote-debugging-port=9222", "" },
        { "slash", "/remote-debugging-port=9222", "" },
        { "upper case", "--REMOTE-Debugging-Port=9222", "" },
        { "without a value", "--remote-debugging-port", "" },
        { "pipe", "--remote-debugging-pipe", "" },
        { "pipe with a value", "-remote-debugging-pipe=cbor", "" },
        { "address", "--remote-debugging-address=0.0.0.0", "" },
        { "quoted name", "\"--remote-debugging-port\"=9222", "" },
        { "quotes inside the name", "--remote-\"debugging\"-port=9222", "" },
        { "quoted with a space", "\"-remote-debugging-port=9222 \" --disable-gpu", "--disable-gpu" },
        { "among others", "--disable-gpu -remote-debugging-port=1 --lang=de", "--disable-gpu --lang=de" },
        { "after the end of switches", "-- --remote-debugging-port=1", "--" },
        { "runs of spaces", "  --a   --b  ", "--a --b" },
        { "an argument with a space stays one", "\"--user-agent=a b\" --c", "\"--user-agent=a b\" --c" },
        { "similar names stay", "--remote-allow-origins=* --debugging --remote-debug",
          "--remote-allow-origins=* --debugging --remote-debug" },
        { "nothing", "", "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const kept = engine_flags_without_debugging(c.flags);
        EXPECT_EQ(c.kept, kept);
        // What is left is read back by Qt's rule to the same arguments.
        for (auto const& argument : split_engine_flags(kept))
        {
            EXPECT_FALSE(is_debugging_switch(argument)) << argument;
        }
    }
    EXPECT_EQ((std::vector<std::string>{ "--a=b c", "", "--d" }), split_engine_flags("\"--a=b c\" \"\" --d"));
}

} // namespace
} // namespace tessaron::desktop::framework::qt
