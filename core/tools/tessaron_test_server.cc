// Runs the server of a data folder as a backend start would, for tests that drive it from outside.
//
//   tessaron-test-server --data-dir DIR [--bind ADDRESS] [--mdns] [--free-space BYTES]
//                        [--header-timeout-ms N] [--body-timeout-ms N] [--chunk-idle-ms N]
//                        [--unpaired-idle-ms N] [--max-unpaired N] [--max-device-connections N]
//                        [--write-timeout-ms N] [--resort-save-ms N] [--body-budget BYTES]
//
// --free-space makes /info and upload creation see that many free bytes instead of the volume's.
// The other options shorten the connection limits (request head, whole body, the wait for the
// next piece of a chunk body, idle connection of a client that is not paired, connections of such
// clients, an answer that is not read) for tests that run into them; --max-device-connections and
// --body-budget lower the connections held of one paired device and the bytes request bodies may
// hold in memory together.
// --resort-save-ms sets the least time between two saves of a re-sort's progress.
// DIR holds a config.json. Once the server listens, a pairing token is issued for the bound port
// and one compact JSON line is printed: {"port":..,"fingerprint":..,"pairing":<pairing payload>}.
// Every start but the layout switch's finishes a re-sort that an earlier server began and did not
// end (it runs beside the commands; a layout switch's re-sort waits for it).
// The backend is started as a desktop program starts it, through server/backend.h. With --mdns
// the service is announced (a failure is logged and the server runs on). Logs go to standard
// error. Runs until SIGINT or SIGTERM, then releases the backend: the server stops and the
// announcement is withdrawn.
//
// Commands on standard input, one a line:
//   pair     issues a new pairing token (the one before stops working) and prints one compact
//            JSON line {"pairing":<pairing payload>}, or {"error":"..."} when that fails.
//   replace  replaces the backend as a settings change does: releases it, waits until the old
//            server has ended (however long its requests take; WARN "waiting for the stopped
//            server to end" after a while), reads config.json again and starts a new backend on
//            the same data folder; prints {"stopped":true} joined with the new ready line's
//            fields, or {"error":"..."} (then no server runs until the next replace).
//   layout day|month
//            switches the folder layout as the desktop program does: marks a re-sort as begun
//            and saves the layout in config.json, replaces the backend when it changed (printing
//            nothing for that), re-sorts every
//            device's files and prints {"resort":{"moved":..,"unchanged":..,"missing":..,
//            "errors":..}}, or {"error":"..."}.
// Other lines are ignored; the end of the input leaves the server running.

