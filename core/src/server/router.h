#pragma once

#include "result.h"
#include "server/api_error.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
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

// Maps exact paths to handlers. Patterns are "/"-separated segments; a segment "{name}" matches
// any one non-empty segment and is handed to the handler percent-decoded. Paths are compared as
// sent: no trailing-slash redirect, no normalisation. Per request, in this order:
//   no pattern matches the path        -> 404 not_found (never gated)
//   the pattern is Paired, not paired  -> 403 not_paired (whatever the method; body not read)
//   the method is not one of the path's -> 405, empty body, header allow
//   the route has a body limit          -> 413 / 400 plain when the body cannot be read whole,
//                                          503 plain with retry-after when the body budget
//                                          (BodyBudgets) is used up
//   the handler's answer, or its ApiError rendered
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

    PairedCheck is_paired_;
    std::vector<Path> paths_;
    // Shared by every connection of the server; the second is a share of the first.
    std::unique_ptr<ByteBudget> all_bodies_;
    std::unique_ptr<ByteBudget> unpaired_bodies_;
};

} // namespace tessaron::server
