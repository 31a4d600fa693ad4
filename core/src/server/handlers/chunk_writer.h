#pragma once

// The batching writer of the chunk route: the pieces of a PATCH body, appended to the upload's
// temporary file on the blocking pool while the request reads on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "files.h"
#include "hash.h"
#include "server/handlers/handlers.h"
#include "server/http.h"
#include "server/state.h"

namespace tessaron::server
{

// Appends a request's chunk data to the temporary file (and hashes it, when the file arrives
// whole) on the blocking pool while the request reads on. One write runs at a time, in order;
// the pieces that arrive while it runs are collected and handed over when it has ended. A write
// starts once CHUNK_WRITE_START bytes are waiting (a body declared at most CHUNK_WRITE_WHOLE
// long waits for its end), once bytes have waited for CHUNK_WRITE_DELAY (whether more come or
// not), once the body budget has no room for a piece, and at the body's end for the rest; a fast
// network gets its bytes written in batches of up to CHUNK_WRITE_BATCH. The pieces are the body
// reader's own strings, taken over as they are: no byte is copied on the way to the file.
// Every piece held in memory, waiting or being written, is taken from the body budget until its
// write has ended; a piece the budget has no room for is written at once, and the request reads
// no further piece while it is: beyond the budget, a request holds at most one piece waiting and
// one being written. The hash of a body that is written whole is taken as its pieces arrive, on
// the request's own thread: after the last byte only the write and the sync are left before the
// filing, where hashing on the pool came after the last byte as well.
// A slow disk thus holds up this request only, never the connections that share its thread.
// Every write holds the server state, so a stopped server's end waits for it.
class ChunkWriter
{
public:
    // What runs on the pool after the last write, told whether any write failed or the bytes
    // are not to be kept.
    using Then = std::function<void(bool failed)>;

    // `start_at`: the bytes that wait before a write starts (CHUNK_WRITE_START, or up to
    // CHUNK_WRITE_WHOLE for a body declared that short). `budget`: the body budget that the held
    // pieces are taken from (none: not counted). `executor` is the request's own, where every
    // call runs.
    ChunkWriter(net::any_io_executor executor, net::thread_pool::executor_type pool, std::shared_ptr<ServerState> state,
                std::shared_ptr<AppendFile> file, std::shared_ptr<FileHasher> hasher, ChunkWriteHook hook,
                std::string id, std::size_t start_at, ByteBudget* budget = nullptr);
    ChunkWriter(ChunkWriter const&) = delete;
    ChunkWriter& operator=(ChunkWriter const&) = delete;
    // Gives back what the budget still counts for this writer.
    ~ChunkWriter();

    // Takes the piece. Waits only while a write runs and CHUNK_WRITE_BATCH bytes are waiting for
    // it. The error of an earlier write, if one failed.
    net::awaitable<IoResult<void>> add(std::string piece);

    // Waits for the running write, then in one job on the pool writes what is still waiting (with
    // `keep`, and when no write failed before) and runs `then`: the first error of any write.
    net::awaitable<IoResult<void>> finish(bool keep, Then then);

private:
    struct Job
    {
        explicit Job(net::any_io_executor executor) : done{ std::move(executor), 1 } {}
        std::vector<std::string> pieces; // the pool's while the write runs
        IoResult<void> result;
        std::atomic<bool> ended = false;
        net::experimental::concurrent_channel<void(boost::system::error_code)> done;
    };

    void start(Then then, bool failed_before = false);
    net::awaitable<void> wait();
    // Starts the write of the waiting pieces once they have waited CHUNK_WRITE_DELAY (and the
    // running write, if any, has ended), if no other write has taken them by then.
    void write_when_due();
    // Takes the running write's end without waiting: false while it still runs, or while the
    // request itself waits for it.
    bool collect_ended();
    // What the end of a write settles: nothing runs, its pieces leave the budget, its error stays.
    void write_ended();
    void give_back(std::size_t& charged);

    std::size_t start_at_;
    std::shared_ptr<Job> job_;
    net::thread_pool::executor_type pool_;
    std::shared_ptr<ServerState> state_;
    std::shared_ptr<AppendFile> file_;
    std::shared_ptr<FileHasher> hasher_;
    ChunkWriteHook hook_;
    std::string id_;
    bool hash_on_arrival_; // the hasher is fed in add(), not by the writes
    std::vector<std::string> pending_;
    std::size_t pending_bytes_ = 0;
    std::chrono::steady_clock::time_point pending_since_{}; // when the first waiting piece came
    bool running_ = false;
    IoResult<void> failed_;
    ByteBudget* budget_;
    std::size_t charged_pending_ = 0; // of pending_, what the budget counts
    std::size_t charged_running_ = 0; // of the running write's pieces, what the budget counts
    net::steady_timer due_;
    bool due_armed_ = false;
    // Cleared when the writer goes: a timer's handler already queued then does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tessaron::server
