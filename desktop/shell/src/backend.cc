#include "backend.h"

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
// while it goes, the mDNS withdrawal included, so no command sees a half-released backend.
void take_out_running(App& app)
{
    auto running = app.running.lock();
    if (*running)
    {
        server::request_shutdown((*running)->server);
        running->reset();
    }
}

Result<std::shared_ptr<server::ServerState>, BackendStartError> build_state(App const& app, Config config)
{
    auto state = server::new_server_state(app.data_dir, std::move(config));
    if (!state)
    {
        return Unexpected{ BackendStartError{ BackendStartErrorKind::State,
                                              server::server_start_error_text(state.error()) } };
    }
    return std::move(*state);
}

BackendStartError server_error(IoError const& error)
{
    return BackendStartError{ BackendStartErrorKind::Server, error.text };
}

std::optional<MdnsHandle> announce(AppHandle const& handle, Config const& config, server::ServerState const& state,
                                   std::uint16_t port)
{
    auto registration = handle.network().announce(config.server_name, state.identity.fingerprint, port);
    if (!registration)
    {
        log::error(LOG_TARGET, "mDNS announce failed; devices need the address hints",
                   { log::field("error", mdns_error_text(registration.error())) });
        return std::nullopt;
    }
    return std::move(*registration);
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

void enable_autostart(AppHandle const& handle)
{
    if (auto enabled = handle.framework().enable_autostart(); !enabled)
    {
        log::warn(LOG_TARGET, "could not enable autostart", { log::field("error", enabled.error()) });
    }
}

} // namespace

std::string backend_start_error_text(BackendStartError const& error)
{
    return error.text;
}

Result<void, BackendStartError> start_backend(AppHandle const& handle, Config config)
{
    auto& app = handle.app();
    take_out_running(app);
    auto state = build_state(app, config);
    if (!state)
    {
        return Unexpected{ state.error() };
    }
    auto server = server::start_server_blocking(handle.runtime(), *state, handle.network().bind_address,
                                                config.preferred_port, handle.network().server);
    if (!server)
    {
        return Unexpected{ server_error(server.error()) };
    }
    auto mdns = announce(handle, config, **state, server->local_addr.port());
    spawn_forwarders(handle, **state);
    store(app, Backend{ std::move(*state), std::move(*server), std::move(mdns) });
    enable_autostart(handle);
    return {};
}

net::awaitable<Result<void, BackendStartError>> start_backend_async(AppHandle handle, Config config)
{
    auto& app = handle.app();
    auto const pool = handle.runtime().blocking_executor();
    co_await server::run_blocking(pool, [&app] {
        take_out_running(app);
        return true;
    });
    auto state = co_await server::run_blocking(pool, [&app, &config] { return build_state(app, config); });
    if (!state)
    {
        co_return Unexpected{ state.error() };
    }
    auto server = co_await server::start_server(handle.runtime(), *state, handle.network().bind_address,
                                                config.preferred_port, handle.network().server);
    if (!server)
    {
        co_return Unexpected{ server_error(server.error()) };
    }
    auto const port = server->local_addr.port();
    auto mdns = co_await server::run_blocking(pool, [&] { return announce(handle, config, **state, port); });
    spawn_forwarders(handle, **state);
    auto backend = Backend{ std::move(*state), std::move(*server), std::move(mdns) };
    co_await server::run_blocking(pool, [&app, &backend] {
        store(app, std::move(backend));
        return true;
    });
    enable_autostart(handle);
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
