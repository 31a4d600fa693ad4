/*
 * Routes requests by holding Path entries (pattern segments, an access level, one Route per
 * method). handle matches the path, applies the pairing gate, picks the method's route, decodes
 * parameters, may buffer the body under byte budgets, and then runs the handler. Two ByteBudget
 * objects are owned: one for all bodies, and one for clients that are not paired, built on the
 * first. Each refusal is built as a Response and returned instead of the handler's answer.
 */
#include "server/router.h"

#include "encoding.h"
#include "logging.h"
#include "unicode.h"

#include <algorithm>
#include <exception>
#include <fmt/format.h>

namespace tessaron::server
{

namespace
{

constexpr auto LOG_TARGET = "tessaron_core::server";

std::vector<std::string> split_segments(std::string_view path)
{
    // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}
    auto out = std::vector<std::string> {};
    // A path not starting with '/' (or empty) gives no segments, which match treats as no match.
    if (path.empty() || path.front() != '/')
    {
        return out;
    }
    path.remove_prefix(1);
    for (;;)
    {
        auto const slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
        {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool is_param(std::string_view segment)
{
    // Needs size above 2, so "{}" is a literal segment, not a nameless parameter.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "%XX" sequences become their byte; a "%" that does not start one stays as it is.
std::string percent_decode(std::string_view text)
{
    auto out = std::string {};
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // The i + 2 bound makes sure both digits exist: "%4" at the end stays as is, "%2F" gives
        // the byte 2*16+15 = 47.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0)
        {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        }
        else
        {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Methods are joined by "," without spaces, in the order their routes were added.
std::string allow_header(std::vector<Method> const& methods)
{
    auto out = std::string {};
    for (auto const m : methods)
    {
        if (!out.empty())
        {
            out += ",";
        }
        out += method_name(m);
    }
    return out;
}

} // namespace

// unpaired_bodies_ is given a pointer to all_bodies_, so all_bodies_ must be built first; the
// members' declaration order makes that so.
Router::Router(PairedCheck is_paired, BodyBudgets budgets)
    : is_paired_ { std::move(is_paired) }, all_bodies_ { std::make_unique<ByteBudget>(budgets.all) },
      unpaired_bodies_ { std::make_unique<ByteBudget>(budgets.unpaired, all_bodies_.get()) }
{
}

std::size_t Router::body_bytes_in_use() const
{
    return all_bodies_->in_use();
}

bool Router::is_paired(std::string_view fingerprint) const
{
    // An empty PairedCheck answers not paired instead of being called.
    return is_paired_ && is_paired_(fingerprint);
}

Router& Router::add(Access access, std::string_view pattern, Method method, Handler handler,
                    RouteOptions options)
{
    auto segments = split_segments(pattern);
    auto* path = static_cast<Path*>(nullptr);
    // A pattern with the same segments reuses its Path, so the access of its first add stays; a
    // later add with another access keeps the old one.
    for (auto& p : paths_)
    {
        if (p.segments == segments)
        {
            path = &p;
            break;
        }
    }
    if (path == nullptr)
    {
        // The pointer is used only within this call; a later emplace_back may move the vector's
        // elements.
        path = &paths_.emplace_back(Path { .segments = std::move(segments), .access = access, .routes = {} });
    }
    // A second route for the same method is ignored; the first handler is kept.
    for (auto const& r : path->routes)
    {
        if (r.method == method)
        {
            return *this;
        }
    }
    path->routes.push_back(Route { .method = method, .handler = std::move(handler), .options = options });
    return *this;
}

Router::Path const* Router::match(std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& params) const
{
    auto const segments = split_segments(path);
    if (segments.empty())
    {
        return nullptr;
    }
    // Patterns are tried in the order added, and the first match wins: "/uploads/{id}" and
    // "/uploads/x" both match "/uploads/x".
    for (auto const& p : paths_)
    {
        if (p.segments.size() != segments.size())
        {
            continue;
        }
        auto found = std::vector<std::pair<std::string, std::string>> {};
        auto ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i)
        {
            auto const& want = p.segments[i];
            if (is_param(want))
            {
                // A parameter needs a non-empty segment: "/uploads/" splits into {"uploads", ""}
                // and fails against "/uploads/{upload_id}".
                ok = !segments[i].empty();
                found.emplace_back(want.substr(1, want.size() - 2), segments[i]);
            }
            else
            {
                ok = want == segments[i];
            }
        }
        if (ok)
        {
            // params is written only on a match, so on no match it keeps what the caller passed.
            params = std::move(found);
            return &p;
        }
    }
    return nullptr;
}

Response missing_fingerprint_answer()
{
    return Response::text(500, "Missing request extension: ClientFingerprint was not found");
}

net::awaitable<Result<std::string, Response>> read_whole_body(RequestBody& body, std::size_t limit,
                                                              std::optional<std::chrono::milliseconds> within,
                                                              ByteBudget* budget, std::size_t* taken)
{
    auto read = co_await body.read_all(limit, within, budget, taken);
    if (read)
    {
        co_return std::move(*read);
    }
    // Any kind other than TooLarge or NoRoom ends as 400.
    auto status = 400;
    if (read.error().kind == BodyErrorKind::TooLarge)
    {
        status = 413;
    }
    else if (read.error().kind == BodyErrorKind::NoRoom)
    {
        status = 503;
    }
    auto refused = Response::text(static_cast<std::uint16_t>(status),
                                  fmt::format("Failed to buffer the request body: {}", read.error().text));
    if (status == 503)
    {
        refused.headers.add("retry-after", std::to_string(BODY_BUDGET_RETRY_AFTER_SECONDS));
    }
    co_return Unexpected{ std::move(refused) };
}

std::optional<Response> Router::require_paired(Request const& request) const
{
    if (!request.fingerprint)
    {
        return missing_fingerprint_answer();
    }
    // An empty check is treated as not paired, as in is_paired.
    if (!is_paired_ || !is_paired_(request.fingerprint->value))
    {
        return api_error_into_response(api_error_not_paired());
    }
    return std::nullopt;
}

Router::Route const* Router::find_route(Path const& path, Method method)
{
    for (auto const& r : path.routes)
    {
        if (r.method == method)
        {
            return &r;
        }
    }
    return nullptr;
}

Response Router::method_not_allowed(Path const& path)
{
    auto methods = std::vector<Method>{};
    for (auto const& r : path.routes)
    {
        methods.push_back(r.method);
    }
    auto answer = Response::empty(405);
    answer.headers.add("allow", allow_header(methods));
    return answer;
}

std::optional<Response> Router::decode_params(Request& request,
                                              std::vector<std::pair<std::string, std::string>> raw_params)
{
    request.params.clear();
    for (auto& [name, raw] : raw_params)
    {
        auto decoded = percent_decode(raw);
        if (!unicode::is_valid_utf8(decoded))
        {
            return Response::text(400, fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8", name));
        }
        request.params.emplace_back(std::move(name), std::move(decoded));
    }
    return std::nullopt;
}

net::awaitable<std::optional<Response>> Router::buffer_body(Request& request, RouteOptions const& options,
                                                            ByteBudget*& budget, std::size_t& taken) const
{
    // Without a body the handler still finds buffered_body set, to an empty string.
    if (request.body == nullptr)
    {
        request.buffered_body = std::string{};
        co_return std::nullopt;
    }
    // handle calls this only when body_limit is set.
    auto limit = *options.body_limit;
    // A client with no fingerprint or not paired gets the smaller limit (body_limit 1000, unpaired
    // 100 -> 100) and the unpaired budget; budget is switched through the reference so handle
    // gives the taken bytes back to that same budget.
    if (options.unpaired_body_limit && !(request.fingerprint && is_paired(request.fingerprint->value)))
    {
        limit = std::min(limit, *options.unpaired_body_limit);
        budget = unpaired_bodies_.get();
    }
    auto body = co_await read_whole_body(*request.body, limit, request.body_timeout, budget, &taken);
    if (!body)
    {
        co_return std::move(body.error());
    }
    request.buffered_body = std::move(*body);
    co_return std::nullopt;
}

net::awaitable<Response> Router::run_handler(Route const& route, Request& request)
{
    // empty_body lives in this coroutine's frame, so the handler can read request.body as a stream
    // while it is awaited.
    auto empty_body = StringBody { std::string {} };
    if (request.body == nullptr)
    {
        request.body = &empty_body;
    }

    // The failure text is kept and the 500 built after the try, so both catch clauses share one
    // logging path.
    auto failure = std::string {};
    try
    {
        auto result = co_await route.handler(request);
        if (!result)
        {
            co_return api_error_into_response(result.error());
        }
        co_return std::move(*result);
    }
    catch (std::exception const& e)
    {
        failure = e.what();
    }
    catch (...)
    {
        failure = "unknown exception";
    }
    log::error(LOG_TARGET, "request handler failed",
               { log::quoted("path", request.path), log::field("error", failure) });
    co_return Response::text(500, "internal server error");
}

net::awaitable<Response> Router::handle(Request& request) const
{
    auto raw_params = std::vector<std::pair<std::string, std::string>>{};
    // The checks run in the order the class comment lists: 404, 403, 405, parameters, body.
    auto const* path = match(request.path, raw_params);
    if (path == nullptr)
    {
        co_return api_error_into_response(api_error_not_found());
    }
    // The gate comes before the method check, so a client that is not paired gets 403 even for a
    // method the path lacks, and its body is never read.
    if (path->access == Access::Paired)
    {
        if (auto refused = require_paired(request))
        {
            co_return std::move(*refused);
        }
    }
    auto const* route = find_route(*path, request.method);
    if (route == nullptr)
    {
        co_return method_not_allowed(*path);
    }
    if (auto refused = decode_params(request, std::move(raw_params)))
    {
        co_return std::move(*refused);
    }

    // Bytes of a body taken from the shared budget, given back when the answer is made.
    auto budget_taken = std::size_t{ 0 };
    auto* budget = all_bodies_.get();
    // GiveBack holds references, so when the coroutine ends on any path it returns whatever was
    // taken to whichever budget buffer_body chose; with nothing taken it gives 0.
    struct GiveBack
    {
        ByteBudget*& budget;
        std::size_t& taken;
        ~GiveBack()
        {
            budget->give(taken);
        }
    } const give_back{ budget, budget_taken };
    if (route->options.body_limit)
    {
        auto buffering = buffer_body(request, route->options, budget, budget_taken);
        if (auto refused = co_await std::move(buffering))
        {
            co_return std::move(*refused);
        }
    }
    // The handler always gets the budget of all bodies, even when the buffered body came from the
    // unpaired share.
    request.body_budget = all_bodies_.get();
    auto running = run_handler(*route, request);
    co_return co_await std::move(running);
}

} // namespace tessaron::server
