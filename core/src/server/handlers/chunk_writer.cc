#include "server/handlers/chunk_writer.h"

#include <exception>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/handlers/upload_routes.h"

namespace tessaron::server
{

ChunkWriter::ChunkWriter(net::any_io_executor executor, net::thread_pool::executor_type pool,
                         std::shared_ptr<ServerState> state, std::shared_ptr<AppendFile> file,
                         std::shared_ptr<FileHasher> hasher, ChunkWriteHook hook, std::string id, std::size_t start_at)
    : start_at_{ start_at }, job_{ std::make_shared<Job>(std::move(executor)) }, pool_{ std::move(pool) },
      state_{ std::move(state) }, file_{ std::move(file) }, hasher_{ std::move(hasher) }, hook_{ std::move(hook) },
      id_{ std::move(id) }, hash_on_arrival_{ hasher_ != nullptr && start_at_ >= CHUNK_WRITE_WHOLE }
{
}

net::awaitable<IoResult<void>> ChunkWriter::add(std::string piece)
{
    auto const now = std::chrono::steady_clock::now();
    if (pending_.empty())
    {
        pending_since_ = now;
    }
    if (hash_on_arrival_)
    {
        hasher_->update(std::as_bytes(std::span{ piece }));
    }
    pending_bytes_ += piece.size();
    pending_.push_back(std::move(piece));
    if (running_ && (job_->ended.load() || pending_bytes_ >= CHUNK_WRITE_BATCH))
    {
        co_await wait();
    }
    if (!failed_)
    {
        co_return failed_;
    }
    if (!running_ && !pending_.empty() &&
        (pending_bytes_ >= start_at_ || now - pending_since_ >= CHUNK_WRITE_DELAY))
    {
        start({});
    }
    co_return IoResult<void>{};
}

net::awaitable<IoResult<void>> ChunkWriter::finish(bool keep, Then then)
{
    if (running_)
    {
        co_await wait();
    }
    if (!keep || !failed_)
    {
        pending_.clear();
        pending_bytes_ = 0;
    }
    start(std::move(then), !keep || !failed_);
    co_await wait();
    co_return failed_;
}

void ChunkWriter::start(Then then, bool failed_before)
{
    running_ = true;
    job_->ended.store(false);
    // The two lists take turns: the one just written collects the next pieces.
    std::swap(job_->pieces, pending_);
    pending_.clear();
    pending_bytes_ = 0;
    net::post(pool_,
              [job = job_, state = state_, file = file_, hasher = hash_on_arrival_ ? nullptr : hasher_, hook = hook_,
               id = id_, then = std::move(then), failed_before]
              {
                  job->result = {};
                  try
                  {
                      if (hook && !job->pieces.empty())
                      {
                          hook(id);
                      }
                      if (hasher)
                      {
                          for (auto const& piece : job->pieces)
                          {
                              hasher->update(std::as_bytes(std::span{ piece }));
                          }
                      }
                      job->result = file->append(std::span<std::string const>{ job->pieces });
                  }
                  catch (std::exception const& e)
                  {
                      job->result = Unexpected{ IoError::other(e.what()) };
                  }
                  job->pieces.clear();
                  if (then)
                  {
                      try
                      {
                          then(failed_before || !job->result);
                      }
                      catch (...)
                      {
                          // what comes after the writes reports nothing
                      }
                  }
                  job->ended.store(true);
                  (void)job->done.try_send(boost::system::error_code{});
              });
}

net::awaitable<void> ChunkWriter::wait()
{
    auto receiving = job_->done.async_receive(net::as_tuple(net::use_awaitable));
    (void)co_await std::move(receiving);
    running_ = false;
    if (!job_->result && failed_)
    {
        failed_ = job_->result;
    }
}

} // namespace tessaron::server
