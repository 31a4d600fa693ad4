// Runs the server of a data folder as a backend start would, for tests that drive it from outside.
//
//   tessaron-test-server --data-dir DIR [--bind ADDRESS] [--mdns] [--free-space BYTES]
//                        [--header-timeout-ms N] [--body-timeout-ms N] [--unpaired-idle-ms N]
//                        [--max-unpaired N]
//
// --free-space makes /info and upload creation see that many free bytes instead of the volume's.
// The other options shorten the connection limits (request head, whole body, idle connection of
// a client that is not paired, connections of such clients) for tests that run into them.
// DIR holds a config.json. Once the server listens, a pairing token is issued for the bound port
// and one compact JSON line is printed: {"port":..,"fingerprint":..,"pairing":<pairing payload>}.
// The backend is started as a desktop program starts it, through server/backend.h. With --mdns
// the service is announced (a failure is logged and the server runs on). Logs go to standard
// error. Runs until SIGINT or SIGTERM, then releases the backend: the server stops and the
// announcement is withdrawn.
//
// Commands on standard input, one a line:
//   pair    issues a new pairing token (the one before stops working) and prints one compact
//           JSON line {"pairing":<pairing payload>}, or {"error":"..."} when that fails.
// Other lines are ignored; the end of the input leaves the server running.

#include "config.h"
#include "json.h"
#include "logging.h"
#include "mdns.h"
#include "pairing.h"
#include "result.h"
#include "server/backend.h"
#include "server/runtime.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <thread>

