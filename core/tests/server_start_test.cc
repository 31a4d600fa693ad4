/*
 * Tests the server's start, stop and maintenance: the blocking-job helper of `Runtime`,
 * `start_server` and `start_server_blocking` on loopback, and `request_shutdown`. A
 * `ServerStartTest` fixture builds a `ServerState` from files in a test directory. It can write an
 * already expired upload session with its temporary file, so each test can check what happens to
 * it on start. Most checks read the captured log, the status snapshot, the files left on disk and
 * `use_count` of the shared state. That count shows whether the server's loops still hold the
 * state. Each successful start is followed by `request_shutdown`, so no loop outlives its test.
 */
#include "logging.h"
#include "server/listener.h"
#include "server/server.h"
#include "server_test_support.h"
#include "storage.h"
#include "uploads.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace tessaron::server
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;

constexpr auto LISTENING = "Tessaron server listening";
constexpr auto PORT_WARNING = "preferred port unavailable, using ephemeral port";
constexpr auto EXPIRED = "expired upload session removed";
constexpr auto STOPPED = "Tessaron server stopped";

// Polls until the condition holds or the time is up; true when it holds.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit = 5s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::optional<std::uint16_t> ready_port(Status const& status)
{
    if (auto const* ready = std::get_if<Status::Ready>(&status.value))
    {
        return ready->port;
    }
    return std::nullopt;
}

// Index of the first event with exactly this message, or -1 when none has it. Comparing two
// indexes gives the order in which events were logged.
std::ptrdiff_t position_of(std::vector<log::Event> const& events, std::string_view message)
{
    auto const it = std::ranges::find_if(events, [&](log::Event const& e) { return e.message == message; });
    return it == events.end() ? -1 : it - events.begin();
}

// Reads until the peer ends the stream; the error that ended it, or none when it stayed open for
// the whole time.
template <class Stream>
std::optional<boost::system::error_code> read_until_closed(net::io_context& io, Stream& stream,
                                                           std::chrono::milliseconds limit)
{
    auto result = std::optional<boost::system::error_code>{};
    auto buffer = std::array<char, 512>{};
    auto read = std::function<void()>{};
    // Each successful read schedules the next one, so data sent by the peer is drained and only an
    // error (end of stream, reset, abort) stops the chain and is recorded.
    read = [&]
    {
        stream.async_read_some(net::buffer(buffer),
                               [&](boost::system::error_code ec, std::size_t)
                               {
                                   if (ec)
                                   {
                                       result = ec;
                                       return;
                                   }
                                   read();
                               });
    };
    read();
    io.restart();
    // `run_for` bounds the wait. If the handler has set `result` by then, the peer closed the
    // stream within `limit`.
    io.run_for(limit);
    if (result)
    {
        return result;
    }
    // Still open: the pending read is cancelled and finished here, before its handler's captures go.
    auto ignored = boost::system::error_code{};
    // Cancelling makes the pending read complete with an error. The following `run()` delivers
    // that completion while `buffer`, `result` and `read` still exist, so the handler never
    // touches freed locals.
    stream.lowest_layer().cancel(ignored);
    io.restart();
    io.run();
    return std::nullopt;
}

TEST(ServerRuntimeTest, BlockingJobReleasesWhatItCapturedExactlyOnce)
{
    auto runtime = Runtime{ 2 };
    // The token is shared only with the job copy. After the job has run and its copies are gone,
    // the count must fall back to 1, showing the capture was released and not leaked.
    auto const token = std::make_shared<int>(7);
    auto done = net::co_spawn(
        runtime.executor(),
        [&runtime, token]() -> net::awaitable<int>
        {
            auto job = [token]
            {
                return *token + 1;
            };
            // The job runs on the blocking executor, and its result comes back to the coroutine. 7
            // + 1 gives 8; a failure would give -1.
            auto result = co_await run_blocking(runtime.blocking_executor(), std::move(job));
            co_return result.value_or(-1);
        },
        net::use_future);
    ASSERT_EQ(std::future_status::ready, done.wait_for(5s));
    EXPECT_EQ(8, done.get());
    EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
}

