#include "server/backend.h"
#include "test_support.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace tessaron::server
{
namespace
{

namespace fs = std::filesystem;

// Each test gets its own temporary folder as dir_, so the data and target folders never carry
// state from one test into the next.
class BackendTest : public tessaron::testing::TempDirTest
{
protected:
    fs::path data() const
    {
        return dir_ / "data";
    }

    // Port 0 in the config leaves the choice of port open, which is why the tests only ever expect
    // a port other than 0.
    Config config() const
    {
        return Config{ .target_dir = dir_ / "target", .server_name = "Büro-PC", .preferred_port = 0 };
    }

    // Binds to loopback alone, with no preferred port and no mDNS announcement, so that starts
    // neither reach the network nor depend on a free fixed port.
    static BackendOptions loopback()
    {
        return BackendOptions{ .address = net::ip::address_v4::loopback(),
                               .preferred_port = std::nullopt,
                               .announce_mdns = false,
                               .limits = {},
                               .free_space_of = {},
                               .before_save_commit = {} };
    }

    // Whether a TCP connection to the port on 127.0.0.1 is taken.
    static bool accepts(std::uint16_t port)
    {
        // A fresh io_context for each probe: the connect is synchronous and needs no running loop,
        // so no probe touches the runtime the backend runs on.
        auto io = net::io_context{};
        auto socket = net::ip::tcp::socket{ io };
        auto ec = boost::system::error_code{};
        // The error_code overload turns a refused connection into an error value rather than an
        // exception.
        socket.connect({ net::ip::address_v4::loopback(), port }, ec);
        return !ec;
    }

    // Polls until the port refuses connections; false when it still accepts after 5 s.
    static bool refuses_soon(std::uint16_t port)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{ 5 };
        // With 10 ms between probes, a 5 s deadline allows roughly 500 attempts before giving up.
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (!accepts(port))
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{ 10 });
        }
        return false;
    }

    // One runtime serves every backend a test starts, including two at the same time.
    Runtime runtime_{ 2 };
};

TEST_F(BackendTest, BlockingStartRunsTheServerOfTheDataFolderUntilReleased)
{
    // The first start on an empty data folder has to create the identity checked further down.
    auto started = start_backend_blocking(runtime_, data(), config(), loopback());
    ASSERT_TRUE(started) << backend_start_error_text(started.error());
    // mDNS is off in these options, so no mDNS error can be reported either.
    EXPECT_FALSE(started->mdns_error);
    auto backend = std::move(started->backend);

    EXPECT_FALSE(backend.mdns);
    ASSERT_NE(nullptr, backend.state);
    EXPECT_EQ("Büro-PC", backend.state->config.server_name);
    EXPECT_TRUE(fs::exists(data() / "identity"));
    // The config asked for port 0, so a port other than 0 shows that the port in use is the one
    // actually bound, the same one the listener reports.
    EXPECT_NE(0, backend.port());
    EXPECT_EQ(backend.server.local_addr.port(), backend.port());
    EXPECT_TRUE(accepts(backend.port()));

    auto const port = backend.port();
    // A weak pointer watches the state without keeping it alive, so its expiry shows that every
    // owner has let go.
    auto const state = std::weak_ptr<ServerState>{ backend.state };
    release_backend(std::move(backend));
    // The listener may close a little after release returns, hence the polling rather than one
    // probe.
    EXPECT_TRUE(refuses_soon(port));
    // The loops have let go of the state once the listener is closed and nothing was connected.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{ 5 };
    while (!state.expired() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds{ 10 });
    }
    EXPECT_TRUE(state.expired());
}

TEST_F(BackendTest, AwaitableStartFromARuntimeTaskGivesTheSameBackend)
{
    // The result is filled from inside the coroutine and checked on the test thread once the
    // future has returned.
    auto result = std::optional<Result<StartedBackend, BackendStartError>>{};
    auto task = [&]() -> net::awaitable<void>
    {
        auto start = start_backend(runtime_, data(), config(), loopback());
        result.emplace(co_await std::move(start));
    };
    // get() blocks the test thread until the task has run to its end on the runtime.
    net::co_spawn(runtime_.executor(), task(), net::use_future).get();
    ASSERT_TRUE(result);
    auto& started = *result;
    ASSERT_TRUE(started) << backend_start_error_text(started.error());
    EXPECT_TRUE(accepts(started->backend.port()));
    EXPECT_TRUE(fs::exists(data() / "identity"));

    // A second backend of the same folder on the port the first one holds falls back to another.
    auto options = loopback();
    // The first backend is still running, so its port is taken when the second asks for it.
    options.preferred_port = started->backend.port();
    auto second = start_backend_blocking(runtime_, data(), config(), options);
    ASSERT_TRUE(second) << backend_start_error_text(second.error());
    EXPECT_NE(started->backend.port(), second->backend.port());
}

TEST_F(BackendTest, FailedStartsAreReportedByTheirErrorsDisplayText)
{
    struct Case
    {
        std::string name;
        std::function<void(fs::path const& data)> prepare;
        net::ip::address address;
        BackendStartErrorKind kind;
        std::string text_starts;
    };
    // The first case makes the state fail to load; the second makes binding fail. An empty
    // expected prefix accepts any text.
    auto const cases = std::vector<Case>{
        { "unreadable sessions file",
          [](fs::path const& data) { testing::write_text(data / "sessions.json", "{ not json"); },
          net::ip::address_v4::loopback(), BackendStartErrorKind::State, "could not read sessions.json: " },
        { "address of no interface", [](fs::path const&) {}, net::ip::make_address("192.0.2.1"),
          BackendStartErrorKind::Server, "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto ec = std::error_code{};
        // The error_code overload lets a folder that does not exist yet pass; each case then
        // starts from only what prepare wrote.
        fs::remove_all(data(), ec);
        c.prepare(data());
        auto options = loopback();
        options.address = c.address;

        auto const started = start_backend_blocking(runtime_, data(), config(), options);
        ASSERT_FALSE(started);
        EXPECT_EQ(c.kind, started.error().kind);
        auto const text = backend_start_error_text(started.error());
        EXPECT_TRUE(text.starts_with(c.text_starts)) << text;
        // A State error shows exactly the state error's own text, and a Server error shows the
        // server's text, which must not be empty.
        if (c.kind == BackendStartErrorKind::State)
        {
            EXPECT_EQ(server_start_error_text(started.error().state), text);
        }
        else
        {
            EXPECT_EQ(started.error().server.text, text);
            EXPECT_FALSE(text.empty());
        }
    }
}

TEST_F(BackendTest, BackendAssignedOverAnotherStopsTheOldServer)
{
    auto started = start_backend_blocking(runtime_, data(), config(), loopback());
    ASSERT_TRUE(started) << backend_start_error_text(started.error());
    auto backend = std::move(started->backend);
    auto const port = backend.port();

    // Assigning another backend over it releases the old one as a whole: its server stops.
    auto next = start_backend_blocking(runtime_, data(), config(), loopback());
    ASSERT_TRUE(next) << backend_start_error_text(next.error());
    // Move assignment releases the backend that was there before, so its port has to close while
    // the new one keeps accepting.
    backend = std::move(next->backend);
    EXPECT_NE(port, backend.port());
    EXPECT_TRUE(refuses_soon(port));
    EXPECT_TRUE(accepts(backend.port()));
    EXPECT_EQ(nullptr, next->backend.state); // moved from: releasing it later does nothing
}

} // namespace
} // namespace tessaron::server
