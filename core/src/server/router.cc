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
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "%XX" sequences become their byte; a "%" that does not start one stays as it is.
std::string percent_decode(std::string_view text)
{
    auto out = std::string {};
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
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

Router::Router(PairedCheck is_paired, BodyBudgets budgets)
    : is_paired_ { std::move(is_paired) }, all_bodies_ { std::make_unique<ByteBudget>(budgets.all) },
      unpaired_bodies_ { std::make_unique<ByteBudget>(budgets.unpaired, all_bodies_.get()) }
{
}

bool Router::is_paired(std::string_view fingerprint) const
{
    return is_paired_ && is_paired_(fingerprint);
}

Router& Router::add(Access access, std::string_view pattern, Method method, Handler handler,
                    RouteOptions options)
{
    auto segments = split_segments(pattern);
    auto* path = static_cast<Path*>(nullptr);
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
        path = &paths_.emplace_back(Path { .segments = std::move(segments), .access = access, .routes = {} });
    }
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
            params = std::move(found);
            return &p;
        }
    }
    return nullptr;
}

net::awaitable<Response> Router::handle(Request& request) const
{
    auto raw_params = std::vector<std::pair<std::string, std::string>> {};
    auto const* path = match(request.path, raw_params);
    if (path == nullptr)
    {
        co_return api_error_into_response(api_error_not_found());
    }

    if (path->access == Access::Paired)
    {
        if (!request.fingerprint)
        {
            co_return Response::text(500, "Missing request extension: ClientFingerprint was not found");
        }
        if (!is_paired_ || !is_paired_(request.fingerprint->value))
        {
            co_return api_error_into_response(api_error_not_paired());
        }
    }

    auto const* route = static_cast<Route const*>(nullptr);
    for (auto const& r : path->routes)
    {
        if (r.method == request.method)
        {
            route = &r;
            break;
        }
    }
    if (route == nullptr)
    {
        auto methods = std::vector<Method> {};
        for (auto const& r : path->routes)
        {
            methods.push_back(r.method);
        }
        auto answer = Response::empty(405);
        answer.headers.add("allow", allow_header(methods));
        co_return answer;
    }

    request.params.clear();
    for (auto& [name, raw] : raw_params)
    {
        auto decoded = percent_decode(raw);
        if (!unicode::is_valid_utf8(decoded))
        {
            co_return Response::text(
                400, fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8", name));
        }
        request.params.emplace_back(std::move(name), std::move(decoded));
    }

    // Bytes of a body taken from the shared budget, given back when the answer is made.
    auto budget_taken = std::size_t { 0 };
    auto* budget = all_bodies_.get();
    struct GiveBack
    {
        ByteBudget*& budget;
        std::size_t& taken;
        ~GiveBack()
        {
            budget->give(taken);
        }
    } const give_back { budget, budget_taken };
    if (route->options.body_limit)
    {
        if (request.body == nullptr)
        {
            request.buffered_body = std::string {};
        }
        else
        {
            auto limit = *route->options.body_limit;
            if (route->options.unpaired_body_limit &&
                !(request.fingerprint && is_paired(request.fingerprint->value)))
            {
                limit = std::min(limit, *route->options.unpaired_body_limit);
                budget = unpaired_bodies_.get();
            }
            auto body = co_await request.body->read_all(limit, request.body_timeout, budget, &budget_taken);
            if (!body)
            {
                auto status = 400;
                if (body.error().kind == BodyErrorKind::TooLarge)
                {
                    status = 413;
                }
                else if (body.error().kind == BodyErrorKind::NoRoom)
                {
                    status = 503;
                }
                auto refused = Response::text(
                    static_cast<std::uint16_t>(status),
                    fmt::format("Failed to buffer the request body: {}", body.error().text));
                if (status == 503)
                {
                    refused.headers.add("retry-after", std::to_string(BODY_BUDGET_RETRY_AFTER_SECONDS));
                }
                co_return refused;
            }
            request.buffered_body = std::move(*body);
        }
    }

    auto empty_body = StringBody { std::string {} };
    if (request.body == nullptr)
    {
        request.body = &empty_body;
    }

    auto failure = std::string {};
    try
    {
        auto result = co_await route->handler(request);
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

} // namespace tessaron::server
