/*
 * Serves one HTTP/2 connection over a stream the caller owns, driving an nghttp2 server session
 * from three coroutines that run together. A reader feeds received bytes to the session, a writer
 * drains the session's outgoing frames, and a keep-alive loop sends pings, resets stalled answers
 * and ends idle unpaired clients. Session callbacks build a Stream per request, start a handler
 * coroutine once its headers are complete, and buffer body data for it; flow-control window goes
 * back to the client only as handlers take body bytes. A handler's answer is submitted to the
 * session, and any producer then fills the stream's output piece by piece as the library asks for
 * it. The loops share done_, closing_, the write signal and the keep-alive timer; finish sets
 * done_ and wakes whichever loops are waiting.
 */
#include "logging.h"
#include "server/http2_stream.h"
#include "server/transport.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <nghttp2/nghttp2.h>

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new when it
// inlines the awaitable operators; the frame's own pair is used at run time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessaron::server
{

namespace
{

using boost::system::error_code;
using http2::Clock;
using http2::Http2Body;
using http2::Signal;
using http2::Stream;

constexpr auto LOG_TARGET = "tessaron_core::server";
// Streams a paired client may open at once; an unpaired one is offered UNPAIRED_MAX_STREAMS until
// check_paired raises it.
constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 200;
// Used both as each stream's initial window and, in start_session, as the connection's own window,
// so unread body bytes are bounded at 1 MiB per stream and 1 MiB for the whole connection.
constexpr std::int32_t INITIAL_WINDOW = 1'048'576;
constexpr std::uint32_t MAX_FRAME_SIZE = 16'384;
// Also enforced per stream in on_header, where each field counts as name plus value plus 32 bytes.
constexpr std::uint32_t MAX_HEADER_LIST = 16'384;
// Size of the reader's buffer; one feed hands the session at most this many bytes.
constexpr std::size_t READ_BUFFER = 65'536;
// The writer stops pulling frames once the batch reaches this size, so a batch may exceed it by
// the last frame appended.
constexpr std::size_t WRITE_BATCH = 65'536;

// Ends caused by the peer closing or by cancellation; the connection then ends with no error,
// while any other error reports its message.
bool is_closed(error_code ec)
{
    return ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset ||
           ec == net::error::operation_aborted;
}

// Held through shared_ptr so handler coroutines spawned by start_handler keep it alive past run;
// the nghttp2 session holds a raw this as its user data for every callback.
template <class AsyncStream>
class Connection : public http2::BodyWindow, public std::enable_shared_from_this<Connection<AsyncStream>>
{
public:
    Connection(AsyncStream& stream, std::shared_ptr<Router const> router, ClientFingerprint fingerprint,
               ConnectionSettings const& settings, net::any_io_executor executor)
        : stream_{ stream }, router_{ std::move(router) },
          fingerprint_{ std::move(fingerprint) }, settings_{ settings }, executor_{ std::move(executor) },
          write_signal_{ executor_ }, keepalive_timer_{ executor_ }
    {
        // Pairing is read here so the first SETTINGS frame can offer the matching stream limit;
        // later it changes only through check_paired.
        paired_ = router_->is_paired(fingerprint_.value);
    }

    ~Connection()
    {
        // Covers a connection destroyed without run reaching its end, and takes every still
        // buffered body byte off the shared stats.
        release_session();
        for (auto& [id, s] : streams_)
        {
            forget_buffered(*s);
        }
    }

    // Returns the setup error, or, once all three loops have returned, the first error recorded,
    // or nullopt for a clean close. `received` holds bytes the caller has already taken from the
    // stream; they are fed before any read so no frame is lost.
    net::awaitable<std::optional<std::string>> run(std::string received)
    {
        if (auto const setup = start_session(); setup)
        {
            co_return setup;
        }
        last_received_ = Clock::now();
        idle_since_ = last_received_;
        if (!received.empty())
        {
            feed(received.data(), received.size());
        }
        using namespace net::experimental::awaitable_operators;
        // The && operator runs the three loops concurrently and waits for all of them; if one
        // throws, the others are cancelled.
        co_await (read_loop() && write_loop() && keepalive_loop());
        // The stream is its caller's, and handlers may keep the connection past this point.
        ended_.reset();
        // The session goes before the streams are closed, so handlers woken by close_stream find
        // session_ null and leave it alone.
        release_session();
        for (auto& [id, s] : streams_)
        {
            close_stream(*s, "connection closed");
        }
        co_return error_;
    }

    // Called by a stream's body reader: the handler has taken `n` bytes, so the client may send more.
    void consumed(Stream& s, std::size_t n) override
    {
        // The stats drop in any case, since the bytes left the buffer; the WINDOW_UPDATE is queued
        // only while a session exists, and wake_writer sends it.
        forget(n);
        if (session_ != nullptr && n > 0)
        {
            nghttp2_session_consume(session_, s.id, n);
            wake_writer();
        }
    }

private:
    // Returns an error message, or nullopt once the session exists with its SETTINGS and window
    // update queued. Callbacks and options are freed right after creation on every path, and the
    // session keeps no use of them.
    std::optional<std::string> start_session()
    {
        auto* callbacks = static_cast<nghttp2_session_callbacks*>(nullptr);
        if (nghttp2_session_callbacks_new(&callbacks) != 0)
        {
            return std::string{ "out of memory" };
        }
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);

        auto* option = static_cast<nghttp2_option*>(nullptr);
        if (nghttp2_option_new(&option) != 0)
        {
            nghttp2_session_callbacks_del(callbacks);
            return std::string{ "out of memory" };
        }
        // Window is given back only for what the handlers have read.
        nghttp2_option_set_no_auto_window_update(option, 1);
        auto const rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0)
        {
            // Kept null so release_session and the loops treat the session as absent.
            session_ = nullptr;
            return std::string{ nghttp2_strerror(rv) };
        }

        // The stream limit depends on pairing: MAX_CONCURRENT_STREAMS when paired,
        // UNPAIRED_MAX_STREAMS otherwise.
        auto const settings = std::array{
            nghttp2_settings_entry{ NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                                    paired_ ? MAX_CONCURRENT_STREAMS : UNPAIRED_MAX_STREAMS },
            nghttp2_settings_entry{ NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(INITIAL_WINDOW) },
            nghttp2_settings_entry{ NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE },
            nghttp2_settings_entry{ NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST },
        };
        if (auto const s = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
            s != 0)
        {
            return std::string{ nghttp2_strerror(s) };
        }
        // INITIAL_WINDOW_SIZE covers streams only; the connection window (stream 0) is raised
        // separately from the protocol default to INITIAL_WINDOW.
        if (auto const w = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, INITIAL_WINDOW);
            w != 0)
        {
            return std::string{ nghttp2_strerror(w) };
        }
        return std::nullopt;
    }

    void release_session()
    {
        if (session_ != nullptr)
        {
            nghttp2_session_del(session_);
            session_ = nullptr;
        }
    }

    // Ends the connection: the loops stop at their next step, open socket operations are cancelled,
    // and so is any that a step already under way goes on to start.
    void finish(std::optional<std::string> error)
    {
        // The first error recorded wins; a later call still records one only if none was set,
        // while the shutdown steps below run once.
        if (error && !error_)
        {
            error_ = std::move(error);
        }
        if (done_)
        {
            return;
        }
        done_ = true;
        cancel_io(stream_);
        ended_.emplace(stream_, std::chrono::milliseconds{ 0 });
        // The notify and the cancel wake a writer parked on the signal and a keep-alive loop on
        // its timer, so both see done_.
        write_signal_.notify();
        keepalive_timer_.cancel();
    }

    void feed(char const* data, std::size_t n)
    {
        // The session parses the bytes and runs the callbacks below synchronously, so streams,
        // handlers and body chunks change during this call.
        auto const rv = nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t const*>(data), n);
        if (rv < 0)
        {
            // The library has queued a GOAWAY where the protocol wants one; the writer sends it,
            // then ends the connection.
            if (!error_)
            {
                error_ = std::string{ nghttp2_strerror(static_cast<int>(rv)) };
            }
            // closing_ stops the reader after this round and makes the writer end the connection
            // once nothing is left to flush.
            closing_ = true;
        }
        wake_writer();
    }

    // Wakes the write loop when it has something to do: frames to send, or an end to make. Most
    // of an upload's frames need no answer, and a wake-up for nothing costs a round of the
    // worker's event loop.
    void wake_writer()
    {
        // Notifies when output is queued, when the session wants no more input, or when it is
        // closing or gone, since in those last cases the writer must end the connection.
        if (closing_ || session_ == nullptr || nghttp2_session_want_write(session_) != 0 ||
            nghttp2_session_want_read(session_) == 0)
        {
            write_signal_.notify();
        }
    }

    net::awaitable<void> read_loop()
    {
        auto buffer = std::string(READ_BUFFER, '\0');
        while (!done_ && !closing_)
        {
            // What has already arrived is read before it is fed, so that the handlers wake once
            // per batch of frames rather than once per TLS record. Records that the TLS layer
            // holds whole are taken without a read of the stream: such a read would complete at
            // once, but only in the event loop's next round, and a client that writes each frame
            // header in a record of its own would pay one round per record.
            auto failure = error_code{};
            auto filled = read_buffered(stream_, buffer.data(), READ_BUFFER, failure);
            // Reads that will not wait; when nothing is at hand, one read that waits for the client.
            auto ready = filled == 0 ? std::size_t{ 1 } : filled < READ_BUFFER ? ready_reads(stream_) : 0;
            while (!failure && !done_ && filled < READ_BUFFER && ready > 0)
            {
                auto [ec, n] = co_await stream_.async_read_some(
                    net::buffer(buffer.data() + filled, READ_BUFFER - filled), net::as_tuple(net::use_awaitable));
                filled += n;
                failure = ec;
                if (!failure && filled < READ_BUFFER)
                {
                    filled += read_buffered(stream_, buffer.data() + filled, READ_BUFFER - filled, failure);
                }
                ready = ready - 1;
                if (ready == 0 && !failure && !done_ && filled < READ_BUFFER)
                {
                    // The ready count is refreshed only when it runs out, so the batch grows while
                    // more reads would complete without waiting.
                    ready = ready_reads(stream_);
                }
            }
            // After finish, bytes already read are dropped rather than fed to a session that is
            // shutting down.
            if (done_)
            {
                break;
            }
            if (filled > 0)
            {
                // last_received_ moves only when bytes arrive, so the ping interval counts from
                // real traffic.
                last_received_ = Clock::now();
                feed(buffer.data(), filled);
            }
            if (failure)
            {
                finish(is_closed(failure) ? std::nullopt : std::optional{ failure.message() });
                break;
            }
        }
    }

    net::awaitable<void> write_loop()
    {
        auto batch = std::string{};
        while (!done_)
        {
            batch.clear();
            // Frames are pulled until the batch fills or the session has nothing left; the pointer
            // mem_send returns is valid only until its next call, hence the copy into batch.
            while (session_ != nullptr && batch.size() < WRITE_BATCH)
            {
                auto const* data = static_cast<std::uint8_t const*>(nullptr);
                auto const n = nghttp2_session_mem_send(session_, &data);
                if (n < 0)
                {
                    finish(std::string{ nghttp2_strerror(static_cast<int>(n)) });
                    co_return;
                }
                if (n == 0)
                {
                    break;
                }
                batch.append(reinterpret_cast<char const*>(data), static_cast<std::size_t>(n));
            }
            if (!batch.empty())
            {
                // A client that does not read at all must not hold the connection and what it has
                // queued: a paired one gets the write limit per batch, one that is not paired the
                // idle limit.
                auto limit = IoDeadline<AsyncStream>{ stream_, paired_ ? settings_.write_timeout
                                                                       : settings_.unpaired_idle_timeout };
                auto [ec, n] =
                    co_await net::async_write(stream_, net::buffer(batch), net::as_tuple(net::use_awaitable));
                limit.disarm();
                // Checked before ec: when the limit cancels the write, ec is operation_aborted,
                // which is_closed would treat as a quiet close instead of a write error.
                if (limit.expired())
                {
                    finish(std::string{ ANSWER_WRITE_ERROR });
                    co_return;
                }
                if (ec)
                {
                    finish(is_closed(ec) ? std::nullopt : std::optional{ ec.message() });
                    co_return;
                }
                // Loops again at once, because the session may have queued more while the write
                // was in progress.
                continue;
            }
            // Nothing to send: the connection ends when it is closing, has no session, or the
            // session wants neither to read nor to write.
            if (closing_ || session_ == nullptr ||
                (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0))
            {
                finish(std::nullopt);
                co_return;
            }
            co_await write_signal_.wait();
        }
    }

    net::awaitable<void> keepalive_loop()
    {
        // Each round works out the nearest deadline (ping reply, next ping, stalled answer, idle
        // end), sleeps until it, and recomputes; a cancelled timer just starts the next round
        // early.
        while (!done_)
        {
            auto const now = Clock::now();
            auto deadline = Clock::time_point{};
            if (ping_sent_)
            {
                // A ping is outstanding: on_frame_recv clears ping_sent_ when its ACK arrives,
                // otherwise the connection ends at ping_timeout.
                deadline = *ping_sent_ + settings_.ping_timeout;
                if (now >= deadline)
                {
                    finish(std::string{ "keep-alive timed out" });
                    co_return;
                }
            }
            else
            {
                // Example: with a 30 s interval and the last bytes received at t, a ping is
                // submitted at t+30 s, and from then on the loop waits for its reply.
                deadline = last_received_ + settings_.ping_interval;
                if (now >= deadline)
                {
                    if (session_ != nullptr && nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0)
                    {
                        ping_sent_ = now;
                        write_signal_.notify();
                    }
                    continue;
                }
            }
            deadline = std::min(deadline, reset_unread_answers(now));
            // A client that is not paired is not held without a request in progress; what it
            // sends meanwhile (pings, settings, an unfinished header block) does not count.
            if (!paired_ && handlers_ == 0)
            {
                auto const idle_end = idle_since_ + settings_.unpaired_idle_timeout;
                if (now >= idle_end)
                {
                    // The client may have paired meanwhile; if so it is kept and its stream limit
                    // raised, and the next round no longer applies the idle limit.
                    if (!check_paired())
                    {
                        finish(std::string{ UNPAIRED_IDLE_ERROR });
                        co_return;
                    }
                    continue;
                }
                deadline = std::min(deadline, idle_end);
            }
            keepalive_timer_.expires_at(deadline);
            // The result is ignored: a cancel only means a deadline moved or the connection ended,
            // and the next round sees both.
            co_await keepalive_timer_.async_wait(net::as_tuple(net::use_awaitable));
        }
    }

    // Resets the streams whose answers have not moved for the write limit (the client keeps their
    // windows shut); the time the next one is due otherwise.
    Clock::time_point reset_unread_answers(Clock::time_point now)
    {
        auto next = Clock::time_point::max();
        for (auto& [id, s] : streams_)
        {
            // Only answers still being sent are watched: streams with no answer submitted, fully
            // sent, already reset or closed are skipped.
            if (!s->responded || s->answer_sent || s->reset_sent || s->closed)
            {
                continue;
            }
            // Example: with a 10 s write limit and last_sent at t, the loop wakes for this stream
            // by t+10 s and, if it is still unsent then, resets it with CANCEL.
            auto const due = s->last_sent + settings_.write_timeout;
            if (now < due)
            {
                next = std::min(next, due);
                continue;
            }
            // Marked even with no session, so the stream is never considered again.
            s->reset_sent = true;
            if (session_ != nullptr)
            {
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
                write_signal_.notify();
            }
        }
        return next;
    }

    // Whether the client is paired by now; the first time it is, it may open the usual number of
    // streams.
    bool check_paired()
    {
        if (paired_ || !router_->is_paired(fingerprint_.value))
        {
            return paired_;
        }
        paired_ = true;
        // Only MAX_CONCURRENT_STREAMS is resent; the client's other settings are left as they
        // were.
        auto const raised = nghttp2_settings_entry{ NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS };
        if (session_ != nullptr && nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &raised, 1) == 0)
        {
            write_signal_.notify();
        }
        return true;
    }

    // A stream's handler starts or ends.
    void handler_started()
    {
        // Only the first running handler of a connection counts, so activity->requests counts
        // connections with a request in progress rather than requests.
        if (handlers_++ == 0 && settings_.activity)
        {
            ++settings_.activity->requests;
        }
    }
    void handler_ended()
    {
        // The last handler ending starts the idle time used by the keep-alive loop.
        if (--handlers_ == 0)
        {
            if (settings_.activity)
            {
                --settings_.activity->requests;
            }
            idle_since_ = Clock::now();
            if (!paired_ && !check_paired())
            {
                // The keep-alive loop may be sleeping on an older deadline, so it is woken to
                // recompute from the new idle_since_.
                keepalive_timer_.cancel(); // the idle limit starts now
            }
        }
    }

    Stream* find(std::int32_t id)
    {
        auto const it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    void forget(std::size_t n)
    {
        if (settings_.stats)
        {
            settings_.stats->buffered_body_bytes -= n;
        }
    }

    // Called once a body is no longer wanted: drops its queued chunks and takes their bytes off
    // the stats.
    void forget_buffered(Stream& s)
    {
        forget(s.buffered);
        s.buffered = 0;
        s.chunks.clear();
    }

    // Wakes both the body reader and the answer producer; a body not yet ended ends with `why` as
    // its error, so a handler still reading it learns why.
    void close_stream(Stream& s, std::string_view why)
    {
        s.closed = true;
        if (!s.body_ended && !s.body_error)
        {
            s.body_error = std::string{ why };
        }
        s.body_signal.notify();
        s.out_signal.notify();
    }

    // The shared_ptr copy passed to serve_stream keeps the connection alive while the handler
    // runs; an exception out of the coroutine is only logged.
    void start_handler(std::shared_ptr<Stream> s)
    {
        auto self = this->shared_from_this();
        handler_started();
        net::co_spawn(executor_, serve_stream(self, std::move(s)),
                      [](std::exception_ptr failure)
                      {
                          if (failure)
                          {
                              log::error(LOG_TARGET, "HTTP/2 stream task failed", {});
                          }
                      });
    }

    static net::awaitable<void> serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s);

    void submit_response(Stream& s, Response& response);

    // Creates a Stream for each request header block, carrying the client fingerprint and body
    // timeout into its request. CALLBACK_FAILURE fails the whole session, which makes feed record
    // the error and set closing_.
    static int on_begin_headers(nghttp2_session*, nghttp2_frame const* frame, void* user)
    {
        auto& self = *static_cast<Connection*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        {
            return 0;
        }
        try
        {
            auto s = std::make_shared<Stream>(frame->hd.stream_id, self.executor_);
            s->request.fingerprint = self.fingerprint_;
            s->request.body_timeout = self.settings_.body_timeout;
            self.streams_.emplace(frame->hd.stream_id, std::move(s));
        }
        catch (...)
        {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_header(nghttp2_session*, nghttp2_frame const* frame, std::uint8_t const* name, std::size_t name_len,
                         std::uint8_t const* value, std::size_t value_len, std::uint8_t, void* user)
    {
        auto& self = *static_cast<Connection*>(user);
        auto* s = self.find(frame->hd.stream_id);
        if (s == nullptr || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        {
            return 0; // trailers and the like are skipped
        }
        s->header_bytes += name_len + value_len + 32;
        if (s->header_bytes > MAX_HEADER_LIST)
        {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE; // resets this stream only
        }
        try
        {
            auto const n = std::string_view{ reinterpret_cast<char const*>(name), name_len };
            auto v = std::string{ reinterpret_cast<char const*>(value), value_len };
            // Pseudo-headers other than :method and :path are dropped; each regular header is
            // added as it arrives.
            if (n == ":method")
            {
                s->request.method = parse_method(v);
                s->request.method_name = std::move(v);
            }
            else if (n == ":path")
            {
                s->request.path = request_path(v);
                s->request.target = std::move(v);
            }
            else if (!n.starts_with(':'))
            {
                s->request.headers.add(std::string{ n }, std::move(v));
            }
        }
        catch (...)
        {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, nghttp2_frame const* frame, void* user)
    {
        auto& self = *static_cast<Connection*>(user);
        // A PING ACK answers the outstanding keep-alive ping, which lets the keep-alive loop go
        // back to the interval.
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0)
        {
            self.ping_sent_.reset();
            return 0;
        }
        // A client's GOAWAY with an error code is recorded only if no earlier error was.
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !self.error_)
        {
            self.error_ = fmt::format("client reported: {}", nghttp2_http2_strerror(frame->goaway.error_code));
        }
        auto* s = self.find(frame->hd.stream_id);
        if (s == nullptr)
        {
            return 0;
        }
        // END_STREAM on DATA or HEADERS means the request body is complete, including requests
        // that carry no body at all.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
        {
            s->body_ended = true;
            s->body_signal.notify();
        }
        // Runs after the END_STREAM check, so a request arriving with END_STREAM on its headers
        // starts its handler with body_ended already set.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
            (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0)
        {
            try
            {
                self.start_handler(self.streams_.at(frame->hd.stream_id));
            }
            catch (...)
            {
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, std::uint8_t const* data,
                             std::size_t len, void* user)
    {
        auto& self = *static_cast<Connection*>(user);
        auto* s = self.find(stream_id);
        // Data for an unknown stream, or arriving after its handler finished, is consumed at once
        // so the client's window keeps moving; the stream's discarded count is checked against its
        // draining limit.
        if (s == nullptr || s->discard_body)
        {
            nghttp2_session_consume(session, stream_id, len);
            if (s != nullptr)
            {
                s->discarded += len;
                s->reset_if_draining_too_long(session);
            }
            return 0;
        }
        try
        {
            s->receive(reinterpret_cast<char const*>(data), len);
        }
        catch (...)
        {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        // buffered counts bytes the handler has not taken yet; consumed and forget_buffered take
        // them off the stats again.
        s->buffered += len;
        if (self.settings_.stats)
        {
            auto const now = self.settings_.stats->buffered_body_bytes += len;
            auto peak = self.settings_.stats->buffered_body_peak.load();
            // Raises the peak without a lock: a failed exchange reloads peak, and the loop stops
            // once the stored peak is at least now, set by this thread or another.
            while (now > peak && !self.settings_.stats->buffered_body_peak.compare_exchange_weak(peak, now))
            {
            }
        }
        s->body_signal.notify();
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user)
    {
        auto& self = *static_cast<Connection*>(user);
        auto const it = self.streams_.find(stream_id);
        if (it == self.streams_.end())
        {
            return 0;
        }
        // The local copy keeps the Stream alive after the map entry is erased; a handler holding
        // its own copy still sees closed set.
        auto s = it->second;
        self.streams_.erase(it);
        self.close_stream(*s, fmt::format("stream closed by the client ({})", nghttp2_http2_strerror(error_code)));
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, nghttp2_frame const* frame, void* user)
    {
        auto& self = *static_cast<Connection*>(user);
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !self.error_)
        {
            self.error_ = fmt::format("protocol error: {}", nghttp2_http2_strerror(frame->goaway.error_code));
        }
        // The last frame of an answer has gone out, which takes the stream off
        // reset_unread_answers' watch.
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
        {
            if (auto* s = self.find(frame->hd.stream_id); s != nullptr)
            {
                s->answer_sent = true;
                s->reset_if_draining_too_long(session);
            }
        }
        return 0;
    }

    // Owned by the caller, which must keep it alive until run completes.
    AsyncStream& stream_;
    std::shared_ptr<Router const> router_;
    ClientFingerprint fingerprint_;
    ConnectionSettings settings_;
    net::any_io_executor executor_;
    // Null before start_session and after release_session; code that can run after the loops
    // checks for it.
    nghttp2_session* session_ = nullptr;
    // Request streams by stream id; an entry lives from on_begin_headers until on_stream_close.
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    Signal write_signal_;
    net::steady_timer keepalive_timer_;
    Clock::time_point last_received_{};
    // When the unanswered ping was sent; empty while no ping is outstanding.
    std::optional<Clock::time_point> ping_sent_;
    bool paired_ = false;
    // Number of handler coroutines started and not yet ended.
    std::size_t handlers_ = 0;
    Clock::time_point idle_since_{};
    // Set only by finish; every loop checks it before its next step.
    bool done_ = false;
    // Set by feed when the session fails; stops the reader and has the writer end the connection
    // after its last flush.
    bool closing_ = false;
    std::optional<std::string> error_;
    // Set once the connection ends: cancels what the loops still start until they are gone.
    std::optional<IoDeadline<AsyncStream>> ended_;
};

template <class AsyncStream>
void Connection<AsyncStream>::submit_response(Stream& s, Response& response)
{
    // A response with neither a producer nor body text gets headers that end the stream; otherwise
    // read_answer serves s.out, and out_ended is set at once only when no producer follows.
    auto headers = http2::AnswerHeaders{ response };
    auto const has_body = response.producer || !response.body.empty();
    s.responded = true;
    s.last_sent = Clock::now();
    // The keep-alive loop watches answers that do not move; it wakes for this one in time.
    if (keepalive_timer_.expiry() > s.last_sent + settings_.write_timeout)
    {
        keepalive_timer_.cancel();
    }
    if (!has_body)
    {
        nghttp2_submit_response(session_, s.id, headers.nva.data(), headers.nva.size(), nullptr);
        return;
    }
    s.out = std::move(response.body);
    s.out_ended = !response.producer;
    auto provider = nghttp2_data_provider{};
    provider.source.ptr = &s;
    provider.read_callback = &http2::read_answer;
    nghttp2_submit_response(session_, s.id, headers.nva.data(), headers.nva.size(), &provider);
}

template <class AsyncStream>
net::awaitable<void> Connection<AsyncStream>::serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s)
{
    // Calls handler_ended on every exit from this coroutine, the early returns included.
    struct Ended
    {
        Connection& connection;
        ~Ended()
        {
            connection.handler_ended();
        }
    } const ended{ *self };
    auto body = Http2Body{ self, s };
    s->request.body = &body;
    auto response = co_await self->router_->handle(s->request);

    // What the handler left unread is given back, and what still comes is dropped on arrival.
    s->discard_body = true;
    // Window for bytes the handler never read is returned before the answer, so the client is not
    // left on a full window.
    if (self->session_ != nullptr && s->buffered > 0)
    {
        nghttp2_session_consume(self->session_, s->id, s->buffered);
    }
    self->forget_buffered(*s);

    // No answer when the connection has ended or the client closed the stream while the handler
    // ran.
    if (self->done_ || self->session_ == nullptr || s->closed)
    {
        co_return;
    }
    self->submit_response(*s, response);
    auto producer = std::move(response.producer);
    self->write_signal_.notify();
    if (!producer)
    {
        co_return;
    }
    for (;;)
    {
        // The next piece is made only once the library asks for data the stream does not have:
        // when the client's window has room and the connection has written what came before. An
        // answer the client does not read holds one piece at most.
        while (!s->deferred && !s->closed && !self->done_)
        {
            co_await s->out_signal.wait();
        }
        // Rechecked after each wait because close_stream and finish wake this loop as well as
        // read_answer.
        if (s->closed || self->done_ || self->session_ == nullptr)
        {
            co_return;
        }
        auto piece = co_await producer();
        // Rechecked because the connection or stream may have ended while the producer ran.
        if (s->closed || self->done_ || self->session_ == nullptr)
        {
            co_return;
        }
        if (piece)
        {
            s->out += *piece;
        }
        else
        {
            // An empty piece ends the answer, and read_answer then sends END_STREAM once s.out is
            // drained.
            s->out_ended = true;
        }
        if (s->deferred)
        {
            s->deferred = false;
            // The library stopped asking for this stream's data when none was at hand; resume_data
            // makes it call read_answer again.
            nghttp2_session_resume_data(self->session_, s->id);
        }
        self->write_signal_.notify();
        if (!piece)
        {
            co_return;
        }
    }
}

} // namespace

template <class AsyncStream>
net::awaitable<std::optional<std::string>>
serve_http2(AsyncStream& stream, std::string received, std::shared_ptr<Router const> router,
            ClientFingerprint fingerprint, ConnectionSettings const& settings)
{
    // The Connection runs on the executor of the coroutine that awaits this one, and its handler
    // tasks are spawned there too.
    auto executor = co_await net::this_coro::executor;
    auto connection = std::make_shared<Connection<AsyncStream>>(stream, std::move(router), std::move(fingerprint),
                                                                settings, executor);
    auto result = co_await connection->run(std::move(received));
    co_return result;
}

// Instantiated for the TLS stream and the in-memory stream; these are the only stream types other
// files can use it with.
template net::awaitable<std::optional<std::string>> serve_http2(TlsStream&, std::string, std::shared_ptr<Router const>,
                                                                ClientFingerprint, ConnectionSettings const&);
template net::awaitable<std::optional<std::string>>
serve_http2(MemoryStream&, std::string, std::shared_ptr<Router const>, ClientFingerprint, ConnectionSettings const&);

} // namespace tessaron::server