#include "config.h"
#include "data_dir.h"
#include "json.h"
#include "logging.h"
#include "mdns.h"
#include "pairing.h"
#include "resort.h"
#include "result.h"
#include "server/backend.h"
#include "server/runtime.h"
#include "server/server.h"
#include "server/state.h"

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
    std::chrono::milliseconds resort_save_interval = tessaron::RESORT_SAVE_INTERVAL;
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
        else if ((arg == "--header-timeout-ms" || arg == "--body-timeout-ms" || arg == "--chunk-idle-ms" ||
                  arg == "--unpaired-idle-ms" || arg == "--max-unpaired" || arg == "--max-device-connections" ||
                  arg == "--write-timeout-ms" || arg == "--resort-save-ms" || arg == "--body-budget") &&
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
            else if (arg == "--chunk-idle-ms")
            {
                c.chunk_idle_timeout = ms;
            }
            else if (arg == "--resort-save-ms")
            {
                options.resort_save_interval = ms;
            }
            else if (arg == "--unpaired-idle-ms")
            {
                c.unpaired_idle_timeout = ms;
            }
            else if (arg == "--write-timeout-ms")
            {
                c.write_timeout = ms;
            }
            else if (arg == "--body-budget")
            {
                c.body_budget = static_cast<std::size_t>(*value);
            }
            else if (arg == "--max-device-connections")
            {
                c.max_device_connections = static_cast<std::size_t>(*value);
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

// The running backend, shared by main and the command reader. Held while either uses it; once
// `stopping` is set no command touches it, so the reader thread, left blocked on its input when
// main returns, never sees it go.
struct Running
{
    tessaron::server::Runtime* runtime = nullptr;
    std::filesystem::path data_dir;
    tessaron::server::BackendOptions options;
    std::chrono::milliseconds resort_save_interval = tessaron::RESORT_SAVE_INTERVAL;
    std::optional<tessaron::server::Backend> backend;
};

std::mutex command_lock;
bool stopping = false;
Running running;

// Starts the backend of the data folder's config.json into `running`: the ready line's fields,
// or the error text.
tessaron::Result<tessaron::json::Value, std::string> start_running(bool finish_interrupted_resort = true)
{
    namespace server = tessaron::server;
    auto config = tessaron::load_config(tessaron::config_path(running.data_dir));
    if (!config)
    {
        return tessaron::Unexpected{ "could not read config.json: " + config.error().text };
    }
    if (!*config)
    {
        return tessaron::Unexpected{ std::string{ "could not read config.json: no config.json in the data folder" } };
    }
    auto options = running.options;
    options.finish_interrupted_resort = finish_interrupted_resort;
    auto started =
        server::start_backend_blocking(*running.runtime, running.data_dir, std::move(**config), std::move(options));
    if (!started)
    {
        return tessaron::Unexpected{ "backend could not start: " + server::backend_start_error_text(started.error()) };
    }
    if (started->mdns_error)
    {
        tessaron::log::error(LOG_TARGET, "mDNS announce failed; devices need the address hints",
                             { tessaron::log::field("error", tessaron::mdns_error_text(*started->mdns_error)) });
    }
    running.backend.emplace(std::move(started->backend));
    auto pairing = new_pairing(*running.backend->state, running.backend->port());
    if (!pairing)
    {
        return tessaron::Unexpected{ pairing.error() };
    }
    auto line = tessaron::json::Value::object();
    line["port"] = running.backend->port();
    line["fingerprint"] = running.backend->state->identity.fingerprint;
    line["pairing"] = std::move(*pairing);
    return line;
}

// Releases the running backend, if any, and waits for its server's end, however long: until
// then its requests may still write the data folder's state files.
void stop_running()
{
    if (!running.backend)
    {
        return;
    }
    auto stopped = tessaron::server::release_backend(std::move(*running.backend));
    running.backend.reset();
    if (!stopped.wait_for(tessaron::server::SERVER_STOP_NOTICE))
    {
        tessaron::log::warn(LOG_TARGET, "waiting for the stopped server to end");
        stopped.wait();
    }
}

void print(tessaron::json::Value const& value)
{
    if (auto text = tessaron::json::dump_compact(value))
    {
        std::cout << *text << '\n' << std::flush;
    }
}

tessaron::json::Value error_line(std::string const& error)
{
    auto answer = tessaron::json::Value::object();
    answer["error"] = error;
    return answer;
}

// The folder-layout switch: config.json, a new backend when the layout changed, the re-sort.
tessaron::json::Value switch_layout(tessaron::FolderLayout layout)
{
    auto const path = tessaron::config_path(running.data_dir);
    auto config = tessaron::load_config(path);
    if (!config || !*config)
    {
        return error_line("could not read config.json");
    }
    if ((*config)->folder_layout != layout)
    {
        (*config)->folder_layout = layout;
        (void)tessaron::mark_resort_pending(tessaron::index_dir(running.data_dir));
        if (auto saved = tessaron::save_config(path, **config); !saved)
        {
            return error_line("could not save config.json: " + saved.error().text);
        }
        stop_running();
        if (auto started = start_running(false); !started)
        {
            return error_line(started.error());
        }
    }
    if (!running.backend)
    {
        return error_line("no server runs");
    }
    auto const report = tessaron::server::resort_all(*running.backend->state, {}, running.resort_save_interval);
    auto counts = tessaron::json::Value::object();
    counts["moved"] = report.moved;
    counts["unchanged"] = report.unchanged;
    counts["missing"] = report.missing;
    counts["errors"] = report.errors;
    auto answer = tessaron::json::Value::object();
    answer["resort"] = std::move(counts);
    return answer;
}

void run_commands()
{
    auto line = std::string{};
    while (std::getline(std::cin, line))
    {
        if (line != "pair" && line != "replace" && line != "layout day" && line != "layout month")
        {
            continue;
        }
        auto const lock = std::scoped_lock{ command_lock };
        if (stopping)
        {
            return;
        }
        if (line.starts_with("layout "))
        {
            print(switch_layout(line == "layout day" ? tessaron::FolderLayout::Day : tessaron::FolderLayout::Month));
            continue;
        }
        if (line == "replace")
        {
            stop_running();
            auto started = start_running();
            if (!started)
            {
                tessaron::log::error(LOG_TARGET, "backend could not be replaced",
                                     { tessaron::log::field("error", started.error()) });
                print(error_line(started.error()));
                continue;
            }
            (*started)["stopped"] = true;
            print(*started);
            continue;
        }
        if (!running.backend)
        {
            print(error_line("no server runs"));
            continue;
        }
        auto answer = tessaron::json::Value::object();
        if (auto pairing = new_pairing(*running.backend->state, running.backend->port()))
        {
            answer["pairing"] = std::move(*pairing);
        }
        else
        {
            tessaron::log::error(LOG_TARGET, "pairing token could not be issued",
                                 { tessaron::log::field("error", pairing.error()) });
            answer = error_line(pairing.error());
        }
        print(answer);
    }
}

} // namespace

int main(int argc, char** argv)
{
    namespace server = tessaron::server;

    auto const options = parse_options(argc, argv);
    if (!options)
    {
        std::cerr << "usage: tessaron-test-server --data-dir DIR [--bind ADDRESS] [--mdns] [--free-space BYTES] "
                     "[--header-timeout-ms N] [--body-timeout-ms N] [--chunk-idle-ms N] [--unpaired-idle-ms N] "
                     "[--max-unpaired N] [--max-device-connections N] [--body-budget BYTES] "
                     "[--write-timeout-ms N] [--resort-save-ms N]\n";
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

    auto runtime = server::Runtime{};
    {
        auto const lock = std::scoped_lock{ command_lock };
        running.runtime = &runtime;
        running.data_dir = options->data_dir;
        running.resort_save_interval = options->resort_save_interval;
        running.options = server::BackendOptions{ .address = address,
                                                  .preferred_port = std::nullopt,
                                                  .announce_mdns = options->mdns,
                                                  .limits = options->limits,
                                                  .free_space_of = {},
                                                  .before_save_commit = {} };
        if (auto const bytes = options->free_space)
        {
            running.options.free_space_of = [bytes = *bytes](tessaron::StorageRoot const&)
                -> tessaron::Result<std::uint64_t, tessaron::StorageError> { return bytes; };
        }
        auto line = start_running();
        if (!line)
        {
            stop_running();
            return fail("backend could not start", line.error());
        }
        print(*line);
    }

    std::thread{ run_commands }.detach();

    auto number = 0;
    sigwait(&signals, &number);
    auto const lock = std::scoped_lock{ command_lock };
    stopping = true;
    stop_running();
    return 0;
}
