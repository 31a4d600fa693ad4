/*
 * Creates one single-threaded io_context per worker, each kept alive by a work guard and run by
 * its own thread, plus a thread pool for blocking jobs. next_executor hands the contexts out in
 * turn. The destructor drops the guards, stops the contexts, joins the workers, then stops and
 * joins the pool.
 */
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
    // hardware_concurrency may report 0, so the floor is 2.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

} // namespace

// The pool has at least 2 threads: an explicit workers of 1 gives 1 worker and 2 pool threads.
Runtime::Runtime(std::size_t workers) : blocking_{ std::max<std::size_t>(2, worker_count(workers)) }
{
    auto const n = worker_count(workers);
    contexts_.reserve(n);
    work_.reserve(n);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        contexts_.push_back(std::make_unique<net::io_context>(1));
        work_.push_back(net::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_)
    {
        workers_.emplace_back([io = context.get()] { io->run(); });
    }
}

Runtime::~Runtime()
{
    work_.clear();
    for (auto& context : contexts_)
    {
        context->stop();
    }
    for (auto& t : workers_)
    {
        t.join();
    }
    blocking_.stop();
    blocking_.join();
}

net::io_context::executor_type Runtime::next_executor()
{
    // Relaxed order is enough, since the counter only spreads connections: with 3 contexts it
    // hands out 0, 1, 2, 0.
    auto const i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

JobFailure current_job_failure()
{
    try
    {
        // Rethrows the exception in flight so each kind can be caught; with none in flight,
        // `throw;` calls std::terminate.
        throw;
    }
    catch (std::exception const& e)
    {
        return JobFailure{ std::string{ "blocking job failed: " } + e.what() };
    }
    catch (...)
    {
        return JobFailure{ "blocking job failed" };
    }
}

} // namespace tessaron::server
