/*
 * Tests the HTTP server over an in-memory stream instead of sockets. serve_in_memory loads canned
 * request bytes into a MemoryStream that hands them out in reads of a chosen size. It then runs
 * serve_http on a single-threaded io_context until the completion handler fires or five seconds
 * pass, and returns what the server wrote. The table test checks HTTP/1.1 and HTTP/2 answers
 * against a router with one echo route. The last test checks that empty input ends with no error
 * and no output.
 */
#include "server/memory_stream.h"
#include "server/transport.h"
#include "server_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace tessaron::server
{
namespace
{

// The fixed HTTP/2 client connection preface, which the last table case sends before a nine-byte
// frame header.
constexpr auto PREFACE = std::string_view{ "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" };

std::shared_ptr<Router const> echo_router()
{
    // The predicate given to Router returns true for any argument, and /echo is the only route, so
    // other paths must get 404.
    auto router = std::make_shared<Router>([](std::string_view) { return true; });
        router->add(Access::Public, "/echo", Method::Post, testing::echo_body);
    return router;
}

// What a run leaves behind: the bytes the server wrote, the error from the completion handler, and
// whether that handler ran at all.
struct Served
{
    std::string output;
    std::optional<std::string> error;
    bool ended = false;
};

// Serves `input` over a MemoryStream handing out at most `piece` bytes per read; the client
// closes its side once the server waits for more.
Served serve_in_memory(std::string_view input, std::size_t piece)
{
    auto io = net::io_context{};
    auto stream = MemoryStream{ io.get_executor(), piece };
    stream.add_input(input);
    auto served = Served{};
    auto settings = ConnectionSettings{};
    auto fingerprint = ClientFingerprint{ "fp" };
    // The handler ignores the exception_ptr. ended turns true only here, so ended still false
    // after the loop means the deadline ran out.
    net::co_spawn(io, serve_http(stream, echo_router(), std::move(fingerprint), settings),
                  [&](std::exception_ptr, std::optional<std::string> error)
                  {
                      served.error = std::move(error);
                      served.ended = true;
                  });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{ 5 };
    while (!served.ended && std::chrono::steady_clock::now() < deadline)
    {
        // poll leaves the context stopped once it runs out of ready work, and a stopped context
        // does nothing on the next poll until restart.
        io.restart();
        // Zero handlers run means the server is waiting for input. The first time, the client side
        // is closed to signal end of stream; after that the loop blocks up to 50 ms for whatever
        // remains.
        if (io.poll() == 0)
        {
            if (!stream.input_closed())
            {
                stream.close_input();
            }
            else
            {
                io.run_one_for(std::chrono::milliseconds{ 50 });
            }
        }
    }
    // Read after the loop, so it holds everything written up to the end or the deadline.
    served.output = stream.output();
    return served;
}

TEST(ServerMemoryStreamTest, ServesBothProtocolsWithoutSockets)
{
    struct Case
    {
        std::string name;
        std::string input;
        std::size_t piece;
        std::string output_starts;
        std::string output_contains;
    };
    auto const chunked = std::string{ "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" };
    // A piece of SIZE_MAX gives all input in one read, while pieces of 1, 5 and 7 split lines,
    // chunks and the preface across reads.
    auto const cases = std::vector<Case>{
        { "chunked post in one read", chunked, SIZE_MAX, "HTTP/1.1 200 OK\r\n", "\r\n\r\nhello world" },
        { "chunked post byte by byte", chunked, 1, "HTTP/1.1 200 OK\r\n", "\r\n\r\nhello world" },
        { "unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 7, "HTTP/1.1 404 Not Found\r\n", "not_found" },
        { "bad version is answered 400", "GET / HTTP/9.9\r\n\r\n", SIZE_MAX, "HTTP/1.1 400 Bad Request\r\n", "" },
        // The server's own SETTINGS frame comes first.
        { "http2 preface in pieces", std::string{ PREFACE } + std::string("\0\0\0\4\0\0\0\0\0", 9), 5,
          std::string("\0\0", 2), std::string("\4\0\0\0\0\0", 6) },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const served = serve_in_memory(c.input, c.piece);
        ASSERT_TRUE(served.ended);
        EXPECT_TRUE(served.output.starts_with(c.output_starts)) << served.output;
        // An empty output_contains always matches, because find("") returns 0.
        EXPECT_NE(served.output.find(c.output_contains), std::string::npos) << served.output;
    }
}

TEST(ServerMemoryStreamTest, ClientThatSendsNothingEndsTheConnectionQuietly)
{
    // With no input the first poll finds nothing to do, so the input is closed at once.
    auto const served = serve_in_memory("", SIZE_MAX);
    ASSERT_TRUE(served.ended);
    EXPECT_FALSE(served.error.has_value());
    EXPECT_EQ(served.output, "");
}

} // namespace
} // namespace tessaron::server
