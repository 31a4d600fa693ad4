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

// What a start finds in App's slot: the old server's end (ended at once when none ran), and
// whether a backend ran.
struct TakenOut
{
    server::ServerStopped stopped;
    bool replaced = false;
};

// Takes the old backend out and releases it after signalling its shutdown. The lock stays held
// while it goes, the mDNS withdrawal included, so no command sees a half-released backend.
TakenOut take_out_running(App& app)
{
    auto running = app.running.lock();
    if (!*running)
    {
        return TakenOut{};
    }
    auto old = std::move(**running);
    running->reset();
    return TakenOut{ .stopped = server::release_backend(std::move(old)), .replaced = true };
}

// No server runs until the old one has ended and the new one listens; the old one's status is
// no longer shown (its forwarder sees that it is not the running backend any more).
void show_replacing(AppHandle const& handle, TakenOut const& taken)
{
    if (taken.replaced)
    {
        set_status(handle, Status{ Status::Starting{} });
    }
}

void log_still_waiting()
{
    log::warn(LOG_TARGET, "waiting for the stopped server to end");
}

// Until the old server has ended, its requests (a hash check of a large file) or a re-sort may
// still write the state files that the next state reads: the next state waits, however long.
void wait_for_end(server::ServerStopped& stopped)
{
    if (!stopped.wait_for(server::SERVER_STOP_NOTICE))
    {
        log_still_waiting();
        stopped.wait();
    }
}

net::awaitable<void> await_end(server::ServerStopped& stopped)
{
    auto noticing = stopped.async_wait_for(server::SERVER_STOP_NOTICE);
    if (!co_await std::move(noticing))
    {
        log_still_waiting();
        auto ending = stopped.async_wait();
        co_await std::move(ending);
    }
}

// Whether the state is the running backend's.
bool is_running_state(App& app, std::weak_ptr<server::ServerState const> const& state)
{
    auto const running = app.running.lock();
    return *running && !state.owner_before((*running)->state) && !(*running)->state.owner_before(state);
}

void spawn_forwarders(AppHandle const& handle, std::shared_ptr<server::ServerState> const& state)
{
    // Named first: g++ 12 destroys a temporary passed by value to a coroutine twice.
    auto status = state->status.subscribe_status();
    auto events = state->status.subscribe_events();
    auto is_current = [&app = handle.app(), weak = std::weak_ptr<server::ServerState const>{ state }]
    {
        return is_running_state(app, weak);
    };
    spawn_task(handle, "watch_status", watch_status(handle, std::move(status), std::move(is_current)));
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
    // Stored first: the status forwarder shows only the running backend's status.
    auto const state = started.backend.state;
    store(handle.app(), std::move(started.backend));
    spawn_forwarders(handle, state);
    enable_autostart(handle);
}

Result<void, BackendStartError> start_backend(AppHandle const& handle, Config config)
{
    auto& app = handle.app();
    auto const turn = app.starts.take();
    auto taken = take_out_running(app);
    show_replacing(handle, taken);
    wait_for_end(taken.stopped);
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

net::awaitable<Result<void, BackendStartError>> start_backend_async(AppHandle handle, Config config,
                                                                    InterruptedResort resort)
{
    auto& app = handle.app();
    auto taking = app.starts.take_async();
    auto const turn = co_await std::move(taking);
    auto const pool = handle.runtime().blocking_executor();
    auto taking_out = server::run_blocking(pool, [&app] { return take_out_running(app); });
    auto taken = co_await std::move(taking_out);
    // A take-out the pool could not run left the slot as it was: there is no server to wait for.
    auto old = taken ? std::move(*taken) : TakenOut{};
    show_replacing(handle, old);
    auto ending = await_end(old.stopped);
    co_await std::move(ending);
    auto options = handle.backend_options();
    options.finish_interrupted_resort = resort == InterruptedResort::Finish;
    auto starting = server::start_backend(handle.runtime(), app.data_dir, std::move(config), std::move(options));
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

net::awaitable<void> watch_status(AppHandle handle, LatestReceiver<Status> status, std::function<bool()> is_current)
{
    for (;;)
    {
        set_status_if(handle, status.take(), is_current);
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
