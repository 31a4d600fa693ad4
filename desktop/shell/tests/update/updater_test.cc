/*
 * Tests the background update task through a scripted UpdateTaskDeps whose members are
 * is_receiving, check and wait. Script answers these from queues and records every wait and every
 * check. Its wait stops the io_context after max_waits, so context.run returns and the test can
 * compare the schedule. The backend tests swap in the program's own is_receiving, read from the
 * running backend's transfer status. SharedUpdateCheck is tested for merging concurrent callers,
 * and the last test drives real manual checks against an HTTPS server that never answers.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "logging.h"
#include "server/runtime.h"
#include "shell_test_support.h"
#include "update/update_test_support.h"

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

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
    // The lambdas in deps capture this, so a Script must outlive every coroutine spawned on its
    // context.
    net::io_context context;
    std::vector<seconds> waits;
    std::size_t max_waits = 0;
    std::deque<bool> receiving;     // answers of is_receiving, then false
    std::deque<UpdateCheckResult> results; // answers of the check, then up to date
    std::vector<std::size_t> checks_after_wait; // how many waits had passed at each check

    UpdateTaskDeps deps()
    {
        return UpdateTaskDeps{
            .is_receiving =
                [this] {
                    // An empty queue reports no transfer, so the loop always gets to check once
                    // the script runs out.
                    if (receiving.empty())
                    {
                        return false;
                    }
                    auto const answer = receiving.front();
                    receiving.pop_front();
                    return answer;
                },
            .check = [this]() -> net::awaitable<UpdateCheckResult> {
                // Records how many waits have passed before each check; for example, a value of 1
                // means the check ran right after the first wait.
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
                // At the limit the context is stopped and the coroutine parks on a timer set to
                // the latest time point. The loop therefore never resumes, and its frame is
                // destroyed with the context.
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
        // The periodic loop never ends normally, so its completion handler has nothing to check.
        net::co_spawn(context, run_periodic_update_check(std::move(scripted)), [](std::exception_ptr) {});
        context.run();
    }

    UpdateMessage run_manual()
    {
        auto out = std::optional<UpdateMessage>{};
        auto scripted = deps();
        // out is set only by this handler, so out.value() throws if the manual check never
        // completed.
        net::co_spawn(context, manual_update_message(std::move(scripted)), [&](std::exception_ptr error, UpdateMessage message) {
            EXPECT_FALSE(error);
            out = std::move(message);
        });
        context.run();
        return out.value();
    }
};

TEST(UpdaterTest, PeriodicCheckWaitsAsScheduled)
{
    auto script = Script{};
    // Traced: a first wait of 90 s. The check fails, so the next wait is 21600 s. Two waits of 600
    // s follow while a transfer runs. A check that finds nothing leads to 21600 s, and a check
    // that installs leads to a final 21600 s, so the checks come after 1, 4 and 5 waits.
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
    // Only the periodic loop logs. A failure is a warning carrying the error text, and "no update"
    // is a debug event.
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

TEST(UpdaterTest, TransferThatNeverEndsKeepsThePeriodicCheckWaiting)
{
    auto script = Script{};
    script.max_waits = 20;
    script.receiving = std::deque<bool>(100, true);

    script.run_periodic();

    // While a transfer runs, every wait after the initial 90 s is 600 s and no check ever runs.
    auto expected = std::vector<seconds>(20, seconds{ 600 });
    expected.front() = seconds{ 90 };
    EXPECT_EQ(expected, script.waits);
    EXPECT_TRUE(script.checks_after_wait.empty());
}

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
        // One queued answer suffices, because the manual check asks is_receiving once and never
        // waits.
        script.receiving = { c.receiving };
        script.results = { c.result };
        auto const log = log::Capture{};

        auto const message = script.run_manual();

        EXPECT_EQ(c.key, message.key);
        EXPECT_EQ(c.kind, message.kind);
        EXPECT_EQ(c.english, update_message_text(message, Language::English));
        EXPECT_EQ(c.german, update_message_text(message, Language::German));
        // The busy case must return update.busy without calling check at all.
        EXPECT_EQ(c.checked ? 1u : 0u, script.checks_after_wait.size());
        EXPECT_TRUE(script.waits.empty());
        EXPECT_TRUE(log.events().empty()); // the manual check writes nothing of its own
    }
}


// The program's own tasks told by the running backend that a phone is sending: the periodic
// check waits in steps of 600 s and checks nothing, the manual one answers update.busy; once the
// transfer ends, the periodic check runs.
class UpdaterWithBackendTest : public testing::ShellTest
{
};

TEST_F(UpdaterWithBackendTest, TransferOfAPhoneDefersTheChecks)
{
    start_announced(config());
    auto const state = running_backend(*app_);
    ASSERT_TRUE(state);
    (*state)->status.update_transfer("u1", "Pixel 7", "a.jpg", 10);

    auto script = Script{};
    script.max_waits = 4;
    // Only is_receiving is taken from the program; check and wait stay scripted, so no network is
    // used.
    auto periodic = update_task_deps(handle(), UpdateCheckKind::Periodic);
    auto scripted = script.deps();
    scripted.is_receiving = periodic.is_receiving; // the program's, from the backend's status
    net::co_spawn(script.context, run_periodic_update_check(std::move(scripted)), [](std::exception_ptr) {});
    script.context.run();
    EXPECT_EQ((std::vector<seconds>{ seconds{ 90 }, seconds{ 600 }, seconds{ 600 }, seconds{ 600 } }), script.waits);
    EXPECT_TRUE(script.checks_after_wait.empty());

    auto manual = Script{};
    auto manual_deps = manual.deps();
    manual_deps.is_receiving = update_task_deps(handle(), UpdateCheckKind::Manual).is_receiving;
    auto asked = std::optional<UpdateMessage>{};
    net::co_spawn(manual.context, manual_update_message(std::move(manual_deps)),
                  [&](std::exception_ptr, UpdateMessage message) { asked = std::move(message); });
    manual.context.run();
    ASSERT_TRUE(asked);
    EXPECT_EQ("update.busy", asked->key);
    EXPECT_TRUE(manual.checks_after_wait.empty());

    (*state)->status.finish_transfer("u1");
    auto after = Script{};
    after.max_waits = 2;
    auto after_deps = after.deps();
    after_deps.is_receiving = update_task_deps(handle(), UpdateCheckKind::Periodic).is_receiving;
    net::co_spawn(after.context, run_periodic_update_check(std::move(after_deps)), [](std::exception_ptr) {});
    after.context.run();
    EXPECT_EQ((std::vector<seconds>{ seconds{ 90 }, seconds{ 21600 } }), after.waits);
    EXPECT_EQ((std::vector<std::size_t>{ 1 }), after.checks_after_wait);
}

TEST(SharedUpdateCheckTest, CallersWhileACheckRunsShareItsResult)
{
    auto shared = SharedUpdateCheck{};
    auto context = net::io_context{};
    auto runs = std::atomic<int>{ 0 };
    auto release = std::latch{ 1 };
    auto const context_thread = std::this_thread::get_id();
    auto job_thread = std::thread::id{};
    auto results = std::vector<UpdateCheckResult>{};
    // The job blocks on the latch, which only work posted to the context releases. If the job ran
    // on the context thread, that work could never run and the test would hang.
    auto const job = [&]() -> UpdateCheckResult {
        ++runs;
        job_thread = std::this_thread::get_id();
        release.wait();
        return Unexpected{ std::string{ "download from https://x failed: boom" } };
    };
    // All eight calls happen while the first job is still blocked, so they should all attach to
    // that one run.
    for (auto i = 0; i < 8; ++i)
    {
        auto running = shared.run(job);
        net::co_spawn(context, std::move(running), [&](std::exception_ptr error, UpdateCheckResult result) {
            EXPECT_FALSE(error);
            results.push_back(std::move(result));
        });
    }
    // The eight callers wait without holding the context: other work still runs on it.
    auto other_work = false;
    net::post(context, [&] {
        other_work = true;
        release.count_down();
    });
    context.run();

    EXPECT_TRUE(other_work);
    EXPECT_EQ(1, runs);
    EXPECT_NE(context_thread, job_thread);
    ASSERT_EQ(8u, results.size());
    for (auto const& result : results)
    {
        ASSERT_FALSE(result);
        EXPECT_EQ("download from https://x failed: boom", result.error());
    }

    // A check after the shared one has ended runs afresh.
    auto again = std::optional<UpdateCheckResult>{};
    auto running = shared.run([&]() -> UpdateCheckResult {
        ++runs;
        return UpdateCheckOutcome{};
    });
    net::co_spawn(context, std::move(running), [&](std::exception_ptr, UpdateCheckResult result) { again = std::move(result); });
    // run returned when the context ran out of work, so restart is needed before it can run again.
    context.restart();
    context.run();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(2, runs);
}

// Eight "Check for updates" against a server that never answers: one request reaches it, the
// runtime's blocking pool stays free for the server's own jobs, and when the server goes away the
// check answers with one message box. A later click checks again.
class ManualUpdateAgainstASilentServerTest : public testing::ShellTest
{
};

TEST_F(ManualUpdateAgainstASilentServerTest, LeavesTheRuntimeFreeAndSharesOneRequest)
{
    auto const ca = testing::TestCa::make(dir_, "silent");
    auto server = std::make_unique<testing::UpdateServer>(ca, dir_ / "www", dir_ / "requests.log");
    // Each EnvGuard sets its variable for the test's scope. The CA file lets the HTTPS client
    // trust the test server, and the endpoint sends every check to it.
    auto const cert = tessaron::testing::EnvGuard{ "SSL_CERT_FILE", ca.ca_cert.string() };
    auto const endpoint = tessaron::testing::EnvGuard{ "TESSARON_UPDATE_ENDPOINT", server->url("/silent/manifest.json") };

    for (auto i = 0; i < 8; ++i)
    {
        spawn_task(handle(), "manual update check", run_manual_update(handle()));
    }
    // The request log appears once the server has received a request.
    ASSERT_TRUE(testing::wait_for_file(dir_ / "requests.log"));

    for (auto i = 0; i < 4; ++i)
    {
        // Each blocking job must finish within 10 s. It could not if the pending checks held the
        // threads of the blocking pool.
        auto job = net::co_spawn(runtime_->executor(),
                                 server::run_blocking(runtime_->blocking_executor(), [] { return 7; }), net::use_future);
        ASSERT_EQ(std::future_status::ready, job.wait_for(std::chrono::seconds{ 10 })) << "the blocking pool is held";
        EXPECT_EQ(7, job.get().value());
    }
    // Eight clicks produce one request, because the checks share a single run.
    EXPECT_EQ(1u, server->requests().size());
    EXPECT_TRUE(framework_.message_boxes().empty());

    // Destroying the server kills its process, so the pending request fails and all eight callers
    // get that one failure.
    server.reset(); // the connection breaks: the check fails
    ASSERT_TRUE(framework_.pump_until([&] { return !framework_.message_boxes().empty(); }, std::chrono::seconds{ 30 }));
    ASSERT_EQ(1u, framework_.message_boxes().size());
    EXPECT_EQ(framework::MessageKind::Error, framework_.message_boxes()[0].kind);
    EXPECT_NE(std::string::npos, framework_.message_boxes()[0].text.find("silent/manifest.json"))
        << framework_.message_boxes()[0].text;

    // The shared check has ended, so this click starts a new one and shows a second message box.
    spawn_task(handle(), "manual update check", run_manual_update(handle()));
    ASSERT_TRUE(
        framework_.pump_until([&] { return framework_.message_boxes().size() >= 2; }, std::chrono::seconds{ 30 }));
    EXPECT_EQ(2u, framework_.message_boxes().size());
}

} // namespace
} // namespace tessaron::desktop
