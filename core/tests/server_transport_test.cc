/*
 * Runs a live ServerHarness and drives it over TLS with curl, openssl s_client, nghttp and a
 * Python client, checking fingerprints, HTTP/1.1 and HTTP/2 framing, timeouts, flow control and
 * error isolation. test_router builds the handlers, which report through a Probe shared with the
 * test body. SetUp skips the test when a tool is missing, and each test calls start, optionally
 * with ConnectionSettings, before using server_. Failure tests wait for a "connection ended with
 * error" event caught by log::Capture, then check that the server still answers. FlippingRelay
 * corrupts one TLS record in transit, and IoDeadlineTest checks IoDeadline on a plain socket pair.
 */
#include "json.h"
#include "logging.h"
#include "server/transport.h"
#include "server_test_support.h"
#include "test_support.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace tessaron::server
{
namespace
{

using testing::CommandOutput;
using testing::run_capture;
using testing::ServerHarness;
using testing::TestCertificates;
using namespace std::chrono_literals;

// Suspends the calling coroutine on a steady_timer bound to its own executor, without blocking the
// thread, so other work on that executor runs meanwhile.
net::awaitable<void> sleep_for(std::chrono::milliseconds d)
{
    auto timer = net::steady_timer { co_await net::this_coro::executor, d };
    co_await timer.async_wait(net::use_awaitable);
}

// What the test handlers share with the test body.
struct Probe
{
    // Requests currently inside the /barrier handler.
    std::atomic<int> in_flight { 0 };
    // Highest in_flight value seen; the concurrency test expects exactly 200.
    std::atomic<int> max_in_flight { 0 };
    // Running total read by the /slow handler, updated after each chunk.
    std::atomic<std::uint64_t> slow_bytes { 0 };
};

// Dummy handlers: who am I, echo, a piece counter, a slow reader, a streamed answer, a barrier for concurrency,
// an idle-timeout reader and a sleeper.
std::shared_ptr<Router const> test_router(std::shared_ptr<Probe> probe, std::string paired)
{
    // A fingerprint counts as paired only when it equals `paired`; start passes the EC client's,
    // so the RSA and second EC certificates act as unpaired clients.
    auto router = std::make_shared<Router>([paired](std::string_view fp) { return fp == paired; });
    // Paired-only upload that buffers the whole body up to MAX_BUFFERED_BODY and answers 201 with
    // its size, while unpaired_body_limit is nullopt. The gate test expects 403 for unpaired
    // clients and 413 for a paired 3 MiB body, both before the body is read over the network.
    router->add(
        Access::Paired, "/uploads", Method::Post,
        [](Request& r) -> net::awaitable<HandlerResult>
        { co_return Response::text(201, std::to_string(r.buffered_body->size())); },
        RouteOptions { .body_limit = MAX_BUFFERED_BODY, .unpaired_body_limit = std::nullopt });
    // Public, so unpaired clients get through as well; answers the TLS client fingerprint, or
    // "none" when there is none.
    router->add(Access::Public, "/whoami", Method::Get,
                [](Request& r) -> net::awaitable<HandlerResult>
                { co_return Response::text(200, r.fingerprint ? r.fingerprint->value : "none"); });
        router->add(Access::Public, "/echo", Method::Post, testing::echo_body);
    // Answers "<pieces> <bytes>" so the large-body test can check both the total and the average
    // chunk size.
    router->add(Access::Public, "/pieces", Method::Post,
                [](Request& r) -> net::awaitable<HandlerResult>
                {
                    auto pieces = 0;
                    auto total = std::size_t { 0 };
                    for (;;)
                    {
                        auto chunk = co_await r.body->next_chunk();
                        // next_chunk gives an error, a value that tests false at the end of the
                        // body, or the next piece; both error and end stop the count.
                        if (!chunk || !*chunk)
                        {
                            break;
                        }
                        ++pieces;
                        total += (*chunk)->size();
                    }
                    co_return Response::text(200, fmt::format("{} {}", pieces, total));
                });
    // Sleeps 2 ms after each chunk so the body arrives faster than it is consumed; the HTTP/2
    // window test relies on this to make bytes wait for the handler.
    router->add(Access::Public, "/slow", Method::Post,
                [probe](Request& r) -> net::awaitable<HandlerResult>
                {
                    auto total = std::uint64_t { 0 };
                    for (;;)
                    {
                        auto chunk = co_await r.body->next_chunk();
                        if (!chunk || !*chunk)
                        {
                            break;
                        }
                        total += (*chunk)->size();
                        probe->slow_bytes = total;
                        co_await sleep_for(2ms);
                    }
                    co_return Response::text(200, std::to_string(total));
                });
    router->add(Access::Public, "/lines", Method::Get,
                [](Request&) -> net::awaitable<HandlerResult>
                {
                    auto response = Response::empty(200);
                    response.headers.add("content-type", "application/x-ndjson; charset=utf-8");
                    // The counter lives in a shared_ptr captured by the producer, so it outlives
                    // the handler's return and advances across producer calls: 0 through 999, one
                    // JSON line each.
                    auto next = std::make_shared<int>(0);
                    response.producer = [next]() -> net::awaitable<std::optional<std::string>>
                    {
                        // Returning nullopt ends the streamed body after exactly 1000 lines.
                        if (*next == 1000)
                        {
                            co_return std::nullopt;
                        }
                        co_return fmt::format("{{\"n\":{}}}\n", (*next)++);
                    };
                    co_return response;
                });
    // Paired-only and never ends: every producer call yields another 16 KiB. A client that stops
    // reading therefore leaves the answer unfinished until the write limit or a stream reset ends
    // it.
    router->add(Access::Paired, "/endless", Method::Get,
                [](Request&) -> net::awaitable<HandlerResult>
                {
                    auto response = Response::empty(200);
                    response.producer = []() -> net::awaitable<std::optional<std::string>>
                    { co_return std::string(16384, 'x'); };
                    co_return response;
                });
    router->add(Access::Public, "/barrier", Method::Get,
                [probe](Request&) -> net::awaitable<HandlerResult>
                {
                    // The increment's result is this request's view of the concurrency, and the
                    // loop raises max_in_flight to it. compare_exchange_weak reloads `seen` on
                    // failure, so the loop ends once the swap succeeds or the stored maximum is
                    // already at least `now`.
                    auto const now = ++probe->in_flight;
                    auto seen = probe->max_in_flight.load();
                    while (now > seen && !probe->max_in_flight.compare_exchange_weak(seen, now))
                    {
                    }
                    // Hold every request until 200 are open at once (or give up after a while).
                    for (int i = 0; i < 1000 && probe->max_in_flight < 200; ++i)
                    {
                        // At most 1000 waits of 10 ms, so a request is held for about 10 s at most
                        // if 200 never become open.
                        co_await sleep_for(10ms);
                    }
                    --probe->in_flight;
                    co_return Response::text(200, "ok");
                });
    router->add(Access::Public, "/idle", Method::Post,
                [](Request& r) -> net::awaitable<HandlerResult>
                {
                    auto total = std::size_t { 0 };
                    for (;;)
                    {
                        // Waits at most 300 ms per chunk and names why reading stopped and how
                        // many bytes came first. A client that stalls after 5 bytes yields
                        // "timeout after 5", a finished 5-byte body "end after 5", and any other
                        // failure "broken".
                        auto chunk = co_await r.body->next_chunk(300ms);
                        if (!chunk)
                        {
                            auto const kind =
                                chunk.error().kind == BodyErrorKind::TimedOut ? "timeout" : "broken";
                            co_return Response::text(200, fmt::format("{} after {}", kind, total));
                        }
                        if (!*chunk)
                        {
                            co_return Response::text(200, fmt::format("end after {}", total));
                        }
                        total += (*chunk)->size();
                    }
                });
    router->add(Access::Public, "/nothing", Method::Get,
                [](Request&) -> net::awaitable<HandlerResult>
                {
                    // A 204 with an extra header, used to check that the answer keeps that header
                    // but carries no length or transfer coding.
                    auto answer = Response::empty(204);
                    answer.headers.add("upload-offset", "12");
                    co_return answer;
                });
    router->add(Access::Public, "/sleep", Method::Get,
                [](Request&) -> net::awaitable<HandlerResult>
                {
                    // Long enough to span several ping intervals in the ping tests.
                    co_await sleep_for(1500ms);
                    co_return Response::text(200, "awake");
                });
    return router;
}

class ServerTransportTest : public testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // A skip here stops the test before its body, so certs_ is never left null for start.
        if (!testing::have_program("curl") || !testing::have_program("openssl") ||
            !testing::have_program("nghttp"))
        {
            GTEST_SKIP() << "curl, openssl and nghttp are needed";
        }
        // Held by pointer; the fixture does not own the certificates.
        certs_ = &TestCertificates::get();
        probe_ = std::make_shared<Probe>();
    }

    // Builds a fresh server whose router treats the EC client certificate as paired. The settings
    // are copied in, so a shared_ptr the test keeps inside them, such as stats, still shows what
    // the server records.
    void start(ConnectionSettings settings = {})
    {
        server_ =
            std::make_unique<ServerHarness>(test_router(probe_, certs_->ec.fingerprint), std::move(settings));
    }
    void TearDown() override
    {
        // The server is destroyed before the base class teardown runs.
        server_.reset();
        TempDirTest::TearDown();
    }

    [[nodiscard]] std::string client_args(TestCertificates::Client const& c) const
    {
        // Leading and trailing spaces let the result be spliced between other curl arguments.
        return " --cert " + c.cert + " --key " + c.key + " ";
    }

    // curl with the EC client certificate unless told otherwise; "-w" appends the HTTP version.
    CommandOutput curl(std::string const& args, TestCertificates::Client const* client = nullptr) const
    {
        // A null client means the EC certificate, which is the paired one.
        auto const& c = client != nullptr ? *client : certs_->ec;
        // -k accepts the test server's certificate without verifying it, -sS hides progress but
        // keeps errors, and --max-time stops a hung request after 30 s.
        return run_capture("curl -sS -k --max-time 30" + client_args(c) + args);
    }

    CommandOutput s_client(std::string const& input, std::string const& options) const
    {
        // Feeds `input` to stdin from a file. -ign_eof keeps s_client connected after that input
        // ends so the server's answer is still printed, and timeout stops it after 20 s.
        auto const in = dir_ / "s_client.in";
        std::ofstream { in, std::ios::binary } << input;
        return run_capture(
            fmt::format("timeout 20 openssl s_client -connect 127.0.0.1:{} -servername localhost "
                        "-ign_eof {} < {}",
                        server_->port(), options, in.string()));
    }

    // Set in SetUp; not owned.
    TestCertificates const* certs_ = nullptr;
    // A fresh Probe per test, shared with the handlers.
    std::shared_ptr<Probe> probe_;
    // Null until start is called.
    std::unique_ptr<ServerHarness> server_;
};

