#pragma once

// The desktop shell's state, one per process, and the application handle through which the setup
// hook, the commands, the tray and window handlers and the shell's tasks reach it, the framework
// and the async runtime.

#include "framework/framework.h"
#include "mdns.h"
#include "result.h"
#include "server/runtime.h"
#include "server/server.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::desktop
{

namespace net = boost::asio;

// The target of the shell's own log events.
inline constexpr std::string_view LOG_TARGET = "tessaron_desktop_lib";

inline constexpr std::string_view APP_NAME = "Tessaron";
inline constexpr std::string_view APP_VERSION = "0.1.3";
// The application identifier: the single-instance guard and the autostart entry are named after it.
inline constexpr std::string_view APP_IDENTIFIER = "com.tessaron.shell";

// A value behind its own mutex. lock() holds the mutex for as long as the returned guard lives.
template <class T> class Guarded
{
public:
    class Lock
    {
    public:
        [[nodiscard]] T& operator*() const
        {
            return *value_;
        }
        [[nodiscard]] T* operator->() const
        {
            return value_;
        }

    private:
        friend class Guarded;
        Lock(std::mutex& mutex, T& value) : lock_{ mutex }, value_{ &value } {}

        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_{ std::move(value) } {}
    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    [[nodiscard]] Lock lock()
    {
        return Lock{ mutex_, value_ };
    }

private:
    std::mutex mutex_;
    T value_{};
};

// The running server as the shell keeps it. Releasing it releases, in this order, the reference
// to the server state, the server handle (closing the shutdown channel, so both server loops end)
// and the mDNS registration (withdrawn, waiting at most MDNS_STOP_WAIT for the responder).
struct Backend
{
    std::shared_ptr<server::ServerState> state;
    server::ServerHandle server;
    std::optional<MdnsHandle> mdns; // none when the announcement failed

    Backend(std::shared_ptr<server::ServerState> state_in, server::ServerHandle server_in,
            std::optional<MdnsHandle> mdns_in);
    Backend(Backend&&) noexcept = default;
    Backend& operator=(Backend&&) = delete;
    Backend(Backend const&) = delete;
    Backend& operator=(Backend const&) = delete;
    ~Backend();

    // The port of the address the server bound (IPv4 or IPv6 alike).
    [[nodiscard]] std::uint16_t port() const
    {
        return server.local_addr.port();
    }
};

// The tray icon and its status entry, by the ids the framework knows them by.
struct TrayHandles
{
    std::string icon = "main";
    std::string status_item = "status";
};

struct App
{
    explicit App(std::filesystem::path data_dir_in) : data_dir{ std::move(data_dir_in) } {}
    App(App const&) = delete;
    App& operator=(App const&) = delete;

    // The data folder resolved at start; never changed afterwards.
    std::filesystem::path const data_dir;
    // The running backend: empty until the first successful start, while a start runs (from
    // taking out the old backend until storing the new one) and after a failed start.
    Guarded<std::optional<Backend>> running;
    // Empty until the setup hook fills it, once.
    Guarded<std::optional<TrayHandles>> tray;
};

// Announces a server: gives the registration or the responder's error.
using Announcer = std::function<Result<MdnsHandle, MdnsError>(std::string_view server_name,
                                                              std::string_view fingerprint, std::uint16_t port)>;

// Where a backend listens and how it is announced. The program binds every IPv4 address and
// announces through the platform's responder; tests bind loopback and record the announcement.
struct NetworkSettings
{
    net::ip::address bind_address = net::ip::address_v4::any();
    Announcer announce = [](std::string_view server_name, std::string_view fingerprint, std::uint16_t port) {
        return announce_mdns(server_name, fingerprint, port);
    };
    server::ServerSettings server;
};

// The application handle. Copies are cheap and refer to the same App, framework, runtime and
// settings, which outlive every copy (in the program they are never destroyed).
class AppHandle
{
public:
    AppHandle(App& app, framework::Framework& framework, server::Runtime& runtime, NetworkSettings const& network)
        : app_{ &app }, framework_{ &framework }, runtime_{ &runtime }, network_{ &network }
    {
    }

    [[nodiscard]] App& app() const
    {
        return *app_;
    }
    [[nodiscard]] framework::Framework& framework() const
    {
        return *framework_;
    }
    [[nodiscard]] server::Runtime& runtime() const
    {
        return *runtime_;
    }
    [[nodiscard]] NetworkSettings const& network() const
    {
        return *network_;
    }

private:
    App* app_;
    framework::Framework* framework_;
    server::Runtime* runtime_;
    NetworkSettings const* network_;
};

// Runs the task on the runtime's first context, not awaited. An exception that ends it is logged
// as ERROR "task failed" {task, error}. Pass the task of a coroutine function that takes its
// arguments by value, so that its frame owns them.
void spawn_task(AppHandle const& handle, std::string_view name, net::awaitable<void> task);

} // namespace tessaron::desktop
