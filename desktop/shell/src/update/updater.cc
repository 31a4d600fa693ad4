/*
 * Runs update checks off the event loop and shares each one between its callers.
 * SharedUpdateCheck::run starts the job on a detached thread only when no check of that kind is in
 * flight. The first caller and any that arrive meanwhile all wait on the same InFlight, which
 * stores the result once and posts it to each waiter's executor. The periodic task and the manual
 * menu entry reach the check through UpdateTaskDeps, which also supplies the busy test and the
 * timer.
 */
#include "update/updater.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend.h"
#include "logging.h"
#include "update/update_platform.h"
#include "update/update_text.h"

namespace tessaron::desktop
{
namespace
{

net::awaitable<void> wait_on_timer(std::chrono::seconds duration)
{
    auto timer = net::steady_timer{ co_await net::this_coro::executor, duration };
    co_await timer.async_wait(net::use_awaitable);
}

} // namespace

// Shared by one check's thread and its waiters: `result` is set once under `mutex`, and `waiters`
// holds the callbacks registered before that.
struct SharedUpdateCheck::InFlight
{
    std::mutex mutex;
    std::optional<UpdateCheckResult> result;
    std::vector<std::function<void(UpdateCheckResult)>> waiters;

    void finish(UpdateCheckResult const& outcome)
    {
        // Callbacks are taken out under the lock and run outside it, so none runs while `mutex` is
        // held.
        auto waiting = std::vector<std::function<void(UpdateCheckResult)>>{};
        {
            auto const lock = std::lock_guard{ mutex };
            result = outcome;
            waiting.swap(waiters);
        }
        for (auto& waiter : waiting)
        {
            waiter(outcome);
        }
    }

    // Resumes the caller on its own executor with the result.
    net::awaitable<UpdateCheckResult> wait(std::shared_ptr<InFlight> self)
    {
        auto initiate = [self](auto handler) {
            using Handler = decltype(handler);
            // The handler may be move-only while std::function needs a copyable callable, hence
            // the shared_ptr.
            auto held = std::make_shared<Handler>(std::move(handler));
            auto deliver = [held](UpdateCheckResult outcome) {
                auto executor = net::get_associated_executor(*held);
                // Posting to the handler's executor makes the caller resume there, not on the
                // check's thread.
                net::post(executor, [held, outcome = std::move(outcome)]() mutable { std::move (*held)(std::move(outcome)); });
            };
            // Testing `result` and registering happen under the lock `finish` takes, so each
            // waiter either sees the result or is in the list `finish` swaps out.
            auto lock = std::unique_lock{ self->mutex };
            if (self->result)
            {
                auto outcome = *self->result;
                lock.unlock();
                deliver(std::move(outcome));
                return;
            }
            self->waiters.emplace_back(std::move(deliver));
        };
        auto waiting = net::async_initiate<decltype(net::use_awaitable), void(UpdateCheckResult)>(std::move(initiate),
                                                                                                   net::use_awaitable);
        co_return co_await std::move(waiting);
    }
};

net::awaitable<UpdateCheckResult> SharedUpdateCheck::run(std::function<UpdateCheckResult()> job)
{
    auto flight = std::shared_ptr<InFlight>{};
    auto start = false;
    {
        auto const lock = std::lock_guard{ mutex_ };
        // A caller arriving while a check runs joins it, and its own `job` is dropped without
        // running.
        if (!running_)
        {
            running_ = std::make_shared<InFlight>();
            start = true;
        }
        flight = running_;
    }
    if (start)
    {
        // The thread captures `this`, so the SharedUpdateCheck must outlive it.
        std::thread{ [this, flight, job = std::move(job)] {
            auto outcome = UpdateCheckResult{ UpdateCheckOutcome{} };
            try
            {
                outcome = job();
            }
            catch (std::exception const& e)
            {
                // Exceptions become error results, so `finish` is always reached and no waiter is
                // left waiting.
                outcome = Unexpected{ std::string{ "the update check failed: " } + e.what() };
            }
            catch (...)
            {
                outcome = Unexpected{ std::string{ "the update check failed" } };
            }
            {
                auto const lock = std::lock_guard{ mutex_ };
                // Cleared before `finish`: a call from then on starts a new check instead of
                // joining one that is finishing.
                running_.reset();
            }
            flight->finish(outcome);
        } }.detach();
    }
    auto waiting = flight->wait(flight);
    co_return co_await std::move(waiting);
}

UpdateTaskDeps update_task_deps(AppHandle const& handle, UpdateCheckKind kind)
{
    return UpdateTaskDeps{
        .is_receiving = [handle] { return is_receiving(handle); },
        .check = [handle, kind] { return check_and_install_update(handle, kind); },
        .wait = wait_on_timer,
    };
}

net::awaitable<UpdateCheckResult> check_and_install_update(AppHandle handle, UpdateCheckKind kind)
{
    // One of each kind at a time; never destroyed, as the checks' threads may outlive everything else.
    static auto* const periodic = new SharedUpdateCheck{};
    static auto* const manual = new SharedUpdateCheck{};
    auto job = [data_dir = handle.app().data_dir, kind]() -> UpdateCheckResult {
        auto config = built_in_update_config(APP_VERSION);
        // Called for both kinds, but only a periodic check skips the version it returns; a manual
        // check offers it again.
        auto const skipped = remember_failed_install(data_dir);
        if (kind == UpdateCheckKind::Periodic)
        {
            config.skipped_version = skipped;
        }
        auto result =
            check_and_install_update(config, current_process_hand_over(platform::current_arguments(), data_dir));
        if (!result)
        {
            // The text goes into a message box and the log as it is.
            return Unexpected{ shown_message(result.error()) };
        }
        return result;
    };
    // The awaitables are named first throughout: g++ 12 destroys the temporaries of a co_await
    // expression twice.
    auto checking = (kind == UpdateCheckKind::Periodic ? periodic : manual)->run(std::move(job));
    co_return co_await std::move(checking);
}

net::awaitable<void> run_periodic_update_check(UpdateTaskDeps deps)
{
    co_await deps.wait(UPDATE_FIRST_DELAY);
    while (true)
    {
        // While the app is receiving, the check is put off in steps of UPDATE_BUSY_RETRY.
        while (deps.is_receiving())
        {
            co_await deps.wait(UPDATE_BUSY_RETRY);
        }
        auto const result = co_await deps.check();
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
            log::info(LOG_TARGET, "update installed", { log::field("version", shown_text(result->version)) });
        }
        co_await deps.wait(UPDATE_INTERVAL);
    }
}

