#include "server/routes.h"

#include <mutex>

#include "devices.h"

namespace tessaron::server
{

std::shared_ptr<Router const> build_router(HandlerContext context)
{
    auto router = std::make_shared<Router>([state = context.state](std::string_view fingerprint) {
        auto const lock = std::lock_guard{ state->devices_lock };
        return find_paired_device(state->devices, fingerprint).has_value();
    });
    // Routes are added here as their handlers are built.
    return router;
}

} // namespace tessaron::server
