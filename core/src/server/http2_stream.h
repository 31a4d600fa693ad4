#pragma once

// One HTTP/2 stream of a connection: the request as it arrives, its body as received and not yet
// read, its answer as handed to nghttp2, and the body reader that the handler gets. The
// connection (http2.cc) owns the session and the streams; this file holds what works on one
// stream at a time.

#include "server/http.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::server::http2
{

using Clock = std::chrono::steady_clock;

// Received body data is kept in pieces of up to this size.
inline constexpr std::size_t CHUNK_COALESCE = 65'536;
// What a stream whose answer is complete may still send and have dropped before it is reset.
inline constexpr std::size_t DRAIN_LIMIT = 8 * 1024 * 1024;

// A wake-up for one waiting task on the connection's strand: the waiter checks its condition,
// then waits; whoever changes the condition calls notify.
class Signal
{
public:
    explicit Signal(net::any_io_executor const& executor);

    net::awaitable<void> wait(Clock::time_point deadline = Clock::time_point::max());
    void notify();

private:
    net::steady_timer timer_;
};

struct Stream
{
    Stream(std::int32_t stream_id, net::any_io_executor const& executor);

    std::int32_t id;
    Request request;
    std::size_t header_bytes = 0;

    // request body, as received and not yet read by the handler
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
    bool body_ended = false;
    bool discard_body = false; // the handler is done: received data is given back at once
    std::optional<std::string> body_error;
    Signal body_signal;

    // answer
    bool responded = false;
    std::string out;
    std::size_t out_pos = 0;
    bool out_ended = false;
    bool deferred = false;
    Signal out_signal;

    bool closed = false;
    bool answer_sent = false;
    bool reset_sent = false;
    std::size_t discarded = 0;
    // When the answer began or last had data taken for sending; an answer that the client does
    // not read (its window stays shut) is reset after the write limit.
    Clock::time_point last_sent{};

    // Keeps `n` bytes of body data for the handler (the caller counts them in `buffered`).
    void receive(char const* data, std::size_t n);

    // The answer is complete while the client is still sending its body. A short rest is taken
    // and dropped, since some clients count a reset during their upload as a failure; a long
    // one is stopped with RST_STREAM (NO_ERROR), which the protocol allows after an answer.
    void reset_if_draining_too_long(nghttp2_session* session);
};

// nghttp2's data source for a stream's answer (`source->ptr` is the Stream): hands out what the
// stream's `out` holds, defers while a producer makes the next piece, ends once `out_ended`.
ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                    nghttp2_data_source* source, void*);

// The header list of an answer as nghttp2 takes it: ":status", the response's headers in lower
// case without the connection-specific ones, and the content-length of a complete body. `nva`
// points into the other members, so the value is not copied.
struct AnswerHeaders
{
    explicit AnswerHeaders(Response const& response);
    AnswerHeaders(AnswerHeaders const&) = delete;
    AnswerHeaders& operator=(AnswerHeaders const&) = delete;

    std::vector<nghttp2_nv> nva;

private:
    std::string status_;
    std::string length_;
    std::vector<std::string> names_;
};

// What a stream's body reader tells its connection: the handler has taken `n` bytes, so the
// client may send more.
class BodyWindow
{
public:
    virtual void consumed(Stream& s, std::size_t n) = 0;

protected:
    ~BodyWindow() = default;
};

// The body of one stream, handed out from what the connection received for it.
class Http2Body final : public RequestBody
{
public:
    Http2Body(std::shared_ptr<BodyWindow> window, std::shared_ptr<Stream> stream);

    net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds> idle_timeout) override;
    std::optional<std::uint64_t> declared_length() const override;
    bool finished() const override;

private:
    std::shared_ptr<BodyWindow> window_;
    std::shared_ptr<Stream> stream_;
};

} // namespace tessaron::server::http2