TEST(ServerRuntimeTest, BlockingJobThatThrowsGivesItsFailureInsteadOfTheException)
{
    struct Case
    {
        char const* name;
        std::function<int()> job;
        std::optional<std::string> failure;
    };
    // A `std::exception` yields "blocking job failed: " followed by its `what()` text. Any other
    // thrown type, here an `int`, yields the bare prefix. A job that returns normally gives its
    // value.
    auto const cases = std::vector<Case>{
        { "a result", [] { return 3; }, std::nullopt },
        { "a standard exception", []() -> int { throw std::runtime_error{ "disk on fire" }; },
          "blocking job failed: disk on fire" },
        { "anything else", []() -> int { throw 42; }, "blocking job failed" },
    };
    auto runtime = Runtime{ 2 };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto done = net::co_spawn(
            runtime.executor(),
            [&runtime, job = c.job]() -> net::awaitable<JobResult<int>>
            {
                // The awaitable is created first and awaited as an rvalue. This shows that
                // `run_blocking`'s result can be stored and awaited later.
                auto running = run_blocking(runtime.blocking_executor(), job);
                co_return co_await std::move(running);
            },
            net::use_future);
        ASSERT_EQ(std::future_status::ready, done.wait_for(5s));
        auto const result = done.get();
        if (c.failure)
        {
            ASSERT_FALSE(result);
            EXPECT_EQ(*c.failure, result.error().text);
        }
        else
        {
            ASSERT_TRUE(result);
            EXPECT_EQ(3, *result);
        }
    }
}

class ServerStartTest : public tessaron::testing::ServerStateTest
{
protected:
    // Passes 4 to `ServerStateTest`, the base that provides `runtime_`, `make_state`, `data()`,
    // `target()` and `dir_`.
    ServerStartTest() : ServerStateTest{ 4 } {}

    // A session of last week's early days in sessions.json with a temporary file of its own.
    UploadSession write_expired_session()
    {
        // A 32-character lowercase hex id, which the malformed-id test uses as the well-formed
        // form. `created_at` and `last_progress` of 1000 make the session old enough to expire on
        // the next start.
        auto session = UploadSession{ .id = "0123456789abcdef0123456789abcdef",
                                      .device_fp = std::string(43, 'D'),
                                      .name = "IMG_0001.jpg",
                                      .size = 10,
                                      .hash = std::string(43, 'h'),
                                      .capture_time = std::nullopt,
                                      .mime = std::nullopt,
                                      .album = std::nullopt,
                                      .created_at = 1000,
                                      .last_progress = 1000 };
        // The session goes to sessions.json before `make_state` runs, so the state loads it. Its
        // five-byte temporary file shows whether expiry deleted it.
        EXPECT_TRUE(save_sessions(SessionStore{ .path = data() / "sessions.json", .sessions = { session } }));
        auto const temp = temp_file(session.id);
        fs::create_directories(temp.parent_path());
        std::ofstream{ temp } << "12345";
        return session;
    }

    fs::path temp_file(std::string_view id) const
    {
        return temp_path(StorageRoot{ .target_dir = target() }, id);
    }

    IoResult<ServerHandle> start(std::shared_ptr<ServerState> const& state, std::uint16_t port,
                                 ServerSettings settings = {})
    {
        return start_server_blocking(*runtime_, state, net::ip::address_v4::loopback(), port, std::move(settings));
    }
};

TEST_F(ServerStartTest, ListensOnThePreferredPortOrFallsBackToAnEphemeralOne)
{
    enum class Preferred
    {
        Free,
        Held,
        Zero,
    };
    struct Case
    {
        char const* name;
        Preferred preferred;
    };
    auto const cases = std::vector<Case>{
        { "a free preferred port is used", Preferred::Free },
        { "a held preferred port gives one WARN and an ephemeral port", Preferred::Held },
        { "port 0 is an ephemeral port without a WARN", Preferred::Zero },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const capture = log::Capture{};
        auto io = net::io_context{};
        // Binding port 0 picks a free port. For Held, `holder` keeps it bound so the server must
        // fall back. For Free, the port is closed again and the server should get exactly it. For
        // Zero, `preferred` stays 0.
        auto holder = tcp::acceptor{ io, tcp::endpoint{ net::ip::address_v4::loopback(), 0 } };
        auto preferred = std::uint16_t{ 0 };
        if (c.preferred != Preferred::Zero)
        {
            preferred = holder.local_endpoint().port();
        }
        if (c.preferred != Preferred::Held)
        {
            holder.close();
        }

        auto const state = make_state();
        ASSERT_TRUE(state);
        auto handle = start(state, preferred);
        ASSERT_TRUE(handle) << handle.error().text;
        auto const port = handle->local_addr.port();
        EXPECT_NE(0, port);
        // The port in the handle must match the one the status reports as `Ready`.
        EXPECT_EQ(port, ready_port(state->status.status_snapshot()));

        auto const warnings = capture.with_message(PORT_WARNING);
        if (c.preferred == Preferred::Held)
        {
            EXPECT_NE(preferred, port);
            ASSERT_EQ(1u, warnings.size());
            EXPECT_EQ(log::Level::Warn, warnings[0].level);
            EXPECT_EQ(std::to_string(preferred), log::field_value(warnings[0], "port"));
            EXPECT_FALSE(log::field_value(warnings[0], "error").value_or("").empty());
        }
        else
        {
            EXPECT_TRUE(warnings.empty());
            if (c.preferred == Preferred::Free)
            {
                EXPECT_EQ(preferred, port);
            }
        }

        auto const listening = capture.with_message(LISTENING);
        ASSERT_EQ(1u, listening.size());
        EXPECT_EQ(log::Level::Info, listening[0].level);
        EXPECT_EQ("tessaron_core::server", listening[0].target);
        EXPECT_EQ("127.0.0.1:" + std::to_string(port), log::field_value(listening[0], "local_addr"));
        EXPECT_EQ(state->identity.fingerprint, log::field_value(listening[0], "fingerprint"));
        request_shutdown(*handle);
    }
}

