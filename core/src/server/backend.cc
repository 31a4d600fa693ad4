/*
 * Starts and stops the server's backend as one unit. Both starts take the same steps in turn:
 * build the server state from the data folder, install test hooks, start the HTTPS server, queue
 * the finishing of an interrupted re-sort on the blocking pool, then announce the bound port by
 * mDNS when asked. The awaitable start moves the state build and the announcement onto the
 * blocking pool. Release signals shutdown first, then drops state, server and announcement in that
 * order.
 */
#include "server/backend.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new when it
// inlines the awaitable operators; the frame's own pair is used at run time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging.h"
#include "server/listener.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

namespace tessaron::server
{

namespace
{

using StartResult = Result<StartedBackend, BackendStartError>;

BackendStartError state_error(ServerStartError error)
{
    return BackendStartError{ .kind = BackendStartErrorKind::State, .state = std::move(error), .server = {} };
}

BackendStartError server_error(IoError error)
{
    return BackendStartError{ .kind = BackendStartErrorKind::Server, .state = {}, .server = std::move(error) };
}

// An option's port overrides the configuration's, even 0, which asks for an ephemeral port.
std::uint16_t preferred_port(Config const& config, BackendOptions const& options)
{
    return options.preferred_port.value_or(config.preferred_port);
}

ServerSettings server_settings(BackendOptions const& options)
{
    auto settings = ServerSettings{};
    settings.connection.header_timeout = options.limits.header_timeout;
    settings.connection.body_timeout = options.limits.body_timeout;
    settings.connection.unpaired_idle_timeout = options.limits.unpaired_idle_timeout;
    settings.connection.write_timeout = options.limits.write_timeout;
    settings.connection.max_unpaired_connections = options.limits.max_unpaired_connections;
    settings.chunk_idle_timeout = options.limits.chunk_idle_timeout;
    settings.connection.max_device_connections = options.limits.max_device_connections;
    // The total body budget comes from the options or BODY_BUDGET, and the unpaired share is then
    // clamped so it never exceeds the total: a total of 1 MiB with a larger unpaired budget leaves
    // both at 1 MiB.
    settings.body_budgets.all = options.limits.body_budget.value_or(BODY_BUDGET);
    settings.body_budgets.unpaired = std::min(settings.body_budgets.unpaired, settings.body_budgets.all);
    return settings;
}

// Before the server starts, while nothing else reads the state.
void use_test_hooks(ServerState& state, BackendOptions const& options)
{
    // A hook is copied in only when set, so an empty option leaves the state's own function in
    // place.
    if (options.free_space_of)
    {
        state.free_space_of = options.free_space_of;
    }
    if (options.before_save_commit)
    {
        state.before_save_commit = options.before_save_commit;
    }
}

// The announcement's outcome as the backend keeps it: the handle, or the error for the caller.
struct Announcement
{
    std::optional<MdnsHandle> handle;
    std::optional<MdnsError> error;
};

Announcement announce(ServerState const& state, std::uint16_t port)
{
    // The failure is kept rather than returned, since a missing announcement does not stop the
    // backend.
    auto announced = announce_mdns(state.config.server_name, state.identity.fingerprint, port);
    if (!announced)
    {
        return Announcement{ .handle = std::nullopt, .error = std::move(announced.error()) };
    }
    return Announcement{ .handle = std::move(*announced), .error = std::nullopt };
}

// Once the server listens, beside the uploads, as a layout switch runs its re-sort; the server's
// stop ends it before its next move.
void finish_resort_later(Runtime& runtime, std::shared_ptr<ServerState> const& state, BackendOptions const& options)
{
    if (!options.finish_interrupted_resort)
    {
        return;
    }
    // The lambda holds its own shared_ptr, so the state stays alive for the re-sort even after the
    // backend is released.
    net::post(runtime.blocking_executor(),
              [held = state]
              {
                  try
                  {
                      finish_interrupted_resort(*held);
                  }
                  catch (std::exception const& e)
                  {
                      log::error(LOG_TARGET, "interrupted resort failed", { log::field("error", e.what()) });
                  }
              });
}

StartResult started(std::shared_ptr<ServerState> state, ServerHandle server, Announcement announcement)
{
    // The announcement's handle goes into the backend and its error beside it; at most one of the
    // two is set.
    return StartedBackend{ .backend = Backend{ std::move(state), std::move(server), std::move(announcement.handle) },
                           .mdns_error = std::move(announcement.error) };
}

} // namespace

Backend::Backend(std::shared_ptr<ServerState> state_in, ServerHandle server_in, std::optional<MdnsHandle> mdns_in)
    : state{ std::move(state_in) }, server{ std::move(server_in) }, mdns{ std::move(mdns_in) }
{
}

Backend::~Backend()
{
    // Members would go in reverse order; the backend's order is state, server, announcement.
    state.reset();
    {
        // Moving the shutdown sender into a local that dies at the block's end closes the channel
        // here, so the server loops begin to end before the mDNS withdrawal waits.
        auto const sender = std::move(server.shutdown);
    }
    mdns.reset();
}

std::string backend_start_error_text(BackendStartError const& error)
{
    if (error.kind == BackendStartErrorKind::State)
    {
        return server_start_error_text(error.state);
    }
    return error.server.text;
}

StartResult start_backend_blocking(Runtime& runtime, std::filesystem::path const& data_dir, Config config,
                                   BackendOptions options)
{
    auto const port = preferred_port(config, options);
    auto state = new_server_state(data_dir, std::move(config));
    if (!state)
    {
        return Unexpected{ state_error(std::move(state.error())) };
    }
    // Hooks go in before the server starts, while no request can read the state yet.
    use_test_hooks(**state, options);
    auto server = start_server_blocking(runtime, *state, options.address, port, server_settings(options));
    if (!server)
    {
        return Unexpected{ server_error(std::move(server.error())) };
    }
    // Queued only after the server listens, so a failed start never runs a re-sort.
    finish_resort_later(runtime, *state, options);
    auto announcement = options.announce_mdns ? announce(**state, server->local_addr.port()) : Announcement{};
    return started(std::move(*state), std::move(*server), std::move(announcement));
}

net::awaitable<StartResult> start_backend(Runtime& runtime, std::filesystem::path data_dir, Config config,
                                          BackendOptions options)
{
    auto const port = preferred_port(config, options);
    auto build = [data_dir = std::move(data_dir), config = std::move(config)]() mutable
    {
        return new_server_state(data_dir, std::move(config));
    };
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    auto building = run_blocking(runtime.blocking_executor(), std::move(build));
    // Two layers of failure: the outer one is the pooled job itself failing, reported as a Server
    // error carrying its text; the inner one is new_server_state's own error.
    auto built = co_await std::move(building);
    if (!built)
    {
        co_return Unexpected{ server_error(IoError::other(std::move(built.error().text))) };
    }
    auto& state = *built;
    if (!state)
    {
        co_return Unexpected{ state_error(std::move(state.error())) };
    }
    use_test_hooks(**state, options);
    auto starting = start_server(runtime, *state, options.address, port, server_settings(options));
    auto server = co_await std::move(starting);
    if (!server)
    {
        co_return Unexpected{ server_error(std::move(server.error())) };
    }
    finish_resort_later(runtime, *state, options);
    auto announcement = Announcement{};
    if (options.announce_mdns)
    {
        // The job copies the state's shared_ptr and the bound port, so it owns what it reads while
        // it runs on the pool.
        auto job = [job_state = *state, bound = server->local_addr.port()] { return announce(*job_state, bound); };
        auto announcing = run_blocking(runtime.blocking_executor(), std::move(job));
        auto announced = co_await std::move(announcing);
        // A failed job becomes an MdnsError with its text, so the start still succeeds without an
        // announcement.
        announcement = announced ? std::move(*announced)
                                 : Announcement{ .handle = std::nullopt,
                                                 .error = MdnsError{ std::move(announced.error().text) } };
    }
    co_return started(std::move(*state), std::move(*server), std::move(announcement));
}

ServerStopped release_backend(Backend backend)
{
    // The stopped notice is taken out first, since releasing the backend destroys the server
    // handle that holds it.
    auto stopped = std::move(backend.server.stopped);
    request_shutdown(backend.server);
    {
        // The move into a scoped local runs the backend's destructor here, in its declared order,
        // before the notice is returned.
        auto const released = std::move(backend);
    }
    return stopped;
}

} // namespace tessaron::server
