#pragma once

// The shell's one running network server: starting and replacing it, the accessors through which
// the rest of the shell reaches it, and the two tasks that forward what it reports to the tray
// and the pages.

#include "app.h"
#include "config.h"
#include "result.h"
#include "status.h"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace tessaron::desktop
{

enum class BackendStartErrorKind
{
    State,  // the server state could not be built
    Server, // the server could not bind, or its TLS configuration failed
};

struct BackendStartError
{
    BackendStartErrorKind kind = BackendStartErrorKind::Server;
    std::string text; // State: the server-state error's display text; Server: the I/O error's text
};

// What callers show or log.
[[nodiscard]] std::string backend_start_error_text(BackendStartError const& error);

// Starts a backend with the configuration, replacing the running one: takes the old backend out
// of App's slot and releases it after signalling its shutdown, builds the new server state, starts
// the server on the network settings' address and the configuration's preferred port (an
// ephemeral one when that is taken), announces it (logging ERROR "mDNS announce failed; devices
// need the address hints" {error} and going on without mDNS when that fails), spawns its two
// forwarding tasks, stores it and enables the autostart entry (WARN "could not enable autostart"
// {error} when that fails). Fails when the state cannot be built or the server cannot start; no
// backend runs then. Blocks the calling thread until the server listens or the start failed: for
// the main thread, never from a runtime task.
[[nodiscard]] Result<void, BackendStartError> start_backend(AppHandle const& handle, Config config);

// The same steps for a task on the runtime: awaits the start and does the blocking work on the
// runtime's blocking pool, so no worker thread waits.
[[nodiscard]] net::awaitable<Result<void, BackendStartError>> start_backend_async(AppHandle handle, Config config);

// A new reference to the running backend's server state, or the translated error.not_running text.
[[nodiscard]] Result<std::shared_ptr<server::ServerState>, std::string> running_backend(App& app);

// Invalidates every pairing code of the running backend; the translated error.not_running text
// when none runs.
[[nodiscard]] Result<void, std::string> stop_pairing(App& app);

// Whether a backend runs and its current status is receiving (any device, any percentage).
[[nodiscard]] bool is_receiving(AppHandle const& handle);

// Applies the channel's current status with set_status, then every later change (changes that
// follow each other quickly collapse into the latest); ends when the channel closes.
[[nodiscard]] net::awaitable<void> watch_status(AppHandle handle, LatestReceiver<Status> status);

// Sends every server event to all pages as "server-event" with the event's JSON; events missed by
// falling behind the channel's capacity are skipped; ends when the channel closes.
[[nodiscard]] net::awaitable<void> forward_server_events(AppHandle handle, BroadcastReceiver<ServerEvent> events);

} // namespace tessaron::desktop
