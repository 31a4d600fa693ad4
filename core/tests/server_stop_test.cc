// A stopped server as a fence, and chunk data written off the network threads, both seen through
// curl against a real server: a write of chunk data can be held on purpose (a slow disk), and the
// tests watch what the other connections, the server's end and the state files do meanwhile.

#include "server/listener.h"
#include "server/server.h"
#include "server_test_support.h"
#include "storage.h"
#include "uploads.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace tessaron::server
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::announcement;
using testing::b3sum_base64url;
using testing::parse_json;
using testing::run_capture;
using testing::TestCertificates;
using testing::write_text;

// Stands for a slow disk: every write of chunk data waits until the gate is opened.
class DiskGate : public testing::Gate
{
public:
    ChunkWriteHook hook()
    {
        return [this](std::string const&) { pass(); };
    }
};

std::optional<std::uint8_t> receiving_percent(ServerState const& state)
{
    auto const status = state.status.status_snapshot();
    if (auto const* receiving = std::get_if<Status::Receiving>(&status.value))
    {
        return receiving->percent;
    }
    return std::nullopt;
}

class ServerStopTest : public testing::ServerStateTest
{
protected:
    ServerStopTest() : ServerStateTest{ 2 } {}

    void SetUp() override
    {
        ServerStateTest::SetUp();
        if (!testing::have_program("curl") || !testing::have_program("b3sum") || !testing::have_program("basenc"))
        {
            GTEST_SKIP() << "curl, b3sum and basenc are needed";
        }
        certs_ = &TestCertificates::get();
    }
    void TearDown() override
    {
        // Opened before the runtime's threads are joined: a held write would keep them waiting.
        gate_.open();
        ServerStateTest::TearDown();
    }

    // A state with the test phone paired.
    std::shared_ptr<ServerState> make_state()
    {
        auto state = ServerStateTest::make_state();
        if (state && !find_device(*state, certs_->ec.fingerprint))
        {
            EXPECT_TRUE(add_paired_device(*state, certs_->ec.fingerprint, "Pixel 8"));
        }
        return state;
    }

    // A server of the state whose chunk writes pass the gate; every connection runs on the first
    // worker, the thread of the accept and maintenance loops.
    IoResult<ServerHandle> start(std::shared_ptr<ServerState> const& state)
    {
        auto settings = ServerSettings{};
        settings.before_chunk_write = gate_.hook();
        settings.connection.connection_executor = [rt = runtime_.get()]
        { return net::any_io_executor{ rt->executor() }; };
        auto handle = start_server_blocking(*runtime_, state, net::ip::address_v4::loopback(), 0, std::move(settings));
        if (handle)
        {
            port_ = handle->local_addr.port();
        }
        return handle;
    }

    std::string url(std::string const& path) const
    {
        return fmt::format("https://127.0.0.1:{}{}", port_, path);
    }

    // curl with the paired phone's certificate: the HTTP status (000 when none came) and the body.
    std::pair<std::string, std::string> request(std::string const& args) const
    {
        auto const out = run_capture(fmt::format("curl -sS -k --max-time 30 --cert {} --key {} -w '\\n%{{http_code}}' {}",
                                                 certs_->ec.cert, certs_->ec.key, args));
        auto const cut = out.output.rfind('\n');
        if (cut == std::string::npos)
        {
            return { "", out.output };
        }
        return { out.output.substr(cut + 1), out.output.substr(0, cut) };
    }

    // Announces the content as `name`; the new upload's id.
    std::string announce(std::string const& name, std::string const& content)
    {
        write_text(dir_ / name, content);
        write_text(dir_ / "announce.json", announcement(name, content.size(), b3sum_base64url(dir_ / name)));
        auto const [code, body] = request(fmt::format("--data-binary @{} {}", (dir_ / "announce.json").string(), url("/uploads")));
        EXPECT_EQ("201", code) << body;
        return parse_json(body).value("upload_id", std::string{});
    }

    // The PATCH of the file's bytes from `offset`, running in the background.
    std::future<std::pair<std::string, std::string>> patch(std::string const& protocol, std::string const& id,
                                                           std::string const& name, std::uint64_t offset)
    {
        auto const rest = dir_ / (name + ".rest");
        write_text(rest, testing::read_text(dir_ / name).substr(offset));
        auto const args = fmt::format("{} -X PATCH -H 'Upload-Offset: {}' --data-binary @{} {}", protocol, offset,
                                      rest.string(), url("/uploads/" + id));
        return std::async(std::launch::async, [this, args] { return request(args); });
    }

    TestCertificates const* certs_ = nullptr;
    DiskGate gate_;
    std::uint16_t port_ = 0;
};

