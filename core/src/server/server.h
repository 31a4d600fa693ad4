#pragma once

#include "result.h"
#include "server/runtime.h"
#include "server/shutdown.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessaron::server
{

// Period of the upload-session expiry.
inline constexpr auto MAINTENANCE_INTERVAL = std::chrono::milliseconds{ 3'600'000 };
// Period of the transfer prune.
inline constexpr auto STATUS_SWEEP_INTERVAL = std::chrono::milliseconds{ 5'000 };
// Age without progress after which a transfer leaves the status.
inline constexpr auto TRANSFER_STALE_AFTER = std::chrono::milliseconds{ 30'000 };

// How long a program waits for a stopped server to end before it tells the user why the next
// server is not up yet. It goes on waiting: the next server state of the same data folder is
// built only once the old one is gone (a request that is hashing or filing a large file on a slow
// disk, or a re-sort, finishes first).
inline constexpr auto SERVER_STOP_NOTICE = std::chrono::milliseconds{ 2'000 };

// The end of a server: ready once its server state is gone, that is once its accept and
// maintenance loops, its connections with their requests and stream tasks, and every blocking job
// they started have ended. A stopped server's requests finish the step they are in (a job that is
// hashing or filing a file completes) but start no new hashing or filing. From then on nothing of
// that server writes a state file, so its successor's state may be read. Never ready while the
// program itself still holds a reference to the state. Not copied; use from one thread or task.
class ServerStopped
{
public:
    // Stands for no server: ended at once.
    ServerStopped() = default;
    explicit ServerStopped(ShutdownReceiver state_end);

    // Blocks the calling thread (not a worker of the runtime) until the server has ended or the
    // limit has passed: true when it has ended.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds limit);

    // The same for a task on the runtime, which it does not block.
    [[nodiscard]] net::awaitable<bool> async_wait_for(std::chrono::milliseconds limit);

    // Blocks the calling thread until the server has ended, however long that takes.
    void wait();

    // The same for a task on the runtime.
    [[nodiscard]] net::awaitable<void> async_wait();

private:
    std::optional<ShutdownReceiver> state_end_;
};

// A listening server. Not copied; releasing it (or request_shutdown) ends its accept loop, which
// then closes its open connections, and its maintenance loop.
struct ServerHandle
{
    net::ip::tcp::endpoint local_addr; // the address the listener bound; its port is the server's
    ShutdownSender shutdown;
    ServerStopped stopped; // the server's end; move it out to wait for it after the handle is gone
};

// The internal knobs of a server start (time limits, counters, the connection set); the server's
// own tests use them. Defined in server/listener.h.
struct ServerSettings;

// Starts the HTTPS server of the state on address:preferred_port: raises the process's open-file
// limit to the most it may have, binds (falling back to an
// ephemeral port with WARN "preferred port unavailable, using ephemeral port" when the preferred
// one is taken), builds the TLS configuration from the state's identity and the router, puts the
// port into the status hub, removes expired upload sessions on this thread, logs INFO "Tessaron
// server listening" and spawns the accept loop and the maintenance loop on the runtime. Fails
// with the bind's I/O error, or one that carries the TLS error's text; then no task runs, no port
// is set and no session is expired. Awaited from a task, it never waits for another task.
[[nodiscard]] net::awaitable<IoResult<ServerHandle>> start_server(Runtime& runtime, std::shared_ptr<ServerState> state,
                                                                  net::ip::address address,
                                                                  std::uint16_t preferred_port);
[[nodiscard]] net::awaitable<IoResult<ServerHandle>> start_server(Runtime& runtime, std::shared_ptr<ServerState> state,
                                                                  net::ip::address address,
                                                                  std::uint16_t preferred_port,
                                                                  ServerSettings settings);

// The same start for a thread outside the runtime: returns once the server listens or the start
// failed, having done the work on the calling thread.
[[nodiscard]] IoResult<ServerHandle> start_server_blocking(Runtime& runtime, std::shared_ptr<ServerState> state,
                                                           net::ip::address address, std::uint16_t preferred_port);
[[nodiscard]] IoResult<ServerHandle> start_server_blocking(Runtime& runtime, std::shared_ptr<ServerState> state,
                                                           net::ip::address address, std::uint16_t preferred_port,
                                                           ServerSettings settings);

// Signals the server's loops to end. Never fails and never waits; once they have ended, or when
// called again, nothing further happens.
void request_shutdown(ServerHandle& handle);

// "0.0.0.0:8737", "[::1]:8737".
[[nodiscard]] std::string socket_address_text(net::ip::tcp::endpoint const& endpoint);

} // namespace tessaron::server
