/*
 * Keeps the tray icon, its menu and the pages in step with the server's status, and watches
 * whether the data folder can be written. Every status change goes through set_status or
 * set_status_if, which run apply_status on the main thread, posting to it from other threads.
 * apply_status stores the status as received in app.shown, passes it through shown_status, and
 * writes the result to the tray and to every page. The data folder's problem also lives in
 * app.shown: note_data_dir_problem changes it and shows the stored status again, so the error
 * override appears or lifts at once. setup_app builds the tray before it stores the handles,
 * starts the background tasks and then decides between the wizard and the backend.
 */
#include "tray.h"

#include "backend.h"
#include "commands.h"
#include "config.h"
#include "files.h"
#include "logging.h"
#include "unicode.h"
#include "update/updater.h"
#include "windows.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace tessaron::desktop
{

namespace
{

// Merges several lambdas into one visitor for std::visit, so each status alternative gets its own
// lambda and the compiler rejects a visit that leaves one out.
template <class... F> struct Overloaded : F...
{
    using F::operator()...;
};
// Deduction guide that lets Overloaded{...} take its base types from the lambdas it is given.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Status changes from the forwarding tasks reach the tray through the main thread's queue, so they
// are applied in the order they were made.
void apply_status(AppHandle const& handle, Status const& received)
{
    auto& framework = handle.framework();
    // The status is stored as received, before any data-folder override, so note_data_dir_problem
    // can show it again later. The guard is a temporary, released at the end of this statement,
    // before shown_status locks shown again.
    handle.app().shown.lock()->last = received;
    auto const status = shown_status(handle.app(), received);
    {
        // The tray slot stays empty until setup_app stores the handles, so a status set before
        // then reaches only the pages.
        auto tray = handle.app().tray.lock();
        if (*tray)
        {
            // Status line, tooltip and icon are all derived from the overridden status; their
            // failures are ignored so the pages still get the event.
            auto const text = status_text(status);
            (void)framework.set_menu_item_text((*tray)->status_item, text);
            (void)framework.set_tray_tooltip(tray_tooltip(text));
            (void)framework.set_tray_icon(status_icon(status));
        }
    }
    (void)framework.emit_to_all("status", status_to_json(status));
}

// Suspends the calling coroutine for `duration` on a steady timer bound to its own executor; the
// timer lives in the coroutine frame.
net::awaitable<void> wait_for(std::chrono::seconds duration)
{
    auto timer = net::steady_timer{ co_await net::this_coro::executor, duration };
    co_await timer.async_wait(net::use_awaitable);
}

} // namespace

Status shown_status(App& app, Status const& status)
{
    // Only a copy of the problem is taken, so the lock is not held while the text is translated.
    auto const problem = app.shown.lock()->data_dir_problem;
    auto const quiet =
        std::holds_alternative<Status::Starting>(status.value) || std::holds_alternative<Status::Ready>(status.value);
    // Receiving and Error pass through unchanged; e.g. a Ready status with the problem "No space
    // left on device" becomes an Error whose message names the folder and that text.
    if (!problem || !quiet)
    {
        return status;
    }
    // The folder path is turned into valid UTF-8 because a path's bytes need not be UTF-8 and the
    // text goes into the tray and JSON.
    return Status{ Status::Error{ translate_args(
        "error.data_dir", { { "path", unicode::to_valid_utf8(app.data_dir.string()) }, { "error", *problem } }) } };
}

std::optional<std::string> data_dir_problem(std::filesystem::path const& data_dir)
{
    auto const probe = data_dir / "write-probe.tmp";
    // Immediately-invoked lambda that stops at the first failing step (create, append, close) and
    // returns that step's error.
    auto written = [&]() -> IoResult<void>
    {
        auto file = AppendFile::create(probe);
        if (!file)
        {
            return Unexpected{ std::move(file.error()) };
        }
        if (auto appended = file->append("ok"); !appended)
        {
            return appended;
        }
        return file->close();
    }();
    // Removal uses the error_code overload so it never throws; it runs after success and failure
    // alike, and its own failure does not change the result.
    auto ec = std::error_code{};
    std::filesystem::remove(probe, ec);
    if (written)
    {
        return std::nullopt;
    }
    return written.error().text;
}

void note_data_dir_problem(AppHandle const& handle, std::optional<std::string> problem)
{
    // The stored status is copied while the lock is held and shown only after the lock is
    // released, because set_status may run apply_status at once, which locks shown again.
    auto last = Status{};
    {
        auto shown = handle.app().shown.lock();
        // An unchanged state returns without logging or redrawing, so the watch loop logs only
        // transitions; a different error text counts as a change.
        if (shown->data_dir_problem == problem)
        {
            return;
        }
        shown->data_dir_problem = problem;
        last = shown->last;
    }
    auto const path = unicode::to_valid_utf8(handle.app().data_dir.string());
    if (problem)
    {
        log::error(LOG_TARGET, "data folder cannot be written",
                   { log::field("path", path), log::field("error", *problem) });
    }
    else
    {
        log::info(LOG_TARGET, "data folder writable again", { log::field("path", path) });
    }
    // Shows the stored status again so shown_status applies or lifts the override; off the main
    // thread this is posted like any other status.
    set_status(handle, std::move(last));
}

net::awaitable<void> watch_data_dir(AppHandle handle)
{
    while (true)
    {
        // The wait is chosen from the state before waiting: 5 seconds while the folder has a
        // problem, otherwise 60 seconds.
        auto const troubled = handle.app().shown.lock()->data_dir_problem.has_value();
        auto waiting = wait_for(troubled ? DATA_DIR_RETRY : DATA_DIR_INTERVAL);
        co_await std::move(waiting);
        // Each probe runs after its wait, because setup_app has already probed once before it
        // spawns this task.
        note_data_dir_problem(handle, data_dir_problem(handle.app().data_dir));
    }
}

Rgb status_colour(Status const& status)
{
    return std::visit(Overloaded{
                          [](Status::Starting const&) { return Rgb{ 140, 140, 140 }; },
                          [](Status::Ready const&) { return Rgb{ 31, 138, 112 }; },
                          [](Status::Receiving const&) { return Rgb{ 38, 110, 200 }; },
                          [](Status::Error const&) { return Rgb{ 200, 48, 48 }; },
                      },
                      status.value);
}

std::string status_text(Status const& status, Language language)
{
    return std::visit(
        Overloaded{
            [&](Status::Starting const&) { return translate("status.starting", language); },
            [&](Status::Ready const&) { return translate("status.ready", language); },
            [&](Status::Receiving const& r) {
                // The percent is printed as a whole number through an unsigned conversion before
                // it fills the {percent} placeholder.
                auto const percent = std::to_string(static_cast<unsigned>(r.percent));
                return translate_args("status.receiving", { { "device", r.device }, { "percent", percent } }, language);
            },
            [&](Status::Error const& e) { return translate_args("status.error", { { "message", e.message } }, language); },
        },
        status.value);
}

std::string status_text(Status const& status)
{
    // The first call in the process decides the UI language; later calls reuse that decision.
    return status_text(status, ui_language());
}

std::string tray_tooltip(std::string_view status_line)
{
    // The separator is an en dash (U+2013) with a space on each side.
    return std::string{ APP_NAME } + " \u2013 " + std::string{ status_line };
}

framework::RgbaImage status_icon(Status const& status)
{
    auto const colour = status_colour(status);
    // The pixels start empty and are reserved for 32 × 32 × 4 = 4096 bytes, then filled row by row
    // as R, G, B, A.
    auto image = framework::RgbaImage{ STATUS_ICON_SIZE, STATUS_ICON_SIZE, {} };
    image.pixels.reserve(STATUS_ICON_SIZE * STATUS_ICON_SIZE * 4);
    for (auto y = 0; y < STATUS_ICON_SIZE; ++y)
    {
        for (auto x = 0; x < STATUS_ICON_SIZE; ++x)
        {
            // 15.5 is the centre of a 32-pixel grid; with radius 15 and a one-pixel edge, d ≤ 14
            // is opaque, d ≥ 15 transparent, and d = 14.5 gives alpha 127 after truncation.
            float const dx = static_cast<float>(x) - 15.5f;
            float const dy = static_cast<float>(y) - 15.5f;
            float const d = std::sqrt(dx * dx + dy * dy);
            float const a = std::clamp(15.0f - d, 0.0f, 1.0f);
            float const alpha = std::clamp(a * 255.0f, 0.0f, 255.0f);
            image.pixels.push_back(colour.red);
            image.pixels.push_back(colour.green);
            image.pixels.push_back(colour.blue);
            image.pixels.push_back(static_cast<std::uint8_t>(alpha));
        }
    }
    return image;
}

std::vector<framework::MenuItem> tray_menu()
{
    return tray_menu(ui_language());
}

std::vector<framework::MenuItem> tray_menu(Language language)
{
    auto const separator = framework::MenuItem{ .id = {}, .text = {}, .enabled = true, .separator = true };
    // The status entry starts with the starting text; apply_status later rewrites it through the
    // stored status_item handle.
    return {
        { .id = "status", .text = translate("status.starting", language), .enabled = false, .separator = false },
        separator,
        { .id = "pair", .text = translate("menu.pair", language), .enabled = true, .separator = false },
        { .id = "open", .text = translate("menu.open", language), .enabled = true, .separator = false },
        separator,
        { .id = "version",
          .text = translate_args("menu.version", { { "version", APP_VERSION } }, language),
          .enabled = false,
          .separator = false },
        { .id = "update", .text = translate("menu.update", language), .enabled = true, .separator = false },
        separator,
        { .id = "quit", .text = translate("menu.quit", language), .enabled = true, .separator = false },
    };
}

framework::Status setup_app(AppHandle const& handle)
{
    auto& framework = handle.framework();
    // The handles are kept local until create_tray succeeds, so a failed build leaves the tray
    // slot empty and apply_status skips the tray.
    auto const handles = TrayHandles{};
    auto built = framework.create_tray(framework::TraySpec{
        .id = handles.icon,
        .icon = status_icon(Status{ Status::Starting{} }),
        .tooltip = std::string{ APP_NAME },
        .menu = tray_menu(),
        .on_menu = [handle](std::string const& item_id) { on_tray_menu_event(handle, item_id); },
    });
    // A tray failure is returned before any task is spawned or the config is read.
    if (!built)
    {
        return built;
    }
    {
        auto tray = handle.app().tray.lock();
        *tray = handles;
    }
    // The periodic update check runs whatever the config says, even while the wizard is open.
    spawn_task(handle, "run_periodic_update_check", run_periodic_update_check(handle));
    // A full or read-only data folder is shown at once, whatever the start does next.
    note_data_dir_problem(handle, data_dir_problem(handle.app().data_dir));
    spawn_task(handle, "watch_data_dir", watch_data_dir(handle));

    auto config = load_config(config_path(handle.app().data_dir));
    // An unreadable config is treated like a missing one after logging: the wizard opens again.
    if (!config)
    {
        log::error(LOG_TARGET, "config unreadable, restarting wizard", { log::field("error", config.error().text) });
        // Whether the wizard could open becomes setup's own result.
        return open_wizard(handle);
    }
    if (!*config)
    {
        return open_wizard(handle);
    }
    // A failed backend start does not fail setup; it is only shown as the error status, and setup
    // still returns success.
    if (auto started = start_backend(handle, std::move(**config)); !started)
    {
        auto const text = backend_start_error_text(started.error());
        log::error(LOG_TARGET, "backend start failed", { log::field("error", text) });
        show_start_failure(handle, text);
    }
    return {};
}

void set_status(AppHandle const& handle, Status status)
{
    set_status_if(handle, std::move(status), {});
}

void set_status_if(AppHandle const& handle, Status status, std::function<bool()> applies)
{
    // The lambda owns copies of the handle, the status and the predicate, so it stays valid after
    // being posted; the predicate is checked only on the main thread, just before the status is
    // shown.
    auto apply = [handle, status = std::move(status), applies = std::move(applies)]
    {
        if (!applies || applies())
        {
            apply_status(handle, status);
        }
    };
    // Posted work keeps the order of the calls; on the main thread the status is applied at once,
    // without posting.
    if (!handle.framework().on_main_thread())
    {
        handle.framework().post(std::move(apply));
        return;
    }
    apply();
}

void show_start_failure(AppHandle const& handle, std::string const& text)
{
    set_status(handle, Status{ Status::Error{ translate_args("error.server_start", { { "error", text } }) } });
}

void on_tray_menu_event(AppHandle const& handle, std::string const& item_id)
{
    if (item_id == "pair")
    {
        open_pairing_window(handle);
    }
    else if (item_id == "open")
    {
        // A folder that cannot be opened is only logged; nothing is shown to the user.
        if (auto opened = open_target_folder(handle); !opened)
        {
            log::warn(LOG_TARGET, "open folder failed", { log::field("error", opened.error()) });
        }
    }
    else if (item_id == "update")
    {
        // The update runs as a task, so the menu handler returns at once.
        spawn_task(handle, "run_manual_update", run_manual_update(handle));
    }
    else if (item_id == "quit")
    {
        handle.framework().exit(0);
    }
}

} // namespace tessaron::desktop
