/*
 * Implements framework::Framework for the shell's tests without any windowing. Every call updates
 * plain maps and lists under one mutex, and many calls also append a text to calls_ so tests can
 * check the order of requests. Tests drive the other direction through close_window, window_event
 * and choose, which invoke the handlers the shell registered, and read results through getters
 * that return copies. Setting a field of failures makes the matching calls return that text as an
 * error.
 */
#pragma once

// A stand-in for the application framework that records what the shell asks of it: windows by
// label with their event handlers, the tray with its icon, tooltip and entry texts, events sent
// to the pages, message boxes, opened folders, autostart and exit requests. Jobs posted to the
// main thread wait in a queue until the test runs them (run_posted, pump_until) on the thread
// that made the stand-in, which counts as the main thread.

#include "framework/framework.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaron::desktop::testing
{

class RecordingFramework final : public framework::Framework
{
public:
    // What create_window was given; close_window and window_event call the stored handler.
    struct Window
    {
        framework::WindowSpec spec;
        framework::WindowEventHandler on_event;
    };

    struct Emitted
    {
        std::string event;
        framework::Json payload;
    };

    // The kind defaults to Info.
    struct MessageBox
    {
        std::string title;
        std::string text;
        framework::MessageKind kind = framework::MessageKind::Info;
    };

    // Failures to hand back, as the real framework would.
    struct Failures
    {
        std::optional<std::string> create_window; // every window creation fails with this text
        // Each failure is checked after the call is recorded but before anything is stored, so a
        // failing call shows in calls() and changes nothing else.
        std::optional<std::string> create_tray;
        std::optional<std::string> autostart;
        std::optional<std::string> open_folder;
        std::optional<std::string> tray_updates; // set_tray_icon, set_tray_tooltip, set_menu_item_text
    };

    // on_main_thread compares against the constructing thread, so posted jobs see themselves on
    // the main thread only when run_posted or pump_until runs there.
    RecordingFramework() : main_thread_{ std::this_thread::get_id() } {}

    // Read by the calls without taking mutex_.
    Failures failures;
    // Called at each enable_autostart, before its answer: a backend start has just stored its backend.
    std::function<void()> on_enable_autostart;

    // Main loop and threads.

    void post(std::function<void()> job) override
    {
        {
            // The job is only queued, and nothing runs it until run_posted. Notifying after the
            // lock is released lets a waiting pump_until take the lock at once.
            auto const lock = std::lock_guard{ mutex_ };
            posted_.push_back(std::move(job));
        }
        changed_.notify_all();
    }

    // Only records the code; nothing stops, so the shell's code after exit keeps running.
    void exit(int code) override
    {
        record("exit " + std::to_string(code));
        auto const lock = std::lock_guard{ mutex_ };
        exit_codes_.push_back(code);
    }

    [[nodiscard]] bool on_main_thread() const override
    {
        return std::this_thread::get_id() == main_thread_;
    }

    // Windows.

    [[nodiscard]] bool window_exists(std::string_view label) const override
    {
        auto const lock = std::lock_guard{ mutex_ };
        return windows_.contains(std::string{ label });
    }

    // Refuses a label that already exists, and refuses every window while failures.create_window
    // is set. The spec and handler are stored by value.
    framework::Status create_window(framework::WindowSpec const& spec, framework::WindowEventHandler on_event) override
    {
        record("create_window " + spec.label);
        if (failures.create_window)
        {
            return std::unexpected{ *failures.create_window };
        }
        auto const lock = std::lock_guard{ mutex_ };
        if (windows_.contains(spec.label))
        {
            return std::unexpected{ "a window labelled " + spec.label + " already exists" };
        }
        windows_.emplace(spec.label, Window{ spec, std::move(on_event) });
        return {};
    }

    // show, unminimize and focus only check that the label exists, and record the call either way.
    framework::Status show_window(std::string_view label) override
    {
        return window_call("show_window", label);
    }
    framework::Status unminimize_window(std::string_view label) override
    {
        return window_call("unminimize_window", label);
    }
    framework::Status focus_window(std::string_view label) override
    {
        return window_call("focus_window", label);
    }

    // The user closes the window: a close request, then its destruction, as the framework reports them.
    void close_window(std::string const& label)
    {
        // The handler is copied out under the lock and called without it, so it can call back into
        // this object without deadlocking on the non-recursive mutex. The window is erased between
        // the two events: during CloseRequested it still exists, during Destroyed it is gone. An
        // unknown label does nothing.
        auto handler = framework::WindowEventHandler{};
        {
            auto const lock = std::lock_guard{ mutex_ };
            auto const it = windows_.find(label);
            if (it == windows_.end())
            {
                return;
            }
            handler = it->second.on_event;
        }
        if (handler)
        {
            handler({ label, framework::WindowEventKind::CloseRequested });
        }
        {
            auto const lock = std::lock_guard{ mutex_ };
            windows_.erase(label);
        }
        if (handler)
        {
            handler({ label, framework::WindowEventKind::Destroyed });
        }
    }

    // Sends any event to the window's handler.
    void window_event(std::string const& label, framework::WindowEventKind kind)
    {
        // An unknown label or an empty handler is ignored. The window is never removed here, even
        // for Destroyed.
        auto handler = framework::WindowEventHandler{};
        {
            auto const lock = std::lock_guard{ mutex_ };
            if (auto const it = windows_.find(label); it != windows_.end())
            {
                handler = it->second.on_event;
            }
        }
        if (handler)
        {
            handler({ label, kind });
        }
    }

    // Returns a copy, so later changes do not show in it.
    [[nodiscard]] std::optional<Window> window(std::string const& label) const
    {
        auto const lock = std::lock_guard{ mutex_ };
        auto const it = windows_.find(label);
        return it == windows_.end() ? std::nullopt : std::optional<Window>{ it->second };
    }

    // Events to pages.

    framework::Status emit_to_all(std::string_view event, framework::Json payload) override
    {
        {
            auto const lock = std::lock_guard{ mutex_ };
            emitted_.push_back({ std::string{ event }, std::move(payload) });
        }
        changed_.notify_all();
        return {};
    }

    // Only entries whose name equals the event exactly, in the order sent.
    [[nodiscard]] std::vector<Emitted> emitted(std::string_view event) const
    {
        auto const lock = std::lock_guard{ mutex_ };
        auto out = std::vector<Emitted>{};
        for (auto const& e : emitted_)
        {
            if (e.event == event)
            {
                out.push_back(e);
            }
        }
        return out;
    }

    // Tray.

    framework::Status create_tray(framework::TraySpec spec) override
    {
        // Menu texts are merged into item_texts_ rather than replacing it, and separators are
        // skipped. The tooltip and icon are copied before spec is moved into tray_.
        record("create_tray " + spec.id);
        if (failures.create_tray)
        {
            return std::unexpected{ *failures.create_tray };
        }
        auto const lock = std::lock_guard{ mutex_ };
        for (auto const& item : spec.menu)
        {
            if (!item.separator)
            {
                item_texts_[item.id] = item.text;
            }
        }
        tooltip_ = spec.tooltip;
        icon_ = spec.icon;
        tray_ = std::move(spec);
        return {};
    }

    framework::Status set_tray_icon(framework::RgbaImage const& icon) override
    {
        record("set_tray_icon");
        // On failure the icon stays as it was; the call is recorded either way.
        if (failures.tray_updates)
        {
            return std::unexpected{ *failures.tray_updates };
        }
        auto const lock = std::lock_guard{ mutex_ };
        icon_ = icon;
        return {};
    }

    framework::Status set_tray_tooltip(std::string_view tooltip) override
    {
        record("set_tray_tooltip");
        if (failures.tray_updates)
        {
            return std::unexpected{ *failures.tray_updates };
        }
        auto const lock = std::lock_guard{ mutex_ };
        tooltip_ = std::string{ tooltip };
        return {};
    }

    framework::Status set_menu_item_text(std::string_view item_id, std::string_view text) override
    {
        // Any id is accepted, even one not in the menu, and item_text then returns the new text.
        record("set_menu_item_text " + std::string{ item_id });
        if (failures.tray_updates)
        {
            return std::unexpected{ *failures.tray_updates };
        }
        auto const lock = std::lock_guard{ mutex_ };
        item_texts_[std::string{ item_id }] = std::string{ text };
        return {};
    }

    // The tray as built, if it was.
    [[nodiscard]] std::optional<framework::TraySpec> tray() const
    {
        auto const lock = std::lock_guard{ mutex_ };
        return tray_;
    }
    [[nodiscard]] std::string tooltip() const
    {
        auto const lock = std::lock_guard{ mutex_ };
        return tooltip_;
    }
    [[nodiscard]] framework::RgbaImage icon() const
    {
        auto const lock = std::lock_guard{ mutex_ };
        return icon_;
    }
    [[nodiscard]] std::string item_text(std::string const& id) const
    {
        auto const lock = std::lock_guard{ mutex_ };
        auto const it = item_texts_.find(id);
        // An id never given a text reads as empty, the same as an entry whose text is empty.
        return it == item_texts_.end() ? std::string{} : it->second;
    }

    // The user chooses a tray menu entry; like the real tray, a disabled entry does nothing.
    void choose(std::string const& item_id)
    {
        // The handler is called only when some enabled, non-separator entry has this id, and any
        // such entry is enough when ids repeat. It runs outside the lock, so it may call tray
        // updates.
        auto handler = framework::MenuHandler{};
        {
            auto const lock = std::lock_guard{ mutex_ };
            if (!tray_)
            {
                return;
            }
            for (auto const& item : tray_->menu)
            {
                if (item.id == item_id && item.enabled && !item.separator)
                {
                    handler = tray_->on_menu;
                }
            }
        }
        if (handler)
        {
            handler(item_id);
        }
    }

    // Dialogs and the desktop.

    void message_box(std::string title, std::string text, framework::MessageKind kind) override
    {
        {
            // Returns at once; the box is only recorded, and any thread waiting on changed_ is
            // woken.
            auto const lock = std::lock_guard{ mutex_ };
            message_boxes_.push_back({ std::move(title), std::move(text), kind });
        }
        changed_.notify_all();
    }

    framework::Status open_folder(std::filesystem::path const& folder) override
    {
        record("open_folder " + folder.string());
        if (failures.open_folder)
        {
            return std::unexpected{ *failures.open_folder };
        }
        auto const lock = std::lock_guard{ mutex_ };
        opened_folders_.push_back(folder);
        return {};
    }

    framework::Status enable_autostart() override
    {
        // The callback runs before the failure check, so it runs on failing calls too.
        record("enable_autostart");
        if (on_enable_autostart)
        {
            on_enable_autostart();
        }
        if (failures.autostart)
        {
            return std::unexpected{ *failures.autostart };
        }
        return {};
    }

    [[nodiscard]] std::vector<MessageBox> message_boxes() const
    {
        auto const lock = std::lock_guard{ mutex_ };
        return message_boxes_;
    }
    [[nodiscard]] std::vector<std::filesystem::path> opened_folders() const
    {
        auto const lock = std::lock_guard{ mutex_ };
        return opened_folders_;
    }
    [[nodiscard]] std::vector<int> exit_codes() const
    {
        auto const lock = std::lock_guard{ mutex_ };
        return exit_codes_;
    }

    // Every call, in order: "create_window pair", "show_window wizard", "set_tray_icon", ...
    [[nodiscard]] std::vector<std::string> calls() const
    {
        auto const lock = std::lock_guard{ mutex_ };
        return calls_;
    }
    // The calls whose text begins with the prefix.
    [[nodiscard]] std::vector<std::string> calls(std::string_view prefix) const
    {
        auto const lock = std::lock_guard{ mutex_ };
        auto out = std::vector<std::string>{};
        for (auto const& c : calls_)
        {
            if (c.starts_with(prefix))
            {
                out.push_back(c);
            }
        }
        return out;
    }
    void clear_calls()
    {
        // Clears only the call log; windows, the tray and the other records stay.
        auto const lock = std::lock_guard{ mutex_ };
        calls_.clear();
    }

    // Runs the posted jobs that are queued now, on the calling thread. How many ran.
    std::size_t run_posted()
    {
        // The queue is swapped out under the lock and its jobs run without it. A job that posts
        // again therefore queues for the next round instead of running now, and the count covers
        // this round only.
        auto jobs = std::deque<std::function<void()>>{};
        {
            auto const lock = std::lock_guard{ mutex_ };
            jobs.swap(posted_);
        }
        for (auto& job : jobs)
        {
            job();
        }
        return jobs.size();
    }

    // Runs posted jobs as they come until the condition holds (checked after each round) or the
    // time is up. Whether it holds.
    bool pump_until(std::function<bool()> const& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds{ 10'000 })
    {
        // done is checked right after each round, so a condition that already holds returns after
        // running what is queued, even with a zero timeout. Each wait lasts at most 10 ms. Because
        // the predicate looks only at posted_, only a posted job ends a wait early.
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            run_posted();
            if (done())
            {
                return true;
            }
            auto lock = std::unique_lock{ mutex_ };
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return false;
            }
            changed_.wait_for(lock, std::chrono::milliseconds{ 10 }, [this] { return !posted_.empty(); });
        }
    }

private:
    // Takes the lock itself, so no caller may hold mutex_ when calling it; window_call records
    // before locking for this reason.
    void record(std::string call)
    {
        auto const lock = std::lock_guard{ mutex_ };
        calls_.push_back(std::move(call));
    }

    framework::Status window_call(std::string_view what, std::string_view label)
    {
        record(std::string{ what } + " " + std::string{ label });
        auto const lock = std::lock_guard{ mutex_ };
        if (!windows_.contains(std::string{ label }))
        {
            return std::unexpected{ "no window labelled " + std::string{ label } };
        }
        return {};
    }

    std::thread::id const main_thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> posted_;
    // Ordered by label, with at most one window per label.
    std::map<std::string, Window> windows_;
    std::vector<Emitted> emitted_;
    std::optional<framework::TraySpec> tray_;
    std::string tooltip_;
    framework::RgbaImage icon_;
    // Entry texts by id, including ids set only through set_menu_item_text.
    std::map<std::string, std::string> item_texts_;
    std::vector<MessageBox> message_boxes_;
    std::vector<std::filesystem::path> opened_folders_;
    std::vector<int> exit_codes_;
    // One text per recorded call, such as "open_folder /tmp".
    std::vector<std::string> calls_;
};

} // namespace tessaron::desktop::testing
