#pragma once

// The API's route handlers. Each gets the shared server state and the pool for blocking work
// (hashing, filing), and answers its response or an ApiError that the router renders.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/http.h"
#include "server/router.h"
#include "server/state.h"

namespace tessaron::server
{

struct HandlerContext
{
    std::shared_ptr<ServerState> state;
    net::thread_pool::executor_type blocking; // never block a worker of the io_context
};

} // namespace tessaron::server
