#include "updater.h"

#include "logging.h"

namespace tessaron::desktop
{

// Until the updater is built, both checks only say that they did nothing.

net::awaitable<void> run_periodic_update_check(AppHandle /*handle*/)
{
    log::debug(LOG_TARGET, "update check not available in this build");
    co_return;
}

net::awaitable<void> run_manual_update(AppHandle /*handle*/)
{
    log::info(LOG_TARGET, "update check not available in this build");
    co_return;
}

} // namespace tessaron::desktop
