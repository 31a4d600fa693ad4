#include "server/transport.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string_view>

namespace tessaron::server
{

namespace
{

using boost::system::error_code;

constexpr auto H2_PREFACE = std::string_view{ "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" };
constexpr auto CLOSE_NOTIFY_WAIT = std::chrono::seconds{ 1 };
constexpr auto LINGER_WAIT = std::chrono::seconds{ 2 };
constexpr std::size_t LINGER_BYTES = 8 * 1024 * 1024;

// Takes and drops what the client still sends, for a moment or up to a limit.
template <class ReadStream>
net::awaitable<void> drain(ReadStream& stream)
{
    auto stop = IoDeadline<ReadStream>{ stream, LINGER_WAIT };
    auto sink = std::array<char, 16384>{};
    auto total = std::size_t{ 0 };
    while (total < LINGER_BYTES)
    {
        auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        total += n;
        if (ec)
        {
            break;
        }
    }
    stop.disarm();
}

// Reads until the bytes either are the HTTP/2 connection preface or cannot become it. True for
// HTTP/2; `received` holds what was read either way.
template <class AsyncStream>
net::awaitable<Result<bool, std::string>> sniff_http2(AsyncStream& stream, std::string& received)
{
    auto buffer = std::array<char, 64>{};
    for (;;)
    {
        auto const have = std::min(received.size(), H2_PREFACE.size());
        if (std::string_view{ received }.substr(0, have) != H2_PREFACE.substr(0, have))
        {
            co_return false;
        }
        if (have == H2_PREFACE.size())
        {
            co_return true;
        }
        auto [ec, n] = co_await stream.async_read_some(net::buffer(buffer.data(), H2_PREFACE.size() - have),
                                                       net::as_tuple(net::use_awaitable));
        received.append(buffer.data(), n);
        if (ec)
        {
            if (ec == net::error::eof || ec == net::ssl::error::stream_truncated)
            {
                if (received.empty())
                {
                    co_return Unexpected{ std::string{} }; // closed before the first request
                }
                co_return false; // let the HTTP/1.1 parser judge the partial request
            }
            co_return Unexpected{ ec.message() };
        }
    }
}

} // namespace

void cancel_io(TlsStream& stream)
{
    auto ignored = error_code{};
    stream.lowest_layer().cancel(ignored);
}

void cancel_io(MemoryStream& stream)
{
    stream.cancel();
}

void cancel_io(net::ip::tcp::socket& socket)
{
    auto ignored = error_code{};
    socket.cancel(ignored);
}

std::size_t ready_reads(TlsStream& stream)
{
    // A read hands out one TLS record and takes at most one socket read of the TLS layer's input
    // buffer (17 KiB, more than a record's 16 KiB plus overhead), so every full buffer's worth
    // waiting in the socket is one read that need not wait.
    constexpr std::size_t ENGINE_READ = 17 * 1024;
    auto const decrypted = SSL_pending(stream.native_handle()) > 0 ? std::size_t{ 1 } : std::size_t{ 0 };
    auto ignored = error_code{};
    return decrypted + stream.lowest_layer().available(ignored) / ENGINE_READ;
}

std::size_t ready_reads(MemoryStream const& stream)
{
    return stream.unread() > 0 ? 1 : 0;
}

std::size_t read_buffered(TlsStream& stream, char* data, std::size_t room, error_code& failure)
{
    // The TLS layer's own read, as the stream's read operation makes it, on input that layer
    // already holds. Any answer the read makes the layer queue (a key update) stays queued and
    // goes out, in order, ahead of the next bytes the stream writes.
    auto* const ssl = stream.native_handle();
    auto total = std::size_t{ 0 };
    ::ERR_clear_error();
    while (total < room)
    {
        auto got = std::size_t{ 0 };
        auto const result = ::SSL_read_ex(ssl, data + total, room - total, &got);
        if (result == 1)
        {
            total += got;
            continue;
        }
        auto const reason = ::SSL_get_error(ssl, result);
        auto const detail = static_cast<int>(::ERR_get_error());
        ::ERR_clear_error();
        if (reason == SSL_ERROR_ZERO_RETURN)
        {
            failure = net::error::eof;
        }
        else if (reason == SSL_ERROR_SSL || (reason == SSL_ERROR_SYSCALL && detail != 0))
        {
            failure = error_code{ detail, net::error::get_ssl_category() };
        }
        else if (reason == SSL_ERROR_SYSCALL)
        {
            failure = net::ssl::error::unspecified_system_error;
        }
        // SSL_ERROR_WANT_READ: the next record is not whole yet; the stream's read waits for it.
        break;
    }
    return total;
}

std::size_t read_buffered(MemoryStream&, char*, std::size_t, error_code&)
{
    return 0;
}

net::awaitable<void> close_gracefully(TlsStream& stream)
{
    auto limit = IoDeadline<TlsStream>{ stream, CLOSE_NOTIFY_WAIT };
    co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
    limit.disarm();

    auto& socket = stream.next_layer();
    auto ignored = error_code{};
    socket.shutdown(net::socket_base::shutdown_send, ignored);
    co_await drain(socket);
}

net::awaitable<void> close_gracefully(MemoryStream& stream)
{
    stream.shutdown_send();
    co_await drain(stream);
}

template <class AsyncStream>
net::awaitable<std::optional<std::string>> serve_http(AsyncStream& stream, std::shared_ptr<Router const> router,
                                                      ClientFingerprint fingerprint, ConnectionSettings const& settings)
{
    auto received = std::string{};
    // A client that is not paired and sends nothing is not held for longer than the idle limit.
    auto idle = std::optional<IoDeadline<AsyncStream>>{};
    if (!router->is_paired(fingerprint.value))
    {
        idle.emplace(stream, settings.unpaired_idle_timeout,
                     [router, fp = fingerprint.value] { return !router->is_paired(fp); });
    }
    auto http2 = co_await sniff_http2(stream, received);
    auto const idled = idle && idle->expired();
    idle.reset();
    if (idled)
    {
        co_return std::string{ UNPAIRED_IDLE_ERROR };
    }
    if (!http2)
    {
        if (http2.error().empty())
        {
            co_return std::nullopt;
        }
        co_return std::move(http2.error());
    }
    // No temporaries inside the co_await expressions: g++ 12 destroys such temporaries twice.
    auto result = std::optional<std::string>{};
    if (*http2)
    {
        result = co_await serve_http2(stream, std::move(received), std::move(router), std::move(fingerprint), settings);
        co_return result;
    }
    auto buffer = boost::beast::flat_buffer{};
    auto const n = net::buffer_copy(buffer.prepare(received.size()), net::buffer(received));
    buffer.commit(n);
    result = co_await serve_http1(stream, buffer, *router, std::move(fingerprint), settings);
    co_return result;
}

template net::awaitable<std::optional<std::string>> serve_http(TlsStream&, std::shared_ptr<Router const>,
                                                               ClientFingerprint, ConnectionSettings const&);
template net::awaitable<std::optional<std::string>> serve_http(MemoryStream&, std::shared_ptr<Router const>,
                                                               ClientFingerprint, ConnectionSettings const&);

} // namespace tessaron::server
