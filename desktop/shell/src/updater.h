#pragma once

// The self-update: the periodic check started with the tray and the check the tray's "update"
// entry asks for.

#include "app.h"

#include <boost/asio/awaitable.hpp>

namespace tessaron::desktop
{

// Checks for an update now and then for as long as the program runs. A task on the runtime.
[[nodiscard]] net::awaitable<void> run_periodic_update_check(AppHandle handle);

// One check asked for by the user, answered with a message box. A task on the runtime.
[[nodiscard]] net::awaitable<void> run_manual_update(AppHandle handle);

} // namespace tessaron::desktop
