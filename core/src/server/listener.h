#pragma once

#include "result.h"
#include "server/connection.h"
#include "server/handlers/handlers.h"
#include "server/router.h"
#include "server/shutdown.h"
#include "server/server.h"
#include "server/state.h"
#include "server/tls.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tessaron::server
{

struct MaintenanceSettings
{
    std::chrono::milliseconds expiry_interval = MAINTENANCE_INTERVAL;
    std::chrono::milliseconds sweep_interval = STATUS_SWEEP_INTERVAL;
    std::chrono::milliseconds stale_after = TRANSFER_STALE_AFTER;
};

struct ServerSettings
{
    ConnectionSettings connection; // its connection set, when given, is the one the server closes
    MaintenanceSettings maintenance;
    ChunkWriteHook before_chunk_write; // tests: see HandlerContext
    std::chrono::milliseconds chunk_idle_timeout = CHUNK_IDLE_TIMEOUT;
    BodyBudgets body_budgets;
};

// Pause after a failed accept.
inline constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds { 100 };
// Failed accepts are logged at most once in this time.
inline constexpr auto ACCEPT_FAILURE_LOG_INTERVAL = std::chrono::milliseconds { 10'000 };

// A TCP listener on address:preferred_port. When that bind fails and the port is not 0, logs
// WARN "preferred port unavailable, using ephemeral port" and binds address:0 instead. Fails with
// the last bind's error (also when the port was 0).
[[nodiscard]] IoResult<net::ip::tcp::acceptor>
bind_listener(net::any_io_executor executor, net::ip::address address, std::uint16_t preferred_port);

// Run it on a strand. Accepts connections until the shutdown channel changes (a new value, or its
// sender is gone); each connection becomes a task of its own on a strand, running
// handle_tls_connection, and is not awaited. With max_unpaired_connections of the settings held
// by clients not known to be paired, the oldest of them is closed for each new one. An accept
// error is retried after ACCEPT_RETRY_DELAY and logged WARN "accept failed" at most once per
// ACCEPT_FAILURE_LOG_INTERVAL (with `repeated`, the failures not logged since the last line);
// when the process is out of descriptors the oldest connection not known to be paired is closed. At the end the listener is closed, then every connection it
// accepted is closed (through the settings' connection set, or one of its own), and INFO
// "Tessaron server stopped" is logged.
[[nodiscard]] net::awaitable<void> run_accept_loop(net::ip::tcp::acceptor listener,
                                                   std::shared_ptr<TlsConfig> tls,
                                                   std::shared_ptr<Router const> router,
                                                   ShutdownReceiver shutdown,
                                                   ConnectionSettings settings = {});

// Run it on a strand. Until the shutdown channel changes: every expiry interval (the first one interval after the
// start) expire_upload_sessions on the blocking pool, waited for and its failure ignored; every
// sweep interval (the first one at once) prune_transfers with the stale age. Both keep a fixed
// rate from the start; a tick that falls due during the expiry is delivered right after it.
[[nodiscard]] net::awaitable<void> run_maintenance_loop(std::shared_ptr<ServerState> state, ShutdownReceiver shutdown,
                                                        net::thread_pool::executor_type blocking,
                                                        MaintenanceSettings settings = {});

} // namespace tessaron::server
