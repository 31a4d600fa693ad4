#pragma once

// The limits the server holds its clients to, as a program may read them and a test may shorten
// them to run into them.

#include <chrono>
#include <cstddef>
#include <optional>

namespace tessaron::server
{

// Once the first byte of an HTTP/1.1 request head has come, the whole head must come within this.
inline constexpr auto REQUEST_HEADER_TIMEOUT = std::chrono::milliseconds{ 20'000 };
// Longest wait for the next piece of a chunk body, measured anew for every piece.
inline constexpr auto CHUNK_IDLE_TIMEOUT = std::chrono::milliseconds{ 30'000 };
// A whole body that a route reads at once must have arrived within this time.
inline constexpr auto BODY_READ_TIMEOUT = std::chrono::milliseconds{ 30'000 };
// A connection whose client is not paired is closed after this long without a request in progress.
inline constexpr auto UNPAIRED_IDLE_TIMEOUT = std::chrono::milliseconds{ 30'000 };
// An answer that makes no progress for this long (the client does not read it) ends its
// connection, or on HTTP/2 its stream when the rest of the connection goes on. For a client that
// is not paired, a whole answer must be written within UNPAIRED_IDLE_TIMEOUT.
inline constexpr auto ANSWER_WRITE_TIMEOUT = std::chrono::milliseconds{ 30'000 };
// Connections whose client is not known to be paired (the TLS handshake included) held at once;
// the oldest of them is closed to make room for a new one.
inline constexpr std::size_t MAX_UNPAIRED_CONNECTIONS = 256;
// Connections of one paired device held at once. One more closes the oldest of its connections
// that has no request in progress (the new one itself when all the others are busy).
inline constexpr std::size_t MAX_DEVICE_CONNECTIONS = 64;

struct ClientLimits
{
    std::chrono::milliseconds header_timeout = REQUEST_HEADER_TIMEOUT;
    std::chrono::milliseconds body_timeout = BODY_READ_TIMEOUT;
    std::chrono::milliseconds chunk_idle_timeout = CHUNK_IDLE_TIMEOUT;
    std::chrono::milliseconds unpaired_idle_timeout = UNPAIRED_IDLE_TIMEOUT;
    std::chrono::milliseconds write_timeout = ANSWER_WRITE_TIMEOUT;
    std::size_t max_unpaired_connections = MAX_UNPAIRED_CONNECTIONS;
    std::size_t max_device_connections = MAX_DEVICE_CONNECTIONS;
    // What request bodies may hold in memory together; none: BODY_BUDGET.
    std::optional<std::size_t> body_budget;
};

} // namespace tessaron::server
