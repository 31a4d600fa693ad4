#pragma once

// Drives the server's HTTP services in-process: the fuzzer's bytes are what a client sent over
// an established (already decrypted) connection, through a MemoryStream into serve_http, on an
// io_context run on this thread. When nothing is left to do but wait for the client, the client
// closes its sending side. A connection that does not end within a few seconds is a hang.

#include "fuzz_support.h"
#include "logging.h"
#include "server/memory_stream.h"
#include "server/router.h"
#include "server/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaron::fuzz
{

namespace net = boost::asio;
using server::Access;
using server::HandlerResult;
using server::Method;
using server::Request;
using server::Response;
using server::RouteOptions;

inline constexpr auto PAIRED_FINGERPRINT = std::string_view{ "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" };
inline constexpr auto UNPAIRED_FINGERPRINT = std::string_view{ "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB" };
inline constexpr auto CONNECTION_LIMIT = std::chrono::seconds{ 5 };

struct Streamed
{
    std::size_t left = 0;
};

inline net::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<Streamed> state)
{
    if (state->left == 0)
    {
        co_return std::nullopt;
    }
    auto const n = std::min<std::size_t>(state->left, 5000);
    state->left -= n;
    co_return std::string(n, 'x');
}

// A whole-body route (with a smaller limit for clients that are not paired), a streamed-body
// route behind the pairing gate that answers with a streamed body, a plain GET, an answer without
// content and a handler that throws.
inline std::shared_ptr<server::Router const> fuzz_router()
{
    auto router = std::make_shared<server::Router>([](std::string_view fp) { return fp == PAIRED_FINGERPRINT; });
    router->add(Access::Public, "/info", Method::Get,
                [](Request&) -> net::awaitable<HandlerResult>
                { co_return Response::json(200, R"({"v":1,"server_name":"PC","free_space_bytes":1})"); });
    router->add(
        Access::Public, "/pair", Method::Post,
        [](Request& r) -> net::awaitable<HandlerResult>
        { co_return Response::text(200, std::to_string(r.buffered_body ? r.buffered_body->size() : 0)); },
        RouteOptions{ .body_limit = 1024, .unpaired_body_limit = 64 });
    router->add(Access::Public, "/nothing", Method::Get,
                [](Request&) -> net::awaitable<HandlerResult> { co_return Response::empty(204); });
    router->add(Access::Paired, "/uploads/{upload_id}", Method::Patch,
                [](Request& r) -> net::awaitable<HandlerResult>
                {
                    auto total = std::size_t{ 0 };
                    for (;;)
                    {
                        auto chunk = co_await r.body->next_chunk();
                        if (!chunk)
                        {
                            co_return Response::text(400, chunk.error().text);
                        }
                        if (!*chunk)
                        {
                            break;
                        }
                        total += (*chunk)->size();
                    }
                    auto response = Response::empty(200);
                    auto state = std::make_shared<Streamed>(Streamed{ .left = total % 20000 });
                    response.producer = [state]
                    {
                        return next_piece(state);
                    };
                    co_return response;
                });
    router->add(Access::Public, "/boom", Method::Get,
                [](Request&) -> net::awaitable<HandlerResult> { throw std::runtime_error{ "boom" }; });
    return router;
}

struct ConnectionOutcome
{
    std::string output; // every byte the server wrote
    std::optional<std::string> error;
    std::uint64_t buffered_after = 0; // body bytes the transport still counts as buffered
};

// The read size follows from the bytes, so that inputs also arrive in small pieces.
inline std::size_t read_piece_for(std::string_view input)
{
    auto const h = std::hash<std::string_view>{}(input);
    return h % 4 == 0 ? 1 + (h >> 8) % 32 : std::numeric_limits<std::size_t>::max();
}

// Every event down to DEBUG is formatted (the texts carry the client's bytes) and dropped; with
// TESSARON_FUZZ_SHOW set they go to standard error, and the server's bytes are shown as well.
inline bool showing()
{
    static auto const show = []
    {
        auto const wanted = std::getenv("TESSARON_FUZZ_SHOW") != nullptr;
        log::set_filter(*log::Filter::parse("debug"));
        if (!wanted)
        {
            log::set_output(std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
        }
        return wanted;
    }();
    return show;
}

// The connection of a client with that fingerprint (paired, or held to the limits of a client
// that is not); the time limits are short, so that inputs that stall meet them.
inline ConnectionOutcome run_connection(std::string_view input,
                                        std::string_view fingerprint_text = PAIRED_FINGERPRINT)
{
    static auto const router = fuzz_router();
    auto const show = showing();
    auto outcome = ConnectionOutcome{};
    auto settings = server::ConnectionSettings{};
    settings.stats = std::make_shared<server::TransportStats>();
    settings.header_timeout = std::chrono::milliseconds{ 50 };
    settings.body_timeout = std::chrono::milliseconds{ 50 };
    settings.unpaired_idle_timeout = std::chrono::milliseconds{ 50 };
    {
        auto io = net::io_context{};
        auto stream = server::MemoryStream{ io.get_executor(), read_piece_for(input) };
        stream.add_input(input);
        auto done = false;
        auto fingerprint = server::ClientFingerprint{ std::string{ fingerprint_text } };
        net::co_spawn(io, server::serve_http(stream, router, std::move(fingerprint), settings),
                      [&](std::exception_ptr failure, std::optional<std::string> error)
                      {
                          check(failure == nullptr, "the connection's task ends without an exception");
                          outcome.error = std::move(error);
                          done = true;
                      });
        auto const deadline = std::chrono::steady_clock::now() + CONNECTION_LIMIT;
        while (!done)
        {
            check(std::chrono::steady_clock::now() < deadline, "the connection ends in time", input);
            if (io.stopped())
            {
                io.restart();
            }
            if (io.poll() > 0)
            {
                continue;
            }
            if (!stream.input_closed())
            {
                stream.close_input(); // everything sent was taken in; the client is done sending
                continue;
            }
            io.run_one_for(std::chrono::milliseconds{ 100 });
        }
        // What the connection left behind (timers cancelled on the way out) ends as well.
        io.restart();
        io.poll();
        outcome.output = stream.output();
    }
    if (show)
    {
        std::fprintf(stderr, "--- server wrote %zu bytes (read piece %zu), error: %s\n%.*s\n---\n",
                     outcome.output.size(), read_piece_for(input), outcome.error ? outcome.error->c_str() : "none",
                     static_cast<int>(outcome.output.size()), outcome.output.data());
    }
    outcome.buffered_after = settings.stats->buffered_body_bytes.load();
    return outcome;
}

} // namespace tessaron::fuzz
