/*
 * Starts coroutines on the runtime's executor without awaiting them, and logs as an error any
 * exception that ends one.
 */
#include "app.h"

#include "logging.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>

namespace tessaron::desktop
{

void spawn_task(AppHandle const& handle, std::string_view name, net::awaitable<void> task)
{
    net::co_spawn(handle.runtime().executor(), std::move(task),
                  [name = std::string{ name }](std::exception_ptr error) {
                      // A null exception_ptr means the task ended normally.
                      if (!error)
                      {
                          return;
                      }
                      try
                      {
                          // The rethrow recovers what() from std::exception; any other thrown type
                          // is logged as "unknown".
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
