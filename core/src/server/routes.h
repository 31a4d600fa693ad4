#pragma once

#include <memory>

#include "server/handlers/handlers.h"
#include "server/router.h"

namespace tessaron::server
{

// The API's route table over the state: the paired-device gate asks the state's device registry;
// "/info", "/manifest", "/uploads", "/uploads/{upload_id}" are device routes, "/pair" is public.
// `budgets`: what the bodies may hold in memory together.
[[nodiscard]] std::shared_ptr<Router const> build_router(HandlerContext context, BodyBudgets budgets = {});

} // namespace tessaron::server
