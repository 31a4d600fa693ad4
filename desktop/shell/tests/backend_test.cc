/*
 * Tests start_backend, its accessors and the two forwarders against the ShellTest fixture, whose
 * framework_ lists calls, emitted events and item texts and whose mdns() lists announcements and
 * withdrawals. The cases cover a first start, a start that replaces a running backend, and failed
 * starts that still leave the running slot empty. They also cover the async form run on the
 * runtime's executor and overlapping starts that wait until the old server's state is released.
 * Results that arrive on other threads are awaited with pump_until or with futures that have
 * generous limits.
 */
#include "backend.h"
#include "shell_test_support.h"
#include "translations.h"
#include "tray.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace tessaron::desktop
{
namespace
{

using namespace std::chrono_literals;
using testing::ShellTest;
using tessaron::testing::write_text;

class BackendTest : public ShellTest
{
protected:
    // The lock is dropped when this returns; 0 stands for no backend in the slot.
    [[nodiscard]] std::uint16_t running_port()
    {
        auto running = app_->running.lock();
        return running->has_value() ? (*running)->port() : 0;
    }

    // Waits until nothing else holds the state.
    static bool released(std::weak_ptr<server::ServerState> const& state, std::chrono::milliseconds timeout = 10s)
    {
        // Polls every 10 ms until the weak pointer expires, that is, until no shared_ptr to the
        // state is left anywhere; with the 10 s default that is at most about a thousand polls
        // before it gives up and answers false.
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (!state.expired())
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

TEST_F(BackendTest, AccessorsWithoutABackend)
{
    // Without a backend both accessors fail with the translated not-running text itself, and
    // is_receiving answers false instead of failing.
    auto const state = running_backend(*app_);
    ASSERT_FALSE(state);
    EXPECT_EQ(translate("error.not_running"), state.error());
    auto const stopped = stop_pairing(*app_);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(translate("error.not_running"), stopped.error());
    EXPECT_FALSE(is_receiving(handle()));
}

TEST_F(BackendTest, StartStoresTheBackendAndEnablesAutostart)
{
    ASSERT_TRUE(start_backend(handle(), config()));
    auto const state = running_backend(*app_);
    ASSERT_TRUE(state);
    EXPECT_EQ("Test PC", (*state)->config.server_name);
    EXPECT_EQ(dir_ / "target", (*state)->config.target_dir);
    // 403 is what /info answers on a running listener here; the replacement test compares with
    // "000" for a listener that is gone.
    EXPECT_EQ("403", info_status(running_port()));
    EXPECT_EQ(1u, framework_.calls("enable_autostart").size());

    // The accessors work on the running server's state.
    EXPECT_FALSE(is_receiving(handle()));
    (*state)->status.update_transfer("u1", "Pixel 7", "IMG_1.jpg", 42);
    EXPECT_TRUE(is_receiving(handle()));
    (*state)->status.finish_transfer("u1");
    EXPECT_FALSE(is_receiving(handle()));

    // stop_pairing makes every code issued so far unusable.
    auto const first = server::start_pairing(**state, running_port());
    // Two codes are issued before stopping so that the check on the second, newest one shows
    // stop_pairing voids every code issued so far and not only an older one.
    auto const second = server::start_pairing(**state, running_port());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_TRUE(stop_pairing(*app_));
    EXPECT_FALSE(server::use_pairing_token(**state, second->token));
    auto const third = server::start_pairing(**state, running_port());
    ASSERT_TRUE(third);
    EXPECT_TRUE(server::use_pairing_token(**state, third->token)) << "a code issued afterwards works";
}

TEST_F(BackendTest, FirstStatusAppliedIsTheServersCurrentOne)
{
    // The target folder cannot be written: the state's write test puts its error into the status.
    auto c = config();
    // A regular file at target makes target/sub impossible to create, which the state's write test
    // turns into an error status.
    write_text(dir_ / "target", "a file where the folder should be");
    c.target_dir = dir_ / "target" / "sub";
    // The tray slot is filled so the status forwarder has a status item to set, which is read
    // below.
    app_->tray.lock()->emplace();
    ASSERT_TRUE(start_backend(handle(), c));
    ASSERT_TRUE(framework_.pump_until([&] { return !framework_.emitted("status").empty(); }));
    // The first emitted status is taken, not the latest, because the point is that the forwarder
    // applies the server's current snapshot before anything else.
    auto const first = framework_.emitted("status").front().payload;
    EXPECT_EQ("error", first["state"]) << first.dump();
    EXPECT_TRUE(first["message"].get<std::string>().starts_with("target folder not available: ")) << first.dump();
    EXPECT_EQ(status_text(Status{ Status::Error{ first["message"].get<std::string>() } }),
              framework_.item_text("status"));
}

TEST_F(BackendTest, ReplacementSignalsTheOldServerWithdrawsItsAnnouncementAndStartsANewOne)
{
    start_announced(config("First"));
    auto const old_port = running_port();
    // Only a weak pointer is kept: a shared one would hold the old state, and the replacing start
    // would wait for it.
    auto const old_state = std::weak_ptr<server::ServerState>{ running_backend(*app_).value() };
    auto const old_name = mdns().announcements().at(0).fullname;

    auto next = config("Second");
    // The new start asks for the old port, so its listener can only get it once the old one is
    // closed; it may still end up on another port, which the last check allows for.
    next.preferred_port = old_port;
    ASSERT_TRUE(start_backend(handle(), next));
    EXPECT_TRUE(old_state.expired()) << "the new state was built before the old server had ended";

    // Exactly the old name is withdrawn, once; the new server's announcement is not.
    EXPECT_EQ(std::vector<std::string>{ old_name }, mdns().withdrawals());
    auto const state = running_backend(*app_);
    ASSERT_TRUE(state);
    EXPECT_EQ("Second", (*state)->config.server_name);
    auto const new_port = running_port();
    ASSERT_NE(0, new_port);
    EXPECT_EQ("403", info_status(new_port));
    // The old server's loops end after the signal and let go of its state; its forwarders with it.
    EXPECT_TRUE(released(old_state));
    if (new_port != old_port)
    {
        EXPECT_EQ("000", info_status(old_port)) << "the old listener is closed";
    }
}

TEST_F(BackendTest, FailedStartLeavesNoBackendEvenWhenOneRan)
{
    start_announced(config());
    auto const old_name = mdns().announcements().at(0).fullname;
    // An unparsable sessions.json makes the state build fail, after the running backend has
    // already been taken out.
    write_text(data_dir_ / "sessions.json", "{");

    auto const result = start_backend(handle(), config());
    ASSERT_FALSE(result);
    EXPECT_EQ(BackendStartErrorKind::State, result.error().kind);
    EXPECT_TRUE(backend_start_error_text(result.error()).starts_with("could not read sessions.json: "))
        << backend_start_error_text(result.error());
    // The old backend is gone and its announcement withdrawn although nothing replaced it.
    EXPECT_FALSE(app_->running.lock()->has_value());
    EXPECT_EQ(std::vector<std::string>{ old_name }, mdns().withdrawals());
    EXPECT_EQ(translate("error.not_running"), running_backend(*app_).error());
    EXPECT_FALSE(is_receiving(handle()));
    // Only the one successful start enabled autostart; the tray is not touched by a start.
    EXPECT_EQ(1u, framework_.calls("enable_autostart").size());
}

TEST_F(BackendTest, EveryStartEndsByTellingThePagesThatTheCodesTheyShowAreVoid)
{
    ASSERT_TRUE(start_backend(handle(), config()));
    ASSERT_EQ(1u, framework_.emitted(PAIRING_RESET_EVENT).size());
    // The inner blocks let go of the state before the next start, which would otherwise wait for
    // it to be released.
    auto token = std::string{};
    {
        auto const state = running_backend(*app_);
        ASSERT_TRUE(state);
        auto const code = server::start_pairing(**state, running_port());
        ASSERT_TRUE(code);
        token = code->token;
    }

    ASSERT_TRUE(start_backend(handle(), config()));
    // One reset event per start, whether it succeeds or fails.
    ASSERT_EQ(2u, framework_.emitted(PAIRING_RESET_EVENT).size());
    {
        auto const state = running_backend(*app_);
        ASSERT_TRUE(state);
        EXPECT_FALSE(server::use_pairing_token(**state, token)) << "the new server knows no earlier code";
    }

    // After a failed start no server runs: the pages learn that too.
    write_text(data_dir_ / "sessions.json", "{");
    ASSERT_FALSE(start_backend(handle(), config()));
    auto const events = framework_.emitted(PAIRING_RESET_EVENT);
    ASSERT_EQ(3u, events.size());
    // The payload of a failed start's reset is null, as no server runs to offer codes.
    EXPECT_TRUE(events.back().payload.is_null());
}

TEST_F(BackendTest, FailedAnnouncementIsLoggedAndTheBackendRunsWithoutIt)
{
    auto const capture = log::Capture{};
    // The second argument makes the announcement fail with that text, so the backend is stored
    // without one.
    start_announced(config(), "no responder");
    auto const logged = capture.with_message("mDNS announce failed; devices need the address hints");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(log::Level::Error, logged[0].level);
    EXPECT_EQ("tessaron_desktop_lib", logged[0].target);
    EXPECT_EQ("no responder", log::field_value(logged[0], "error"));
    // No announcement is stored, which is why the later replacement has nothing to withdraw.
    EXPECT_FALSE(app_->running.lock()->value().mdns.has_value());
    EXPECT_EQ("403", info_status(running_port()));

    ASSERT_TRUE(start_backend(handle(), config()));
    EXPECT_TRUE(mdns().withdrawals().empty()) << "replacing it withdraws nothing";
}

TEST_F(BackendTest, FailedAutostartIsOnlyAWarning)
{
    // Only the autostart call fails; the start still succeeds, logs a warning and keeps the
    // backend.
    framework_.failures.autostart = "read-only config folder";
    auto const capture = log::Capture{};
    ASSERT_TRUE(start_backend(handle(), config()));
    auto const logged = capture.with_message("could not enable autostart");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(log::Level::Warn, logged[0].level);
    EXPECT_EQ("read-only config folder", log::field_value(logged[0], "error"));
    EXPECT_TRUE(app_->running.lock()->has_value());
}

TEST_F(BackendTest, AsyncFormStartsFromARuntimeTask)
{
    // use_future turns the coroutine's result into a std::future, so the test thread can wait on
    // it with a limit while the task runs on the runtime's threads.
    auto started = net::co_spawn(runtime_->executor(), start_backend_async(handle(), config("Async")), net::use_future);
    ASSERT_EQ(std::future_status::ready, started.wait_for(30s));
    ASSERT_TRUE(started.get());
    {
        // Let go before the next start, which waits for the old server's state to be released.
        auto const state = running_backend(*app_);
        ASSERT_TRUE(state);
        EXPECT_EQ("Async", (*state)->config.server_name);
    }
    EXPECT_EQ("403", info_status(running_port()));
    EXPECT_EQ(1u, framework_.calls("enable_autostart").size());
    // The async start also emits exactly one reset event, like the synchronous one.
    EXPECT_EQ(1u, framework_.emitted(PAIRING_RESET_EVENT).size());

    // A failing start from a task answers the same way.
    write_text(data_dir_ / "sessions.json", "{");
    auto failed = net::co_spawn(runtime_->executor(), start_backend_async(handle(), config()), net::use_future);
    ASSERT_EQ(std::future_status::ready, failed.wait_for(30s));
    auto const result = failed.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(backend_start_error_text(result.error()).starts_with("could not read sessions.json: "))
        << backend_start_error_text(result.error());
    EXPECT_FALSE(app_->running.lock()->has_value());
    // The failed async start adds its own reset event, making two.
    EXPECT_EQ(2u, framework_.emitted(PAIRING_RESET_EVENT).size());
}

// Two starts that overlap while the old server's state is still held (here by the test, as a
// request or a re-sort holds it): the second waits for the first, so neither builds a state of
// the data folder beside another one, and the later one's backend is what runs at the end.
TEST_F(BackendTest, OverlappingStartsRunOneAfterTheOtherOnceTheOldStateIsGone)
{
    ASSERT_TRUE(start_backend(handle(), config("First")));
    // held keeps the First server's state alive, playing the part of a request or re-sort that
    // still uses it.
    auto held = running_backend(*app_).value();
    auto second = net::co_spawn(runtime_->executor(), start_backend_async(handle(), config("Second")), net::use_future);
    // The second start takes First out of the running slot at once and then waits for the state to
    // be released.
    ASSERT_TRUE(framework_.pump_until([&] { return !app_->running.lock()->has_value(); }));
    auto third = net::co_spawn(runtime_->executor(), start_backend_async(handle(), config("Third")), net::use_future);
    // The third start waits behind the second; 300 ms is only long enough to show that neither
    // finishes while the state is held.
    EXPECT_EQ(std::future_status::timeout, third.wait_for(300ms));
    EXPECT_EQ(std::future_status::timeout, second.wait_for(0s));
    EXPECT_FALSE(app_->running.lock()->has_value()) << "a start built its state beside the held one";

    // Dropping the last outside reference lets both starts finish in order; Third was asked for
    // last and is the backend left running.
    held.reset();
    ASSERT_EQ(std::future_status::ready, second.wait_for(30s));
    ASSERT_EQ(std::future_status::ready, third.wait_for(30s));
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(third.get());
    EXPECT_EQ("Third", running_backend(*app_).value()->config.server_name);
}

TEST_F(BackendTest, StatusForwarderAppliesTheLatestSnapshotFirstAndEndsWithTheChannel)
{
    app_->tray.lock()->emplace();
    auto hub = std::make_unique<StatusHub>();
    // The receiver is taken before any update, and two progress updates go in before anyone reads
    // it.
    auto receiver = hub->subscribe_status();
    hub->set_port(1000);
    hub->update_transfer("u", "Pixel 7", "a.jpg", 10);
    hub->update_transfer("u", "Pixel 7", "a.jpg", 42);

    // The forwarder's first emission carries the latest snapshot, 42 bytes, not the earlier 10 or
    // one status per update.
    auto done = net::co_spawn(runtime_->executor(), watch_status(handle(), std::move(receiver)), net::use_future);
    ASSERT_TRUE(framework_.pump_until([&] { return !framework_.emitted("status").empty(); }));
    auto const receiving = Status{ Status::Receiving{ 1000, "Pixel 7", "a.jpg", 42 } };
    EXPECT_EQ(status_to_json(receiving), framework_.emitted("status").front().payload);
    EXPECT_EQ(status_text(receiving), framework_.item_text("status"));

    hub->finish_transfer("u");
    ASSERT_TRUE(framework_.pump_until([&] { return framework_.emitted("status").size() == 2; }));
    EXPECT_EQ(status_to_json(Status{ Status::Ready{ 1000 } }), framework_.emitted("status").back().payload);

    // Destroying the hub closes the channel, which is what ends watch_status and readies the
    // future.
    hub.reset();
    EXPECT_EQ(std::future_status::ready, done.wait_for(10s));
}

TEST_F(BackendTest, EventForwarderSkipsWhatABurstOverran)
{
    auto hub = std::make_unique<StatusHub>();
    auto receiver = hub->subscribe_events();
    auto const stored = [](int i) {
        return ServerEvent{ ServerEvent::FileStored{ "Pixel 7", "IMG_" + std::to_string(i) + ".jpg", "/t", false } };
    };
    // The forwarder is not running yet: 100 events overrun the channel's 64.
    for (auto i = 0; i < 100; ++i)
    {
        // 100 events go into a channel that holds 64 before the forwarder reads any, so the 36
        // oldest are dropped.
        hub->emit_event(stored(i));
    }
    auto done = net::co_spawn(runtime_->executor(), forward_server_events(handle(), std::move(receiver)),
                              net::use_future);
    ASSERT_TRUE(framework_.pump_until([&] { return framework_.emitted("server-event").size() >= 64; }));
    // An event sent after the overrun is still forwarded, as the 65th, so the forwarder goes on
    // after skipping.
    hub->emit_event(ServerEvent{ ServerEvent::DevicePaired{ "fp", "Pixel", "Pixel" } });
    ASSERT_TRUE(framework_.pump_until([&] { return framework_.emitted("server-event").size() == 65; }));

    auto const forwarded = framework_.emitted("server-event");
    for (auto i = 0; i < 64; ++i)
    {
        SCOPED_TRACE(i);
        // Entry i is event 36 + i: forwarded[0] is IMG_36.jpg and forwarded[63] is IMG_99.jpg, in
        // order.
        EXPECT_EQ(server_event_to_json(stored(36 + i)), forwarded[static_cast<std::size_t>(i)].payload);
    }
    EXPECT_EQ("device_paired", forwarded.back().payload["event"]);

    hub.reset();
    EXPECT_EQ(std::future_status::ready, done.wait_for(10s));
}

} // namespace
} // namespace tessaron::desktop