net::awaitable<void> run_periodic_update_check(AppHandle handle)
{
    auto deps = update_task_deps(handle, UpdateCheckKind::Periodic);
    auto periodic = run_periodic_update_check(std::move(deps));
    co_await std::move(periodic);
}

net::awaitable<UpdateMessage> manual_update_message(UpdateTaskDeps deps)
{
    // A busy app gets the busy message without any check being run.
    if (deps.is_receiving())
    {
        co_return UpdateMessage{ .key = "update.busy", .args = {}, .kind = framework::MessageKind::Info };
    }
    auto const result = co_await deps.check();
    if (!result)
    {
        // The error text was already shortened by shown_message in the job.
        co_return UpdateMessage{ .key = "update.failed", .args = { { "error", result.error() } },
                                 .kind = framework::MessageKind::Error };
    }
    if (result->kind == UpdateCheckOutcome::Kind::UpToDate)
    {
        co_return UpdateMessage{ .key = "update.up_to_date", .args = { { "version", std::string{ APP_VERSION } } },
                                 .kind = framework::MessageKind::Info };
    }
    co_return UpdateMessage{ .key = "update.installing",
                             .args = { { "version", shown_text(result->version) } },
                             .kind = framework::MessageKind::Info };
}

std::string update_message_text(UpdateMessage const& message, Language language)
{
    auto args = std::vector<TranslationArg>{};
    for (auto const& [name, value] : message.args)
    {
        // Copied into the TranslationArg form translate_args takes.
        args.emplace_back(name, value);
    }
    return translate_args(message.key, args, language);
}

net::awaitable<void> run_manual_update(AppHandle handle)
{
    // One box per check, however often the entry is chosen while it runs.
    static auto running = std::atomic<bool>{ false };
    // exchange returns the old value, so only the call that flips it from false goes on; the
    // others return without a box.
    if (running.exchange(true))
    {
        co_return;
    }
    struct Done
    {
        ~Done()
        {
            // Runs on every way out, including an exception or the coroutine being destroyed while
            // suspended, so the flag never stays set.
            running = false;
        }
    } const done;
    auto deps = update_task_deps(handle, UpdateCheckKind::Manual);
    auto asking = manual_update_message(std::move(deps));
    auto const message = co_await std::move(asking);
    handle.framework().message_box(std::string{ APP_NAME }, update_message_text(message, ui_language()), message.kind);
}

} // namespace tessaron::desktop
