#pragma once

// The shell's one running network server: starting and replacing it, the accessors through which
// the rest of the shell reaches it, and the two tasks that forward what it reports to the tray
// and the pages.

#include "app.h"
#include "config.h"
#include "result.h"
#include "server/backend.h"
#include "status.h"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tessaron::desktop
{

// A failed start: the server state could not be built, or the server could not start. Callers
// show or log server::backend_start_error_text of it.
using server::BackendStartError;
using server::BackendStartErrorKind;
using server::backend_start_error_text;

// The event that start_backend and start_backend_async send to all pages (payload null) when a
// start has ended, whether it succeeded or not: every pairing code shown so far is void.
inline constexpr auto PAIRING_RESET_EVENT = "pairing-reset";

// Starts a backend with the configuration, replacing the running one. One start at a time (App's
// `starts`): a start that comes while another runs waits for it. Takes the old backend out of
// App's slot and releases it after signalling its shutdown (server::release_backend; the lock
// stays held while it goes, the mDNS withdrawal included); when one ran, the tray shows the
// starting status from then on. Then waits for the old server's end, however long its requests or
// a re-sort hold its state (WARN "waiting for the stopped server to end" once it has taken
// server::SERVER_STOP_NOTICE), so that the data folder never has two states that write it. Only
// then starts the new one through the server library (server::start_backend_blocking with the
// handle's backend options: state, server on the configuration's preferred port or an ephemeral
// one, announcement) and keeps it with keep_backend. Fails when the state cannot be built or the
// server cannot start; no backend runs then. Blocks the calling thread until the server listens
// or the start failed: for the main thread, never from a runtime task.
[[nodiscard]] Result<void, BackendStartError> start_backend(AppHandle const& handle, Config config);

// Whether a start finishes a re-sort that an earlier backend began and did not end; a start
// that re-sorts all files itself right after says no.
enum class InterruptedResort
{
    Finish,
    LeaveToCaller,
};

// The same steps for a task on the runtime (server::start_backend): the old backend's release and
// the storing of the new one run on the blocking pool, and the waits (for the turn, for the old
// server's end) are awaited, so no worker thread waits.
[[nodiscard]] net::awaitable<Result<void, BackendStartError>>
start_backend_async(AppHandle handle, Config config, InterruptedResort resort = InterruptedResort::Finish);

// Keeps a backend that the server library has started: logs a failed announcement as ERROR "mDNS
// announce failed; devices need the address hints" {error} (the backend runs without mDNS),
// stores it in App's slot (a backend another start stored meanwhile is released, without a
// shutdown request), spawns its two forwarding tasks and enables the autostart entry (WARN
// "could not enable autostart" {error} when that fails). May block for the release of a backend
// found in the slot.
void keep_backend(AppHandle const& handle, server::StartedBackend started);

// A new reference to the running backend's server state, or the translated error.not_running text.
[[nodiscard]] Result<std::shared_ptr<server::ServerState>, std::string> running_backend(App& app);

// Invalidates every pairing code of the running backend; the translated error.not_running text
// when none runs.
[[nodiscard]] Result<void, std::string> stop_pairing(App& app);

// Whether a backend runs and its current status is receiving (any device, any percentage).
[[nodiscard]] bool is_receiving(AppHandle const& handle);

// Applies the channel's current status with set_status, then every later change (changes that
// follow each other quickly collapse into the latest); ends when the channel closes. Given
// `is_current`, a status is applied only while it holds (checked on the main thread as the
// status is applied): a replaced backend's status no longer reaches the tray and the pages.
[[nodiscard]] net::awaitable<void> watch_status(AppHandle handle, LatestReceiver<Status> status,
                                                std::function<bool()> is_current = {});

// Sends every server event to all pages as "server-event" with the event's JSON; events missed by
// falling behind the channel's capacity are skipped; ends when the channel closes.
[[nodiscard]] net::awaitable<void> forward_server_events(AppHandle handle, BroadcastReceiver<ServerEvent> events);

} // namespace tessaron::desktop
