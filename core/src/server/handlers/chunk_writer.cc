/*
 * Collects the pieces of an upload body on the request's executor and appends them to the file in
 * batches on a thread pool, with at most one write running at a time. add queues each piece and
 * starts a write once enough bytes wait, the byte budget refuses a piece, or the oldest piece has
 * waited CHUNK_WRITE_DELAY; otherwise the due_ timer starts the write later. Two piece lists take
 * turns: pending_ collects pieces while the job's list is written. The job signals its end on its
 * done channel, which wait and collect_ended drain before write_ended records the result. The
 * first failure stays in failed_ and stops further writes, and finish runs one last write with the
 * caller's Then.
 */
#include "server/handlers/chunk_writer.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/handlers/upload_routes.h"

namespace tessaron::server
{

// Pieces are hashed as they arrive only when there is a hasher and start_at is at least
// CHUNK_WRITE_WHOLE. Otherwise each write hashes its own batch on the pool before appending it.
ChunkWriter::ChunkWriter(net::any_io_executor executor, net::thread_pool::executor_type pool,
                         std::shared_ptr<ServerState> state, std::shared_ptr<AppendFile> file,
                         std::shared_ptr<FileHasher> hasher, ChunkWriteHook hook, std::string id, std::size_t start_at,
                         ByteBudget* budget)
    : start_at_{ start_at }, job_{ std::make_shared<Job>(executor) }, pool_{ std::move(pool) },
      state_{ std::move(state) }, file_{ std::move(file) }, hasher_{ std::move(hasher) }, hook_{ std::move(hook) },
      id_{ std::move(id) }, hash_on_arrival_{ hasher_ != nullptr && start_at_ >= CHUNK_WRITE_WHOLE }, budget_{ budget },
      due_{ executor }
{
}

ChunkWriter::~ChunkWriter()
{
    *alive_ = false;
    // Because alive_ has just been cleared, a timer callback that is already queued returns
    // without touching the writer.
    due_.cancel();
    // A write still running when the request is dropped keeps its pieces until it ends; they are
    // not counted from here on.
    give_back(charged_pending_);
    give_back(charged_running_);
}

void ChunkWriter::give_back(std::size_t& charged)
{
    // Only bytes that the budget actually granted are given back. The count is zeroed in every
    // case, so no charge is returned twice.
    if (budget_ != nullptr && charged > 0)
    {
        budget_->give(charged);
    }
    charged = 0;
}

void ChunkWriter::write_when_due()
{
    // At most one wait is armed at a time. The callback checks the state again when it fires.
    if (due_armed_)
    {
        return;
    }
    due_armed_ = true;
    // The due time counts from the arrival of the oldest waiting piece, not from this call.
    due_.expires_at(pending_since_ + CHUNK_WRITE_DELAY);
    due_.async_wait(
        [this, alive = alive_](boost::system::error_code)
        {
            // Runs on the request's executor, as every call of the writer does: while `alive`, the
            // writer is there and not in the middle of a call.
            if (!*alive)
            {
                return;
            }
            due_armed_ = false;
            // When nothing waits or an earlier write has failed, no write is started.
            if (pending_.empty() || !failed_)
            {
                return;
            }
            // Pieces that came while a write ran go once it has ended; it may still run.
            if (running_ && !collect_ended())
            {
                // The previous write is still running, so the wait is armed again a full delay
                // from now.
                pending_since_ = std::max(pending_since_, std::chrono::steady_clock::now());
                write_when_due();
                return;
            }
            // collect_ended may have just recorded a failure of the write that ended.
            if (!failed_)
            {
                return;
            }
            if (std::chrono::steady_clock::now() - pending_since_ >= CHUNK_WRITE_DELAY)
            {
                start({});
            }
            else
            {
                write_when_due();
            }
        });
}

net::awaitable<IoResult<void>> ChunkWriter::add(std::string piece)
{
    auto const now = std::chrono::steady_clock::now();
    if (pending_.empty())
    {
        // The first piece of a new batch sets the time from which the delay counts.
        pending_since_ = now;
    }
    if (hash_on_arrival_)
    {
        hasher_->update(std::as_bytes(std::span{ piece }));
    }
    auto const size = piece.size();
    // A piece that the budget refuses is still queued but not charged, and it makes the write
    // start now instead of waiting for more.
    auto const counted = budget_ == nullptr || budget_->take(size);
    charged_pending_ += counted && budget_ != nullptr ? size : 0;
    pending_bytes_ += size;
    pending_.push_back(std::move(piece));
    // Limits what waits in memory. If a write is running and has already ended, or the batch has
    // reached CHUNK_WRITE_BATCH, or the budget refused the piece, add first waits for that write
    // to end.
    if (running_ && (job_->ended.load() || pending_bytes_ >= CHUNK_WRITE_BATCH || !counted))
    {
        co_await wait();
    }
    if (!failed_)
    {
        // After a failure, every add returns it, and queued pieces are never written.
        co_return failed_;
    }
    // For example, with start_at_ at 1000, pieces of 400 bytes start a write on the third (1200
    // bytes), or sooner if the first has already waited CHUNK_WRITE_DELAY.
    if (!running_ && !pending_.empty() &&
        (!counted || pending_bytes_ >= start_at_ || now - pending_since_ >= CHUNK_WRITE_DELAY))
    {
        start({});
    }
    else if (!pending_.empty())
    {
        write_when_due();
    }
    co_return IoResult<void>{};
}

net::awaitable<IoResult<void>> ChunkWriter::finish(bool keep, Then then)
{
    if (running_)
    {
        co_await wait();
    }
    // Without keep, or after a failure, the waiting pieces are dropped and their budget is
    // returned, so the last write appends nothing and reports failed to then.
    if (!keep || !failed_)
    {
        pending_.clear();
        pending_bytes_ = 0;
        give_back(charged_pending_);
    }
    // This last write runs even when there is nothing to append, so then is called on the pool
    // after every earlier write has ended.
    start(std::move(then), !keep || !failed_);
    co_await wait();
    co_return failed_;
}

void ChunkWriter::start(Then then, bool failed_before)
{
    running_ = true;
    // ended is cleared before posting, so collect_ended does not take the previous write's end for
    // this one.
    job_->ended.store(false);
    // The two lists take turns: the one just written collects the next pieces.
    std::swap(job_->pieces, pending_);
    pending_.clear();
    pending_bytes_ = 0;
    // The pending charge moves with the pieces and is given back when this write ends.
    charged_running_ = std::exchange(charged_pending_, 0);
    net::post(pool_,
              [job = job_, state = state_, file = file_, hasher = hash_on_arrival_ ? nullptr : hasher_, hook = hook_,
               id = id_, then = std::move(then), failed_before]
              {
                  job->result = {};
                  try
                  {
                      // The hook runs only for writes that carry pieces, and before those pieces
                      // are appended.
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
                  // The written list is left empty for the swap in the next start.
                  job->pieces.clear();
                  if (then)
                  {
                      try
                      {
                          // then learns whether anything failed: an earlier write, a dropped batch
                          // (failed_before), or this write. Any exception it throws is swallowed.
                          then(failed_before || !job->result);
                      }
                      catch (...)
                      {
                          // what comes after the writes reports nothing
                      }
                  }
                  // ended is set before the signal, because collect_ended checks ended first and
                  // must then find a value to receive.
                  job->ended.store(true);
                  (void)job->done.try_send(boost::system::error_code{});
              });
}

net::awaitable<void> ChunkWriter::wait()
{
    // The channel's error code is ignored, since the write's outcome is in job_->result.
    auto receiving = job_->done.async_receive(net::as_tuple(net::use_awaitable));
    (void)co_await std::move(receiving);
    write_ended();
}

bool ChunkWriter::collect_ended()
{
    // Does not wait: only a write whose end has already been signalled is collected.
    if (!job_->ended.load() || !job_->done.try_receive([](boost::system::error_code) {}))
    {
        return false;
    }
    write_ended();
    return true;
}

void ChunkWriter::write_ended()
{
    running_ = false;
    give_back(charged_running_);
    // Only the first failure is kept, and later errors do not replace it.
    if (!job_->result && failed_)
    {
        failed_ = job_->result;
    }
}

} // namespace tessaron::server
