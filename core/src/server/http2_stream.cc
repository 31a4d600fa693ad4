/*
 * Carries one HTTP/2 stream's data between nghttp2 and the handler. Stream::receive packs arriving
 * body bytes into pieces in `chunks`. Http2Body::next_chunk hands those pieces out, reports each
 * one through BodyWindow::consumed, and sleeps on body_signal until more arrives. read_answer
 * feeds nghttp2 from `out`, defers while `out` is empty and not ended, and notifies out_signal so
 * the producer refills it. AnswerHeaders builds the header list from strings it owns.
 */
#include "server/http2_stream.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string_view>

namespace tessaron::server::http2
{

namespace
{

// Compares exact lower-case names only, so the caller lowers the name first.
bool connection_specific(std::string_view name)
{
    static constexpr auto NAMES = std::array<std::string_view, 6>{
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
    };
    return std::ranges::find(NAMES, name) != NAMES.end();
}

// Lowers ASCII A-Z only; every other byte is left as it is.
std::string lower(std::string_view text)
{
    auto out = std::string{ text };
    for (auto& c : out)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

nghttp2_nv header_field(std::string const& name, std::string const& value)
{
    // No bytes are copied: the entry points into `name` and `value`, which must stay alive and
    // unmoved while it is used.
    return nghttp2_nv{ reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE };
}

} // namespace

Signal::Signal(net::any_io_executor const& executor) : timer_{ executor, Clock::time_point::max() } {}

net::awaitable<void> Signal::wait(Clock::time_point deadline)
{
    timer_.expires_at(deadline);
    // as_tuple turns the cancel from notify into a result, not a throw, so a notify and the
    // deadline both just end the wait; the caller rechecks its condition and the clock.
    co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
}

void Signal::notify()
{
    // Only a wait in progress is cut short; a notify with no waiter is lost, which is why waiters
    // check before waiting.
    timer_.cancel();
}

Stream::Stream(std::int32_t stream_id, net::any_io_executor const& executor)
    : id{ stream_id }, body_signal{ executor }, out_signal{ executor }
{
}

void Stream::receive(char const* data, std::size_t n)
{
    // A piece of some size means more data is coming: it gets its whole room at once instead of
    // growing (and being copied again) with every frame.
    auto const append = [data, n](std::string& piece)
    {
        // Example: the threshold is 65536/16 = 4096, so a 3000-byte piece given 2000 more bytes
        // without room reserves 65536 at once.
        if (piece.capacity() < piece.size() + n && piece.size() + n >= CHUNK_COALESCE / 16)
        {
            piece.reserve(CHUNK_COALESCE);
        }
        piece.append(data, n);
    };
    // One receive larger than CHUNK_COALESCE still becomes a single piece of that size.
    if (!chunks.empty() && chunks.back().size() + n <= CHUNK_COALESCE)
    {
        append(chunks.back());
    }
    else
    {
        append(chunks.emplace_back());
    }
}

void Stream::reset_if_draining_too_long(nghttp2_session* session)
{
    // reset_sent keeps the RST from being submitted twice.
    if (answer_sent && !body_ended && !reset_sent && discarded > DRAIN_LIMIT)
    {
        reset_sent = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
}

ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                    nghttp2_data_source* source, void*)
{
    auto& s = *static_cast<Stream*>(source->ptr);
    auto const n = std::min(length, s.out.size() - s.out_pos);
    std::memcpy(buf, s.out.data() + s.out_pos, n);
    s.out_pos += n;
    if (n > 0)
    {
        s.last_sent = Clock::now();
    }
    // Once everything is taken, `out` is emptied and the producer is woken to fill it again.
    if (s.out_pos == s.out.size())
    {
        s.out.clear();
        s.out_pos = 0;
        s.out_signal.notify();
    }
    if (n == 0 && !s.out_ended)
    {
        // Marks the stream so it can be resumed once `out` holds data again.
        s.deferred = true;
        s.out_signal.notify();
        return NGHTTP2_ERR_DEFERRED;
    }
    // With `out_ended` set and nothing left, this returns 0 bytes with EOF.
    if (s.out_ended && s.out.empty())
    {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
}

AnswerHeaders::AnswerHeaders(Response const& response) : status_{ std::to_string(response.status) }
{
    static auto const STATUS = std::string{ ":status" };
    static auto const CONTENT_LENGTH = std::string{ "content-length" };
    // The list points into the names, so they must not move once added.
    names_.reserve(response.headers.entries().size());
    // Two extra slots: ":status" and content-length.
    nva.reserve(response.headers.entries().size() + 2);
    nva.push_back(header_field(STATUS, status_));
    for (auto const& h : response.headers.entries())
    {
        auto& name = names_.emplace_back(lower(h.name));
        if (connection_specific(name) || name == "content-length")
        {
            continue;
        }
        nva.push_back(header_field(name, h.value));
    }
    // Example: a complete body "hello" gives content-length "5"; a producer's answer goes without
    // one.
    if (!response.producer && response.status != 204 && response.status != 304)
    {
        length_ = std::to_string(response.body.size());
        nva.push_back(header_field(CONTENT_LENGTH, length_));
    }
}

Http2Body::Http2Body(std::shared_ptr<BodyWindow> window, std::shared_ptr<Stream> stream)
    : window_{ std::move(window) }, stream_{ std::move(stream) }
{
}

net::awaitable<Result<std::optional<std::string>, BodyError>>
Http2Body::next_chunk(std::optional<std::chrono::milliseconds> idle_timeout)
{
    auto const deadline = idle_timeout ? Clock::now() + *idle_timeout : Clock::time_point::max();
    auto& s = *stream_;
    for (;;)
    {
        // Buffered data is handed out before an end or an error is reported.
        if (!s.chunks.empty())
        {
            auto piece = std::move(s.chunks.front());
            s.chunks.pop_front();
            s.buffered -= piece.size();
            // Lets the connection reopen the client's flow-control window by this many bytes.
            window_->consumed(s, piece.size());
            co_return std::optional{ std::move(piece) };
        }
        if (s.body_ended)
        {
            co_return std::nullopt;
        }
        if (s.body_error)
        {
            co_return Unexpected{ BodyError{ BodyErrorKind::Broken, *s.body_error } };
        }
        if (Clock::now() >= deadline)
        {
            co_return Unexpected{ BodyError{ BodyErrorKind::TimedOut, "no data within the wait" } };
        }
        co_await s.body_signal.wait(deadline);
    }
}

std::optional<std::uint64_t> Http2Body::declared_length() const
{
    auto const value = stream_->request.headers.get("content-length");
    if (!value || value->empty())
    {
        return std::nullopt;
    }
    auto n = std::uint64_t{ 0 };
    for (auto const c : *value)
    {
        // Stops before n*10+9 could pass UINT64_MAX; "12a" gives nullopt.
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10)
        {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

bool Http2Body::finished() const
{
    // Reports true only after the end was received and every piece was read.
    return stream_->body_ended && stream_->chunks.empty();
}

} // namespace tessaron::server::http2
