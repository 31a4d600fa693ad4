/*
 * Builds the API's shared router. The pairing gate is a lambda that asks find_device on the
 * context's state whether the fingerprint is known. Each route's lambda holds its own copy of the
 * context and forwards the request to its handler. The result is returned as a Router const, so it
 * is only read after this.
 */
#include "server/routes.h"

#include "server/handlers/info.h"
#include "server/handlers/pair.h"
#include "server/handlers/upload_routes.h"

namespace tessaron::server
{

std::shared_ptr<Router const> build_router(HandlerContext context, BodyBudgets budgets)
{
    auto router = std::make_shared<Router>([state = context.state](std::string_view fingerprint)
                                           { return find_device(*state, fingerprint).has_value(); },
                                           budgets);
    // Public so a device can reach it before it is paired; a client not yet paired is held to
    // UNPAIRED_BODY_LIMIT and the unpaired budget share.
    router->add(Access::Public, "/pair", Method::Post,
                [context](Request& request) { return handle_pair(context, request); },
                RouteOptions{ .body_limit = MAX_BUFFERED_BODY, .unpaired_body_limit = UNPAIRED_BODY_LIMIT });
    router->add(Access::Paired, "/info", Method::Get,
                [context](Request& request) { return handle_info(context, request); });
    router->add(Access::Paired, "/manifest", Method::Get,
                [context](Request& request) { return handle_manifest(context, request); });
    // No unpaired limit is needed: the route is Paired, so the gate has already refused clients
    // that are not paired.
    router->add(
        Access::Paired, "/uploads", Method::Post,
        [context](Request& request) { return handle_create_upload(context, request); },
        RouteOptions{ .body_limit = MAX_BUFFERED_BODY, .unpaired_body_limit = std::nullopt });
    router->add(Access::Paired, "/uploads/{upload_id}", Method::Get,
                [context](Request& request) { return handle_upload_status(context, request); });
    // The chunk body is streamed into the temporary file, so it has no limit of its own.
    router->add(Access::Paired, "/uploads/{upload_id}", Method::Patch,
                [context](Request& request) { return handle_upload_chunk(context, request); });
    return router;
}

} // namespace tessaron::server