TEST_F(ServerStartTest, FailedStartSetsNoPortExpiresNothingAndRunsNoLoop)
{
    struct Case
    {
        char const* name;
        bool bad_key;
        net::ip::address address;
    };
    auto const cases = std::vector<Case>{
        // An address of a documentation network that no interface here carries.
        { "the bind fails", false, net::ip::make_address("192.0.2.1") },
        { "the TLS configuration fails", true, net::ip::address_v4::loopback() },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const capture = log::Capture{};
        auto const session = write_expired_session();
        auto state = make_state();
        ASSERT_TRUE(state);
        if (c.bad_key)
        {
            // The key bytes are replaced with 16 bytes of 0x30, and the state is rebuilt with the
            // reloaded sessions so it still holds the expired session. The TLS setup then fails
            // while the bind would succeed.
            auto identity = state->identity;
            identity.key_der.assign(16, std::byte{ 0x30 });
            auto sessions = load_sessions(data() / "sessions.json");
            ASSERT_TRUE(sessions);
            state = std::make_shared<ServerState>(state->config, std::move(identity), DeviceRegistry{},
                                                  std::move(*sessions), data() / "index");
        }

        auto const handle = start_server_blocking(*runtime_, state, c.address, 0);
        ASSERT_FALSE(handle);
        EXPECT_FALSE(handle.error().text.empty());
        // A failed start must leave everything as before: status `Starting`, no listening or
        // expiry event, the temporary file and session still present. The expiry that runs on a
        // good start therefore happens only after the bind and TLS setup succeed.
        EXPECT_EQ(Status{ Status::Starting{} }, state->status.status_snapshot());
        EXPECT_TRUE(capture.with_message(LISTENING).empty());
        EXPECT_TRUE(capture.with_message(EXPIRED).empty());
        EXPECT_TRUE(fs::exists(temp_file(session.id)));
        EXPECT_EQ(1u, upload_sessions(*state).size());
        // Nothing but this test holds the state: no loop was started with it.
        EXPECT_EQ(1, state.use_count());
    }
}

TEST_F(ServerStartTest, SessionExpiredWhileNotRunningIsRemovedBeforeListening)
{
    auto const capture = log::Capture{};
    auto const session = write_expired_session();
    auto const state = make_state();
    ASSERT_TRUE(state);
    ASSERT_EQ(1u, upload_sessions(*state).size());

    auto handle = start(state, 0);
    ASSERT_TRUE(handle) << handle.error().text;
    // The expiry ran during the start: the temporary file, the in-memory session and the stored
    // copy in sessions.json are all gone once `start` returns.
    EXPECT_FALSE(fs::exists(temp_file(session.id)));
    EXPECT_TRUE(upload_sessions(*state).empty());
    auto const stored = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->sessions.empty());

    auto const events = capture.events();
    auto const expired = position_of(events, EXPIRED);
    ASSERT_NE(-1, expired);
    EXPECT_EQ(session.id, log::field_value(events[static_cast<std::size_t>(expired)], "id"));
    // Expiry is logged with the session id and before the listening event, so it finished before
    // the server accepted connections.
    EXPECT_LT(expired, position_of(events, LISTENING));
    request_shutdown(*handle);
}

