#include "server/listener.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new when it
// inlines the awaitable operators; the frame's own pair is used at run time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging.h"
#include "platform/processes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>
#include <variant>

namespace tessaron::server
{

namespace
{

constexpr auto DESCRIPTORS_FREED_AT_ONCE = 16;

using net::ip::tcp;

IoResult<tcp::acceptor> bind_once(net::any_io_executor const& executor, tcp::endpoint const& endpoint)
{
    auto acceptor = tcp::acceptor{ executor };
    auto ec = boost::system::error_code{};
    if (acceptor.open(endpoint.protocol(), ec); ec)
    {
        return Unexpected{ IoError::from_code(ec) };
    }
    // A program the desktop starts must not hold the port after this server has stopped.
    if (auto marked = platform::set_close_on_exec(acceptor.native_handle()); !marked)
    {
        return Unexpected{ std::move(marked.error()) };
    }
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    {
        return Unexpected{ IoError::from_code(ec) };
    }
    if (acceptor.bind(endpoint, ec); ec)
    {
        return Unexpected{ IoError::from_code(ec) };
    }
    if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec)
    {
        return Unexpected{ IoError::from_code(ec) };
    }
    return acceptor;
}

void log_task_failure(std::exception_ptr failure)
{
    if (!failure)
    {
        return;
    }
    try
    {
        std::rethrow_exception(failure);
    }
    catch (std::exception const& e)
    {
        log::error(LOG_TARGET, "connection task failed", { log::field("error", e.what()) });
    }
    catch (...)
    {
        log::error(LOG_TARGET, "connection task failed", { log::field("error", "unknown exception") });
    }
}

} // namespace

IoResult<tcp::acceptor> bind_listener(net::any_io_executor executor, net::ip::address address,
                                      std::uint16_t preferred_port)
{
    auto first = bind_once(executor, tcp::endpoint{ address, preferred_port });
    if (first || preferred_port == 0)
    {
        return first;
    }
    log::warn(LOG_TARGET, "preferred port unavailable, using ephemeral port",
              { log::field("port", preferred_port), log::field("error", first.error().text) });
    return bind_once(executor, tcp::endpoint{ address, 0 });
}

net::awaitable<void> run_accept_loop(tcp::acceptor listener, std::shared_ptr<TlsConfig> tls,
                                     std::shared_ptr<Router const> router, ShutdownReceiver shutdown,
                                     ConnectionSettings settings)
{
    using namespace net::experimental::awaitable_operators;
    auto executor = listener.get_executor();
    if (!settings.connections)
    {
        settings.connections = std::make_shared<ConnectionSet>();
    }
    auto const connections = settings.connections;
    auto const is_paired = [router](std::string_view fingerprint) { return router->is_paired(fingerprint); };
    // A failing accept repeats every ACCEPT_RETRY_DELAY for as long as its cause lasts: the log
    // gets its first failure, then one line per interval with the count of those in between.
    auto failures_unlogged = std::uint64_t{ 0 };
    auto last_logged = std::optional<std::chrono::steady_clock::time_point>{};
    for (;;)
    {
        auto home = settings.connection_executor ? settings.connection_executor() : net::any_io_executor{ executor };
        auto strand_for_next = net::make_strand(home);
        auto next =
            co_await (shutdown.changed() || listener.async_accept(strand_for_next, net::as_tuple(net::use_awaitable)));
        if (next.index() == 0)
        {
            break;
        }
        auto [ec, socket] = std::move(std::get<1>(next));
        if (ec)
        {
            auto const now = std::chrono::steady_clock::now();
            if (!last_logged || now - *last_logged >= ACCEPT_FAILURE_LOG_INTERVAL)
            {
                auto fields = std::vector<log::Field>{ log::field("error", IoError::from_code(ec).text) };
                if (failures_unlogged > 0)
                {
                    fields.push_back(log::field("repeated", failures_unlogged));
                }
                log::warn(LOG_TARGET, "accept failed", std::move(fields));
                last_logged = now;
                failures_unlogged = 0;
            }
            else
            {
                ++failures_unlogged;
            }
            // Out of descriptors: connections of clients that are not paired give theirs back, a
            // few at a time, so that the connections waiting behind them are taken in soon.
            if (ec == net::error::no_descriptors || ec.value() == ENFILE)
            {
                for (auto i = 0; i < DESCRIPTORS_FREED_AT_ONCE && connections->close_oldest_unpaired(is_paired); ++i)
                {
                }
            }
            auto pause = net::steady_timer{ executor, ACCEPT_RETRY_DELAY };
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        auto peer_ec = boost::system::error_code{};
        auto const peer = socket.remote_endpoint(peer_ec);
        if (peer_ec || !platform::set_close_on_exec(socket.native_handle()))
        {
            continue; // gone again before it could be served
        }
        // Answers are small writes that must not wait for the client's acknowledgement of the
        // previous one (Nagle's algorithm against delayed ACKs costs up to 40 ms per answer).
        auto nodelay_ec = boost::system::error_code{};
        socket.set_option(net::ip::tcp::no_delay{ true }, nodelay_ec);
        if (connections->unpaired() >= settings.max_unpaired_connections)
        {
            connections->close_oldest_unpaired(is_paired);
        }
        auto const strand = socket.get_executor();
        net::co_spawn(strand, handle_tls_connection(std::move(socket), peer, tls, router, settings), log_task_failure);
    }
    auto ignored = boost::system::error_code{};
    listener.close(ignored);
    if (settings.on_shutdown)
    {
        settings.on_shutdown();
    }
    connections->close_all();
    log::info(LOG_TARGET, "Tessaron server stopped");
}

} // namespace tessaron::server
