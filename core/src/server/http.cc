/*
 * Shared request and response plumbing for both transports: splitting the path out of a request
 * target, mapping method tokens through one table, case-insensitive header lookup, nested byte
 * budgets, and reading a streamed body into one string. RequestBody::read_all pulls pieces through
 * the virtual next_chunk under one overall deadline and charges the string's growing capacity to a
 * ByteBudget. StringBody serves an in-memory body in fixed slices.
 */
#include "server/http.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tessaron::server
{

namespace
{

// Only ASCII letters are folded, independent of locale; all other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b)
{
    auto lower = [](char c)
    {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

struct MethodName
{
    Method method;
    std::string_view name;
};

// One table serves both directions, so parse_method and method_name stay consistent; names must
// match exactly, case included.
constexpr auto METHODS = std::array {
    MethodName { Method::Get, "GET" },         MethodName { Method::Head, "HEAD" },
    MethodName { Method::Post, "POST" },       MethodName { Method::Put, "PUT" },
    MethodName { Method::Patch, "PATCH" },     MethodName { Method::Delete, "DELETE" },
    MethodName { Method::Options, "OPTIONS" },
};

} // namespace

std::string request_path(std::string_view target)
{
    auto const scheme_end = target.find("://");
    if (!target.starts_with('/') && scheme_end != std::string_view::npos)
    {
        auto const scheme = target.substr(0, scheme_end);
        // The scheme is matched without regard to case; any other scheme falls through and the
        // whole target is kept up to "?".
        if (iequals(scheme, "https") || iequals(scheme, "http"))
        {
            auto const rest = target.substr(scheme_end + 3);
            auto const path_start = rest.find_first_of("/?");
            target = path_start == std::string_view::npos ? std::string_view {} : rest.substr(path_start);
            if (target.empty() || target.front() == '?')
            {
                return "/";
            }
        }
    }
    return std::string { target.substr(0, target.find('?')) };
}

Method parse_method(std::string_view name)
{
    for (auto const& m : METHODS)
    {
        if (m.name == name)
        {
            return m.method;
        }
    }
    // An unknown token, or one in another case such as "get", gives Other.
    return Method::Other;
}

std::string_view method_name(Method method)
{
    for (auto const& m : METHODS)
    {
        if (m.method == method)
        {
            return m.name;
        }
    }
    return "OTHER";
}

void Headers::add(std::string name, std::string value)
{
    // Duplicate names are kept in arrival order; get returns only the first.
    entries_.push_back(Header { std::move(name), std::move(value) });
}

std::optional<std::string_view> Headers::get(std::string_view name) const
{
    for (auto const& h : entries_)
    {
        if (iequals(h.name, name))
        {
            return std::string_view { h.value };
        }
    }
    return std::nullopt;
}

bool ByteBudget::take(std::size_t n)
{
    auto used = used_.load();
    do
    {
        // Comparing used with cap_ - n avoids overflowing used + n. With cap 100, used 90 and n
        // 20, 90 > 80 refuses. A failed compare_exchange_weak reloads used, and the check runs
        // again.
        if (n > cap_ || used > cap_ - n)
        {
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + n));
    // When the parent refuses, this budget's share is given back, so a refusal leaves neither
    // level charged.
    if (parent_ != nullptr && !parent_->take(n))
    {
        used_ -= n;
        return false;
    }
    return true;
}

void ByteBudget::give(std::size_t n)
{
    used_ -= n;
    if (parent_ != nullptr)
    {
        // Bytes go back up the same chain that take charged.
        parent_->give(n);
    }
}

net::awaitable<Result<std::string, BodyError>> RequestBody::read_all(std::size_t limit,
                                                                    std::optional<std::chrono::milliseconds> within,
                                                                    ByteBudget* budget, std::size_t* taken)
{
    using Clock = std::chrono::steady_clock;
    auto const too_large = BodyError { BodyErrorKind::TooLarge, "length limit exceeded" };
    // An announced length over the limit is refused before any byte is read.
    if (auto const declared = declared_length(); declared && *declared > limit)
    {
        co_return Unexpected { too_large };
    }
    // The deadline covers the whole body; each wait below is only what is left of it.
    auto const deadline = within ? std::optional { Clock::now() + *within } : std::nullopt;
    auto out = std::string {};
    auto charged = std::size_t { 0 };
    for (;;)
    {
        auto wait = std::optional<std::chrono::milliseconds> {};
        if (deadline)
        {
            // Rounding up keeps a remainder under one millisecond from counting as expired.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero())
            {
                co_return Unexpected { BodyError { BodyErrorKind::TimedOut, "the body did not arrive in time" } };
            }
            wait = left;
        }
        auto chunk = co_await next_chunk(wait);
        if (!chunk)
        {
            // A timeout from the transport is reported with the same text as the deadline check
            // above.
            if (chunk.error().kind == BodyErrorKind::TimedOut)
            {
                co_return Unexpected { BodyError { BodyErrorKind::TimedOut, "the body did not arrive in time" } };
            }
            co_return Unexpected { std::move(chunk.error()) };
        }
        if (!*chunk)
        {
            co_return out;
        }
        // out.size() never exceeds limit here, so the subtraction cannot wrap. With limit 10, 8
        // bytes held and a 3-byte piece, 3 > 2 gives TooLarge.
        if ((*chunk)->size() > limit - out.size())
        {
            co_return Unexpected { too_large };
        }
        if (auto const needed = out.size() + (*chunk)->size(); needed > out.capacity())
        {
            // Capacity at least doubles, starting at 1024, so the budget is charged at each growth
            // step rather than for every piece.
            out.reserve(std::max(needed, std::max(out.capacity() * 2, std::size_t { 1024 })));
            if (budget != nullptr)
            {
                // The memory the text holds beyond the allowance is what the budget is charged.
                auto const holds = out.capacity() > SMALL_BODY_ALLOWANCE ? out.capacity() - SMALL_BODY_ALLOWANCE : 0;
                if (holds > charged && !budget->take(holds - charged))
                {
                    co_return Unexpected { BodyError { BodyErrorKind::NoRoom, "too many request bodies at once" } };
                }
                // taken grows with each successful take, so the caller can give back exactly that
                // amount even after a later failure.
                if (taken != nullptr && holds > charged)
                {
                    *taken += holds - charged;
                }
                charged = std::max(charged, holds);
            }
        }
        out += **chunk;
    }
}

net::awaitable<Result<std::optional<std::string>, BodyError>>
StringBody::next_chunk(std::optional<std::chrono::milliseconds>)
{
    if (pos_ >= data_.size())
    {
        co_return std::nullopt;
    }
    // The wait is ignored, as every byte is already here: 100000 bytes with the default piece size
    // give 65536, then 34464, then none.
    auto const n = std::min(piece_, data_.size() - pos_);
    auto piece = data_.substr(pos_, n);
    pos_ += n;
    co_return std::optional { std::move(piece) };
}

std::optional<std::string_view> Request::param(std::string_view name) const
{
    // The first parameter with exactly this name wins.
    for (auto const& [key, value] : params)
    {
        if (key == name)
        {
            return std::string_view { value };
        }
    }
    return std::nullopt;
}

Response Response::json(std::uint16_t status, std::string body)
{
    auto r = Response { .status = status, .headers = {}, .body = std::move(body), .producer = {} };
    r.headers.add("content-type", "application/json");
    return r;
}

Response Response::text(std::uint16_t status, std::string text)
{
    auto r = Response { .status = status, .headers = {}, .body = std::move(text), .producer = {} };
    r.headers.add("content-type", "text/plain; charset=utf-8");
    return r;
}

Response Response::empty(std::uint16_t status)
{
    // No content-type is set; the HTTP/1.1 writer also leaves out Content-Length for 204 and 304.
    return Response { .status = status, .headers = {}, .body = {}, .producer = {} };
}

} // namespace tessaron::server
