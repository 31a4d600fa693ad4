#include "server/transport.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string_view>

namespace tessaron::server
{

namespace
{

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t READ_PIECE = 262144;
// What a connection of a client that is not paired reads at once: it is only ever answered small
// requests, and many such connections must cost little to hold.
constexpr std::size_t UNPAIRED_READ_PIECE = 16384;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

bool iequals(std::string_view a, std::string_view b)
{
    auto lower = [](char c)
    {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_closed(error_code ec)
{
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
           ec == net::error::connection_reset;
}

// The request body, read from the stream only when the handler asks for the next piece.
template <class AsyncStream>
class Http1Body final : public RequestBody
{
public:
    Http1Body(AsyncStream& stream, boost::beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
              bool expect_continue, std::size_t read_piece)
        : stream_{ stream }, buffer_{ buffer }, parser_{ parser }, expect_continue_{
              expect_continue
          }
    {
        piece_.resize(read_piece);
        // Each read takes at most what the buffer has room for; grown only as far as the header
        // needed, it would cut the body into pieces of a few hundred bytes.
        buffer_.reserve(read_piece);
    }

    net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds> idle_timeout) override
    {
        if (broken_)
        {
            co_return Unexpected{ *broken_ };
        }
        if (parser_.is_done())
        {
            co_return std::nullopt;
        }
        if (expect_continue_ && !continue_sent_)
        {
            // The client holds the body back until it hears that the handler wants it.
            continue_sent_ = true;
            static constexpr auto CONTINUE = std::string_view{ "HTTP/1.1 100 Continue\r\n\r\n" };
            auto [ec, n] = co_await net::async_write(stream_, net::buffer(CONTINUE), net::as_tuple(net::use_awaitable));
            if (ec)
            {
                broken_ = BodyError{ BodyErrorKind::Broken, ec.message() };
                co_return Unexpected{ *broken_ };
            }
        }
        // One wait for the whole piece: it bounds every read below, the reads ahead included, and
        // bytes that carry no data (a chunk's size line) do not start it again.
        auto idle = std::optional<IoDeadline<AsyncStream>>{};
        if (idle_timeout)
        {
            idle.emplace(stream_, *idle_timeout);
        }
        for (;;)
        {
            parser_.get().body().data = piece_.data();
            parser_.get().body().size = piece_.size();
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, net::as_tuple(net::use_awaitable));
            if (ec == http::error::need_buffer)
            {
                ec = {};
            }
            // Bytes that came with this read but are not parsed yet, and those that have already
            // arrived, go into the same piece without another wait: every piece handed out costs
            // the handler a write and a status update. What the buffer holds is parsed without a
            // read (a read would wait for the client whenever the buffer ends inside the framing
            // between two chunks); the stream is read only for what has already arrived.
            auto ready = std::size_t{ 0 };
            while (!ec && !parser_.is_done() && parser_.get().body().size > 0)
            {
                if (buffer_.size() > 0)
                {
                    auto const used = parser_.put(buffer_.data(), ec);
                    buffer_.consume(used);
                    if (ec == http::error::need_buffer || ec == http::error::need_more)
                    {
                        ec = {};
                    }
                    else if (ec)
                    {
                        break;
                    }
                    if (used > 0)
                    {
                        continue;
                    }
                }
                if (ready == 0)
                {
                    ready = ready_reads(stream_);
                }
                if (ready == 0)
                {
                    break;
                }
                --ready;
                auto [more_ec, more] =
                    co_await http::async_read_some(stream_, buffer_, parser_, net::as_tuple(net::use_awaitable));
                ec = more_ec == http::error::need_buffer ? error_code{} : more_ec;
                if (more == 0 && !ec)
                {
                    break;
                }
            }
            auto const timed_out = idle && idle->expired();
            auto const got = piece_.size() - parser_.get().body().size;
            if (ec && got == 0)
            {
                if (timed_out)
                {
                    broken_ = BodyError{ BodyErrorKind::TimedOut, "no data within the wait" };
                }
                else
                {
                    broken_ = BodyError{ BodyErrorKind::Broken, ec.message() };
                }
                co_return Unexpected{ *broken_ };
            }
            if (ec)
            {
                // Hand out what arrived; the error shows at the next read.
                broken_ = BodyError{ timed_out ? BodyErrorKind::TimedOut : BodyErrorKind::Broken, ec.message() };
            }
            if (got > 0)
            {
                co_return std::optional{ std::string{ piece_.data(), got } };
            }
            if (parser_.is_done())
            {
                co_return std::nullopt;
            }
        }
    }

    std::optional<std::uint64_t> declared_length() const override
    {
        if (auto const n = parser_.content_length())
        {
            return *n;
        }
        return std::nullopt;
    }

    bool finished() const override
    {
        return parser_.is_done();
    }

    // Whether the connection can read a next request after this one.
    bool reusable() const
    {
        return parser_.is_done() && !broken_;
    }

private:
    AsyncStream& stream_;
    boost::beast::flat_buffer& buffer_;
    http::request_parser<http::buffer_body>& parser_;
    std::string piece_;
    std::optional<BodyError> broken_;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
};

void copy_headers(Headers const& from, http::fields& to)
{
    for (auto const& h : from.entries())
    {
        to.insert(h.name, h.value);
    }
}

// How long writing an answer may take: `whole` the whole answer within `time` (a client that is
// not paired), else each write of it (a paired client may read slowly, but must read).
struct WriteLimit
{
    std::chrono::milliseconds time;
    bool whole = false;
};

// One write of an answer under its limit: timed_out when the limit ran out.
template <class AsyncStream, class Write>
net::awaitable<error_code> limited(AsyncStream& stream, WriteLimit const& limit, IoDeadline<AsyncStream> const* whole,
                                   Write const& write)
{
    auto each = std::optional<IoDeadline<AsyncStream>>{};
    if (!limit.whole)
    {
        each.emplace(stream, limit.time);
    }
    auto ec = co_await write();
    if ((each && each->expired()) || (whole != nullptr && whole->expired()))
    {
        co_return make_error_code(net::error::timed_out);
    }
    co_return ec;
}

template <class AsyncStream>
net::awaitable<error_code> write_response(AsyncStream& stream, Response response, unsigned version, bool keep_alive,
                                          WriteLimit limit)
{
    auto whole_deadline = std::optional<IoDeadline<AsyncStream>>{};
    if (limit.whole)
    {
        whole_deadline.emplace(stream, limit.time);
    }
    auto const* whole = whole_deadline ? &*whole_deadline : nullptr;
    if (!response.producer)
    {
        auto res = http::response<http::string_body>{};
        res.version(version);
        res.result(response.status);
        copy_headers(response.headers, res);
        res.body() = std::move(response.body);
        res.keep_alive(keep_alive);
        // An answer that never has a body carries no Content-Length either.
        if (response.status >= 200 && response.status != 204 && response.status != 304)
        {
            res.prepare_payload();
        }
        auto const write = [&]() -> net::awaitable<error_code>
        {
            auto [ec, n] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
            co_return ec;
        };
        auto const ec = co_await limited(stream, limit, whole, write);
        co_return ec;
    }

    auto res = http::response<http::buffer_body>{};
    res.version(version);
    res.result(response.status);
    copy_headers(response.headers, res);
    res.keep_alive(keep_alive);
    res.chunked(true);
    res.body().data = nullptr;
    res.body().more = true;
    auto serializer = http::response_serializer<http::buffer_body>{ res };
    auto const write_head = [&]() -> net::awaitable<error_code>
    {
        auto [ec, n] = co_await http::async_write_header(stream, serializer, net::as_tuple(net::use_awaitable));
        co_return ec;
    };
    auto const head_ec = co_await limited(stream, limit, whole, write_head);
    if (head_ec)
    {
        co_return head_ec;
    }
    for (;;)
    {
        auto piece = co_await response.producer();
        if (piece && piece->empty())
        {
            continue;
        }
        res.body().data = piece ? piece->data() : nullptr;
        res.body().size = piece ? piece->size() : 0;
        res.body().more = piece.has_value();
        auto const write_piece = [&]() -> net::awaitable<error_code>
        {
            auto [write_ec, n] = co_await http::async_write(stream, serializer, net::as_tuple(net::use_awaitable));
            co_return write_ec;
        };
        auto const ec = co_await limited(stream, limit, whole, write_piece);
        if (ec && ec != http::error::need_buffer)
        {
            co_return ec;
        }
        if (!piece)
        {
            co_return error_code{};
        }
    }
}

} // namespace

template <class AsyncStream>
net::awaitable<std::optional<std::string>> serve_http1(AsyncStream& stream, boost::beast::flat_buffer& buffer,
                                                       Router const& router, ClientFingerprint fingerprint,
                                                       ConnectionSettings const& settings)
{
    auto const unpaired = [&router, &fingerprint] { return !router.is_paired(fingerprint.value); };
    for (;;)
    {
        // Between requests a paired client may stay as long as it likes; one that is not paired
        // has the idle limit.
        if (buffer.size() == 0)
        {
            auto idle = std::optional<IoDeadline<AsyncStream>>{};
            if (unpaired())
            {
                idle.emplace(stream, settings.unpaired_idle_timeout, unpaired);
            }
            auto [read_ec, got] = co_await stream.async_read_some(
                buffer.prepare(unpaired() ? UNPAIRED_READ_PIECE : READ_PIECE), net::as_tuple(net::use_awaitable));
            buffer.commit(got);
            auto const idled = idle && idle->expired();
            idle.reset();
            if (got == 0 && read_ec)
            {
                if (idled)
                {
                    co_return std::string{ UNPAIRED_IDLE_ERROR };
                }
                if (is_closed(read_ec))
                {
                    co_return std::nullopt;
                }
                co_return read_ec.message();
            }
        }

        // The first byte of the head is here: the rest of it has a time limit.
        auto parser = http::request_parser<http::buffer_body>{};
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);
        auto head_deadline = IoDeadline<AsyncStream>{ stream, settings.header_timeout };
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
        auto const head_late = head_deadline.expired();
        head_deadline.disarm();
        if (ec)
        {
            if (head_late)
            {
                co_return std::string{ "request header not received in time" };
            }
            if (!parser.got_some() && buffer.size() == 0 && is_closed(ec))
            {
                co_return std::nullopt;
            }
            if (ec.category() == http::make_error_code(http::error::bad_version).category())
            {
                auto res = http::response<http::string_body>{ http::status::bad_request, 11 };
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
                co_await close_gracefully(stream);
            }
            co_return ec.message();
        }

        auto const& head = parser.get();
        auto request = Request{};
        request.method_name = std::string{ head.method_string() };
        request.method = parse_method(request.method_name);
        request.target = std::string{ head.target() };
        request.path = request_path(request.target);
        request.body_timeout = settings.body_timeout;
        for (auto const& field : head)
        {
            request.headers.add(std::string{ field.name_string() }, std::string{ field.value() });
        }
        request.fingerprint = fingerprint;
        auto const version = head.version();
        auto const expect_continue = version >= 11 && iequals(head[http::field::expect], "100-continue");
        auto const wants_keep_alive = head.keep_alive();

        auto body = Http1Body<AsyncStream>{ stream, buffer, parser, expect_continue,
                                            unpaired() ? UNPAIRED_READ_PIECE : READ_PIECE };
        request.body = &body;
        auto const in_progress = RequestInProgress{ settings.activity }; // until its answer is written
        auto response = co_await router.handle(request);

        // An answer that the client does not read must not hold the connection (and whatever it
        // has pipelined behind the request) for ever.
        auto const keep_alive = wants_keep_alive && body.reusable();
        auto const limit = unpaired() ? WriteLimit{ .time = settings.unpaired_idle_timeout, .whole = true }
                                      : WriteLimit{ .time = settings.write_timeout, .whole = false };
        if (auto const write_error = co_await write_response(stream, std::move(response), version, keep_alive, limit))
        {
            if (write_error == net::error::timed_out)
            {
                co_return std::string{ ANSWER_WRITE_ERROR };
            }
            if (is_closed(write_error))
            {
                co_return std::nullopt;
            }
            co_return write_error.message();
        }
        if (!keep_alive)
        {
            co_await close_gracefully(stream);
            co_return std::nullopt;
        }
    }
}

template net::awaitable<std::optional<std::string>> serve_http1(TlsStream&, boost::beast::flat_buffer&, Router const&,
                                                                ClientFingerprint, ConnectionSettings const&);
template net::awaitable<std::optional<std::string>>
serve_http1(MemoryStream&, boost::beast::flat_buffer&, Router const&, ClientFingerprint, ConnectionSettings const&);

} // namespace tessaron::server
