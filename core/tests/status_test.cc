/*
 * Checks the JSON forms of Status and ServerEvent, Status equality, and the rules by which
 * StatusHub turns a port, an optional error and a set of transfers keyed by id into one status
 * snapshot. There are two kinds of subscriber. Status receivers wake only when the shown snapshot
 * really changes. Event receivers get each emitted event in order, with a lag report once they
 * fall too far behind. A fake clock shared with the hub drives the age-based pruning of transfers.
 * The last tests release the hub to show that both channels close and that concurrent updates
 * leave only whole snapshots.
 */
#include "status.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace tessaron
{
namespace
{

using namespace std::chrono_literals;

// Used where a wake-up must not happen, so it only needs to outlast a wrongful notification.
// LONG_WAIT just bounds waits that are expected to finish.
constexpr auto NO_CHANGE_WAIT = 30ms;
constexpr auto LONG_WAIT = 10s;

// The instant sits behind a shared pointer so that the closure handed to the hub and this object
// read the same time. advance() is a load followed by a store, not one atomic step, so only one
// thread should advance it at a time.
struct FakeClock
{
    std::shared_ptr<std::atomic<MonotonicInstant>> now =
        std::make_shared<std::atomic<MonotonicInstant>>(MonotonicInstant {} + 1000h);

    MonotonicClock source() const
    {
        return [now = now]
        {
            return now->load();
        };
    }
    void advance(std::chrono::steady_clock::duration by) const
    {
        now->store(now->load() + by);
    }
};

Status ready(std::uint16_t port)
{
    return Status { Status::Ready { port } };
}

Status receiving(std::uint16_t port, std::string device, std::string file, std::uint8_t percent)
{
    return Status { Status::Receiving { port, std::move(device), std::move(file), percent } };
}

Status error(std::string message)
{
    return Status { Status::Error { std::move(message) } };
}

Status const STARTING = Status { Status::Starting {} };

// Device, path and duplicate flag are fixed, so these events differ only by file name.
ServerEvent stored(std::string name)
{
    return ServerEvent { ServerEvent::FileStored { "pixel", std::move(name), "/x", false } };
}

// The expected strings below fix key order and contain no spaces, matching the compact form.
std::string dump(json::Value const& value)
{
    return json::dump_compact(value).value();
}

class StatusHubTest : public ::testing::Test
{
protected:
    FakeClock clock_;
    StatusHub hub_ { clock_.source() };
};

TEST(StatusJsonTest, StatusForms)
{
    struct Case
    {
        std::string name;
        Status status;
        std::string json;
    };
    // Quotes and backslashes in the message are escaped, while the UTF-8 bytes of ä stay raw. Port
    // 65535 and percents 0 and 100 cover the ends of their ranges.
    auto const cases = std::vector<Case> {
        { "starting", STARTING, R"({"state":"starting"})" },
        { "ready", ready(8737), R"({"state":"ready","port":8737})" },
        { "receiving", receiving(65535, "Pixel 8", "IMG_0001.JPG", 100),
          R"({"state":"receiving","port":65535,"device":"Pixel 8","file":"IMG_0001.JPG","percent":100})" },
        { "receiving at zero", receiving(1, "d", "f", 0),
          R"({"state":"receiving","port":1,"device":"d","file":"f","percent":0})" },
        { "error", error("Zielordner \"D:\\Fotos\" fehlt: ä"),
          "{\"state\":\"error\",\"message\":\"Zielordner \\\"D:\\\\Fotos\\\" fehlt: \xC3\xA4\"}" },
        { "empty error", error(""), R"({"state":"error","message":""})" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.json, dump(status_to_json(c.status)));
    }
}

TEST(StatusJsonTest, EventForms)
{
    struct Case
    {
        std::string name;
        ServerEvent event;
        std::string json;
    };
    // Each form carries an event tag plus its own fields, and the duplicate flag is written as a
    // JSON boolean rather than a string.
    auto const cases = std::vector<Case> {
        { "device paired",
          ServerEvent { ServerEvent::DevicePaired { "fp43", "Annas Pixel", "Annas-Pixel-2" } },
          R"({"event":"device_paired","fingerprint":"fp43","display_name":"Annas Pixel","folder_name":"Annas-Pixel-2"})" },
        { "file stored", ServerEvent { ServerEvent::FileStored { "Pixel", "a.jpg", "C:\\P\\a.jpg", true } },
          R"({"event":"file_stored","device":"Pixel","name":"a.jpg","path":"C:\\P\\a.jpg","duplicate":true})" },
        { "file stored, new", ServerEvent { ServerEvent::FileStored { "Pixel", "b.jpg", "/p/b.jpg", false } },
          R"({"event":"file_stored","device":"Pixel","name":"b.jpg","path":"/p/b.jpg","duplicate":false})" },
        { "upload failed", ServerEvent { ServerEvent::UploadFailed { "Pixel", "c.mp4", "hash_mismatch" } },
          R"({"event":"upload_failed","device":"Pixel","name":"c.mp4","reason":"hash_mismatch"})" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.json, dump(server_event_to_json(c.event)));
    }
}

TEST(StatusEqualityTest, SameVariantAndFields)
{
    // Different variants never compare equal, even with empty payloads, and string fields compare
    // case-sensitively.
    EXPECT_EQ(ready(1), ready(1));
    EXPECT_NE(ready(1), ready(2));
    EXPECT_NE(ready(1), receiving(1, "", "", 0));
    EXPECT_NE(error(""), STARTING);
    EXPECT_NE(receiving(1, "d", "f", 5), receiving(1, "d", "F", 5));
}

TEST_F(StatusHubTest, NewHubIsStartingAndQuiet)
{
    // new_status_hub() builds a separate hub that is checked only through its snapshot; the
    // subscription below comes from hub_.
    auto const fresh = new_status_hub();
    EXPECT_EQ(STARTING, fresh.status_snapshot());
    auto rx = hub_.subscribe_status();
    EXPECT_EQ(STARTING, rx.current());
    // The timeout shows that subscribing alone does not count as a change.
    EXPECT_EQ(WaitResult::TimedOut, rx.wait_changed_for(NO_CHANGE_WAIT));
}

TEST_F(StatusHubTest, PortMakesItReadyOnce)
{
    auto rx = hub_.subscribe_status();
    hub_.set_port(8737);
    EXPECT_EQ(ready(8737), hub_.status_snapshot());
    EXPECT_EQ(WaitResult::Changed, rx.wait_changed_for(NO_CHANGE_WAIT));

    // Setting the same port again leaves an equal snapshot, so the receiver is not marked changed.
    // A different port is a real change.
    hub_.set_port(8737);
    EXPECT_FALSE(rx.has_changed());
    hub_.set_port(9000);
    EXPECT_EQ(ready(9000), rx.take());
}

TEST_F(StatusHubTest, ErrorWinsAndClears)
{
    hub_.set_port(8737);
    hub_.update_transfer("u1", "Pixel", "a.jpg", 40);
    hub_.set_error("target folder not available: D:\\Fotos: gone");
    // An error is shown over both the ready state and any transfer.
    EXPECT_EQ(error("target folder not available: D:\\Fotos: gone"), hub_.status_snapshot());

    // Progress is still recorded while the error shows, and it reappears once the error is cleared
    // with nullopt.
    hub_.update_transfer("u1", "Pixel", "a.jpg", 50);
    EXPECT_EQ(error("target folder not available: D:\\Fotos: gone"), hub_.status_snapshot());

    hub_.set_error(std::nullopt);
    EXPECT_EQ(receiving(8737, "Pixel", "a.jpg", 50), hub_.status_snapshot());
}

TEST_F(StatusHubTest, SnapshotRules)
{
    struct Case
    {
        std::string name;
        std::function<void(StatusHub&)> steps;
        Status expected;
    };
    // Each case uses its own default-constructed hub rather than hub_, and the comma operator runs
    // the calls in order. An empty string still sets an error; only nullopt clears it. Before a
    // port is known, transfers are kept but hidden while an error shows at once. A percent of 250
    // is shown as 100.
    auto const cases = std::vector<Case> {
        { "empty error text is an error", [](StatusHub& h) { h.set_error(""); }, error("") },
        { "error before the port", [](StatusHub& h) { h.set_error("x"); }, error("x") },
        { "error cleared before the port", [](StatusHub& h) { h.set_error("x"), h.set_error(std::nullopt); },
          STARTING },
        { "transfer before the port stays starting",
          [](StatusHub& h) { h.update_transfer("u", "d", "f", 10); }, STARTING },
        { "port after a transfer shows it",
          [](StatusHub& h) { h.update_transfer("u", "d", "f", 10), h.set_port(1); },
          receiving(1, "d", "f", 10) },
        { "percent over 100 shows 100",
          [](StatusHub& h) { h.set_port(1), h.update_transfer("u", "d", "f", 250); },
          receiving(1, "d", "f", 100) },
        { "update replaces the entry whole",
          [](StatusHub& h)
          { h.set_port(1), h.update_transfer("u", "d", "f", 90), h.update_transfer("u", "e", "g", 3); },
          receiving(1, "e", "g", 3) },
        { "finished transfer returns to ready",
          [](StatusHub& h) { h.set_port(1), h.update_transfer("u", "d", "f", 10), h.finish_transfer("u"); },
          ready(1) },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto hub = StatusHub {};
        c.steps(hub);
        EXPECT_EQ(c.expected, hub.status_snapshot());
    }
}

TEST_F(StatusHubTest, TransferWithTheSmallestIdIsShown)
{
    hub_.set_port(8737);
    // Byte order puts upper case before lower case.
    hub_.update_transfer("alpha", "Pixel", "second.jpg", 10);
    // 'Z' is 0x5A and 'a' is 0x61, so 'Zeta' becomes the shown transfer although it arrived
    // second, and progress on 'alpha' does not displace it.
    hub_.update_transfer("Zeta", "Tablet", "first.jpg", 20);
    EXPECT_EQ(receiving(8737, "Tablet", "first.jpg", 20), hub_.status_snapshot());
    hub_.update_transfer("alpha", "Pixel", "second.jpg", 60);
    EXPECT_EQ(receiving(8737, "Tablet", "first.jpg", 20), hub_.status_snapshot());

    hub_.finish_transfer("Zeta");
    EXPECT_EQ(receiving(8737, "Pixel", "second.jpg", 60), hub_.status_snapshot());
    hub_.finish_transfer("alpha");
    EXPECT_EQ(ready(8737), hub_.status_snapshot());
}

TEST_F(StatusHubTest, UnchangedSnapshotWakesNobody)
{
    hub_.set_port(8737);
    auto rx = hub_.subscribe_status();

    // Finishing an unknown id removes nothing and leaves the snapshot equal, so no one is woken.
    hub_.finish_transfer("no such upload");
    EXPECT_EQ(WaitResult::TimedOut, rx.wait_changed_for(NO_CHANGE_WAIT));

    hub_.update_transfer("u", "d", "f", 10);
    EXPECT_EQ(WaitResult::Changed, rx.wait_changed_for(NO_CHANGE_WAIT));
    // Twenty identical updates yield equal snapshots, so the flag stays clear; only the step to 11
    // percent wakes the receiver.
    for (auto i = 0; i < 20; ++i)
    {
        hub_.update_transfer("u", "d", "f", 10);
    }
    EXPECT_FALSE(rx.has_changed());
    hub_.update_transfer("u", "d", "f", 11);
    EXPECT_EQ(WaitResult::Changed, rx.wait_changed_for(NO_CHANGE_WAIT));
    // A hidden transfer's progress does not change what is shown.
    hub_.update_transfer("v", "d", "g", 50);
    EXPECT_FALSE(rx.has_changed());
    // Clearing an error that was never set changes nothing shown either.
    hub_.set_error(std::nullopt);
    EXPECT_FALSE(rx.has_changed());
}

TEST_F(StatusHubTest, PruneRemovesTransfersOfTheGivenAge)
{
    hub_.set_port(8737);
    hub_.update_transfer("a-old", "d", "old.jpg", 10);
    clock_.advance(1500ms);
    hub_.update_transfer("b-new", "d", "new.jpg", 20);
    auto rx = hub_.subscribe_status();

    // 'a-old' is now 30.5 s minus 1 ns old, just under the limit, so nothing is pruned and the
    // receiver stays quiet.
    clock_.advance(29s - 1ns);
    EXPECT_FALSE(hub_.prune_transfers(30s + 500ms));
    EXPECT_FALSE(rx.has_changed());

    clock_.advance(1ns);
    // "a-old" is now exactly 30.5 s old, "b-new" 29 s.
    EXPECT_TRUE(hub_.prune_transfers(30s + 500ms));
    // An age exactly equal to the limit is enough to prune, and the remaining transfer becomes the
    // shown one.
    EXPECT_EQ(receiving(8737, "d", "new.jpg", 20), rx.take());

    // 'b-new' is 29 s old, so it stays. One more second brings it to exactly 30 s, and removing
    // the last transfer returns to ready. The return value reports whether anything was removed,
    // so an empty hub gives false even for a limit of 0.
    EXPECT_FALSE(hub_.prune_transfers(30s));
    clock_.advance(1s);
    EXPECT_TRUE(hub_.prune_transfers(30s));
    EXPECT_EQ(ready(8737), rx.take());
    EXPECT_FALSE(hub_.prune_transfers(0s));
}

TEST_F(StatusHubTest, PruneThatRemovesOnlyHiddenTransfersChangesNothingShown)
{
    hub_.set_port(1);
    hub_.update_transfer("b", "d", "hidden.jpg", 10);
    clock_.advance(10s);
    hub_.update_transfer("a", "d", "shown.jpg", 20);
    auto rx = hub_.subscribe_status();

    // 'b' is 10 s old and removed while 'a' is new and kept. prune returns true for the removal,
    // but 'a', the smaller id, was already shown, so no receiver wakes.
    EXPECT_TRUE(hub_.prune_transfers(5s));
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(receiving(1, "d", "shown.jpg", 20), hub_.status_snapshot());
}

TEST_F(StatusHubTest, EventsReachSubscribersInOrder)
{
    // This event is emitted before the subscription exists, so it is never delivered; a subscriber
    // sees only later events.
    hub_.emit_event(stored("before.jpg"));
    auto rx = hub_.subscribe_events();
    EXPECT_EQ(RecvStatus::Empty, rx.try_recv().status);

    auto const sent = std::vector<ServerEvent> {
        ServerEvent { ServerEvent::DevicePaired { "fp", "Pixel", "Pixel" } },
        stored("a.jpg"),
        ServerEvent { ServerEvent::UploadFailed { "Pixel", "b.jpg", "hash_mismatch" } },
    };
    for (auto const& e : sent)
    {
        hub_.emit_event(e);
    }
    for (auto const& e : sent)
    {
        auto const r = rx.try_recv();
        ASSERT_EQ(RecvStatus::Value, r.status);
        EXPECT_EQ(e, *r.value);
    }
    EXPECT_EQ(RecvStatus::Empty, rx.try_recv().status);
}

TEST_F(StatusHubTest, SubscriberThatFallsBehindIsToldAndGoesOn)
{
    auto rx = hub_.subscribe_events();
    // Sixty-five events go out with no reads in between. The first read reports one missed event,
    // then events 1 to 64 arrive. So a subscriber keeps the 64 newest events and drops the oldest.
    for (auto i = 0; i < 65; ++i)
    {
        hub_.emit_event(stored(fmt::format("{}.jpg", i)));
    }
    auto const lag = rx.try_recv();
    ASSERT_EQ(RecvStatus::Lagged, lag.status);
    EXPECT_EQ(1U, lag.missed);
    for (auto i = 1; i < 65; ++i)
    {
        auto const r = rx.try_recv();
        ASSERT_EQ(RecvStatus::Value, r.status);
        EXPECT_EQ(stored(fmt::format("{}.jpg", i)), *r.value);
    }
    EXPECT_EQ(RecvStatus::Empty, rx.try_recv().status);
}

TEST(StatusHubLifetimeTest, ReleasingTheHubClosesBothChannels)
{
    auto hub = std::make_unique<StatusHub>();
    hub->set_port(8737);
    auto status = hub->subscribe_status();
    auto events = hub->subscribe_events();
    hub->emit_event(stored("last.jpg"));

    // The status waiter runs on its own thread and the event reader as a coroutine on the pool.
    // Both capture the receivers by reference, and the receivers outlive the hub.
    auto status_wait = std::async(std::launch::async, [&] { return status.wait_changed(); });
    auto pool = net::thread_pool { 2 };
    auto events_wait = net::co_spawn(
        pool,
        [&]() -> net::awaitable<std::vector<RecvStatus>>
        {
            auto seen = std::vector<RecvStatus> {};
            for (;;)
            {
                auto const r = co_await events.async_recv();
                seen.push_back(r.status);
                if (r.status == RecvStatus::Closed)
                {
                    co_return seen;
                }
            }
        },
        net::use_future);
    // A timeout here shows the status waiter is still blocked, since emitting an event leaves the
    // snapshot unchanged.
    ASSERT_EQ(std::future_status::timeout, status_wait.wait_for(NO_CHANGE_WAIT));

    // Releasing the hub wakes both waiters. The status receiver reports Closed yet still returns
    // the last snapshot, and the event reader gets its one event, then Closed.
    hub.reset();
    ASSERT_EQ(std::future_status::ready, status_wait.wait_for(LONG_WAIT));
    EXPECT_EQ(WaitResult::Closed, status_wait.get());
    EXPECT_EQ(ready(8737), status.current());
    ASSERT_EQ(std::future_status::ready, events_wait.wait_for(LONG_WAIT));
    EXPECT_EQ((std::vector<RecvStatus> { RecvStatus::Value, RecvStatus::Closed }), events_wait.get());
    pool.join();
}

TEST(StatusHubConcurrencyTest, ConcurrentUploadsEndReady)
{
    // Each upload sends 301 updates, c from 0 to 300, with percent c * 100 / 300 giving 0, 0, 0, 1
    // and so on up to 100, never more.
    constexpr auto UPLOADS = 6;
    constexpr auto CHUNKS = 300;
    auto owner = std::make_unique<StatusHub>();
    auto& hub = *owner;
    hub.set_port(8737);

    // Watchers on threads and coroutines see only whole snapshots and, at the end, ready again.
    auto rx_thread = hub.subscribe_status();
    auto last_seen_thread =
        std::async(std::launch::async,
                   [&]
                   {
                       auto last = Status {};
                       // Every upload's file is its device plus '.jpg', so a snapshot mixing
                       // fields from two uploads would fail this check.
                       while (rx_thread.wait_changed() == WaitResult::Changed)
                       {
                           last = rx_thread.current();
                           if (auto const* r = std::get_if<Status::Receiving>(&last.value))
                           {
                               EXPECT_LE(r->percent, 100);
                               EXPECT_EQ(r->file, r->device + ".jpg");
                           }
                       }
                       return last;
                   });
    auto pool = net::thread_pool { 4 };
    auto watchers = std::vector<std::future<std::size_t>> {};
    for (auto i = 0; i < 4; ++i)
    {
        watchers.push_back(net::co_spawn(
            pool,
            [rx = hub.subscribe_status(),
             events = hub.subscribe_events()]() mutable -> net::awaitable<std::size_t>
            {
                auto stored_events = std::size_t { 0 };
                for (;;)
                {
                    auto const r = co_await events.async_recv();
                    if (r.status == RecvStatus::Closed)
                    {
                        co_return stored_events;
                    }
                    EXPECT_EQ(RecvStatus::Value, r.status);
                    ++stored_events;
                    // Reads the snapshot from the coroutines while uploads change it, adding
                    // concurrent readers; the value is not checked.
                    static_cast<void>(rx.current());
                }
            },
            net::use_future));
    }

    auto uploads = std::vector<std::thread> {};
    for (auto u = 0; u < UPLOADS; ++u)
    {
        uploads.emplace_back(
            [&hub, u]
            {
                auto const id = fmt::format("upload-{}", u);
                auto const device = fmt::format("device{}", u);
                for (auto c = 0; c <= CHUNKS; ++c)
                {
                    hub.update_transfer(id, device, device + ".jpg",
                                        static_cast<std::uint8_t>(c * 100 / CHUNKS));
                    // Every 50 chunks, a prune and a snapshot read add more concurrent hub calls
                    // beside the updates.
                    if (c % 50 == 0)
                    {
                        static_cast<void>(hub.prune_transfers(1h));
                        static_cast<void>(hub.status_snapshot());
                    }
                }
                hub.finish_transfer(id);
                hub.emit_event(
                    ServerEvent { ServerEvent::FileStored { device, device + ".jpg", "/p", false } });
            });
    }
    for (auto& t : uploads)
    {
        t.join();
    }
    // Every upload finished its own transfer, so only the port remains.
    EXPECT_EQ(ready(8737), hub.status_snapshot());

    // Releasing the hub ends the watchers.
    ASSERT_EQ(std::future_status::timeout, last_seen_thread.wait_for(NO_CHANGE_WAIT));
    owner.reset();
    ASSERT_EQ(std::future_status::ready, last_seen_thread.wait_for(LONG_WAIT));
    // The last snapshot this watcher saw before the close is ready, the state after the final
    // finish_transfer.
    EXPECT_EQ(ready(8737), last_seen_thread.get());
    for (auto& w : watchers)
    {
        ASSERT_EQ(std::future_status::ready, w.wait_for(LONG_WAIT));
        EXPECT_EQ(static_cast<std::size_t>(UPLOADS), w.get());
    }
    pool.join();
}

} // namespace
} // namespace tessaron
