#pragma once

// The self-update's two tasks: the periodic check started with the tray and the check that the
// tray's "update" entry asks for, answered with a message box. The check itself is in update_check.h.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app.h"
#include "result.h"
#include "translations.h"
#include "update/update_check.h"

namespace tessaron::desktop
{

inline constexpr auto UPDATE_FIRST_DELAY = std::chrono::seconds{ 90 };
inline constexpr auto UPDATE_BUSY_RETRY = std::chrono::seconds{ 600 };
inline constexpr auto UPDATE_INTERVAL = std::chrono::seconds{ 21600 };

using UpdateCheckResult = Result<UpdateCheckOutcome, std::string>;

// What the two tasks use of the program: the program's come from the application handle
// (update_task_deps); tests hand in their own clock and check.
struct UpdateTaskDeps
{
    std::function<bool()> is_receiving;
    std::function<net::awaitable<UpdateCheckResult>()> check;
    // Resumes the task once the time has passed (relative to now).
    std::function<net::awaitable<void>(std::chrono::seconds)> wait;
};

// A check that its callers share: while one runs, a further caller waits for that one's result
// instead of starting another. The job runs on a thread of its own, never on the runtime's
// threads, so a slow update server holds no worker and no blocking-pool thread of the server.
class SharedUpdateCheck
{
public:
    [[nodiscard]] net::awaitable<UpdateCheckResult> run(std::function<UpdateCheckResult()> job);

private:
    struct InFlight;
    std::mutex mutex_;
    std::shared_ptr<InFlight> running_;
};

enum class UpdateCheckKind
{
    Periodic, // does not offer a version whose installation was declined or failed
    Manual,   // offers every newer version
};

// The program's: is_receiving of the backend, check_and_install_update shared among the checks of
// its kind, and timers on the task's executor.
[[nodiscard]] UpdateTaskDeps update_task_deps(AppHandle const& handle, UpdateCheckKind kind);

// One check with the built-in configuration and this process's hand-over (its executable and
// current arguments, then an immediate exit with code 0): no newer version or a failure text (cut
// to UPDATE_MESSAGE_MAX_CHARS characters, update_text.h); after the installer has started it does
// not return. First takes the installer's record of a declined or failed installation
// (remember_failed_install). Runs on a thread of the updater's own; a check of the same kind that
// is running already is shared.
[[nodiscard]] net::awaitable<UpdateCheckResult> check_and_install_update(AppHandle handle, UpdateCheckKind kind);

// Waits UPDATE_FIRST_DELAY, then for ever: waits UPDATE_BUSY_RETRY while a transfer is being
// received, checks (WARN "update check failed" {error} on failure, DEBUG "no update available"
// without a newer version), and waits UPDATE_INTERVAL. Never ends.
[[nodiscard]] net::awaitable<void> run_periodic_update_check(UpdateTaskDeps deps);
[[nodiscard]] net::awaitable<void> run_periodic_update_check(AppHandle handle);

// A message of the manual check: a key of the translation table, its placeholders and the box's kind.
struct UpdateMessage
{
    std::string key;
    std::vector<std::pair<std::string, std::string>> args;
    framework::MessageKind kind = framework::MessageKind::Info;
};

// The manual check: update.busy (information, no check made) while a transfer is being received;
// otherwise the check's update.failed {error} (error) or update.up_to_date {version} (information),
// or update.installing {version} should the installer's start return.
[[nodiscard]] net::awaitable<UpdateMessage> manual_update_message(UpdateTaskDeps deps);

// The message's text in the language.
[[nodiscard]] std::string update_message_text(UpdateMessage const& message, Language language);

// The manual check answered with a message box titled "Tessaron", in the UI language, handed to
// the framework without waiting for the user. While one runs, a further call does nothing: the
// running check's one box answers every click. Writes no log event of its own.
[[nodiscard]] net::awaitable<void> run_manual_update(AppHandle handle);

} // namespace tessaron::desktop