// The ids of sessions.json name files: an id that is no upload id is dropped with a WARN and
// never reaches a path, also when its session has long expired.
TEST_F(ServerStartTest, SessionWithAMalformedIdIsDroppedAndTouchesNoFile)
{
    auto const capture = log::Capture{};
    auto const victim = dir_ / "victim";
    std::ofstream{ victim } << "keep me";
    fs::create_directories(target() / TEMP_DIR_NAME);
    auto const good = write_expired_session();
    auto sessions = std::vector<UploadSession>{};
    // The five ids are two path-traversal ids, an uppercase hex id, a 31-character id and an empty
    // id. Each is dropped while loading, giving five WARN events, and only the well-formed session
    // remains.
    for (auto const* id : { "../../victim", "../victim", "0123456789ABCDEF0123456789ABCDEF",
                            "0123456789abcdef0123456789abcde", "" })
    {
        auto session = good;
        session.id = id;
        sessions.push_back(session);
    }
    sessions.push_back(good);
    ASSERT_TRUE(save_sessions(SessionStore{ .path = data() / "sessions.json", .sessions = sessions }));
    // A real file sits at the path the uppercase id would map to. It must still exist afterwards,
    // so the dropped id must never have been used to delete anything.
    auto const upper = temp_file("0123456789ABCDEF0123456789ABCDEF");
    std::ofstream{ upper } << "not a temporary file";

    auto const state = make_state();
    ASSERT_TRUE(state);
    auto const loaded = upload_sessions(*state);
    ASSERT_EQ(1u, loaded.size());
    EXPECT_EQ(good.id, loaded[0].id);
    auto handle = start(state, 0);
    ASSERT_TRUE(handle) << handle.error().text;

    EXPECT_EQ("keep me", tessaron::testing::read_text(victim));
    EXPECT_TRUE(fs::exists(upper));
    EXPECT_FALSE(fs::exists(temp_file(good.id))) << "the well-formed session still expires";
    auto const events = capture.events();
    auto const dropped = std::ranges::count_if(
        events, [](log::Event const& e)
        { return e.level == log::Level::Warn && e.message == "dropping upload session with a malformed id"; });
    EXPECT_EQ(5, dropped);
    auto const expired = std::ranges::count_if(events, [](log::Event const& e) { return e.message == EXPIRED; });
    EXPECT_EQ(1, expired);
    request_shutdown(*handle);
}

TEST_F(ServerStartTest, StartCanBeAwaitedFromARuntimeTask)
{
    auto const state = make_state();
    ASSERT_TRUE(state);
    auto& runtime = *runtime_;
    auto started = net::co_spawn(
        runtime.executor(),
        [&runtime, state]() -> net::awaitable<IoResult<ServerHandle>>
        {
            auto const address = net::ip::address{ net::ip::address_v4::loopback() };
            // `start_server` is awaited from a task on the runtime's own executor, alongside the
            // blocking variant used elsewhere.
            auto result = co_await start_server(runtime, state, address, 0);
            co_return result;
        },
        net::use_future);
    ASSERT_EQ(std::future_status::ready, started.wait_for(10s));
    auto handle = started.get();
    ASSERT_TRUE(handle) << handle.error().text;
    EXPECT_EQ(handle->local_addr.port(), ready_port(state->status.status_snapshot()));
    request_shutdown(*handle);
}

TEST_F(ServerStartTest, RepeatedShutdownRequestsStopTheLoopsOnce)
{
    auto const capture = log::Capture{};
    auto state = make_state();
    ASSERT_TRUE(state);
    auto handle = start(state, 0);
    ASSERT_TRUE(handle) << handle.error().text;
    // While running, the server's loops hold references to the state, so the count is above 1.
    EXPECT_LT(1, state.use_count());

    request_shutdown(*handle);
    request_shutdown(*handle);
    ASSERT_TRUE(eventually([&] { return !capture.with_message(STOPPED).empty(); }));
    // Both loops let go of the state once they have ended.
    ASSERT_TRUE(eventually([&] { return state.use_count() == 1; }));
    // A third request after the loops have ended must neither log a second stop nor take a new
    // reference. The 100 ms sleep gives any such effect time to show.
    request_shutdown(*handle);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1u, capture.with_message(STOPPED).size());
    EXPECT_EQ(1, state.use_count());
}

