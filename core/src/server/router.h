#pragma once

#include "result.h"
#include "server/api_error.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::server
{

// A handler's outcome: its own answer, or an ApiError that the router renders.
using HandlerResult = Result<Response, ApiError>;
using Handler = std::function<net::awaitable<HandlerResult>(Request&)>;

// The paired-device gate's question: is the device with this fingerprint paired? Called once per
// request to a device path, on the connection's executor; it must not wait for anything.
using PairedCheck = std::function<bool(std::string_view fingerprint)>;

enum class Access
{
    Public, // the route runs for every client
    Paired, // the gate answers 403 not_paired first unless the client's fingerprint is paired
};

struct RouteOptions
{
    // Read the whole body before the handler runs (into `Request::buffered_body`), within the
    // request's body_timeout; a longer body is answered 413, one that breaks off or does not come
    // in time 400, both in plain text. None: the handler reads `Request::body` itself, without a
    // limit.
    std::optional<std::size_t> body_limit;
    // For a public route with a body limit: the limit for a client that is not paired, whose
    // bodies then draw on the budgets' share for such clients.
    std::optional<std::size_t> unpaired_body_limit;
};

// What the whole bodies that the router reads may hold in memory together (beyond the first
// SMALL_BODY_ALLOWANCE bytes of each): all of them, and those of clients that are not paired.
struct BodyBudgets
{
    std::size_t all = BODY_BUDGET;
    std::size_t unpaired = UNPAIRED_BODY_BUDGET;
};

// The plain-text 500 for a request that carries no ClientFingerprint (which a connection always
// adds, so only a request made without one meets it).
[[nodiscard]] Response missing_fingerprint_answer();

// The whole body, read as RequestBody::read_all reads it, or the plain-text refusal that the
// HTTP layer gives: 413 for TooLarge, 503 with retry-after for NoRoom, 400 otherwise, each with
// "Failed to buffer the request body: " and the cause.
[[nodiscard]] net::awaitable<Result<std::string, Response>>
read_whole_body(RequestBody& body, std::size_t limit, std::optional<std::chrono::milliseconds> within = std::nullopt,
                ByteBudget* budget = nullptr, std::size_t* taken = nullptr);

// Maps exact paths to handlers. Patterns are "/"-separated segments; a segment "{name}" matches
// any one non-empty segment and is handed to the handler percent-decoded. Paths are compared as
// sent: no trailing-slash redirect, no normalisation. Per request, in this order:
//   no pattern matches the path        -> 404 not_found (never gated)
//   the pattern is Paired, not paired  -> 403 not_paired (whatever the method; body not read)
//   the method is not one of the path's -> 405, empty body, header allow
//   the route has a body limit          -> 413 / 400 plain when the body cannot be read whole,
//                                          503 plain with retry-after when the body budget
//                                          (BodyBudgets) is used up
//   the handler's answer, or its ApiError rendered (the handler may hold bytes of a streamed body
//                                          in memory against the budget of all bodies, through
//                                          Request::body_budget)
// Built once, then shared read-only by every connection.
class Router
{
public:
    explicit Router(PairedCheck is_paired, BodyBudgets budgets = {});

    // Adds a route. Every route of one pattern must have the same access; a second route for the
    // same pattern and method is ignored.
    Router& add(Access access, std::string_view pattern, Method method, Handler handler,
                RouteOptions options = {});

    // The answer to a request (never fails; unexpected exceptions of a handler give a plain 500).
    [[nodiscard]] net::awaitable<Response> handle(Request& request) const;

    // Bytes that bodies hold in memory now, counted against the budget of all bodies.
    [[nodiscard]] std::size_t body_bytes_in_use() const;

    // The gate's answer for this fingerprint now.
    [[nodiscard]] bool is_paired(std::string_view fingerprint) const;

private:
    struct Route
    {
        Method method;
        Handler handler;
        RouteOptions options;
    };
    struct Path
    {
        std::vector<std::string> segments;
        Access access = Access::Public;
        std::vector<Route> routes;
    };

    [[nodiscard]] Path const* match(std::string_view path,
                                    std::vector<std::pair<std::string, std::string>>& params) const;

    // The paired-device gate: none when the request's client is paired; else 403 not_paired, or
    // the plain 500 of missing_fingerprint_answer for a request without a fingerprint.
    [[nodiscard]] std::optional<Response> require_paired(Request const& request) const;

    // The path's route for the method, if it has one.
    [[nodiscard]] static Route const* find_route(Path const& path, Method method);
    // 405 with the path's methods in the allow header.
    [[nodiscard]] static Response method_not_allowed(Path const& path);
    // Puts the percent-decoded path parameters on the request: none, or the plain 400 for a value
    // that is not valid UTF-8.
    [[nodiscard]] static std::optional<Response>
    decode_params(Request& request, std::vector<std::pair<std::string, std::string>> raw_params);
    // Reads the whole body into `Request::buffered_body` under the route's limits, drawing on
    // `budget` (switched to the unpaired share for a client that is not paired) and counting what
    // it took in `taken`: none, or the plain refusal of read_whole_body.
    [[nodiscard]] net::awaitable<std::optional<Response>> buffer_body(Request& request, RouteOptions const& options,
                                                                      ByteBudget*& budget, std::size_t& taken) const;
    // The handler's answer, its ApiError rendered; a plain 500 (logged) for an exception.
    [[nodiscard]] static net::awaitable<Response> run_handler(Route const& route, Request& request);

    PairedCheck is_paired_;
    std::vector<Path> paths_;
    // Shared by every connection of the server; the second is a share of the first.
    std::unique_ptr<ByteBudget> all_bodies_;
    std::unique_ptr<ByteBudget> unpaired_bodies_;
};

} // namespace tessaron::server
