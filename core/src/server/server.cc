#include "server/server.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new when it
// inlines the awaitable operators; the frame's own pair is used at run time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging.h"
#include "platform/os.h"
#include "server/handlers/handlers.h"
#include "server/listener.h"
#include "server/routes.h"
#include "server/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fmt/format.h>
#include <utility>

namespace tessaron::server
{

namespace
{

// The last catch of a server loop: it logs, and the rest of the server goes on.
auto log_loop_failure(std::string_view loop)
{
    return [loop = std::string{ loop }](std::exception_ptr failure)
    {
        if (!failure)
        {
            return;
        }
        auto text = std::string{ "unknown exception" };
        try
        {
            std::rethrow_exception(failure);
        }
        catch (std::exception const& e)
        {
            text = e.what();
        }
        catch (...)
        {
        }
        log::error(LOG_TARGET, "server loop failed", { log::field("loop", loop), log::field("error", text) });
    };
}

IoResult<ServerHandle> start_now(Runtime& runtime, std::shared_ptr<ServerState> state, net::ip::address address,
                                 std::uint16_t preferred_port, ServerSettings settings)
{
    // The common soft limit of 1024 descriptors would let a thousand idle sockets lock out every phone.
    (void)platform::raise_open_file_limit();
    platform::keep_freed_memory();
    auto listener = bind_listener(runtime.executor(), address, preferred_port);
    if (!listener)
    {
        return Unexpected{ std::move(listener.error()) };
    }
    auto ec = boost::system::error_code{};
    auto const local_addr = listener->local_endpoint(ec);
    if (ec)
    {
        return Unexpected{ IoError::from_code(ec) };
    }
    auto tls = build_tls_config(state->identity.cert_der, state->identity.key_der);
    if (!tls)
    {
        return Unexpected{ IoError::other(std::move(tls.error().text)) };
    }
    auto router = build_router(HandlerContext{ .state = state,
                                               .blocking = runtime.blocking_executor(),
                                               .before_chunk_write = std::move(settings.before_chunk_write),
                                               .chunk_idle_timeout = settings.chunk_idle_timeout },
                               settings.body_budgets);

    auto shutdown = ShutdownSender{};
    auto accept_shutdown = shutdown.subscribe();
    auto maintenance_shutdown = shutdown.subscribe();

    state->status.set_port(local_addr.port());
    // Inline, before the listening event: sessions that expired while no server ran, or whose
    // file is stored already, are gone before the first phone can ask for them.
    expire_upload_sessions(*state);
    drop_stored_sessions(*state);
    log::info(LOG_TARGET, "Tessaron server listening",
              { log::field("local_addr", socket_address_text(local_addr)),
                log::field("fingerprint", state->identity.fingerprint) });

    // Each loop on a strand of its own: the branches of a race (`||`) run as tasks on the loop's
    // executor and must not run on two threads at once.
    net::co_spawn(
        net::make_strand(runtime.executor()),
        run_maintenance_loop(state, std::move(maintenance_shutdown), runtime.blocking_executor(), settings.maintenance),
        log_loop_failure("maintenance"));
    // Requests see the stop before their connections are closed under them, so that none of
    // them starts to hash or file once the server is stopping.
    settings.connection.on_shutdown = [weak = std::weak_ptr<ServerState>{ state }]
    {
        if (auto const held = weak.lock())
        {
            mark_stopping(*held);
        }
    };
    if (!settings.connection.connection_executor)
    {
        settings.connection.connection_executor = [rt = &runtime] { return net::any_io_executor{ rt->next_executor() }; };
    }
    net::co_spawn(net::make_strand(runtime.executor()),
                  run_accept_loop(std::move(*listener), std::move(*tls), std::move(router), std::move(accept_shutdown),
                                  std::move(settings.connection)),
                  log_loop_failure("accept"));
    return ServerHandle{ .local_addr = local_addr,
                         .shutdown = std::move(shutdown),
                         .stopped = ServerStopped{ watch_state_end(*state) } };
}

} // namespace

net::awaitable<IoResult<ServerHandle>> start_server(Runtime& runtime, std::shared_ptr<ServerState> state,
                                                    net::ip::address address, std::uint16_t preferred_port,
                                                    ServerSettings settings)
{
    // Nothing of the start waits for another task, so it runs through on the awaiting task.
    co_return start_now(runtime, std::move(state), address, preferred_port, std::move(settings));
}

net::awaitable<IoResult<ServerHandle>> start_server(Runtime& runtime, std::shared_ptr<ServerState> state,
                                                    net::ip::address address, std::uint16_t preferred_port)
{
    co_return start_now(runtime, std::move(state), address, preferred_port, ServerSettings{});
}

IoResult<ServerHandle> start_server_blocking(Runtime& runtime, std::shared_ptr<ServerState> state,
                                             net::ip::address address, std::uint16_t preferred_port)
{
    return start_server_blocking(runtime, std::move(state), address, preferred_port, ServerSettings{});
}

IoResult<ServerHandle> start_server_blocking(Runtime& runtime, std::shared_ptr<ServerState> state,
                                             net::ip::address address, std::uint16_t preferred_port,
                                             ServerSettings settings)
{
    try
    {
        return start_now(runtime, std::move(state), address, preferred_port, std::move(settings));
    }
    catch (std::exception const& e)
    {
        return Unexpected{ IoError::other(e.what()) };
    }
}

ServerStopped::ServerStopped(ShutdownReceiver state_end) : state_end_{ std::move(state_end) } {}

bool ServerStopped::wait_for(std::chrono::milliseconds limit)
{
    return !state_end_ || state_end_->wait_for(limit);
}

net::awaitable<bool> ServerStopped::async_wait_for(std::chrono::milliseconds limit)
{
    using namespace net::experimental::awaitable_operators;
    if (!state_end_)
    {
        co_return true;
    }
    auto timer = net::steady_timer{ co_await net::this_coro::executor, limit };
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    auto race = state_end_->changed() || timer.async_wait(net::as_tuple(net::use_awaitable));
    auto const first = co_await std::move(race);
    co_return first.index() == 0;
}

void ServerStopped::wait()
{
    while (!wait_for(std::chrono::hours{ 1 }))
    {
    }
}

net::awaitable<void> ServerStopped::async_wait()
{
    if (state_end_)
    {
        co_await state_end_->changed();
    }
}

void request_shutdown(ServerHandle& handle)
{
    handle.shutdown.send(true);
}

net::awaitable<void> run_maintenance_loop(std::shared_ptr<ServerState> state, ShutdownReceiver shutdown,
                                          net::thread_pool::executor_type blocking, MaintenanceSettings settings)
{
    using namespace net::experimental::awaitable_operators;
    auto executor = co_await net::this_coro::executor;
    auto const start = std::chrono::steady_clock::now();
    // The expiry's first tick, due at once, is taken here: the start itself has just expired.
    auto expiry = net::steady_timer{ executor, start + settings.expiry_interval };
    auto sweep = net::steady_timer{ executor, start };
    for (;;)
    {
        // Named first: g++ 12 destroys temporaries of a co_await expression twice.
        auto race = shutdown.changed() || expiry.async_wait(net::as_tuple(net::use_awaitable)) ||
                    sweep.async_wait(net::as_tuple(net::use_awaitable));
        auto const next = co_await std::move(race);
        if (next.index() == 0)
        {
            co_return;
        }
        if (next.index() == 1)
        {
            // Each tick moves the deadline by one period from the last one, not from now, so
            // the rate stays fixed and ticks missed during a long expiry follow one by one.
            expiry.expires_at(expiry.expiry() + settings.expiry_interval);
            auto job = [job_state = state]
            {
                expire_upload_sessions(*job_state);
            };
            // A job the pool could not run is tried again at the next tick.
            auto expiry_job = run_blocking(blocking, std::move(job));
            (void)co_await std::move(expiry_job);
            continue;
        }
        sweep.expires_at(sweep.expiry() + settings.sweep_interval);
        state->status.prune_transfers(settings.stale_after);
    }
}

std::string socket_address_text(net::ip::tcp::endpoint const& endpoint)
{
    auto const address = endpoint.address();
    if (address.is_v6())
    {
        return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

} // namespace tessaron::server
