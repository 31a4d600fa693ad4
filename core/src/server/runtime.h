#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaron::server
{

namespace net = boost::asio;

// The async runtime: worker threads, each running an io_context of its own, plus a pool for
// blocking work (file hashing, moves) so that no worker waits on the disk. Connections are spread
// over the workers' contexts; a connection's work then stays on one thread, without the wake-ups
// of threads that share one context.
class Runtime
{
public:
    // `workers` 0: one per core, at least two.
    explicit Runtime(std::size_t workers = 0);
    // Stops the io_context and joins every thread; unfinished tasks are dropped.
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // The first worker's context: listeners, the server's loops, the shell's tasks.
    [[nodiscard]] net::io_context::executor_type executor()
    {
        return contexts_.front()->get_executor();
    }
    // The next worker's context, in turn: where a new connection runs.
    [[nodiscard]] net::io_context::executor_type next_executor();
    [[nodiscard]] net::thread_pool::executor_type blocking_executor()
    {
        return blocking_.get_executor();
    }
private:
    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::atomic<std::size_t> next_ = 0;
    net::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

// Runs `job` on the blocking pool and resumes the awaiting task on its own executor with the
// job's result. An exception of the job reaches the awaiting task as that exception.
template <class F>
[[nodiscard]] net::awaitable<std::invoke_result_t<F&>> run_blocking(net::thread_pool::executor_type pool,
                                                                    F job)
{
    using R = std::invoke_result_t<F&>;
    // Named first: g++ 12 destroys temporaries of a co_await expression twice, and the task holds
    // the job with everything it captured.
    auto task = [job = std::move(job)]() mutable -> net::awaitable<R> { co_return job(); };
    auto running = net::co_spawn(pool, std::move(task), net::use_awaitable);
    co_return co_await std::move(running);
}

} // namespace tessaron::server
