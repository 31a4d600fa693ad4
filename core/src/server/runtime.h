#pragma once

#include "result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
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

// What ended a blocking job instead of its result: the text of the exception it threw,
// "blocking job failed: {what}" (or "blocking job failed" for one that is no std::exception).
struct JobFailure
{
    std::string text;
};

// The failure of the exception in flight; call it inside a catch block only.
[[nodiscard]] JobFailure current_job_failure();

// A blocking job's result, or the failure that ended it.
template <class R>
using JobResult = Result<R, JobFailure>;

// Runs `job` on the blocking pool and resumes the awaiting task on its own executor with the
// job's result, or with the failure when the job threw: run_blocking never throws what the job
// throws.
template <class F>
[[nodiscard]] net::awaitable<JobResult<std::invoke_result_t<F&>>> run_blocking(net::thread_pool::executor_type pool,
                                                                               F job)
{
    using R = std::invoke_result_t<F&>;
    // The pool thread that ran the job hands the result straight to the awaiting task's executor:
    // one wake-up there, and none of another pool thread in between.
    auto start = [pool](auto handler, F task)
    {
        auto work = net::make_work_guard(net::get_associated_executor(handler));
        net::post(pool,
                  [handler = std::move(handler), work = std::move(work), job = std::move(task)]() mutable
                  {
                      auto result = [&]() -> JobResult<R>
                      {
                          try
                          {
                              if constexpr (std::is_void_v<R>)
                              {
                                  job();
                                  return JobResult<R>{};
                              }
                              else
                              {
                                  return JobResult<R>{ std::in_place, job() };
                              }
                          }
                          catch (...)
                          {
                              return Unexpected{ current_job_failure() };
                          }
                      }();
                      auto executor = work.get_executor();
                      net::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable
                                { std::move(handler)(std::move(result)); });
                  });
    };
    // Named first: g++ 12 destroys temporaries of a co_await expression twice.
    auto running = net::async_initiate<decltype(net::use_awaitable), void(JobResult<R>)>(
        std::move(start), net::use_awaitable, std::move(job));
    co_return co_await std::move(running);
}

} // namespace tessaron::server
