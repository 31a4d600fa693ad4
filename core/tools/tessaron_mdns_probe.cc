// Announces a server by mDNS until standard input ends or SIGINT/SIGTERM arrives.
//
//   tessaron-mdns-probe <server name> <fingerprint> <port>
//
// Prints "announced <full name>" once the registration is made. Commands on standard input, one
// a line: "replace <port>" withdraws the announcement (printing "withdrawn") and announces again
// with the new port. At the end it withdraws and prints "stopped".

#include "mdns.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>

namespace
{

struct Inbox
{
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> lines; // "" marks the end

    void push(std::string line)
    {
        {
            auto const lock = std::lock_guard { mutex };
            lines.push_back(std::move(line));
        }
        cv.notify_one();
    }
    std::string pop()
    {
        auto lock = std::unique_lock { mutex };
        cv.wait(lock, [&] { return !lines.empty(); });
        auto line = std::move(lines.front());
        lines.pop_front();
        return line;
    }
};

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    auto port = std::uint16_t {};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc {} || end != text.data() + text.size())
    {
        return std::nullopt;
    }
    return port;
}

std::optional<tessaron::MdnsHandle> announce(std::string const& name, std::string const& fingerprint,
                                             std::uint16_t port)
{
    auto handle = tessaron::announce_mdns(name, fingerprint, port);
    if (!handle)
    {
        std::cout << "error " << tessaron::mdns_error_text(handle.error()) << std::endl;
        return std::nullopt;
    }
    std::cout << "announced " << handle->fullname() << std::endl;
    return std::move(*handle);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: tessaron-mdns-probe <server name> <fingerprint> <port>\n";
        return 2;
    }
    auto const name = std::string { argv[1] };
    auto const fingerprint = std::string { argv[2] };
    auto const port = parse_port(argv[3]);
    if (!port)
    {
        std::cerr << "invalid port: " << argv[3] << "\n";
        return 2;
    }

    // The signals are taken by a thread of their own, so they end the probe through the same
    // withdrawal as the end of input.
    auto signals = sigset_t {};
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Never destroyed: the reader threads may outlive main.
    static auto* const shared_inbox = new Inbox {};
    auto& inbox = *shared_inbox;
    std::thread {
        [&inbox]
        {
            auto line = std::string {};
            while (std::getline(std::cin, line))
            {
                if (!line.empty())
                {
                    inbox.push(line);
                }
            }
            inbox.push("");
        }
    }.detach();
    std::thread {
        [&inbox, signals]
        {
            auto number = 0;
            sigwait(&signals, &number);
            inbox.push("");
        }
    }.detach();

    auto handle = announce(name, fingerprint, *port);
    if (!handle)
    {
        return 1;
    }
    for (;;)
    {
        auto const line = inbox.pop();
        if (line.empty())
        {
            break;
        }
        if (line.starts_with("replace "))
        {
            auto const next = parse_port(std::string_view { line }.substr(8));
            if (!next)
            {
                std::cout << "error invalid port" << std::endl;
                continue;
            }
            tessaron::stop_mdns(std::move(*handle));
            handle.reset();
            std::cout << "withdrawn" << std::endl;
            handle = announce(name, fingerprint, *next);
            if (!handle)
            {
                return 1;
            }
            continue;
        }
        std::cout << "error unknown command" << std::endl;
    }
    tessaron::stop_mdns(std::move(*handle));
    std::cout << "stopped" << std::endl;
    return 0;
}
