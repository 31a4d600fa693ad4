#include "app.h"

#include "logging.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>

namespace tessaron::desktop
{

Backend::Backend(std::shared_ptr<server::ServerState> state_in, server::ServerHandle server_in,
                 std::optional<MdnsHandle> mdns_in)
    : state{ std::move(state_in) }, server{ std::move(server_in) }, mdns{ std::move(mdns_in) }
{
}

Backend::~Backend()
{
    // Members would go in reverse order; the state reference goes first, then the shutdown
    // channel, then the announcement.
    state.reset();
    {
        auto const released = server::ShutdownSender{ std::move(server.shutdown) };
    }
    mdns.reset();
}

void spawn_task(AppHandle const& handle, std::string_view name, net::awaitable<void> task)
{
    net::co_spawn(handle.runtime().executor(), std::move(task),
                  [name = std::string{ name }](std::exception_ptr error) {
                      if (!error)
                      {
                          return;
                      }
                      try
                      {
                          std::rethrow_exception(error);
                      }
                      catch (std::exception const& e)
                      {
                          log::error(LOG_TARGET, "task failed", { log::field("task", name), log::field("error", e.what()) });
                      }
                      catch (...)
                      {
                          log::error(LOG_TARGET, "task failed", { log::field("task", name), log::field("error", "unknown") });
                      }
                  });
}

} // namespace tessaron::desktop
