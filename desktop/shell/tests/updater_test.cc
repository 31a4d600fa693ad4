/*
 * Tests the periodic update loop and the manual check against a Script that stands in for time,
 * transfer state and the check itself. Each coroutine is spawned on Script's io_context and run to
 * completion or until the wait limit stops the context. Tests then compare the recorded wait
 * durations, how many waits had passed at each check, log events and the messages produced.
 */
#include "updater.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "logging.h"

namespace tessaron::desktop
{
namespace
{

using std::chrono::seconds;

// The periodic task's clock and world, scripted: every wait is recorded and passes at once; after
// `max_waits` waits the loop is stopped (the task then waits for ever and is dropped with the
// io_context).
struct Script
{
    net::io_context context;
    std::vector<seconds> waits;
    std::size_t max_waits = 0;
    std::deque<bool> receiving;     // answers of is_receiving, then false
    std::deque<UpdateCheckResult> results; // answers of the check, then up to date
    std::vector<std::size_t> checks_after_wait; // how many waits had passed at each check

    // The lambdas capture this, so the Script must outlive context.run(); each test keeps it on
    // its stack.
    UpdateTaskDeps deps()
    {
        return UpdateTaskDeps{
            .is_receiving =
                [this] {
                    if (receiving.empty())
                    {
                        return false;
                    }
                    auto const answer = receiving.front();
                    receiving.pop_front();
                    return answer;
                },
            .check = [this]() -> net::awaitable<UpdateCheckResult> {
                checks_after_wait.push_back(waits.size());
                if (results.empty())
                {
                    co_return UpdateCheckOutcome{};
                }
                auto result = std::move(results.front());
                results.pop_front();
                co_return result;
            },
            .wait = [this](seconds duration) -> net::awaitable<void> {
                waits.push_back(duration);
                // With max_waits left at 0, the first wait stops the loop; the manual tests rely
                // on never waiting at all.
                if (waits.size() >= max_waits)
                {
                    context.stop();
                    auto never = net::steady_timer{ context, net::steady_timer::time_point::max() };
                    co_await never.async_wait(net::use_awaitable);
                }
            },
        };
    }

    void run_periodic()
    {
        // Named first, as in the program: g++ 12 destroys a temporary passed to a coroutine twice.
        auto scripted = deps();
        net::co_spawn(context, run_periodic_update_check(std::move(scripted)), [](std::exception_ptr) {});
        context.run();
    }

    // value() throws if the completion handler never ran, which turns a coroutine that never
    // finished into a test failure.
    UpdateMessage run_manual()
    {
        auto out = std::optional<UpdateMessage>{};
        auto scripted = deps();
        net::co_spawn(context, manual_update_message(std::move(scripted)), [&](std::exception_ptr error, UpdateMessage message) {
            EXPECT_FALSE(error);
            out = std::move(message);
        });
        context.run();
        return out.value();
    }
};

// Trace: wait 90, idle, check 1 fails, wait 21600; busy, wait 600; busy, wait 600; idle, check 2
// after 4 waits, up to date, wait 21600; idle, check 3 after 5 waits installs, wait 21600, the
// sixth wait, stops. A failed check still waits the full 21600 seconds.
TEST(UpdaterTest, PeriodicCheckWaitsAsScheduled)
{
    auto script = Script{};
    script.max_waits = 6;
    script.receiving = { false, true, true, false, false };
    script.results = { Unexpected{ std::string{ "download from https://x failed: boom" } }, UpdateCheckOutcome{},
                       UpdateCheckOutcome{ .kind = UpdateCheckOutcome::Kind::Installed, .version = "0.2.0" } };
    auto const log = log::Capture{};

    script.run_periodic();

    EXPECT_EQ((std::vector<seconds>{ seconds{ 90 }, seconds{ 21600 }, seconds{ 600 }, seconds{ 600 }, seconds{ 21600 },
                                     seconds{ 21600 } }),
              script.waits);
    EXPECT_EQ((std::vector<std::size_t>{ 1, 4, 5 }), script.checks_after_wait);
    auto const failed = log.with_message("update check failed");
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(log::Level::Warn, failed[0].level);
    EXPECT_EQ("tessaron_desktop_lib", failed[0].target);
    EXPECT_EQ("download from https://x failed: boom", log::field_value(failed[0], "error"));
    auto const none = log.with_message("no update available");
    ASSERT_EQ(1u, none.size());
    EXPECT_EQ(log::Level::Debug, none[0].level);
    auto const installed = log.with_message("update installed");
    ASSERT_EQ(1u, installed.size());
    EXPECT_EQ("0.2.0", log::field_value(installed[0], "version"));
}

// While a transfer is running, the loop retries every 600 seconds after the first 90-second wait
// and never checks.
TEST(UpdaterTest, TransferThatNeverEndsKeepsThePeriodicCheckWaiting)
{
    auto script = Script{};
    script.max_waits = 20;
    script.receiving = std::deque<bool>(100, true);

    script.run_periodic();

    auto expected = std::vector<seconds>(20, seconds{ 600 });
    expected.front() = seconds{ 90 };
    EXPECT_EQ(expected, script.waits);
    EXPECT_TRUE(script.checks_after_wait.empty());
}

// A busy device yields update.busy with no check run. Every other case runs exactly one check, and
// none of the four waits.
TEST(UpdaterTest, ManualCheckMessagesInBothLanguages)
{
    struct Case
    {
        char const* name;
        bool receiving;
        UpdateCheckResult result;
        char const* key;
        framework::MessageKind kind;
        char const* english;
        char const* german;
        bool checked;
    };
    auto const cases = std::vector<Case>{
        { "busy", true, UpdateCheckOutcome{}, "update.busy", framework::MessageKind::Info,
          "A device is being backed up right now. Please try again afterwards.",
          "Gerade wird ein Ger\u00e4t gesichert. Bitte danach noch einmal versuchen.", false },
        { "failed", false, Unexpected{ std::string{ "TESSARON_UPDATE_ENDPOINT: Bad scheme" } }, "update.failed",
          framework::MessageKind::Error, "Update check failed: TESSARON_UPDATE_ENDPOINT: Bad scheme",
          "Update-Pr\u00fcfung fehlgeschlagen: TESSARON_UPDATE_ENDPOINT: Bad scheme", true },
        { "up to date", false, UpdateCheckOutcome{}, "update.up_to_date", framework::MessageKind::Info,
          "Tessaron 0.1.3 is up to date.", "Tessaron 0.1.3 ist aktuell.", true },
        { "installer start returned", false,
          UpdateCheckOutcome{ .kind = UpdateCheckOutcome::Kind::Installed, .version = "0.2.0" }, "update.installing",
          framework::MessageKind::Info, "Version 0.2.0 is being installed.", "Version 0.2.0 wird installiert.", true },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto script = Script{};
        script.receiving = { c.receiving };
        script.results = { c.result };
        auto const log = log::Capture{};

        auto const message = script.run_manual();

        // The English and German texts come from the key and the result, rendered through
        // update_message_text.
        EXPECT_EQ(c.key, message.key);
        EXPECT_EQ(c.kind, message.kind);
        EXPECT_EQ(c.english, update_message_text(message, Language::English));
        EXPECT_EQ(c.german, update_message_text(message, Language::German));
        EXPECT_EQ(c.checked ? 1u : 0u, script.checks_after_wait.size());
        EXPECT_TRUE(script.waits.empty());
        EXPECT_TRUE(log.events().empty()); // the manual check writes nothing of its own
    }
}

} // namespace
} // namespace tessaron::desktop
