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
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>

namespace tessaron::server
{

using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

// Ends the stream's pending reads and writes with operation_aborted; the stream stays usable.
void cancel_io(TlsStream& stream);
void cancel_io(MemoryStream& stream);

// How many reads of the stream will complete without waiting for the peer, at least: one for
// TLS data already decrypted, plus one for each socket read's worth of bytes waiting in the
// socket; one for unread input of a memory stream. Readers use it to take what has already
// arrived before handing data on, asking again only once that many reads are done (the count
// costs a system call).
[[nodiscard]] std::size_t ready_reads(TlsStream& stream);
[[nodiscard]] std::size_t ready_reads(MemoryStream const& stream);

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
