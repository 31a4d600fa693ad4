/*
 * Tests the request router, the API error bodies, the listener's port fallback and the shutdown
 * signal that ends the accept loop. The router tests build a `Router` from a pairing gate and a
 * route table, then drive `Router::handle` on a private `io_context` until it completes. The cases
 * pin down the order of checks: path lookup first, then the pairing gate, then the method and body
 * limits, and finally the handler. Custom `RequestBody` classes stand in for broken,
 * over-announcing and held uploads. The body-budget test keeps one upload suspended and uses
 * `poll` to measure what the shared budget still admits.
 */
#include "logging.h"
#include "server/api_error.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/runtime.h"
#include "server/shutdown.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace tessaron::server
{
namespace
{

using namespace std::chrono_literals;

// The only fingerprint the gate in `api_router` accepts; any other string counts as an unpaired
// client.
constexpr auto PAIRED = "paired-fp";

// A body that breaks off after a few bytes, as a dropped connection does.
class BrokenBody final : public RequestBody
{
public:
    // Yields "abc" on the first call and a `Broken` error on every later call, so buffering fails
    // after some bytes have already arrived.
    net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds>) override
    {
        if (!sent_)
        {
            sent_ = true;
            co_return std::optional<std::string> { "abc" };
        }
        co_return Unexpected { BodyError { BodyErrorKind::Broken, "connection reset" } };
    }
    // No declared length, so the router cannot refuse this body up front and has to start reading
    // it.
    std::optional<std::uint64_t> declared_length() const override
    {
        return std::nullopt;
    }
    bool finished() const override
    {
        return false;
    }

private:
    bool sent_ = false;
};

// Builds a handler that answers 200 with `text`, appending the buffered body size and the
// `upload_id` parameter when they exist. The response body thus shows whether the router buffered
// the body and what it decoded; for example, "status abc" or "pair 10".
Handler answer(std::string text)
{
    return [text](Request& r) -> net::awaitable<HandlerResult>
    {
        auto body = text;
        if (r.buffered_body)
        {
            body += " " + std::to_string(r.buffered_body->size());
        }
        if (auto const id = r.param("upload_id"))
        {
            body += " " + std::string { *id };
        }
        co_return Response::text(200, body);
    };
}

// The route table of the API, with dummy handlers.
Router api_router()
{
    // The gate gets the client fingerprint and says whether it is paired. Only `PAIRED` passes.
    auto router = Router { [](std::string_view fp)
                           {
                               return fp == PAIRED;
                           } };
    // Routes given these options have their whole body buffered up to `MAX_BUFFERED_BODY`, with no
    // smaller limit for unpaired clients.
    auto const whole = RouteOptions { .body_limit = MAX_BUFFERED_BODY, .unpaired_body_limit = std::nullopt };
    router.add(Access::Paired, "/info", Method::Get, answer("info"));
    router.add(Access::Paired, "/manifest", Method::Get, answer("manifest"));
    router.add(Access::Paired, "/uploads", Method::Post, answer("create"), whole);
    router.add(Access::Paired, "/uploads/{upload_id}", Method::Get, answer("status"));
    // The PATCH handler always fails with `api_error_offset_mismatch(42)`, so the test can check
    // how the router renders handler errors.
    router.add(Access::Paired, "/uploads/{upload_id}", Method::Patch,
               [](Request&) -> net::awaitable<HandlerResult>
               { co_return Unexpected { api_error_offset_mismatch(42) }; });
    // `/pair` is public, so the gate is skipped; a request without a fingerprint still reaches its
    // handler.
    router.add(Access::Public, "/pair", Method::Post, answer("pair"), whole);
    return router;
}

Request make_request(std::string_view method, std::string_view path)
{
    auto request = Request {};
    request.method_name = std::string { method };
    request.method = parse_method(method);
    request.path = std::string { path };
    request.target = std::string { path };
    return request;
}

// Runs one request to completion on a fresh `io_context` and returns the response. `io.run()`
// returns once the coroutine ends, so `get()` does not block.
Response run(Router const& router, Request& request)
{
    auto io = net::io_context {};
    auto result = net::co_spawn(io, router.handle(request), net::use_future);
    io.run();
    return result.get();
}

// An unknown path gets 404 whether the client is paired or not. An unpaired client on a paired
// route gets 403 before the method is checked (DELETE /info gives 403 unpaired, 405 paired). On a
// paired route, the gate also comes before the body limit (over-limit POST /uploads gives 403
// unpaired, 413 paired).
TEST(ServerRouterTest, RouteTableOrderGateAndLibraryAnswers)
{
    auto const router = api_router();
    struct Case
    {
        std::string name;
        std::string method;
        std::string path;
        std::optional<std::string> fingerprint;
        std::size_t body_size;
        std::uint16_t status;
        std::string body; // exact body, when not empty
    };
    auto const not_paired = std::string {
        R"({"error":"not_paired","message":"Dieses Gerät ist mit diesem PC nicht verbunden."})"
    };
    auto const not_found = std::string { R"({"error":"not_found","message":"Unbekannter Endpunkt."})" };
    auto const too_large = std::string { "Failed to buffer the request body: length limit exceeded" };
    // `MAX_BUFFERED_BODY` is 2,097,152 here: a body of exactly that size is read and echoed as
    // "pair 2097152", while one more byte gives 413. "%41b%2Fc" decodes to "Ab/c" because %41 is
    // 'A' and %2F is '/'. The decoded slash stays inside the one parameter instead of splitting
    // the path.
    auto const cases = std::vector<Case> {
        { "UnknownPathUnpairedIs404", "GET", "/nothing", "stranger", 0, 404, not_found },
        { "UnknownPathPairedIs404", "GET", "/nothing", PAIRED, 0, 404, not_found },
        { "TrailingSlashIsUnknown", "GET", "/info/", PAIRED, 0, 404, not_found },
        { "TwoMoreSegmentsIsUnknown", "GET", "/uploads/a/b", PAIRED, 0, 404, not_found },
        { "EmptyUploadIdIsUnknown", "GET", "/uploads/", PAIRED, 0, 404, not_found },
        { "InfoUnpairedIs403", "GET", "/info", "stranger", 0, 403, not_paired },
        { "InfoPairedRuns", "GET", "/info", PAIRED, 0, 200, "info" },
        { "ManifestUnpairedIs403", "GET", "/manifest", "stranger", 0, 403, not_paired },
        { "DeleteInfoUnpairedIs403", "DELETE", "/info", "stranger", 0, 403, not_paired },
        { "DeleteInfoPairedIs405", "DELETE", "/info", PAIRED, 0, 405, "" },
        { "GetPairUnpairedIs405", "GET", "/pair", "stranger", 0, 405, "" },
        { "GetPairPairedIs405", "GET", "/pair", PAIRED, 0, 405, "" },
        { "PairWithoutFingerprintStillRuns", "POST", "/pair", std::nullopt, 10, 200, "pair 10" },
        { "PairBodyOverLimitIs413", "POST", "/pair", "stranger", MAX_BUFFERED_BODY + 1, 413, too_large },
        { "PairBodyAtLimitIsRead", "POST", "/pair", "stranger", MAX_BUFFERED_BODY, 200, "pair 2097152" },
        { "UploadsOverLimitUnpairedIs403", "POST", "/uploads", "stranger", MAX_BUFFERED_BODY + 1, 403,
          not_paired },
        { "UploadsOverLimitPairedIs413", "POST", "/uploads", PAIRED, MAX_BUFFERED_BODY + 1, 413, too_large },
        { "UploadStatusGetsItsId", "GET", "/uploads/abc", PAIRED, 0, 200, "status abc" },
        { "UploadIdIsPercentDecoded", "GET", "/uploads/%41b%2Fc", PAIRED, 0, 200, "status Ab/c" },
        { "UploadIdNotUtf8Is400", "GET", "/uploads/%FF", PAIRED, 0, 400, "" },
        { "PatchErrorIsRendered", "PATCH", "/uploads/abc", PAIRED, 0, 409,
          R"({"error":"offset_mismatch","message":"Server ist bei Offset 42.","offset":42})" },
        { "PatchUnpairedIs403", "PATCH", "/uploads/abc", "stranger", 0, 403, not_paired },
        { "DevicePathWithoutFingerprintIs500", "GET", "/info", std::nullopt, 0, 500, "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case gets a body, even an empty one, so `request.body` is never null. The body
        // lives on the stack until `run` returns.
        auto body = StringBody { std::string(c.body_size, 'x') };
        auto request = Request {};
        request.method_name = c.method;
        request.method = parse_method(c.method);
        request.path = c.path;
        request.target = c.path;
        if (c.fingerprint)
        {
            request.fingerprint = ClientFingerprint { *c.fingerprint };
        }
        request.body = &body;
        auto const response = run(router, request);
        EXPECT_EQ(c.status, response.status);
        // An empty expected body means only the status is checked. JSON bodies must also carry the
        // JSON content type.
        if (!c.body.empty())
        {
            EXPECT_EQ(c.body, response.body);
        }
        if (c.body.starts_with("{"))
        {
            EXPECT_EQ("application/json", response.headers.get("content-type").value_or(""));
        }
    }
}

// The announced length of 5,000,000 is above `MAX_BUFFERED_BODY`, so the router answers 413 from
// `declared_length` alone. `reads` stays 0, proving `next_chunk` was never awaited.
TEST(ServerRouterTest, AnnouncedLengthOverLimitIsRefusedUnread)
{
    auto const router = api_router();
    auto body = BrokenBody {};
    auto request = make_request("POST", "/pair");
    request.headers.add("Content-Length", "5000000");
    struct Announcing final : RequestBody
    {
        net::awaitable<Result<std::optional<std::string>, BodyError>>
        next_chunk(std::optional<std::chrono::milliseconds>) override
        {
            ++reads;
            co_return std::nullopt;
        }
        std::optional<std::uint64_t> declared_length() const override
        {
            return 5'000'000;
        }
        bool finished() const override
        {
            return false;
        }
        int reads = 0;
    } announcing;
    request.body = &announcing;
    auto const response = run(router, request);
    EXPECT_EQ(413, response.status);
    EXPECT_EQ(0, announcing.reads);

    // The second request uses `BrokenBody`. A transport error while buffering becomes 400, with
    // the body error's text after the fixed prefix.
    auto broken = make_request("POST", "/pair");
    broken.body = &body;
    auto const answer = run(router, broken);
    EXPECT_EQ(400, answer.status);
    EXPECT_EQ("Failed to buffer the request body: connection reset", answer.body);
}

// A body that hands out its bytes at once and then waits, as one held one byte short of its end
// does, until it is let go.
class HeldBody final : public RequestBody
{
public:
    // The timer's expiry is the largest time point, so it never fires on its own. Only `release()`
    // ends the wait, by cancelling the timer.
    HeldBody(net::io_context& io, std::size_t bytes) : timer_ { io, std::chrono::steady_clock::time_point::max() }, bytes_ { bytes } {}

    net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds>) override
    {
        if (!sent_)
        {
            sent_ = true;
            // The whole body arrives in one chunk. Every later call suspends until release, so the
            // router's buffering of this body never finishes on its own.
            co_return std::optional { std::string(bytes_, ' ') };
        }
        if (!released_)
        {
            // `as_tuple` turns the cancellation error into a value instead of an exception, so
            // `release()` resumes the coroutine normally and it then reports end of body.
            co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
        }
        co_return std::nullopt;
    }
    std::optional<std::uint64_t> declared_length() const override
    {
        return std::nullopt;
    }
    bool finished() const override
    {
        return released_;
    }
    // The flag is set before cancelling, so the resumed `next_chunk` and `finished()` both already
    // see the body as done.
    void release()
    {
        released_ = true;
        timer_.cancel();
    }

private:
    net::steady_timer timer_;
    std::size_t bytes_;
    bool sent_ = false;
    bool released_ = false;
};

// The whole bodies of all clients share one budget, those of clients that are not paired a share
// of it; beyond it the answer is 503 with retry-after. The first bytes of every body are outside
// the budget, so small bodies (a pairing, an announcement) pass however full it is.
TEST(ServerRouterTest, WholeBodiesShareABudgetAndSmallOnesAlwaysPass)
{
    // The budget admits 65,536 counted bytes in total, of which unpaired clients may hold 16,384.
    auto router = Router { [](std::string_view fp) { return fp == PAIRED; },
                           BodyBudgets { .all = 65'536, .unpaired = 16'384 } };
    router.add(Access::Paired, "/uploads", Method::Post, answer("create"),
               RouteOptions { .body_limit = MAX_BUFFERED_BODY, .unpaired_body_limit = std::nullopt });
    router.add(Access::Public, "/pair", Method::Post, answer("pair"),
               RouteOptions { .body_limit = MAX_BUFFERED_BODY, .unpaired_body_limit = UNPAIRED_BODY_LIMIT });
    auto io = net::io_context {};
    // `restart` followed by `poll` runs only the handlers that are ready, never waiting, so the
    // held upload stays suspended. The `ready` check asserts that each request was decided without
    // blocking.
    auto answer_of = [&](Request& request)
    {
        auto result = net::co_spawn(io, router.handle(request), net::use_future);
        io.restart();
        io.poll();
        EXPECT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds { 0 }));
        return result.get();
    };
    auto request = [](char const* path, std::string_view fp, RequestBody& body)
    {
        auto r = make_request("POST", path);
        r.fingerprint = ClientFingerprint { std::string { fp } };
        r.body = &body;
        return r;
    };

    // 60,000 bytes held by a paired phone, all but the allowance counted: 55,904 of 65,536.
    auto held = HeldBody { io, 60'000 };
    auto held_request = request("/uploads", PAIRED, held);
    // The held upload is started first and polled until it suspends inside `HeldBody`. From then
    // on its counted bytes (55,904, as the comment above gives, which implies a 4,096-byte
    // allowance) occupy the budget.
    auto held_answer = net::co_spawn(io, router.handle(held_request), net::use_future);
    io.poll();
    ASSERT_NE(std::future_status::ready, held_answer.wait_for(std::chrono::seconds { 0 }));

    struct Case
    {
        char const* path;
        std::string_view fingerprint;
        std::size_t bytes;
        std::uint16_t status;
    };
    // Traced against 55,904 held: 20,000 counts 15,904, and 55,904 + 15,904 = 71,808 > 65,536,
    // giving 503. 3,000 counts 0, giving 200. A stranger's 16,383 counts 12,287, which is under
    // 16,384 but makes 68,191 in total, giving 503. 16,385 exceeds the stranger's per-request
    // limit, giving 413 before the budget matters.
    for (auto const& c : {
             Case { "/uploads", PAIRED, 20'000, 503 },     // 15,904 more do not fit
             Case { "/uploads", PAIRED, 3'000, 200 },      // within the allowance
             Case { "/pair", "stranger", 16'383, 503 },   // 12,287: fits its share, not the whole
             Case { "/pair", "stranger", 100, 200 },      // a pairing request
             Case { "/pair", "stranger", 16'385, 413 },   // past the limit of a stranger
         })
    {
        SCOPED_TRACE(fmt::format("{} {} {}", c.path, c.fingerprint, c.bytes));
        auto body = StringBody { std::string(c.bytes, ' ') };
        auto r = request(c.path, c.fingerprint, body);
        auto const response = answer_of(r);
        EXPECT_EQ(c.status, response.status) << response.body;
        // Only budget refusals carry `retry-after`. Limit and success answers must not carry it.
        if (c.status == 503)
        {
            EXPECT_EQ("Failed to buffer the request body: too many request bodies at once", response.body);
            EXPECT_EQ(std::to_string(BODY_BUDGET_RETRY_AFTER_SECONDS), response.headers.get("retry-after").value_or(""));
        }
        else
        {
            EXPECT_FALSE(response.headers.get("retry-after"));
        }
    }

    // Once the held body is done, its bytes are back and a large body fits again.
    held.release();
    io.restart();
    io.poll();
    ASSERT_EQ(std::future_status::ready, held_answer.wait_for(std::chrono::seconds { 0 }));
    EXPECT_EQ("create 60000", held_answer.get().body);
    auto large = StringBody { std::string(50'000, ' ') };
    auto large_request = request("/uploads", PAIRED, large);
    EXPECT_EQ(200, answer_of(large_request).status);
    auto stranger = StringBody { std::string(16'383, ' ') };
    auto stranger_request = request("/pair", "stranger", stranger);
    EXPECT_EQ(200, answer_of(stranger_request).status);
}

TEST(ServerRouterTest, GateAsksForEveryRequest)
{
    auto paired = std::set<std::string> { PAIRED };
    // The gate captures `paired` by reference, so changes to the set are seen on the next request
    // without rebuilding the router.
    auto router = Router { [&](std::string_view fp)
                           {
                               return paired.contains(std::string { fp });
                           } };
    router.add(Access::Paired, "/info", Method::Get, answer("info"));
    auto request = make_request("GET", "/info");
    request.fingerprint = ClientFingerprint { PAIRED };
    EXPECT_EQ(200, run(router, request).status);
    // The same request object is sent again. A 403 shows that pairing is checked on each call to
    // `handle` and not remembered from an earlier one.
    paired.clear(); // the device was removed while its connection stays open
    EXPECT_EQ(403, run(router, request).status);
}

TEST(ServerRouterTest, ApiErrorCodesStatusesAndBodies)
{
    struct Case
    {
        std::string name;
        ApiError error;
        std::uint16_t status;
        std::string body;
    };
    // The offset case uses the largest `uint64_t` to check that it is printed exactly, both in the
    // message and as a JSON number. The storage and "BuiltByARoute" cases check that backslashes
    // and quotes from the input are escaped in the JSON text.
    auto const cases = std::vector<Case> {
        { "NotPaired", api_error_not_paired(), 403,
          R"({"error":"not_paired","message":"Dieses Gerät ist mit diesem PC nicht verbunden."})" },
        { "BadToken", api_error_bad_token(), 403,
          R"({"error":"bad_token","message":"Pairing-Code unbekannt, abgelaufen oder bereits verwendet."})" },
        { "NotFound", api_error_not_found(), 404,
          R"({"error":"not_found","message":"Unbekannter Endpunkt."})" },
        { "UnknownUpload", api_error_unknown_upload(), 404,
          R"({"error":"unknown_upload","message":"Unbekannte Upload-Session."})" },
        { "OffsetMismatch", api_error_offset_mismatch(18446744073709551615u), 409,
          R"({"error":"offset_mismatch","message":"Server ist bei Offset 18446744073709551615.","offset":18446744073709551615})" },
        { "Busy", api_error_busy(), 409,
          R"({"error":"busy","message":"Für diese Upload-Session läuft bereits eine Übertragung."})" },
        { "StorageUnavailable", api_error_storage_unavailable("D:\\Fotos: Zugriff verweigert"), 500,
          R"({"error":"storage_unavailable","message":"Zielordner nicht beschreibbar: D:\\Fotos: Zugriff verweigert"})" },
        { "Internal", api_error_internal(IoError::other("disk on fire")), 500,
          R"({"error":"internal","message":"disk on fire"})" },
        { "NoSpace", api_error_no_space(), 507,
          R"({"error":"no_space","message":"Auf dem PC ist nicht genug freier Speicherplatz."})" },
        { "FromUnavailableTarget",
          api_error_from(StorageError { StorageErrorKind::TargetUnavailable, "D:\\Fotos: Gerät nicht bereit", {} }),
          500,
          R"({"error":"storage_unavailable","message":"Zielordner nicht beschreibbar: D:\\Fotos: Gerät nicht bereit"})" },
        { "FromIoIsTheIoErrorsOwnText",
          api_error_from(StorageError { StorageErrorKind::Io, "Permission denied", IoError::other("Permission denied") }),
          500, R"({"error":"internal","message":"Permission denied"})" },
        { "BuiltByARoute", api_error("hash_mismatch", 422, "x \"quoted\""), 422,
          R"({"error":"hash_mismatch","message":"x \"quoted\""})" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const response = api_error_into_response(c.error);
        EXPECT_EQ(c.status, response.status);
        EXPECT_EQ(c.body, response.body);
        EXPECT_EQ("application/json", response.headers.get("Content-Type").value_or(""));
    }
}

// Runs the accept loop until it ends, then fulfils `done`, so the test thread can wait on a future
// for the loop's end.
net::awaitable<void> accept_forever(net::ip::tcp::acceptor listener, ShutdownReceiver receiver,
                                    std::promise<void>* done)
{
    co_await run_accept_loop(std::move(listener), nullptr, nullptr, std::move(receiver));
    done->set_value();
}

TEST(ServerListenerTest, PreferredPortInUseFallsBackToAnEphemeralOne)
{
    auto const capture = log::Capture {};
    auto runtime = Runtime { 2 };
    auto const loopback = net::ip::address_v4::loopback();
    // Binding port 0 asks the system for any free port; no fallback warning may be logged for it.
    auto first = bind_listener(runtime.executor(), loopback, 0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(capture.with_message("preferred port unavailable, using ephemeral port").empty());
    auto const taken = first->local_endpoint().port();

    // Binding the port that `first` still holds must succeed on another port and log exactly one
    // WARN carrying the wanted port and a non-empty error field.
    auto second = bind_listener(runtime.executor(), loopback, taken);
    ASSERT_TRUE(second);
    EXPECT_NE(taken, second->local_endpoint().port());
    auto const warns = capture.with_message("preferred port unavailable, using ephemeral port");
    ASSERT_EQ(1u, warns.size());
    EXPECT_EQ(log::Level::Warn, warns[0].level);
    EXPECT_EQ(std::to_string(taken), log::field_value(warns[0], "port").value_or(""));
    EXPECT_FALSE(log::field_value(warns[0], "error").value_or("").empty());
}

TEST(ServerListenerTest, AcceptLoopEndsOnShutdownAndOnReleasedSender)
{
    // The loop must end both when `true` is sent (twice, to show a repeat is harmless) and when
    // the sender is destroyed without sending.
    for (auto const send : { true, false })
    {
        SCOPED_TRACE(send ? "Sent" : "Released");
        auto const capture = log::Capture {};
        auto runtime = Runtime { 2 };
        auto listener = bind_listener(runtime.executor(), net::ip::address_v4::loopback(), 0);
        ASSERT_TRUE(listener);
        auto const port = listener->local_endpoint().port();
        auto sender = std::make_unique<ShutdownSender>();
        auto done = std::promise<void> {};
        auto finished = done.get_future();
        net::co_spawn(runtime.executor(), accept_forever(std::move(*listener), sender->subscribe(), &done),
                      net::detached);
        // The 100 ms timeout confirms the loop is running and does not end by itself before the
        // signal.
        EXPECT_EQ(std::future_status::timeout, finished.wait_for(100ms));
        if (send)
        {
            sender->send(true);
            sender->send(true); // a second request changes nothing further
        }
        else
        {
            sender.reset();
        }
        ASSERT_EQ(std::future_status::ready, finished.wait_for(5s));
        EXPECT_EQ(1u, capture.with_message("Tessaron server stopped").size());

        auto io = net::io_context {};
        auto socket = net::ip::tcp::socket { io };
        auto ec = boost::system::error_code {};
        // A refused connection after the loop ends shows that the listening socket was closed, not
        // just left unserved.
        socket.connect({ net::ip::address_v4::loopback(), port }, ec);
        EXPECT_EQ(net::error::connection_refused, ec);
    }
}

TEST(ServerListenerTest, ReceiverCreatedAfterASendWaitsForTheNextOne)
{
    auto runtime = Runtime { 2 };
    auto sender = ShutdownSender {};
    // A value sent before `subscribe` does not count as a change for the new receiver; `changed()`
    // waits for the next send.
    sender.send(false);
    auto receiver = sender.subscribe();
    auto waited = net::co_spawn(
        runtime.executor(), [&]() -> net::awaitable<void> { co_await receiver.changed(); }, net::use_future);
    EXPECT_EQ(std::future_status::timeout, waited.wait_for(100ms));
    sender.send(true);
    ASSERT_EQ(std::future_status::ready, waited.wait_for(5s));
    EXPECT_TRUE(receiver.value());
}

// The receiver subscribes before the send, and both awaits of `changed()` complete. A wait that
// observes a change therefore leaves it pending for the next wait, instead of consuming it.
TEST(ServerListenerTest, AChangeIsNotUsedUpByTheWaitThatSawIt)
{
    // A loop races the wait against other operations; a wait whose result the race dropped must
    // not have taken the change with it.
    auto runtime = Runtime { 2 };
    auto sender = ShutdownSender {};
    auto receiver = sender.subscribe();
    sender.send(true);
    auto waited = net::co_spawn(
        runtime.executor(),
        [&]() -> net::awaitable<void>
        {
            co_await receiver.changed();
            co_await receiver.changed();
        },
        net::use_future);
    EXPECT_EQ(std::future_status::ready, waited.wait_for(5s));
}

} // namespace
} // namespace tessaron::server
