/*
 * Implements the update tasks on top of the blocking check from update_check.cc, which runs
 * through server::run_blocking on the runtime's blocking executor. The periodic loop and the
 * manual check reach the check, the busy test and the timer only through UpdateTaskDeps, so the
 * AppHandle overloads just build those and forward. Results become log events in the periodic loop
 * and translated message boxes in the manual path.
 */
#include "updater.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend.h"
#include "logging.h"
#include "server/runtime.h"
#include "update_platform.h"

namespace tessaron::desktop
{
namespace
{

net::awaitable<void> wait_on_timer(std::chrono::seconds duration)
{
    // The timer is bound to the coroutine's current executor, so the task resumes on the executor
    // it already runs on.
    auto timer = net::steady_timer{ co_await net::this_coro::executor, duration };
    co_await timer.async_wait(net::use_awaitable);
}

} // namespace

UpdateTaskDeps update_task_deps(AppHandle const& handle)
{
    return UpdateTaskDeps{
        .is_receiving = [handle] { return is_receiving(handle); },
        .check = [handle] { return check_and_install_update(handle); },
        .wait = wait_on_timer,
    };
}

net::awaitable<UpdateCheckResult> check_and_install_update(AppHandle handle)
{
    // The awaitables are named first throughout: g++ 12 destroys the temporaries of a co_await
    // expression twice.
    auto job = [] {
        // The job captures nothing: the configuration and the process's arguments are read when
        // the job runs, not when the task is created.
        return check_and_install_update(built_in_update_config(APP_VERSION),
                                        current_process_hand_over(platform::current_arguments()));
    };
    auto checking = server::run_blocking(handle.runtime().blocking_executor(), std::move(job));
    co_return co_await std::move(checking);
}

net::awaitable<void> run_periodic_update_check(UpdateTaskDeps deps)
{
    co_await deps.wait(UPDATE_FIRST_DELAY);
    while (true)
    {
        // While a transfer is being received the check is deferred by 600 s steps; the 21600 s
        // interval starts only after a check, so checks are at least that far apart plus the
        // check's own time.
        while (deps.is_receiving())
        {
            co_await deps.wait(UPDATE_BUSY_RETRY);
        }
        auto const result = co_await deps.check();
        // A failure is only logged; the loop carries on and tries again after the interval.
        if (!result)
        {
            log::warn(LOG_TARGET, "update check failed", { log::field("error", result.error()) });
        }
        else if (result->kind == UpdateCheckOutcome::Kind::UpToDate)
        {
            log::debug(LOG_TARGET, "no update available");
        }
        else
        {
            // Reached only if the hand-over's end_process returns.
            log::info(LOG_TARGET, "update installed", { log::field("version", result->version) });
        }
        co_await deps.wait(UPDATE_INTERVAL);
    }
}

net::awaitable<void> run_periodic_update_check(AppHandle handle)
{
    auto deps = update_task_deps(handle);
    auto periodic = run_periodic_update_check(std::move(deps));
    co_await std::move(periodic);
}

net::awaitable<UpdateMessage> manual_update_message(UpdateTaskDeps deps)
{
    // A busy backend is answered without any check being made.
    if (deps.is_receiving())
    {
        co_return UpdateMessage{ .key = "update.busy", .args = {}, .kind = framework::MessageKind::Info };
    }
    auto const result = co_await deps.check();
    if (!result)
    {
        co_return UpdateMessage{ .key = "update.failed", .args = { { "error", result.error() } },
                                 .kind = framework::MessageKind::Error };
    }
    if (result->kind == UpdateCheckOutcome::Kind::UpToDate)
    {
        // The outcome's version is empty for UpToDate, so the compiled-in version is reported
        // instead.
        co_return UpdateMessage{ .key = "update.up_to_date", .args = { { "version", std::string{ APP_VERSION } } },
                                 .kind = framework::MessageKind::Info };
    }
    co_return UpdateMessage{ .key = "update.installing", .args = { { "version", result->version } },
                             .kind = framework::MessageKind::Info };
}

std::string update_message_text(UpdateMessage const& message, Language language)
{
    auto args = std::vector<TranslationArg>{};
    // The name and value pairs are copied into TranslationArg so translate_args can fill the key's
    // placeholders.
    for (auto const& [name, value] : message.args)
    {
        args.emplace_back(name, value);
    }
    return translate_args(message.key, args, language);
}

net::awaitable<void> run_manual_update(AppHandle handle)
{
    auto deps = update_task_deps(handle);
    auto asking = manual_update_message(std::move(deps));
    auto const message = co_await std::move(asking);
    // The box's title is APP_NAME and its text is rendered in the current UI language at the time
    // the check finishes.
    handle.framework().message_box(std::string{ APP_NAME }, update_message_text(message, ui_language()), message.kind);
}

} // namespace tessaron::desktop