TEST_F(ServerStartTest, ShutdownRefusesNewConnectionsAndClosesOpenOnes)
{
    auto const& certs = tessaron::testing::TestCertificates::get();
    auto state = make_state();
    ASSERT_TRUE(state);
    auto handle = start(state, 0);
    ASSERT_TRUE(handle) << handle.error().text;
    auto const endpoint = tcp::endpoint{ net::ip::address_v4::loopback(), handle->local_addr.port() };

    auto io = net::io_context{};
    // One connection that has not begun its handshake, one that has served a request.
    auto silent = tcp::socket{ io };
    silent.connect(endpoint);
    auto context = net::ssl::context{ net::ssl::context::tls_client };
    context.use_certificate_chain_file(certs.ec.cert);
    context.use_private_key_file(certs.ec.key, net::ssl::context::pem);
    auto served = net::ssl::stream<tcp::socket>{ io, context };
    served.next_layer().connect(endpoint);
    served.handshake(net::ssl::stream_base::client);
    net::write(served, net::buffer(std::string_view{ "GET /info HTTP/1.1\r\nHost: pc\r\n\r\n" }));
    auto answer = std::string{};
    net::read_until(served, net::dynamic_buffer(answer), "}");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;

    // Both are still open before the shutdown.
    EXPECT_FALSE(read_until_closed(io, silent, 200ms).has_value());

    request_shutdown(*handle);
    // After shutdown, both connections must be ended by the server within 5 s. `read_until_closed`
    // returns the error that ended each one.
    auto const silent_end = read_until_closed(io, silent, 5s);
    auto const served_end = read_until_closed(io, served, 5s);
    EXPECT_TRUE(silent_end.has_value()) << "the connection without a handshake stayed open";
    EXPECT_TRUE(served_end.has_value()) << "the served connection stayed open";

    // The listener may close slightly after the open connections. Probes repeat until a connect is
    // refused.
    EXPECT_TRUE(eventually(
        [&]
        {
            auto probe = tcp::socket{ io };
            auto ec = boost::system::error_code{};
            probe.connect(endpoint, ec);
            return ec == net::error::connection_refused;
        }));
    // The closed connections have let go of the router and with it of the state.
    EXPECT_TRUE(eventually([&] { return state.use_count() == 1; }));
}

TEST_F(ServerStartTest, MaintenanceExpiresSessionsAndPrunesStalledTransfersOnItsTicks)
{
    auto const state = make_state();
    ASSERT_TRUE(state);
    auto settings = ServerSettings{};
    // Short intervals make the maintenance ticks happen within the test. Expiry runs every 300 ms,
    // the sweep every 20 ms, and a transfer counts as stalled after 100 ms without progress.
    settings.maintenance =
        MaintenanceSettings{ .expiry_interval = 300ms, .sweep_interval = 20ms, .stale_after = 100ms };
    auto handle = start(state, 0, settings);
    ASSERT_TRUE(handle) << handle.error().text;
    auto const port = handle->local_addr.port();

    // The reported transfer puts the status into `Receiving`. No further progress follows, so a
    // sweep must prune it and the status must return to `Ready` with the server's port.
    state->status.update_transfer("upload-1", "Phone", "IMG_0001.jpg", 40);
    EXPECT_TRUE(std::holds_alternative<Status::Receiving>(state->status.status_snapshot().value));
    EXPECT_TRUE(eventually([&] { return ready_port(state->status.status_snapshot()) == port; }, 3s));

    // A session that only the hourly expiry can find: it turns up after the start's own expiry.
    auto const session = new_upload_session(
        *state, std::string(43, 'D'),
        UploadRequest{ .name = "IMG_0001.jpg", .size = 10, .hash = std::string(43, 'h'), .capture_time = std::nullopt,
                       .mime = std::nullopt, .album = std::nullopt });
    ASSERT_TRUE(session);
    // Progress is recorded with the value 1000, as old as the timestamps in
    // `write_expired_session`. The session is created after start-up, so only a periodic expiry
    // tick can remove it and its five-byte temporary file.
    record_upload_progress(*state, session->id, 1000);
    fs::create_directories(temp_file(session->id).parent_path());
    std::ofstream{ temp_file(session->id) } << "12345";
    EXPECT_TRUE(eventually([&] { return !fs::exists(temp_file(session->id)); }, 3s));
    EXPECT_TRUE(upload_sessions(*state).empty());

    request_shutdown(*handle);
    // After shutdown, the loops release the state until this test holds the only reference.
    EXPECT_TRUE(eventually([&] { return state.use_count() == 1; }));
}

} // namespace
} // namespace tessaron::server
