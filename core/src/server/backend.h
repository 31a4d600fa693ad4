#pragma once

// A running backend: the server state of a data folder, its HTTPS server and its mDNS
// announcement, kept as one record and started and released as one. This is the way a program
// runs the server; it knows nothing of the program around it (no tray, no windows, no autostart),
// so a desktop shell keeps a Backend in its own slot and forwards its status and events itself:
//
//   auto started = server::start_backend_blocking(runtime, data_dir, config);
//   if (!started)
//       show(server::backend_start_error_text(started.error()));   // nothing runs
//   else
//   {
//       if (started->mdns_error)
//           log the error; the backend runs on without an announcement
//       slot = std::move(started->backend);
//   }
//   ...
//   auto stopped = server::release_backend(std::move(*slot));   // state, server, mDNS
//   if (!stopped.wait_for(server::SERVER_STOP_NOTICE))
//       tell the user that the old server is still busy
//   stopped.wait();   // before the next state of the data folder is built
//
// Threads: the blocking start is for a thread outside the runtime (a program's main thread); the
// awaitable start for a task on the runtime, which it never blocks. A Backend is a plain value:
// whoever holds it guards it. Its state is shared and thread-safe through its own operations.

#include "config.h"
#include "mdns.h"
#include "result.h"
#include "server/limits.h"
#include "server/runtime.h"
#include "server/server.h"
#include "server/state.h"
#include "storage.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaron::server
{

// The running server. Not copied. Releasing it (destruction, move-assignment over it, or
// release_backend) releases its fields in the order they are declared, not in C++'s reverse
// order: first the reference to the server state, then the server handle (which closes the
// shutdown channel, so both server loops end and the open connections are closed), then the mDNS
// handle (which withdraws the announcement, waiting at most MDNS_STOP_WAIT). The state itself
// lives on until its last holder (a request still being answered, a job on the blocking pool)
// lets go of it.
struct Backend
{
    std::shared_ptr<ServerState> state;
    ServerHandle server;
    std::optional<MdnsHandle> mdns; // none: not announced, or the announcement failed

    Backend(std::shared_ptr<ServerState> state_in, ServerHandle server_in, std::optional<MdnsHandle> mdns_in);
    Backend(Backend&& other) noexcept = default;
    // Releases this backend's fields in their order, then takes the other's.
    Backend& operator=(Backend&& other) noexcept = default;
    Backend(Backend const&) = delete;
    Backend& operator=(Backend const&) = delete;
    ~Backend();

    // The port the server actually bound (the preferred one, or an ephemeral one when it was
    // taken): what the pairing payload and the announcement carry.
    [[nodiscard]] std::uint16_t port() const
    {
        return server.local_addr.port();
    }
};

struct BackendOptions
{
    // Where the server listens; a desktop program passes 0.0.0.0, every IPv4 interface.
    net::ip::address address = net::ip::address_v4::any();
    // The port tried first; none: the configuration's `preferred_port`. 0: an ephemeral port.
    std::optional<std::uint16_t> preferred_port;
    // Whether to announce the service by mDNS. The announcement multicasts on every interface.
    bool announce_mdns = true;
    // The limits the server holds its clients to; a program keeps these, tests shorten them.
    ClientLimits limits;
    // Replaces the storage root's free space that /info reports and upload creation checks
    // (ServerState::free_space_of); none: the volume's. For test servers.
    std::function<Result<std::uint64_t, StorageError>(StorageRoot const&)> free_space_of;
    // Put into the state's before_save_commit before the server starts; none: nothing. For tests
    // that hold a save (a re-sort's index save, a session's save) to see what waits for it.
    SharedSave::BeforeCommit before_save_commit;
    // Whether the start finishes a re-sort that an earlier server of the data folder began and
    // did not end (finish_interrupted_resort, on the blocking pool once the server listens). A
    // layout switch, which re-sorts all files right after its start, says no.
    bool finish_interrupted_resort = true;
};

enum class BackendStartErrorKind
{
    State,  // the server state could not be built
    Server, // the server could not be started
};

struct BackendStartError
{
    BackendStartErrorKind kind = BackendStartErrorKind::Server;
    ServerStartError state; // State: the construction's error
    IoError server;         // Server: the bind's error, or one carrying the TLS error's text
};

// What a program shows for a failed start: the server-state error's display text
// ("could not read sessions.json: ...", or the identity error's text), or the I/O error's text.
[[nodiscard]] std::string backend_start_error_text(BackendStartError const& error);

struct StartedBackend
{
    Backend backend;
    // The announcement's failure, when it was asked for and failed; the backend runs without
    // `mdns` then (phones still find the server through the pairing code's address hints). The
    // caller logs it, as ERROR "mDNS announce failed; devices need the address hints" {error}.
    std::optional<MdnsError> mdns_error;
};

// Starts a backend on the data folder with the configuration, in this order: new_server_state
// (identity, "paired_devices.json", "sessions.json", write probe of the target folder), then
// start_server on the options' address and preferred port (falling back to an ephemeral port),
// then, unless told not to, finish_interrupted_resort as a job on the blocking pool, then, when
// asked for, announce_mdns with the configuration's `server_name`, the identity's
// fingerprint and the bound port. Fails when the state cannot be built or the server cannot
// start; then nothing runs (a new identity may have been written). A failed announcement is no
// failure. Blocks the calling thread until the server listens or the start failed; not for a
// worker of the runtime.
[[nodiscard]] Result<StartedBackend, BackendStartError> start_backend_blocking(Runtime& runtime,
                                                                             std::filesystem::path const& data_dir,
                                                                             Config config,
                                                                             BackendOptions options = {});

// The same start for a task on the runtime: the file work of the state's construction and the
// announcement run on the blocking pool, so no worker waits for the disk or the responder.
[[nodiscard]] net::awaitable<Result<StartedBackend, BackendStartError>>
start_backend(Runtime& runtime, std::filesystem::path data_dir, Config config, BackendOptions options = {});

// Stops the backend: signals its server's shutdown (request_shutdown), then releases the backend
// in its order, and returns at once with the server's end to wait for. A replacement waits for it
// (ServerStopped::wait or async_wait, however long it takes) before it builds the next state of
// the same data folder: until then the old server's requests, and a re-sort that holds its state,
// may still write the state files, from their own copies of the stores.
ServerStopped release_backend(Backend backend);

} // namespace tessaron::server