TEST_F(ServerTransportTest, FingerprintOfEachClientCertificateReachesTheHandler)
{
    start();
    struct Case
    {
        std::string name;
        std::string protocol;
        TestCertificates::Client const* client;
        std::string version;
    };
    // EC over both protocols, a second EC certificate and RSA; each answer must be exactly that
    // certificate's fingerprint.
    auto const cases = std::vector<Case> {
        { "EcOverHttp11", "--http1.1", &certs_->ec, "1.1" },
        { "RsaOverHttp11", "--http1.1", &certs_->rsa, "1.1" },
        { "EcOverHttp2", "--http2", &certs_->ec, "2" },
        { "OtherEcOverHttp2", "--http2", &certs_->ec_other, "2" },
        { "RsaOverHttp2", "--http2", &certs_->rsa, "2" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const out = curl(c.protocol + " -w ' %{http_version}' " + server_->url("/whoami"), c.client);
        EXPECT_EQ(0, out.status) << out.output;
        // whoami prints the fingerprint and -w adds " 1.1" or " 2", which confirms the protocol
        // that was used.
        EXPECT_EQ(c.client->fingerprint + " " + c.version, out.output);
        // Fingerprints have 43 characters for both key types.
        EXPECT_EQ(43u, c.client->fingerprint.size());
    }
}

// RFC 9110: a 204 answer carries no Content-Length. RFC 9112: a target in absolute form is
// routed by its path.
TEST_F(ServerTransportTest, NoContentHasNoLengthAndAbsoluteTargetsAreRoutedByTheirPath)
{
    start();
    // -D - writes the response headers to stdout and -o /dev/null drops the body, so only the
    // header block is checked.
    auto const head = curl("--http1.1 -o /dev/null -D - " + server_->url("/nothing"));
    EXPECT_TRUE(head.output.starts_with("HTTP/1.1 204 ")) << head.output;
    EXPECT_NE(std::string::npos, head.output.find("upload-offset: 12\r\n")) << head.output;
    // Header names are case-insensitive, so the absence checks run on a lowercased copy.
    auto lower = head.output;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(std::string::npos, lower.find("content-length")) << head.output;
    EXPECT_EQ(std::string::npos, lower.find("transfer-encoding")) << head.output;
    // The connection stays usable after it: a second request on it is answered.
    auto const twice = curl("--http1.1 -w ' %{http_code} %{num_connects}' " + server_->url("/nothing") + " " +
                            server_->url("/whoami"));
    EXPECT_EQ(" 204 1" + certs_->ec.fingerprint + " 200 0", twice.output);

    struct Case
    {
        char const* name;
        std::string target;
        std::string answer;
    };
    auto const authority = "127.0.0.1:" + std::to_string(server_->port());
    // Each target is in absolute form, and routing must use only its path. An http scheme, a
    // scheme in capitals and a query string still reach /whoami, and an unknown path gets the
    // router's JSON 404.
    auto const cases = std::vector<Case>{
        { "https", "https://" + authority + "/whoami", certs_->ec.fingerprint + " 200" },
        { "scheme in capitals", "HTTPS://" + authority + "/whoami?x=1", certs_->ec.fingerprint + " 200" },
        { "http", "http://" + authority + "/whoami", certs_->ec.fingerprint + " 200" },
        { "other path", "https://" + authority + "/nope", R"({"error":"not_found","message":"Unbekannter Endpunkt."} 404)" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // --request-target replaces the target in the request line; the URL only chooses where to
        // connect.
        auto const out = curl("--http1.1 -w ' %{http_code}' --request-target " + testing::shell_quote(c.target) + " " +
                              server_->url("/"));
        EXPECT_EQ(c.answer, out.output);
    }
}

TEST_F(ServerTransportTest, EchoesBodiesOnBothProtocols)
{
    start();
    auto const file = dir_ / "body.bin";
    {
        auto out = std::ofstream { file, std::ios::binary };
        // 300,000 bytes cycling through a to z, spread over several TLS records and HTTP/2 frames.
        for (int i = 0; i < 300'000; ++i)
        {
            out << static_cast<char>('a' + i % 26);
        }
    }
    // The echo is compared by SHA-256 digest, so the test never holds the echoed bytes.
    auto const expected = run_capture("sha256sum < " + file.string()).output;
    for (auto const* protocol : { "--http1.1", "--http2" })
    {
        SCOPED_TRACE(protocol);
        auto const out =
            run_capture(fmt::format("curl -sS -k --max-time 30 {} {} --data-binary @{} {} | sha256sum",
                                    protocol, client_args(certs_->ec), file.string(), server_->url("/echo")));
        EXPECT_EQ(expected, out.output);
    }
}

// A large body reaches the handler in pieces of about a TLS record, not of a few hundred bytes
// (each piece costs the upload route a write and a status update).
TEST_F(ServerTransportTest, LargeBodyArrivesInLargePieces)
{
    start();
    auto const file = dir_ / "body.bin";
    // 1 MiB of a single letter.
    std::ofstream { file, std::ios::binary } << std::string(1 << 20, 'p');
    for (auto const* protocol : { "--http1.1", "--http2" })
    {
        SCOPED_TRACE(protocol);
        auto const out =
            curl(fmt::format("{} --data-binary @{} {}", protocol, file.string(), server_->url("/pieces")));
        auto pieces = 0;
        auto total = std::size_t { 0 };
        ASSERT_EQ(2, std::sscanf(out.output.c_str(), "%d %zu", &pieces, &total)) << out.output;
        EXPECT_EQ(std::size_t { 1 } << 20, total);
        // 1 MiB in at most 256 pieces means an average piece of at least 4 KiB.
        EXPECT_LE(pieces, 256) << "average piece below 4 KiB";
    }
}

TEST_F(ServerTransportTest, ChunkedUploadAndStreamedAnswerOverHttp11)
{
    start();
    // The forced chunked transfer coding makes the body arrive in chunk framing, which must be
    // removed before the handler echoes it.
    auto const upload = curl("--http1.1 -H 'Transfer-Encoding: chunked' --data-binary 'hello world' " +
                             server_->url("/echo"));
    EXPECT_EQ("hello world", upload.output);

    for (auto const* protocol : { "--http1.1", "--http2" })
    {
        SCOPED_TRACE(protocol);
        auto const lines = curl(std::string { protocol } + " " + server_->url("/lines"));
        EXPECT_EQ(0, lines.status);
        // Counts newline characters; the producer ends each of its 1000 lines with one.
        auto count = 0;
        for (auto pos = lines.output.find('\n'); pos != std::string::npos;
             pos = lines.output.find('\n', pos + 1))
        {
            ++count;
        }
        EXPECT_EQ(1000, count);
        EXPECT_TRUE(lines.output.ends_with("{\"n\":999}\n"));
    }
}

TEST_F(ServerTransportTest, KeepsHttp11ConnectionsOpenAcrossRequests)
{
    start();
    // Asks for the same URL twice in verbose mode; curl's trace must report that the second
    // request reused the first connection.
    auto const out = curl("--http1.1 -v " + server_->url("/whoami") + " " + server_->url("/whoami"));
    EXPECT_NE(std::string::npos, out.output.find("Re-using existing connection")) << out.output;
}

TEST_F(ServerTransportTest, HandshakeOutcomesFollowTheClientPolicy)
{
    start();
    // Connection: close asks the server to end the connection after its answer.
    auto const request = std::string { "GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" };
    auto const ec = fmt::format("-cert {} -key {}", certs_->ec.cert, certs_->ec.key);
    auto const rsa = fmt::format("-cert {} -key {}", certs_->rsa.cert, certs_->rsa.key);
    struct Case
    {
        std::string name;
        std::string options;
        bool served;
        std::string alpn_line;   // expected in the output when not empty
        std::string fingerprint; // of the certificate, when served
    };
    // TLS 1.2 only, no client certificate, only unknown ALPN names and only X448 must all fail.
    // When both h2 and http/1.1 are offered the server picks h2 whatever the client's order, and
    // without ALPN the connection is still served.
    auto const cases = std::vector<Case> {
        { "OnlyTls12", ec + " -tls1_2", false, "", "" },
        { "NoClientCertificate", "", false, "", "" },
        { "H2AndHttp11GetsH2", ec + " -alpn h2,http/1.1", true, "ALPN protocol: h2", certs_->ec.fingerprint },
        { "Http11First", ec + " -alpn http/1.1,h2", true, "ALPN protocol: h2", certs_->ec.fingerprint },
        { "OnlyHttp11", ec + " -alpn http/1.1", true, "ALPN protocol: http/1.1", certs_->ec.fingerprint },
        { "NoAlpn", ec, true, "No ALPN negotiated", certs_->ec.fingerprint },
        { "OnlyUnknownProtocols", ec + " -alpn spdy/3,foo", false, "", "" },
        { "RsaCertificate", rsa, true, "", certs_->rsa.fingerprint },
        { "Tls13Explicitly", ec + " -tls1_3 -groups P-384", true, "", certs_->ec.fingerprint },
        { "ChaCha20Suite", ec + " -ciphersuites TLS_CHACHA20_POLY1305_SHA256", true, "",
          certs_->ec.fingerprint },
        { "OnlyUnsupportedGroup", ec + " -groups X448", false, "", "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const out = s_client(request, c.options);
        // A case counts as served when the HTTP/1.1 200 line appears in s_client's output; a
        // served answer must also contain the whoami body, the certificate's fingerprint.
        auto const answered = out.output.find("HTTP/1.1 200 OK") != std::string::npos;
        EXPECT_EQ(c.served, answered) << out.output;
        if (c.served)
        {
            EXPECT_NE(std::string::npos, out.output.find(c.fingerprint)) << out.output;
        }
        if (!c.alpn_line.empty())
        {
            EXPECT_NE(std::string::npos, out.output.find(c.alpn_line)) << out.output;
        }
    }
}

TEST_F(ServerTransportTest, FailedHandshakeLogsOneDebugEvent)
{
    // The capture is installed before the server starts, so no event from its connections is
    // missed.
    auto const capture = log::Capture {};
    start();
    // TLS 1.2 only, which the server refuses, with no request to send.
    auto const out = s_client("", fmt::format("-cert {} -key {} -tls1_2", certs_->ec.cert, certs_->ec.key));
    EXPECT_NE(0, out.status);
    // The event may be logged after s_client has exited, so this polls up to 100 times 20 ms,
    // about 2 s.
    for (int i = 0; i < 100 && capture.with_message("connection ended with error").empty(); ++i)
    {
        std::this_thread::sleep_for(20ms);
    }
    auto const events = capture.with_message("connection ended with error");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(log::Level::Debug, events[0].level);
    EXPECT_EQ("tessaron_core::server", events[0].target);
    EXPECT_TRUE(log::field_value(events[0], "peer").value_or("").starts_with("127.0.0.1:"));
    // A failed handshake must not also log an established connection.
    EXPECT_TRUE(capture.with_message("TLS connection established").empty());
}

TEST_F(ServerTransportTest, SilentClientIsDroppedAfterTheHandshakeLimit)
{
    auto const capture = log::Capture {};
    auto settings = ConnectionSettings {};
    // 300 ms to complete the handshake.
    settings.handshake_timeout = 300ms;
    start(settings);
    auto io = net::io_context {};
    auto socket = net::ip::tcp::socket { io };
    // A plain TCP connection that never sends a ClientHello.
    socket.connect({ net::ip::address_v4::loopback(), server_->port() });
    auto const started = std::chrono::steady_clock::now();
    auto byte = char {};
    auto ec = boost::system::error_code {};
    net::read(socket, net::buffer(&byte, 1), ec); // blocks until the server closes
    auto const waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(net::error::eof, ec);
    // The close must come no sooner than 50 ms before the 300 ms limit, to allow for timer slack,
    // and well before 10 s.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 10s);
    // Gives the log event time to arrive before the events are counted.
    std::this_thread::sleep_for(50ms);
    auto const events = capture.with_message("connection ended with error");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("TLS handshake timed out", log::field_value(events[0], "error").value_or(""));
}

// An answer that the paired client does not read ends its connection after the write limit; on
// HTTP/2, one whose stream window the client keeps shut ends only its stream.
TEST_F(ServerTransportTest, AnswerThatIsNotReadEndsItsConnectionOrItsStream)
{
    auto const capture = log::Capture {};
    auto settings = ConnectionSettings {};
    // 400 ms to write an answer that the client does not read.
    settings.write_timeout = 400ms;
    start(settings);
    // The Python client connects with the EC certificate, requests /endless in the given mode,
    // waits up to 8 s and prints a JSON report with the times of close or stream reset.
    auto const script = std::string { TESSARON_SOURCE_DIR } + "/core/tests/hostile_client.py";
    auto ask = [&](std::string_view mode)
    {
        auto const out = run_capture(fmt::format("python3 {} {} {} {} {} /endless 8", script, server_->port(),
                                                 certs_->ec.cert, certs_->ec.key, mode));
        auto report = json::parse(out.output);
        EXPECT_TRUE(report) << out.output;
        // An unparsable report becomes an empty object, so the checks below still run and show the
        // output.
        return report.value_or(json::Value::object());
    };
    for (auto const* mode : { "unread-http1", "unread-h2" })
    {
        SCOPED_TRACE(mode);
        // Events are counted before each mode, so only the one that this mode causes is checked.
        auto const before = capture.with_message("connection ended with error").size();
        auto const report = ask(mode);
        ASSERT_FALSE(report["closed"].is_null()) << "still open after 8 s: " << report.dump();
        // A close under 6 s shows that the 400 ms write limit, not the client's 8 s wait, ended
        // the connection.
        EXPECT_LT(report["closed"].get<double>(), 6.0) << report.dump();
        for (int i = 0; i < 100 && capture.with_message("connection ended with error").size() == before; ++i)
        {
            std::this_thread::sleep_for(20ms);
        }
        auto const events = capture.with_message("connection ended with error");
        ASSERT_EQ(before + 1, events.size());
        EXPECT_EQ("answer not read in time", log::field_value(events.back(), "error").value_or(""));
    }

    // Here the client keeps the HTTP/2 stream window shut; only that stream must be reset, with
    // code 8, between 0.3 and 5 s, while the connection stays open.
    auto const shut = ask("shut-h2");
    ASSERT_FALSE(shut["reset"].is_null()) << shut.dump();
    EXPECT_EQ(8, shut["reset_code"].get<int>()) << "CANCEL: " << shut.dump();
    EXPECT_GE(shut["reset"].get<double>(), 0.3) << shut.dump();
    EXPECT_LT(shut["reset"].get<double>(), 5.0) << shut.dump();
    EXPECT_TRUE(shut["closed"].is_null()) << "the connection itself stays: " << shut.dump();
}

TEST_F(ServerTransportTest, BadBytesEndOnlyThatConnection)
{
    auto const capture = log::Capture {};
    start();
    auto const ec = fmt::format("-cert {} -key {}", certs_->ec.cert, certs_->ec.key);
    struct Case
    {
        std::string name;
        std::string input;
        std::string options;
    };
    // Three kinds of bad input: bytes that are not HTTP at all, a header line without a colon, and
    // a valid HTTP/2 preface followed by a nine-byte frame header of 0xff bytes and junk.
    auto const cases = std::vector<Case> {
        { "GarbageAsHttp11", std::string { "\x01\x02\x03 not http at all\r\n\r\n" }, ec },
        { "BadHeaderLine", "GET /whoami HTTP/1.1\r\nno colon here\r\n\r\n", ec + " -alpn http/1.1" },
        { "GarbageAfterHttp2Preface",
          std::string { "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" } + std::string(9, '\xff') + "junkjunk",
          ec + " -alpn h2" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const before = capture.with_message("connection ended with error").size();
        auto const out = s_client(c.input, c.options);
        // No input may get a successful answer.
        EXPECT_EQ(std::string::npos, out.output.find("HTTP/1.1 200")) << out.output;
        for (int i = 0; i < 100 && capture.with_message("connection ended with error").size() == before; ++i)
        {
            std::this_thread::sleep_for(20ms);
        }
        // Each case ends exactly one connection with an error.
        EXPECT_EQ(before + 1, capture.with_message("connection ended with error").size());
        // A new connection made after the bad one is still served.
        auto const still = curl("--http2 " + server_->url("/whoami"));
        EXPECT_EQ(certs_->ec.fingerprint, still.output);
    }
}

// Relays one TCP connection to the server and flips one bit of what the client sends, below
// TLS, so that the record holding it fails its check at the server: in the first short record
// (under 64 bytes of payload, as a frame header alone makes) that begins after `after` bytes, or
// in the first record of any length from `after` + 512 KiB on. Whole records are passed on as
// they are complete, so a short record mostly reaches the server with the long one before it.
class FlippingRelay
{
public:
    // Binds an ephemeral loopback port during construction, so port() is valid at once, then
    // relays on its own thread. The thread starts in the body, after io_, acceptor_, after_ and
    // accepted_ are initialised.
    FlippingRelay(std::uint16_t server_port, std::size_t after)
        : acceptor_{ io_, { net::ip::make_address("127.0.0.1"), 0 } }, after_{ after }
    {
        thread_ = std::thread{ [this, server_port]
                               {
                                   run(server_port);
                               } };
    }
    // Joins the relay thread, which returns once both directions have ended.
    ~FlippingRelay()
    {
        // A client that never came: a connection of our own ends the wait for it.
        if (!accepted_.load())
        {
            auto poke = net::ip::tcp::socket{ io_ };
            auto ignored = boost::system::error_code{};
            poke.connect(acceptor_.local_endpoint(), ignored);
            poke.close(ignored);
        }
        thread_.join();
    }
    FlippingRelay(FlippingRelay const&) = delete;
    FlippingRelay& operator=(FlippingRelay const&) = delete;

    // The port a client should connect to in place of the server's.
    [[nodiscard]] std::uint16_t port() const
    {
        return acceptor_.local_endpoint().port();
    }

private:
    void run(std::uint16_t server_port)
    {
        auto ignored = boost::system::error_code{};
        auto client = acceptor_.accept(ignored);
        // Set before connecting to the server, so the destructor no longer needs to wake the
        // acceptor.
        accepted_.store(true);
        auto server = net::ip::tcp::socket{ io_ };
        server.connect({ net::ip::make_address("127.0.0.1"), server_port }, ignored);
        // Back to the client as it comes; towards the server record by record, with the flip.
        auto back = std::thread{ [&]
                                 {
                                     // Runs on its own thread and captures client and server by
                                     // reference; they outlive it because run joins it before
                                     // returning.
                                     auto buffer = std::array<char, 16384>{};
                                     auto ec = boost::system::error_code{};
                                     for (;;)
                                     {
                                         auto const n = server.read_some(net::buffer(buffer), ec);
                                         // On a read error or a short write, this half-closes the
                                         // client's receiving direction so the client sees the
                                         // end, then stops.
                                         if (ec || net::write(client, net::buffer(buffer.data(), n), ec) != n)
                                         {
                                             client.shutdown(net::socket_base::shutdown_send, ec);
                                             return;
                                         }
                                     }
                                 } };
        // The client-to-server side keeps incomplete records in `pending`, so only whole records
        // are written and each record's stream offset is known.
        auto buffer = std::array<char, 65536>{};
        auto pending = std::string{};
        auto passed = std::size_t{ 0 }; // bytes passed on before `pending`
        // At most one record is corrupted per connection.
        auto flipped = false;
        auto ec = boost::system::error_code{};
        for (;;)
        {
            auto const n = client.read_some(net::buffer(buffer), ec);
            if (ec)
            {
                break;
            }
            pending.append(buffer.data(), n);
            auto whole = std::size_t{ 0 };
            // A record header is 5 bytes, with the payload length big-endian in bytes 3 and 4:
            // bytes 0x40 and 0x11 give 16,401, so the record spans 16,406 bytes. A record whose
            // end has not arrived stops the scan until more input comes.
            while (whole + 5 <= pending.size())
            {
                auto const length = static_cast<std::size_t>(static_cast<unsigned char>(pending[whole + 3])) << 8 |
                                    static_cast<unsigned char>(pending[whole + 4]);
                if (whole + 5 + length > pending.size())
                {
                    break;
                }
                // Offset of this record from the start of the client's stream, counting bytes
                // already passed on.
                auto const at = passed + whole;
                // The first record with type byte 0x17 that starts at or past after_ is flipped if
                // it is short, and a longer one only from after_ plus 512 KiB on. With after_ at 1
                // MiB, a 30-byte record at offset 1,050,000 is flipped, a 16 KiB record there is
                // not, and any such record from 1,572,864 on is.
                if (!flipped && at >= after_ && pending[whole] == 0x17 && (length < 64 || at >= after_ + 512 * 1024))
                {
                    // XOR 0x01 flips the lowest bit of the first payload byte, past the header, so
                    // the record keeps its length but fails its check at the server.
                    pending[whole + 5] = static_cast<char>(pending[whole + 5] ^ 0x01);
                    flipped = true;
                }
                whole += 5 + length;
            }
            // Only complete records go out; the partial tail waits in pending for the next read.
            if (net::write(server, net::buffer(pending.data(), whole), ec) != whole)
            {
                break;
            }
            pending.erase(0, whole);
            passed += whole;
        }
        // Once the client stops sending, the server sees the end of input as well; then the other
        // direction is awaited.
        server.shutdown(net::socket_base::shutdown_send, ec);
        back.join();
    }

    // No run call is made; the sockets are used only synchronously.
    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    // Stream offset from which a record may be flipped.
    std::size_t after_;
    // Tells the destructor whether accept has already returned.
    std::atomic<bool> accepted_{ false };
    std::thread thread_;
};

TEST_F(ServerTransportTest, BrokenTlsRecordEndsOnlyThatConnection)
{
    // A bit flipped in the middle of an upload's records: the server ends that connection with
    // the TLS layer's error, also when the broken record came in whole with the one before it
    // (and is read from what the TLS layer holds), and goes on serving.
    auto const capture = log::Capture{};
    start();
    auto const body = dir_ / "body.bin";
    // 2 MiB, so the flip from 1 MiB on falls in the middle of the upload.
    std::ofstream{ body, std::ios::binary } << std::string(2 * 1024 * 1024, 'x');
    struct Case
    {
        std::string protocol;
        std::string error; // what the connection's end names, when the read failure is what it names
    };
    // Over HTTP/1.1 the answer that follows the failed read fails in turn, and names that.
    auto const cases = std::vector<Case>{ { "--http2", "bad record mac" }, { "--http1.1", "" } };
    for (auto const& [protocol, expected] : cases)
    {
        SCOPED_TRACE(protocol);
        auto const before = capture.with_message("connection ended with error").size();
        {
            // The relay has its own scope, so its thread is joined before the log is read.
            auto const relay = FlippingRelay{ server_->port(), 1024 * 1024 };
            auto const out =
                curl(fmt::format("{} --data-binary @{} https://127.0.0.1:{}/echo -o /dev/null -w %{{http_code}}",
                                 protocol, body.string(), relay.port()));
            // An upload with a corrupted record must not succeed.
            EXPECT_NE("200", out.output);
        }
        auto ended = capture.with_message("connection ended with error");
        // Polls up to about 2 s, refreshing the event list each time.
        for (int i = 0; i < 100 && ended.size() == before; ++i)
        {
            std::this_thread::sleep_for(20ms);
            ended = capture.with_message("connection ended with error");
        }
        ASSERT_EQ(before + 1, ended.size());
        auto const error = log::field_value(ended.back(), "error");
        ASSERT_TRUE(error);
        // For HTTP/1.1 the expected text is empty, and find("") returns 0, so any error text
        // passes there and only the event's presence is checked.
        EXPECT_NE(std::string::npos, error->find(expected)) << *error;
        auto const still = curl("--http2 " + server_->url("/whoami"));
        EXPECT_EQ(certs_->ec.fingerprint, still.output);
    }
}

TEST_F(ServerTransportTest, ServesTwoHundredConcurrentStreamsOnOneConnection)
{
    start();
    // -n discards the bodies, -s prints per-request statistics and -m 200 requests the URL 200
    // times over one HTTP/2 connection; each request waits in /barrier until all 200 are open.
    auto const out = run_capture(fmt::format("nghttp -n -s -m 200 --cert={} --key={} {}", certs_->ec.cert,
                                             certs_->ec.key, server_->url("/barrier")));
    EXPECT_EQ(0, out.status) << out.output;
    // Exactly 200 shows that every stream was inside the handler at the same time.
    EXPECT_EQ(200, probe_->max_in_flight.load());
    auto answered = 0;
    // Counts " 200 " in nghttp's output, expecting one per answered stream.
    for (auto pos = out.output.find(" 200 "); pos != std::string::npos;
         pos = out.output.find(" 200 ", pos + 1))
    {
        ++answered;
    }
    EXPECT_EQ(200, answered) << out.output;
}

TEST_F(ServerTransportTest, BigHttp2BodyIntoSlowHandlerStaysWithinTheWindow)
{
    auto settings = ConnectionSettings {};
    // The test keeps its own copy of this shared_ptr, so it can read what the server recorded
    // after start copied the settings.
    settings.stats = std::make_shared<TransportStats>();
    start(settings);
    auto const file = dir_ / "big.bin";
    // 24 MiB, far more than one stream's window.
    constexpr auto SIZE = std::uint64_t { 24 } * 1024 * 1024;
    testing::run_command(fmt::format("head -c {} /dev/zero > {}", SIZE, file.string()));

    // --max-time 120 allows for the slow handler's 2 ms sleep after every chunk.
    auto const out = run_capture(fmt::format("curl -sS -k --max-time 120 --http2 {} --data-binary @{} {}",
                                             client_args(certs_->ec), file.string(), server_->url("/slow")));
    EXPECT_EQ(std::to_string(SIZE), out.output);
    // One stream's window (1 MiB) bounds what waits for the handler, whatever the body's size.
    EXPECT_LE(settings.stats->buffered_body_peak.load(), 1'048'576u);
    EXPECT_GT(settings.stats->buffered_body_peak.load(), 0u);
    // By the end, every buffered byte has been handed to the handler.
    EXPECT_EQ(0u, settings.stats->buffered_body_bytes.load());
}

TEST_F(ServerTransportTest, Http2ConnectionThatAnswersPingsStaysOpen)
{
    auto settings = ConnectionSettings {};
    // A PING every 200 ms of silence, with 300 ms for each answer.
    settings.ping_interval = 200ms;
    settings.ping_timeout = 300ms;
    start(settings);
    // The answer takes 1.5 s: several silent periods, each bridged by an answered PING.
    auto const out = curl("--http2 " + server_->url("/sleep"));
    EXPECT_EQ("awake", out.output);
}

TEST_F(ServerTransportTest, Http2ConnectionThatIgnoresPingsIsClosed)
{
    auto const capture = log::Capture {};
    auto settings = ConnectionSettings {};
    settings.ping_interval = 200ms;
    settings.ping_timeout = 300ms;
    start(settings);
    // openssl s_client sends the preface and an empty SETTINGS frame, then stays silent: it never
    // acknowledges a PING.
    auto const input =
        std::string { "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" } + std::string { "\0\0\0\x04\0\0\0\0\0", 9 };
    auto const started = std::chrono::steady_clock::now();
    auto const out =
        s_client(input, fmt::format("-cert {} -key {} -alpn h2", certs_->ec.cert, certs_->ec.key));
    // Well under s_client's 20 s timeout, so the server closed the connection before the tool gave
    // up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    for (int i = 0; i < 100 && capture.with_message("connection ended with error").empty(); ++i)
    {
        std::this_thread::sleep_for(20ms);
    }
    auto const events = capture.with_message("connection ended with error");
    ASSERT_EQ(1u, events.size()) << out.output;
    EXPECT_EQ("keep-alive timed out", log::field_value(events[0], "error").value_or(""));
}

TEST_F(ServerTransportTest, BodyReadGivesUpAfterTheIdleWait)
{
    start();
    // The client announces 100 bytes, sends 5 and stalls.
    auto const input = std::string { "POST /idle HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhello" };
    auto const http1 = s_client(input, fmt::format("-cert {} -key {}", certs_->ec.cert, certs_->ec.key));
    // Over HTTP/1.1 the 300 ms chunk wait runs out after the first 5 bytes.
    EXPECT_NE(std::string::npos, http1.output.find("timeout after 5")) << http1.output;

    // Complete 5-byte bodies end normally on both protocols.
    auto const ended = curl("--http2 --data-binary 'hello' " + server_->url("/idle"));
    EXPECT_EQ("end after 5", ended.output);
    auto const ended1 = curl("--http1.1 --data-binary 'hello' " + server_->url("/idle"));
    EXPECT_EQ("end after 5", ended1.output);
}

TEST_F(ServerTransportTest, GateAnswersBeforeTheBodyIsReadOverTheNetwork)
{
    start();
    auto const file = dir_ / "over.bin";
    // 3 MiB draws 413 from the upload route's buffered limit, while 1000 bytes stays below it.
    testing::run_command(fmt::format("head -c {} /dev/zero > {}", 3 * 1024 * 1024, file.string()));
    auto const small = dir_ / "small.bin";
    testing::run_command(fmt::format("head -c 1000 /dev/zero > {}", small.string()));
    struct Case
    {
        std::string name;
        std::string protocol;
        TestCertificates::Client const* client;
        std::filesystem::path body;
        std::string status;
    };
    // Unpaired RSA clients are refused with 403 whatever the size; the paired EC client gets 413
    // for the large body and the handler's 201 for the small one.
    auto const cases = std::vector<Case> {
        { "UnpairedHttp11", "--http1.1", &certs_->rsa, file, "403" },
        { "UnpairedHttp2", "--http2", &certs_->rsa, file, "403" },
        { "PairedHttp11", "--http1.1", &certs_->ec, file, "413" },
        { "PairedHttp2", "--http2", &certs_->ec, file, "413" },
        { "PairedSmallHttp11", "--http1.1", &certs_->ec, small, "201" },
        { "PairedSmallHttp2", "--http2", &certs_->ec, small, "201" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const out = curl(fmt::format("{} -o /dev/null -w '%{{http_code}}' --data-binary @{} {}",
                                          c.protocol, c.body.string(), server_->url("/uploads")),
                              c.client);
        EXPECT_EQ(c.status, out.output);
    }
}

// A limit whose time ran out while no read or write was pending (the cancel found nothing to
// end) still ends the ones started after it, until it is disarmed; a disarmed one leaves them
// alone.
TEST(IoDeadlineTest, EndsOperationsStartedAfterItRanOutUntilDisarmed)
{
    // A loopback socket pair: `ours` carries the deadline, and `peer` is the other end.
    auto io = net::io_context{};
    auto acceptor = net::ip::tcp::acceptor{ io, { net::ip::address_v4::loopback(), 0 } };
    auto ours = net::ip::tcp::socket{ io };
    auto peer = net::ip::tcp::socket{ io };
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);

    // Each stays empty unless the coroutine reaches that point, which the asserts after run_for
    // detect.
    auto late_read = std::optional<boost::system::error_code>{};
    auto disarmed_read = std::optional<std::string>{};
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void>
        {
            // A 20 ms limit on `ours`; the 200 ms sleep lets it run out while no operation is
            // pending.
            auto limit = IoDeadline<net::ip::tcp::socket>{ ours, 20ms };
            co_await sleep_for(200ms);
            EXPECT_TRUE(limit.expired());
            // Nothing is ever sent to this read: only the limit can end it.
            auto piece = std::array<char, 16>{};
            // With the limit still armed, this read must end with operation_aborted instead of
            // waiting forever.
            auto [ec, n] = co_await ours.async_read_some(net::buffer(piece), net::as_tuple(net::use_awaitable));
            late_read = ec;
            // After disarm, the earlier expiry must no longer affect new operations.
            limit.disarm();

            co_await sleep_for(200ms);
            auto const sent = std::string_view{ "after" };
            net::write(peer, net::buffer(sent));
            // Reads exactly the five bytes sent; disarmed_read gets the text or the error message,
            // so a failure shows which happened.
            auto [ec2, n2] =
                co_await net::async_read(ours, net::buffer(piece, sent.size()), net::as_tuple(net::use_awaitable));
            disarmed_read = ec2 ? ec2.message() : std::string{ piece.data(), n2 };
        },
        net::detached);
    // Bounds the test at 10 s if some read is never ended.
    io.run_for(10s);
    ASSERT_TRUE(late_read) << "the read started after the time ran out was never ended";
    EXPECT_EQ(net::error::operation_aborted, *late_read);
    ASSERT_TRUE(disarmed_read);
    EXPECT_EQ("after", *disarmed_read);
}

} // namespace
} // namespace tessaron::server