TEST_F(ServerStopTest, SlowDiskHoldsUpOnlyItsOwnUpload)
{
    auto state = make_state();
    ASSERT_TRUE(state);
    auto handle = start(state);
    ASSERT_TRUE(handle) << handle.error().text;

    auto const content = testing::random_bytes(3'000'000, 1);
    auto const id = announce("slow.bin", content);
    ASSERT_FALSE(id.empty());
    auto upload = patch("--http1.1", id, "slow.bin", 0);
    ASSERT_TRUE(gate_.wait_entered(30s));

    // The upload's write hangs on the disk; the thread it shares with every other connection, the
    // accept loop and the maintenance loop still answers new handshakes and requests.
    for (auto const* protocol : { "--http1.1", "--http2" })
    {
        SCOPED_TRACE(protocol);
        auto const [info, info_body] = request(fmt::format("{} --max-time 10 {}", protocol, url("/info")));
        EXPECT_EQ("200", info) << info_body;
        auto const [status, status_body] = request(fmt::format("{} --max-time 10 {}", protocol, url("/uploads/" + id)));
        EXPECT_EQ("200", status) << status_body;
        EXPECT_LT(parse_json(status_body).value("offset", content.size()), content.size());
    }
    EXPECT_NE(std::future_status::ready, upload.wait_for(0s));

    gate_.open();
    auto const [done, done_body] = upload.get();
    EXPECT_EQ("201", done) << done_body;
    auto const found = find_stored_file(*state, certs_->ec.fingerprint, "slow.bin", content.size(),
                                        b3sum_base64url(dir_ / "slow.bin"));
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ(content, testing::read_text((*found)->stored_path));
    request_shutdown(*handle);
}

TEST_F(ServerStopTest, StoppedServerEndsAfterItsRunningWriteAndLeavesTheFilingToItsSuccessor)
{
    auto const content = testing::random_bytes(600'000, 2);
    auto const hash_path = dir_ / "whole.bin";
    write_text(hash_path, content);
    auto const hash = b3sum_base64url(hash_path);
    auto id = std::string{};
    {
        auto state = make_state();
        ASSERT_TRUE(state);
        auto handle = start(state);
        ASSERT_TRUE(handle) << handle.error().text;
        id = announce("whole.bin", content);
        ASSERT_FALSE(id.empty());
        auto upload = patch("--http1.1", id, "whole.bin", 0);
        ASSERT_TRUE(gate_.wait_entered(30s));
        // The whole body has arrived (its last chunk reported 100 percent) while its first write
        // still hangs on the disk; then the server is told to stop.
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (receiving_percent(*state) != 100 && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(100, receiving_percent(*state));

        auto stopped = std::move(handle->stopped);
        request_shutdown(*handle);
        handle = Unexpected{ IoError{} };
        state.reset();
        EXPECT_FALSE(stopped.wait_for(300ms)) << "the server ended while its write was still running";
        gate_.open();
        EXPECT_TRUE(stopped.wait_for(30s));
        auto const [answer, answer_body] = upload.get();
        // A stopped server files nothing: the phone gets the offset (or, when its connection was
        // closed first, no answer) and asks the next server.
        EXPECT_NE("201", answer) << answer_body;
    }
    EXPECT_FALSE(fs::exists(target() / "Pixel 8")) << "the stopped server filed the file";
    auto sessions = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(sessions);
    ASSERT_EQ(1u, sessions->sessions.size());
    EXPECT_EQ(id, sessions->sessions[0].id);

    // The successor on the same data folder has the bytes and files the file at the phone's
    // next request.
    auto state = make_state();
    ASSERT_TRUE(state);
    auto handle = start(state);
    ASSERT_TRUE(handle) << handle.error().text;
    auto const [status, status_body] = request(url("/uploads/" + id));
    ASSERT_EQ("200", status) << status_body;
    auto const offset = parse_json(status_body).value("offset", std::uint64_t{ 0 });
    EXPECT_EQ(content.size(), offset);
    auto const [done, done_body] = patch("--http2", id, "whole.bin", offset).get();
    EXPECT_EQ("201", done) << done_body;
    auto const [manifest, manifest_body] = request(url("/manifest"));
    EXPECT_EQ("200", manifest);
    EXPECT_NE(std::string::npos, manifest_body.find(hash)) << manifest_body;
    sessions = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(sessions);
    EXPECT_TRUE(sessions->sessions.empty());
    request_shutdown(*handle);
}

TEST_F(ServerStopTest, EndOfAServerCanBeAwaitedFromARuntimeTask)
{
    auto state = make_state();
    ASSERT_TRUE(state);
    auto handle = start(state);
    ASSERT_TRUE(handle) << handle.error().text;
    auto stopped = std::move(handle->stopped);
    auto const wait = [&](std::chrono::milliseconds limit)
    {
        return net::co_spawn(
                   runtime_->executor(),
                   [&, limit]() -> net::awaitable<bool> { co_return co_await stopped.async_wait_for(limit); },
                   net::use_future)
            .get();
    };
    // Held by the test, the state outlives the server's loops: not ended, however long one waits.
    request_shutdown(*handle);
    EXPECT_FALSE(wait(200ms));
    auto awaiting = net::co_spawn(runtime_->executor(), stopped.async_wait(), net::use_future);
    EXPECT_EQ(std::future_status::timeout, awaiting.wait_for(100ms));
    state.reset();
    EXPECT_EQ(std::future_status::ready, awaiting.wait_for(30s));
    EXPECT_TRUE(wait(0ms)) << "an end once seen stays seen";
    EXPECT_TRUE(ServerStopped{}.wait_for(0ms)) << "no server has ended at once";

    // The same without a limit on a thread outside the runtime.
    state = make_state();
    ASSERT_TRUE(state);
    handle = start(state);
    ASSERT_TRUE(handle) << handle.error().text;
    auto next = std::move(handle->stopped);
    request_shutdown(*handle);
    auto blocking = std::async(std::launch::async, [&] { next.wait(); });
    EXPECT_EQ(std::future_status::timeout, blocking.wait_for(100ms));
    state.reset();
    EXPECT_EQ(std::future_status::ready, blocking.wait_for(30s));
}

} // namespace
} // namespace tessaron::server
