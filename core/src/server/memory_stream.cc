/*
 * Implements an in-memory stream: bytes from add_input collect in input_, a cursor input_pos_
 * marks how far they have been read, and at most one read waits in pending_. Each of add_input,
 * close_input and start_read calls serve_pending, which completes the waiting read once it has
 * unread bytes, closed input or empty buffers to report. Every outcome goes through complete,
 * which posts the handler so it runs after the initiating call returns. This covers reads, aborts,
 * in_progress refusals and writes.
 */
#include "server/memory_stream.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstring>
#include <utility>

namespace tessaron::server
{

namespace net = boost::asio;
using boost::system::error_code;

// read_piece is raised to at least 1 because with 0 the copy limit would be 0 and a read with
// unread input would wrongly report eof.
MemoryStream::MemoryStream(executor_type executor, std::size_t read_piece)
    : executor_{ std::move(executor) }, read_piece_{ std::max<std::size_t>(read_piece, 1) }
{
}

MemoryStream::~MemoryStream()
{
    // The waiting read is completed with operation_aborted, and its cancellation slot is cleared,
    // because the slot's handler captures this.
    cancel();
}

void MemoryStream::add_input(std::string_view bytes)
{
    input_.append(bytes);
    serve_pending();
}

void MemoryStream::close_input()
{
    input_closed_ = true;
    serve_pending();
}

void MemoryStream::cancel()
{
    abort_pending(true);
}

void MemoryStream::abort_pending(bool clear_slot)
{
    if (!pending_)
    {
        return;
    }
    // The read is moved out and pending_ reset before completing, so a handler that starts the
    // next read does not meet in_progress.
    auto read = std::move(*pending_);
    pending_.reset();
    complete(std::move(read.handler), net::error::operation_aborted, 0, clear_slot);
}

void MemoryStream::shutdown_send()
{
    send_shut_down_ = true;
}

void MemoryStream::start_read(std::vector<net::mutable_buffer> buffers, ReadHandler handler)
{
    // Only one read may wait: a second gets in_progress at once, and the first keeps waiting.
    if (pending_)
    {
        complete(std::move(handler), net::error::in_progress, 0);
        return;
    }
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
    {
        // The slot's own handler must not clear the slot it runs from.
        slot.assign([this](net::cancellation_type) { abort_pending(false); });
    }
    pending_.emplace(PendingRead{
        .buffers = std::move(buffers),
        .handler = std::move(handler),
        .work = net::prefer(executor_, net::execution::outstanding_work.tracked),
    });
    serve_pending();
}

void MemoryStream::serve_pending()
{
    if (!pending_)
    {
        return;
    }
    auto const total = net::buffer_size(pending_->buffers);
    // Zero-size buffers complete at once with 0 bytes and no error; otherwise the read waits until
    // there is unread input or the input is closed.
    if (total > 0 && unread() == 0 && !input_closed_)
    {
        return; // the client has sent nothing more yet
    }
    auto read = std::move(*pending_);
    pending_.reset();
    auto n = std::size_t{ 0 };
    // Example: read_piece_ 4, 10 unread, buffers of 3 and 5 bytes: limit 4, the first buffer takes
    // 3, the second 1, then n equals limit and the loop stops.
    auto const limit = std::min(read_piece_, unread());
    for (auto const& buffer : read.buffers)
    {
        auto const take = std::min(buffer.size(), limit - n);
        std::memcpy(buffer.data(), input_.data() + input_pos_ + n, take);
        n += take;
        if (n == limit)
        {
            break;
        }
    }
    input_pos_ += n;
    // Reaching here with nonempty buffers and nothing copied means the input is closed and fully
    // read, so the read ends with eof.
    auto const ec = total > 0 && n == 0 ? error_code{ net::error::eof } : error_code{};
    complete(std::move(read.handler), ec, n);
}

void MemoryStream::complete(ReadHandler handler, error_code ec, std::size_t n, bool clear_slot)
{
    auto slot = net::get_associated_cancellation_slot(handler);
    if (clear_slot && slot.is_connected())
    {
        slot.clear();
    }
    // Queued on the stream's executor, run on the handler's own (as Asio's sockets do).
    auto target = net::get_associated_executor(handler, executor_);
    // A handler without an associated executor runs on executor_.
    net::post(executor_, net::bind_executor(std::move(target), [handler = std::move(handler), ec, n]() mutable
                                            { std::move(handler)(ec, n); }));
}

} // namespace tessaron::server
