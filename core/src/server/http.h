#pragma once

// What a request handler sees of a request and what it answers, the same for HTTP/1.1 and HTTP/2.

#include "result.h"
#include "server/limits.h"

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::server
{

namespace net = boost::asio;

// Longest whole body that a route reading its body at once accepts (2 MiB).
inline constexpr std::size_t MAX_BUFFERED_BODY = 2'097'152;
// Longest whole body taken from a client that is not paired (a pairing request is under 1 KiB).
inline constexpr std::size_t UNPAIRED_BODY_LIMIT = 16'384;
// What the whole bodies of all clients, paired or not, may hold in memory together, at most,
// besides the first SMALL_BODY_ALLOWANCE bytes of each.
inline constexpr std::size_t BODY_BUDGET = 33'554'432;
// Of that, what the bodies of clients that are not paired may hold together.
inline constexpr std::size_t UNPAIRED_BODY_BUDGET = 1'048'576;
// The first bytes of every whole body are not counted against a budget: a pairing request or an
// announcement (a few hundred bytes) gets through however many large bodies fill the budget. What
// such small bodies hold together is bounded by the connection and stream counts instead.
inline constexpr std::size_t SMALL_BODY_ALLOWANCE = 4096;
// Sent with the 503 of a used-up budget: the seconds after which a client may try again.
inline constexpr unsigned BODY_BUDGET_RETRY_AFTER_SECONDS = 5;

enum class Method
{
    Get,
    Head,
    Post,
    Put,
    Patch,
    Delete,
    Options,
    Other, // any other token; `Request::method_name` holds it
};

// The path of a request target, exactly as sent: the target up to "?" in the origin form
// ("/info?x" gives "/info"); in the absolute form the path after the authority ("https://pc:8737/info"
// gives "/info", and an empty path "/").
[[nodiscard]] std::string request_path(std::string_view target);

// The method of a request line or ":method" ("GET" is Get; case-sensitive, as HTTP has it).
[[nodiscard]] Method parse_method(std::string_view name);
[[nodiscard]] std::string_view method_name(Method method);

struct Header
{
    std::string name;
    std::string value;
};

// Header fields in the order they arrived; names are matched without regard to ASCII case.
class Headers
{
public:
    void add(std::string name, std::string value);
    // The value of the first field of that name, if any.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] std::vector<Header> const& entries() const
    {
        return entries_;
    }

private:
    std::vector<Header> entries_;
};

// The connection's client fingerprint: base64url of the SHA-256 of the first client certificate
// (43 characters). The same for every request of a connection.
struct ClientFingerprint
{
    std::string value;
};

enum class BodyErrorKind
{
    TimedOut, // no data arrived within the wait a read asked for
    TooLarge, // read_all: more bytes than its limit
    Broken,   // the body could not be read to its end (connection dropped, stream reset, bad framing)
    NoRoom,   // read_all: the shared budget it takes its bytes from is used up
};

// Bytes that many readers share, up to a cap; with a parent, every byte taken is taken from the
// parent as well (a share of a larger budget). Thread-safe.
class ByteBudget
{
public:
    explicit ByteBudget(std::size_t cap, ByteBudget* parent = nullptr) : cap_{ cap }, parent_{ parent } {}

    // Takes n bytes: false, taking nothing, when that would pass this cap or the parent's.
    [[nodiscard]] bool take(std::size_t n);
    void give(std::size_t n);
    [[nodiscard]] std::size_t in_use() const
    {
        return used_.load();
    }

private:
    std::size_t cap_;
    ByteBudget* parent_;
    std::atomic<std::size_t> used_{ 0 };
};

struct BodyError
{
    BodyErrorKind kind = BodyErrorKind::Broken;
    std::string text;
};

// The request body as a stream. The transport hands data out only as fast as the handler reads
// it: HTTP/2 gives flow-control window back for what was read, HTTP/1.1 reads the socket only on
// demand, so a slow handler slows the client down instead of filling memory.
class RequestBody
{
public:
    virtual ~RequestBody() = default;

    // The next piece of the body, or none at its end (trailers are skipped). Waits at most
    // `idle_timeout` for data when given; TimedOut then, and the body cannot be read further
    // on HTTP/1.1. Broken when the body breaks off. Further calls after the end give none again.
    [[nodiscard]] virtual net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt) = 0;

    // The length the client announced (content-length), if it did.
    [[nodiscard]] virtual std::optional<std::uint64_t> declared_length() const = 0;

    // Whether the whole body has been read.
    [[nodiscard]] virtual bool finished() const = 0;

    // The rest of the body whole; TooLarge as soon as it would pass `limit` bytes (also when the
    // announced length does), Broken when it breaks off, TimedOut when it is not all there within
    // `within`. With a budget, the memory that the body is read into is taken from it as it grows
    // (NoRoom when it is used up), except for its first SMALL_BODY_ALLOWANCE bytes; `taken` then
    // counts what was taken, and the caller gives it back once it is done with the body, also
    // after a failure.
    [[nodiscard]] net::awaitable<Result<std::string, BodyError>>
    read_all(std::size_t limit, std::optional<std::chrono::milliseconds> within = std::nullopt,
             ByteBudget* budget = nullptr, std::size_t* taken = nullptr);
};

// A body that is already whole in memory (for tests, and for answers built from a whole body).
class StringBody final : public RequestBody
{
public:
    explicit StringBody(std::string data, std::size_t piece = 65536)
        : data_ { std::move(data) }, piece_ { piece }
    {
    }

    [[nodiscard]] net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt) override;
    [[nodiscard]] std::optional<std::uint64_t> declared_length() const override
    {
        return data_.size();
    }
    [[nodiscard]] bool finished() const override
    {
        return pos_ >= data_.size();
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

struct Request
{
    Method method = Method::Get;
    std::string method_name; // as sent
    std::string target;      // as sent: path and query
    std::string path;        // request_path of the target (no normalisation)
    Headers headers;
    // Set by the connection for every request; absent only where no connection added it.
    std::optional<ClientFingerprint> fingerprint;
    // Percent-decoded values of the route's "{name}" segments, filled by the router.
    std::vector<std::pair<std::string, std::string>> params;
    // The body, filled by the router for routes that read it whole before their handler runs.
    std::optional<std::string> buffered_body;
    // The body as a stream; never null while a handler runs.
    RequestBody* body = nullptr;
    // A route that reads the whole body at once waits this long for it at most.
    std::chrono::milliseconds body_timeout = BODY_READ_TIMEOUT;
    // What a handler that keeps bytes of the streamed body in memory takes them from: the
    // router's shared body budget, set by the router. None: not counted.
    ByteBudget* body_budget = nullptr;

    // The decoded value of a path parameter, if the route has it.
    [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;
};

// Pulled by the transport for the next piece of a streamed answer; none ends the body. The
// transport asks for a piece only when the previous one has been handed to the connection.
using BodyProducer = std::function<net::awaitable<std::optional<std::string>>()>;

struct Response
{
    std::uint16_t status = 200;
    Headers headers;
    std::string body;      // the whole body, sent with its content-length
    BodyProducer producer; // when set, the body is streamed from it instead of `body`

    // status, content-type "application/json", the body
    [[nodiscard]] static Response json(std::uint16_t status, std::string body);
    // status, content-type "text/plain; charset=utf-8", the text
    [[nodiscard]] static Response text(std::uint16_t status, std::string text);
    // status, no body
    [[nodiscard]] static Response empty(std::uint16_t status);
};

} // namespace tessaron::server
