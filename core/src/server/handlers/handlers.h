#pragma once

// The API's route handlers. Each gets the shared server state and the pool for blocking work
// (hashing, filing), and answers its response or an ApiError that the router renders.

#include <chrono>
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

// Tests: called with the upload id on the thread that writes, before each write of chunk data to
// a temporary file (to stand for a slow disk).
using ChunkWriteHook = std::function<void(std::string const& upload_id)>;

struct HandlerContext
{
    std::shared_ptr<ServerState> state;
    net::thread_pool::executor_type blocking; // never block a worker of the io_context
    ChunkWriteHook before_chunk_write; // none in a running server
    std::chrono::milliseconds chunk_idle_timeout = CHUNK_IDLE_TIMEOUT; // tests shorten it
};

} // namespace tessaron::server