namespace
{

constexpr auto LOG_TARGET = "tessaron_test_server";

struct Options
{
    std::filesystem::path data_dir;
    std::string bind = "0.0.0.0";
    bool mdns = false;
    std::optional<std::uint64_t> free_space;
    tessaron::server::ClientLimits limits;
};

std::optional<std::uint64_t> number_of(std::string_view text)
{
    auto value = std::uint64_t{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
    {
        return std::nullopt;
    }
    return value;
}

std::optional<Options> parse_options(int argc, char** argv)
{
    auto options = Options{};
    for (int i = 1; i < argc; ++i)
    {
        auto const arg = std::string_view{ argv[i] };
        if (arg == "--mdns")
        {
            options.mdns = true;
        }
        else if (arg == "--data-dir" && i + 1 < argc)
        {
            options.data_dir = argv[++i];
        }
        else if (arg == "--bind" && i + 1 < argc)
        {
            options.bind = argv[++i];
        }
        else if (arg == "--free-space" && i + 1 < argc)
        {
            options.free_space = number_of(argv[++i]);
            if (!options.free_space)
            {
                return std::nullopt;
            }
        }
        else if ((arg == "--header-timeout-ms" || arg == "--body-timeout-ms" || arg == "--unpaired-idle-ms" ||
                  arg == "--max-unpaired") &&
                 i + 1 < argc)
        {
            auto const value = number_of(argv[++i]);
            if (!value)
            {
                return std::nullopt;
            }
            auto const ms = std::chrono::milliseconds{ static_cast<std::chrono::milliseconds::rep>(*value) };
            auto& c = options.limits;
            if (arg == "--header-timeout-ms")
            {
                c.header_timeout = ms;
            }
            else if (arg == "--body-timeout-ms")
            {
                c.body_timeout = ms;
            }
            else if (arg == "--unpaired-idle-ms")
            {
                c.unpaired_idle_timeout = ms;
            }
            else
            {
                c.max_unpaired_connections = static_cast<std::size_t>(*value);
            }
        }
        else
        {
            return std::nullopt;
        }
    }
    if (options.data_dir.empty())
    {
        return std::nullopt;
    }
    return options;
}

int fail(std::string_view message, std::string const& error)
{
    tessaron::log::error(LOG_TARGET, message, { tessaron::log::field("error", error) });
    return 1;
}

// The pairing payload for a new token, as JSON, or the error text.
tessaron::Result<tessaron::json::Value, std::string> new_pairing(tessaron::server::ServerState& state,
                                                                 std::uint16_t port)
{
    auto payload = tessaron::server::start_pairing(state, port);
    if (!payload)
    {
        return tessaron::Unexpected{ "pairing token could not be issued: " + payload.error().text };
    }
    auto text = tessaron::serialize_pairing_payload(*payload);
    if (!text)
    {
        return tessaron::Unexpected{ "pairing payload could not be written: " + text.error().text };
    }
    auto value = tessaron::json::parse(*text);
    if (!value)
    {
        return tessaron::Unexpected{ "pairing payload could not be read back: " + value.error().text };
    }
    return std::move(*value);
}

// Held while a command uses the server state; once `stopping` is set no command touches it, so
// the reader thread, left blocked on its input when main returns, never sees the state go.
std::mutex command_lock;
bool stopping = false;

void run_commands(tessaron::server::ServerState* state, std::uint16_t port)
{
    namespace json = tessaron::json;
    auto line = std::string{};
    while (std::getline(std::cin, line))
    {
        if (line != "pair")
        {
            continue;
        }
        auto const lock = std::scoped_lock{ command_lock };
        if (stopping)
        {
            return;
        }
        auto answer = json::Value::object();
        if (auto pairing = new_pairing(*state, port))
        {
            answer["pairing"] = std::move(*pairing);
        }
        else
        {
            tessaron::log::error(LOG_TARGET, "pairing token could not be issued",
                                 { tessaron::log::field("error", pairing.error()) });
            answer["error"] = pairing.error();
        }
        if (auto text = json::dump_compact(answer))
        {
            std::cout << *text << '\n' << std::flush;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    namespace server = tessaron::server;
    namespace json = tessaron::json;

    auto const options = parse_options(argc, argv);
    if (!options)
    {
        std::cerr << "usage: tessaron-test-server --data-dir DIR [--bind ADDRESS] [--mdns] [--free-space BYTES] "
                     "[--header-timeout-ms N] [--body-timeout-ms N] [--unpaired-idle-ms N] [--max-unpaired N]\n";
        return 2;
    }
    auto address_error = boost::system::error_code{};
    auto const address = boost::asio::ip::make_address(options->bind, address_error);
    if (address_error)
    {
        std::cerr << "invalid address: " << options->bind << "\n";
        return 2;
    }

    // Blocked before any thread starts, so every thread inherits the mask and only sigwait below
    // takes the two signals.
    auto signals = sigset_t{};
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto config = tessaron::load_config(tessaron::config_path(options->data_dir));
    if (!config)
    {
        return fail("could not read config.json", config.error().text);
    }
    if (!*config)
    {
        return fail("could not read config.json", "no config.json in the data folder");
    }

    auto runtime = server::Runtime{};
    auto backend_options = server::BackendOptions{ .address = address,
                                                   .preferred_port = std::nullopt,
                                                   .announce_mdns = options->mdns,
                                                   .limits = options->limits,
                                                   .free_space_of = {} };
    if (auto const bytes = options->free_space)
    {
        backend_options.free_space_of = [bytes = *bytes](tessaron::StorageRoot const&)
            -> tessaron::Result<std::uint64_t, tessaron::StorageError> { return bytes; };
    }
    auto started = server::start_backend_blocking(runtime, options->data_dir, std::move(**config), backend_options);
    if (!started)
    {
        return fail("backend could not start", server::backend_start_error_text(started.error()));
    }
    if (started->mdns_error)
    {
        tessaron::log::error(LOG_TARGET, "mDNS announce failed; devices need the address hints",
                             { tessaron::log::field("error", tessaron::mdns_error_text(*started->mdns_error)) });
    }
    auto backend = std::move(started->backend);
    auto const port = backend.port();
    auto const& fingerprint = backend.state->identity.fingerprint;

    auto pairing = new_pairing(*backend.state, port);
    if (!pairing)
    {
        return fail("pairing token could not be issued", pairing.error());
    }
    auto line = json::Value::object();
    line["port"] = port;
    line["fingerprint"] = fingerprint;
    line["pairing"] = std::move(*pairing);
    auto text = json::dump_compact(line);
    if (!text)
    {
        return fail("ready line could not be written", text.error().text);
    }
    std::cout << *text << '\n' << std::flush;

    std::thread{ run_commands, backend.state.get(), port }.detach();

    auto number = 0;
    sigwait(&signals, &number);
    {
        auto const lock = std::scoped_lock{ command_lock };
        stopping = true;
    }

    server::release_backend(std::move(backend));
    return 0;
}
