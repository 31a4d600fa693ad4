#pragma once

// The HTTP services of a connection, run by handle_tls_connection on an established TLS stream.
// They are written for any byte stream that has the few operations below, so that the same
// code also serves a MemoryStream (tests, fuzzing) without sockets.

#include "server/connection.h"
#include "server/http.h"
#include "server/memory_stream.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaron::server
{

using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

// Why a connection of a client that is not paired was closed when it had no request in progress.
inline constexpr std::string_view UNPAIRED_IDLE_ERROR = "idle connection of a client that is not paired";
// Why a connection was closed whose client did not read its answers in time.
inline constexpr std::string_view ANSWER_WRITE_ERROR = "answer not read in time";

// Ends the stream's pending reads and writes with operation_aborted; the stream stays usable.
void cancel_io(TlsStream& stream);
void cancel_io(MemoryStream& stream);
void cancel_io(net::ip::tcp::socket& socket);

// Ends the stream's pending reads and writes (cancel_io) once the time is up, unless it is
// disarmed or goes first, or `applies` (asked when the time is up) says the limit does not hold
// any more. From then on it goes on ending every read or write of the stream, a few times a
// second, until it is disarmed: an operation whose completion was already queued when the time
// ran out escapes the cancel, and the next step of a composed read or write (the rest of a
// partial write, say) would otherwise wait without limit. Used on the stream's executor.
template <class AsyncStream>
class IoDeadline
{
public:
    // How often an expired deadline ends the operations started since.
    static constexpr auto RECANCEL_EVERY = std::chrono::milliseconds{ 50 };

    IoDeadline(AsyncStream& stream, std::chrono::milliseconds after, std::function<bool()> applies = {})
        : stream_{ stream }, timer_{ stream.get_executor() }, applies_{ std::move(applies) }
    {
        timer_.expires_after(after);
        wait();
    }
    IoDeadline(IoDeadline const&) = delete;
    IoDeadline& operator=(IoDeadline const&) = delete;
    ~IoDeadline()
    {
        disarm();
    }

    void disarm()
    {
        state_->disarmed = true;
        timer_.cancel();
    }
    // Whether the time ran out and the stream's operations were ended.
    [[nodiscard]] bool expired() const
    {
        return state_->expired;
    }

private:
    struct State
    {
        bool disarmed = false;
        bool expired = false;
    };

    void wait()
    {
        // The handler runs on the stream's executor, as the deadline's owner does: while the
        // deadline is not disarmed, it and its stream are still there.
        timer_.async_wait(
            [this, state = state_](boost::system::error_code ec)
            {
                if (ec || state->disarmed || (!state->expired && applies_ && !applies_()))
                {
                    return;
                }
                state->expired = true;
                cancel_io(stream_);
                timer_.expires_after(RECANCEL_EVERY);
                wait();
            });
    }

    AsyncStream& stream_;
    net::steady_timer timer_;
    std::function<bool()> applies_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// How many reads of the stream will complete without waiting for the peer, at least: one for
// TLS data already decrypted, plus one for each socket read's worth of bytes waiting in the
// socket; one for unread input of a memory stream. Readers use it to take what has already
// arrived before handing data on, asking again only once that many reads are done (the count
// costs a system call).
[[nodiscard]] std::size_t ready_reads(TlsStream& stream);
[[nodiscard]] std::size_t ready_reads(MemoryStream const& stream);

// Takes decrypted bytes that the TLS layer can give from records it has already received whole,
// up to `room`, without reading the socket: what a read of the stream would give at once, minus
// the round of the event loop that each such read costs. Sets `failure` as that read would (end
// of the stream, a broken record) and stops there; stops quietly once a record is incomplete.
// Reads of the stream go on where this left off. A memory stream has no such layer: 0.
[[nodiscard]] std::size_t read_buffered(TlsStream& stream, char* data, std::size_t room,
                                        boost::system::error_code& failure);
[[nodiscard]] std::size_t read_buffered(MemoryStream& stream, char* data, std::size_t room,
                                        boost::system::error_code& failure);

// Ends the connection so that the client still reads the answer: the stream's own close (TLS
// close_notify, waited for a moment), then the sending side, then unread request bytes are taken
// and dropped for a moment, since closing with unread data would make the system reset the
// connection and the client could lose the answer.
[[nodiscard]] net::awaitable<void> close_gracefully(TlsStream& stream);
[[nodiscard]] net::awaitable<void> close_gracefully(MemoryStream& stream);

// Serves the decrypted byte stream of a connection: HTTP/2 when the client's first bytes are its
// connection preface, else HTTP/1.1. Returns the error that ended the connection, or none when
// the client closed it.
template <class AsyncStream>
[[nodiscard]] net::awaitable<std::optional<std::string>>
serve_http(AsyncStream& stream, std::shared_ptr<Router const> router, ClientFingerprint fingerprint,
           ConnectionSettings const& settings);

// Serves HTTP/1.1 requests one after the other. `buffer` holds bytes already read from the stream.
// Returns the error that ended the connection, or none when the client closed it.
template <class AsyncStream>
[[nodiscard]] net::awaitable<std::optional<std::string>>
serve_http1(AsyncStream& stream, boost::beast::flat_buffer& buffer, Router const& router, ClientFingerprint fingerprint,
            ConnectionSettings const& settings);

// Serves an HTTP/2 connection; `received` holds the bytes already read (the connection preface).
template <class AsyncStream>
[[nodiscard]] net::awaitable<std::optional<std::string>>
serve_http2(AsyncStream& stream, std::string received, std::shared_ptr<Router const> router,
            ClientFingerprint fingerprint, ConnectionSettings const& settings);

// Built for these streams only (in transport.cc, http1.cc and http2.cc).
extern template net::awaitable<std::optional<std::string>> serve_http(TlsStream&, std::shared_ptr<Router const>,
                                                                      ClientFingerprint, ConnectionSettings const&);
extern template net::awaitable<std::optional<std::string>> serve_http(MemoryStream&, std::shared_ptr<Router const>,
                                                                      ClientFingerprint, ConnectionSettings const&);
extern template net::awaitable<std::optional<std::string>>
serve_http1(TlsStream&, boost::beast::flat_buffer&, Router const&, ClientFingerprint, ConnectionSettings const&);
extern template net::awaitable<std::optional<std::string>>
serve_http1(MemoryStream&, boost::beast::flat_buffer&, Router const&, ClientFingerprint, ConnectionSettings const&);
extern template net::awaitable<std::optional<std::string>>
serve_http2(TlsStream&, std::string, std::shared_ptr<Router const>, ClientFingerprint, ConnectionSettings const&);
extern template net::awaitable<std::optional<std::string>>
serve_http2(MemoryStream&, std::string, std::shared_ptr<Router const>, ClientFingerprint, ConnectionSettings const&);

} // namespace tessaron::server
