#pragma once

#include "server/limits.h"
#include "server/router.h"
#include "server/tls.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tessaron::server
{

// An HTTP/2 connection from which nothing has been received for this long is sent a PING.
inline constexpr auto HTTP2_PING_INTERVAL = std::chrono::milliseconds { 20'000 };
// An HTTP/2 connection whose PING is not acknowledged within this time is closed.
inline constexpr auto HTTP2_PING_TIMEOUT = std::chrono::milliseconds { 20'000 };

// Concurrent HTTP/2 streams of a client that is not paired; raised to the usual 200 once it is.
inline constexpr std::uint32_t UNPAIRED_MAX_STREAMS = 8;

// Counters of the transport, shared by the connections that are given them.
struct TransportStats
{
    // Request-body bytes received on HTTP/2 streams and not yet read by their handlers.
    std::atomic<std::uint64_t> buffered_body_bytes { 0 };
    // The highest value `buffered_body_bytes` has had.
    std::atomic<std::uint64_t> buffered_body_peak { 0 };
};

// The requests of one connection in progress, counted by its HTTP service: a connection with
// none is idle. Read from any thread.
struct ConnectionActivity
{
    std::atomic<std::size_t> requests{ 0 };
};

// Counts one request of a connection as in progress while it lives (nothing without an activity).
class RequestInProgress
{
public:
    explicit RequestInProgress(std::shared_ptr<ConnectionActivity> activity) : activity_{ std::move(activity) }
    {
        if (activity_)
        {
            ++activity_->requests;
        }
    }
    RequestInProgress(RequestInProgress const&) = delete;
    RequestInProgress& operator=(RequestInProgress const&) = delete;
    ~RequestInProgress()
    {
        if (activity_)
        {
            --activity_->requests;
        }
    }

private:
    std::shared_ptr<ConnectionActivity> activity_;
};

// Why a paired device's connection was closed to keep its number of connections to the limit.
inline constexpr std::string_view DEVICE_CONNECTIONS_ERROR = "closed to make room for another connection of its device";

// The open connections of one server, so that they can be closed together when it stops: a
// stopped server's connections must not go on changing the state files that its successor uses.
// Thread-safe.
class ConnectionSet
{
    struct Slot;

public:
    // A connection's place in the set, held by its task and used on the connection's strand.
    class Member
    {
    public:
        Member() = default;
        Member(Member&& other) noexcept = default;
        Member& operator=(Member&& other) noexcept;
        Member(Member const&) = delete;
        Member& operator=(Member const&) = delete;
        ~Member();

        // Whether the set closed (or refused) this connection.
        [[nodiscard]] bool closed_by_set() const;
        // Why the set closed it.
        [[nodiscard]] std::string_view closed_because() const;

        // The client's fingerprint once the handshake is done, and whether it is paired.
        void identify(std::string fingerprint, bool paired);

        // For a paired client: when its device now has more than `most` connections in the set,
        // closes the oldest of them that has no request in progress (this one when the others
        // are all busy). Returns at once; the closed connection's task ends as a dropped one does.
        void limit_device_connections(std::size_t most);

        // This connection's requests in progress, for its HTTP service to count.
        [[nodiscard]] std::shared_ptr<ConnectionActivity> activity() const;

    private:
        friend class ConnectionSet;
        void leave();

        std::shared_ptr<ConnectionSet> set_;
        std::uint64_t id_ = 0;
        std::shared_ptr<Slot> slot_;
    };

    // Adds the connection whose TCP socket this is; call on the socket's executor (a strand),
    // where every later close of it runs. When the set is already closed, the member comes back
    // closed and the socket is not touched: the caller does not serve it.
    [[nodiscard]] static Member join(std::shared_ptr<ConnectionSet> const& set, net::ip::tcp::socket& socket);

    // Shuts down and cancels the socket of every member on its own strand (their tasks then end
    // the way a dropped connection ends them), and refuses every later join. Returns at once.
    void close_all();

    // Members that have not left yet.
    [[nodiscard]] std::size_t size() const;

    // Members not known to be paired that the set has not closed: those still in their TLS
    // handshake and those whose certificate is not paired.
    [[nodiscard]] std::size_t unpaired() const;

    // Closes the oldest member not known to be paired, asking `is_paired` about the fingerprints
    // seen so far first (a member found paired is kept and counted as paired from then on). False
    // when there is none. Returns at once; the member's task ends as a dropped connection does.
    bool close_oldest_unpaired(std::function<bool(std::string_view)> const& is_paired);

private:
    struct Entry
    {
        net::any_io_executor executor;
        std::shared_ptr<Slot> slot;
        std::string fingerprint; // empty until the handshake is done
        bool paired = false;
        bool evicted = false;
        std::shared_ptr<ConnectionActivity> activity;
    };

    static void close_on_strand(Entry const& entry, std::string_view why);

    mutable std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Entry> members_;
};

struct ConnectionSettings
{
    std::chrono::milliseconds handshake_timeout = TLS_HANDSHAKE_TIMEOUT;
    std::chrono::milliseconds ping_interval = HTTP2_PING_INTERVAL;
    std::chrono::milliseconds ping_timeout = HTTP2_PING_TIMEOUT;
    std::chrono::milliseconds header_timeout = REQUEST_HEADER_TIMEOUT;
    std::chrono::milliseconds body_timeout = BODY_READ_TIMEOUT;
    std::chrono::milliseconds unpaired_idle_timeout = UNPAIRED_IDLE_TIMEOUT;
    std::chrono::milliseconds write_timeout = ANSWER_WRITE_TIMEOUT;
    std::size_t max_unpaired_connections = MAX_UNPAIRED_CONNECTIONS;
    std::size_t max_device_connections = MAX_DEVICE_CONNECTIONS;
    std::shared_ptr<TransportStats> stats; // optional
    // One connection's requests in progress, counted by its HTTP service; set by
    // handle_tls_connection for the connection it serves (none: not counted).
    std::shared_ptr<ConnectionActivity> activity;
    std::shared_ptr<ConnectionSet> connections; // optional: the connection joins it while it runs
    // Where an accepted connection runs (a strand is made on it); none: the listener's executor.
    std::function<net::any_io_executor()> connection_executor;
    // Called by the accept loop once it has seen the shutdown, before it closes the connections.
    std::function<void()> on_shutdown;
};

// Serves one accepted connection until it ends: the TLS handshake within the handshake limit,
// the client certificate's fingerprint, then HTTP/1.1 or HTTP/2 (by the client's first bytes)
// through the router, with the fingerprint on every request. A client that is not paired is
// held to the settings' idle limit and stream count; a paired one to neither, but its device to
// the settings' number of connections (Member::limit_device_connections). Logs DEBUG "TLS connection
// established" and, when it ends with an error, "connection ended with error" (also when the
// settings' connection set closed it). Never throws.
// The socket's executor must be a strand: the connection's tasks all run on it.
[[nodiscard]] net::awaitable<void> handle_tls_connection(net::ip::tcp::socket socket,
                                                         net::ip::tcp::endpoint peer,
                                                         std::shared_ptr<TlsConfig> tls,
                                                         std::shared_ptr<Router const> router,
                                                         ConnectionSettings settings = {});

} // namespace tessaron::server
