#pragma once

// The API's route handlers. Each gets the shared server state and the pool for blocking work
// (hashing, filing), and answers its response or an ApiError that the router renders.

#include <functional>
#include <memory>
#include <string>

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
    // Tests: called with the upload id on the thread that writes, before each write of chunk
    // data to a temporary file (to stand for a slow disk). None in a running server.
    std::function<void(std::string const& upload_id)> before_chunk_write;
};

} // namespace tessaron::server
