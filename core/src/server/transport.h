#pragma once

// The two HTTP services of a connection, run by handle_tls_connection on an established TLS stream.

#include "server/connection.h"
#include "server/http.h"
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

// Serves HTTP/1.1 requests one after the other. `buffer` holds bytes already read from the stream.
// Returns the error that ended the connection, or none when the client closed it.
[[nodiscard]] net::awaitable<std::optional<std::string>>
serve_http1(TlsStream& stream, boost::beast::flat_buffer& buffer, Router const& router,
            ClientFingerprint fingerprint, ConnectionSettings const& settings);

// Serves an HTTP/2 connection; `received` holds the bytes already read (the connection preface).
[[nodiscard]] net::awaitable<std::optional<std::string>> serve_http2(TlsStream& stream, std::string received,
                                                                     std::shared_ptr<Router const> router,
                                                                     ClientFingerprint fingerprint,
                                                                     ConnectionSettings const& settings);

} // namespace tessaron::server
