#pragma once

// A connection's decrypted byte stream kept in memory, so that the HTTP services can be driven
// without sockets or TLS: the client's bytes are added as input, the server's bytes collect as
// output. Meets Asio's AsyncReadStream and AsyncWriteStream requirements. Not thread-safe: use it
// on one executor (or strand).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::server
{

class MemoryStream
{
public:
    using executor_type = boost::asio::any_io_executor;

    // Each read hands out at most `read_piece` bytes (at least 1).
    explicit MemoryStream(executor_type executor, std::size_t read_piece = std::numeric_limits<std::size_t>::max());
    MemoryStream(MemoryStream const&) = delete;
    MemoryStream& operator=(MemoryStream const&) = delete;
    // A read still waiting ends with operation_aborted.
    ~MemoryStream();

    [[nodiscard]] executor_type get_executor() const
    {
        return executor_;
    }

    // The client sends these bytes; a waiting read gets them.
    void add_input(std::string_view bytes);
    // The client shuts down its sending side: once the input is read, reads end with eof.
    void close_input();
    [[nodiscard]] bool input_closed() const
    {
        return input_closed_;
    }
    // Input bytes not read yet.
    [[nodiscard]] std::size_t unread() const
    {
        return input_.size() - input_pos_;
    }
    // Whether a read waits for input.
    [[nodiscard]] bool read_waiting() const
    {
        return pending_.has_value();
    }

    // Ends a waiting read with operation_aborted; later reads and writes work as before.
    void cancel();
    // The server shuts down its sending side: later writes fail with broken_pipe.
    void shutdown_send();
    [[nodiscard]] bool send_shut_down() const
    {
        return send_shut_down_;
    }

    // Every byte the server wrote, in order.
    [[nodiscard]] std::string const& output() const
    {
        return output_;
    }

    using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    template <class MutableBuffers, class Token>
    auto async_read_some(MutableBuffers const& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, MutableBuffers const& into)
            {
                auto pieces = std::vector<boost::asio::mutable_buffer>{};
                for (auto it = boost::asio::buffer_sequence_begin(into); it != boost::asio::buffer_sequence_end(into);
                     ++it)
                {
                    pieces.emplace_back(*it);
                }
                start_read(std::move(pieces), ReadHandler{ std::move(handler) });
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(ConstBuffers const& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, ConstBuffers const& from)
            {
                auto written = std::size_t{ 0 };
                auto ec = boost::system::error_code{};
                if (send_shut_down_)
                {
                    ec = boost::asio::error::broken_pipe;
                }
                else
                {
                    for (auto it = boost::asio::buffer_sequence_begin(from);
                         it != boost::asio::buffer_sequence_end(from); ++it)
                    {
                        auto const piece = boost::asio::const_buffer{ *it };
                        output_.append(static_cast<char const*>(piece.data()), piece.size());
                        written += piece.size();
                    }
                }
                complete(ReadHandler{ std::move(handler) }, ec, written);
            },
            token, buffers);
    }

private:
    struct PendingRead
    {
        std::vector<boost::asio::mutable_buffer> buffers;
        ReadHandler handler;
        executor_type work; // keeps the executor's run() going while the read waits, as a socket's does
    };

    void start_read(std::vector<boost::asio::mutable_buffer> buffers, ReadHandler handler);
    // Completes the waiting read if input or the end of the input is there for it.
    void serve_pending();
    // Hands the outcome to the handler on its executor, never from within the initiating call.
    void complete(ReadHandler handler, boost::system::error_code ec, std::size_t n, bool clear_slot = true);
    void abort_pending(bool clear_slot);

    executor_type executor_;
    std::size_t read_piece_;
    std::string input_;
    std::size_t input_pos_ = 0;
    bool input_closed_ = false;
    bool send_shut_down_ = false;
    std::string output_;
    std::optional<PendingRead> pending_;
};

} // namespace tessaron::server
