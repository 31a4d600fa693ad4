#pragma once

#include "server/router.h"
#include "server/tls.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tessaron::server
{

// An HTTP/2 connection from which nothing has been received for this long is sent a PING.
inline constexpr auto HTTP2_PING_INTERVAL = std::chrono::milliseconds { 20'000 };
// An HTTP/2 connection whose PING is not acknowledged within this time is closed.
inline constexpr auto HTTP2_PING_TIMEOUT = std::chrono::milliseconds { 20'000 };

// Counters of the transport, shared by the connections that are given them.
struct TransportStats
{
    // Request-body bytes received on HTTP/2 streams and not yet read by their handlers.
    std::atomic<std::uint64_t> buffered_body_bytes { 0 };
    // The highest value `buffered_body_bytes` has had.
    std::atomic<std::uint64_t> buffered_body_peak { 0 };
};

struct ConnectionSettings
{
    std::chrono::milliseconds handshake_timeout = TLS_HANDSHAKE_TIMEOUT;
    std::chrono::milliseconds ping_interval = HTTP2_PING_INTERVAL;
    std::chrono::milliseconds ping_timeout = HTTP2_PING_TIMEOUT;
    std::shared_ptr<TransportStats> stats; // optional
};

// Serves one accepted connection until it ends: the TLS handshake within the handshake limit,
// the client certificate's fingerprint, then HTTP/1.1 or HTTP/2 (by the client's first bytes)
// through the router, with the fingerprint on every request. Logs DEBUG "TLS connection
// established" and, when it ends with an error, "connection ended with error". Never throws.
// The socket's executor must be a strand: the connection's tasks all run on it.
[[nodiscard]] net::awaitable<void> handle_tls_connection(net::ip::tcp::socket socket,
                                                         net::ip::tcp::endpoint peer,
                                                         std::shared_ptr<TlsConfig> tls,
                                                         std::shared_ptr<Router const> router,
                                                         ConnectionSettings settings = {});

} // namespace tessaron::server
