#include "backend.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new when it
// inlines the backend start's awaits; the frame's own pair is used at run time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging.h"
#include "translations.h"
#include "tray.h"

#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <variant>

namespace tessaron::desktop
{

namespace
{

// Takes the old backend out and releases it after signalling its shutdown. The lock stays held
// while it goes, the mDNS withdrawal included, so no command sees a half-released backend. The
// old server's end, for the next state of the data folder to wait for (ended at once when no
// backend ran).
server::ServerStopped take_out_running(App& app)
{
    auto running = app.running.lock();
    if (!*running)
    {
        return server::ServerStopped{};
    }
    auto old = std::move(**running);
    running->reset();
    return server::release_backend(std::move(old));
}

// Until the old server has ended, its requests may still write the state files that the next
// state reads; a request that outlasts the wait is logged and the start goes on.
void log_if_still_running(bool ended)
{
    if (!ended)
    {
        log::warn(LOG_TARGET, "the stopped server has not ended in time");
    }
}

void spawn_forwarders(AppHandle const& handle, server::ServerState const& state)
{
    // Named first: g++ 12 destroys a temporary passed by value to a coroutine twice.
    auto status = state.status.subscribe_status();
    auto events = state.status.subscribe_events();
    spawn_task(handle, "watch_status", watch_status(handle, std::move(status)));
    spawn_task(handle, "forward_server_events", forward_server_events(handle, std::move(events)));
}

// Another start may have stored a backend meanwhile: that one goes without a shutdown request,
// its shutdown channel closes as it is released, which ends its loops all the same.
void store(App& app, Backend backend)
{
    auto running = app.running.lock();
    running->reset();
    running->emplace(std::move(backend));
}

// A new server knows none of the pairing codes that the pages show, and after a failed start none
// runs: the pages that show a code ask for a fresh one (or learn that none can be had).
void announce_replacement(AppHandle const& handle)
{
    (void)handle.framework().emit_to_all(PAIRING_RESET_EVENT, nullptr);
}

void enable_autostart(AppHandle const& handle)
{
    if (auto enabled = handle.framework().enable_autostart(); !enabled)
    {
        log::warn(LOG_TARGET, "could not enable autostart", { log::field("error", enabled.error()) });
    }
}

} // namespace

void keep_backend(AppHandle const& handle, server::StartedBackend started)
{
    if (started.mdns_error)
    {
        log::error(LOG_TARGET, "mDNS announce failed; devices need the address hints",
                   { log::field("error", mdns_error_text(*started.mdns_error)) });
    }
    spawn_forwarders(handle, *started.backend.state);
    store(handle.app(), std::move(started.backend));
    enable_autostart(handle);
}

Result<void, BackendStartError> start_backend(AppHandle const& handle, Config config)
{
    auto& app = handle.app();
    log_if_still_running(take_out_running(app).wait_for(server::SERVER_STOP_WAIT));
    auto started = server::start_backend_blocking(handle.runtime(), app.data_dir, std::move(config),
                                                  handle.backend_options());
    if (!started)
    {
        announce_replacement(handle);
        return Unexpected{ std::move(started.error()) };
    }
    keep_backend(handle, std::move(*started));
    announce_replacement(handle);
    return {};
}

net::awaitable<Result<void, BackendStartError>> start_backend_async(AppHandle handle, Config config)
{
    auto& app = handle.app();
    auto const pool = handle.runtime().blocking_executor();
    auto taking_out = server::run_blocking(pool, [&app] { return take_out_running(app); });
    auto taken = co_await std::move(taking_out);
    // A take-out the pool could not run left the slot as it was: there is no server to wait for.
    auto stopped = taken ? std::move(*taken) : server::ServerStopped{};
    auto ending = stopped.async_wait_for(server::SERVER_STOP_WAIT);
    log_if_still_running(co_await std::move(ending));
    auto starting = server::start_backend(handle.runtime(), app.data_dir, std::move(config), handle.backend_options());
    auto started = co_await std::move(starting);
    if (!started)
    {
        announce_replacement(handle);
        co_return Unexpected{ std::move(started.error()) };
    }
    auto keeping = server::run_blocking(pool, [&handle, &started] { keep_backend(handle, std::move(*started)); });
    if (auto kept = co_await std::move(keeping); !kept)
    {
        log::error(LOG_TARGET, "the started backend could not be kept", { log::field("error", kept.error().text) });
    }
    announce_replacement(handle);
    co_return Result<void, BackendStartError>{};
}

Result<std::shared_ptr<server::ServerState>, std::string> running_backend(App& app)
{
    auto running = app.running.lock();
    if (!*running)
    {
        return Unexpected{ translate("error.not_running") };
    }
    return (*running)->state;
}

Result<void, std::string> stop_pairing(App& app)
{
    auto running = app.running.lock();
    if (!*running)
    {
        return Unexpected{ translate("error.not_running") };
    }
    server::clear_pairing_tokens(*(*running)->state);
    return {};
}

bool is_receiving(AppHandle const& handle)
{
    auto running = handle.app().running.lock();
    if (!*running)
    {
        return false;
    }
    auto const status = (*running)->state->status.subscribe_status().current();
    return std::holds_alternative<Status::Receiving>(status.value);
}

net::awaitable<void> watch_status(AppHandle handle, LatestReceiver<Status> status)
{
    for (;;)
    {
        set_status(handle, status.take());
        // Awaited in a statement of its own: g++ 12 miscompiles this loop with the co_await inside
        // the if condition (the frame is used after it was destroyed).
        auto const changed = co_await status.async_wait_changed();
        if (changed == WaitResult::Closed)
        {
            co_return;
        }
    }
}

net::awaitable<void> forward_server_events(AppHandle handle, BroadcastReceiver<ServerEvent> events)
{
    for (;;)
    {
        auto received = co_await events.async_recv();
        switch (received.status)
        {
        case RecvStatus::Value:
            (void)handle.framework().emit_to_all("server-event", server_event_to_json(*received.value));
            break;
        case RecvStatus::Lagged:
            break;
        case RecvStatus::Closed:
            co_return;
        case RecvStatus::Empty:
        case RecvStatus::TimedOut:
            break;
        }
    }
}

} // namespace tessaron::desktop
