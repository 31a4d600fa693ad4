#include "server/runtime.h"

#include <algorithm>

namespace tessaron::server
{

namespace
{

std::size_t worker_count(std::size_t wanted)
{
    if (wanted != 0)
    {
        return wanted;
    }
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

} // namespace

Runtime::Runtime(std::size_t workers)
    : io_ { static_cast<int>(worker_count(workers)) }, work_ { io_.get_executor() }, blocking_ {
          std::max<std::size_t>(2, worker_count(workers))
      }
{
    auto const n = worker_count(workers);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        workers_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime()
{
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
    {
        t.join();
    }
    blocking_.stop();
    blocking_.join();
}

} // namespace tessaron::server
