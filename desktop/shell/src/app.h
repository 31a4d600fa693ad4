#pragma once

// The desktop shell's state, one per process, and the application handle through which the setup
// hook, the commands, the tray and window handlers and the shell's tasks reach it, the framework
// and the async runtime.

#include "framework/framework.h"
#include "server/backend.h"
#include "server/runtime.h"
#include "status.h"
#include "turns.h"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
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

// The running server as the shell keeps it: the server state, the server handle and the mDNS
// registration, released in that order (the server library's record).
using Backend = server::Backend;

// The tray icon and its status entry, by the ids the framework knows them by.
struct TrayHandles
{
    std::string icon = "main";
    std::string status_item = "status";
};

// What the tray shows beside the server's status: the last status applied and, while the data
// folder takes no new file (a full or read-only disk), the I/O error's text.
struct ShownStatus
{
    Status last = Status{ Status::Starting{} };
    std::optional<std::string> data_dir_problem;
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
    // One backend start at a time, from taking out the old backend to storing the new one: a
    // start that comes while another runs waits for it. Taken before `running`, never while
    // holding it.
    Turns starts;
    // One settings change at a time (the wizard's confirmation, the folder-layout switch with its
    // re-sort): each waits for the one before it. Taken before `starts`.
    Turns settings;
    // Never held together with `tray`.
    Guarded<ShownStatus> shown;
};

// The application handle. Copies are cheap and refer to the same App, framework, runtime and
// backend options, which outlive every copy (in the program they are never destroyed). The
// options say where a backend listens and whether it announces itself: the program binds every
// IPv4 address and announces by mDNS; tests bind loopback and announce nothing.
class AppHandle
{
public:
    AppHandle(App& app, framework::Framework& framework, server::Runtime& runtime,
              server::BackendOptions const& backend_options)
        : app_{ &app }, framework_{ &framework }, runtime_{ &runtime }, backend_options_{ &backend_options }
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
    [[nodiscard]] server::BackendOptions const& backend_options() const
    {
        return *backend_options_;
    }

private:
    App* app_;
    framework::Framework* framework_;
    server::Runtime* runtime_;
    server::BackendOptions const* backend_options_;
};

// Runs the task on the runtime's first context, not awaited. An exception that ends it is logged
// as ERROR "task failed" {task, error}. Pass the task of a coroutine function that takes its
// arguments by value, so that its frame owns them.
void spawn_task(AppHandle const& handle, std::string_view name, net::awaitable<void> task);

} // namespace tessaron::desktop
