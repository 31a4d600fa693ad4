/*
 * Exercises setup_app and set_status against a recording framework, with each test building an App
 * on ShellTest's temporary data folder and driving it through a handle. The config file on disk
 * picks the branch. A missing or unreadable config opens the wizard and leaves running empty. A
 * valid config starts a loopback backend, while a broken paired_devices.json puts the tray into
 * the error state. After that, the tests read back the tray, the windows, the captured log, the
 * recorded framework calls and the emitted "status" events. Status updates from another thread
 * only take effect once run_posted drains the main-thread queue.
 */
#include "backend.h"
#include "shell_test_support.h"
#include "tray.h"
#include "windows.h"

#include <gtest/gtest.h>

namespace tessaron::desktop
{
namespace
{

using testing::ShellTest;
using tessaron::testing::write_text;

class SetupTest : public ShellTest
{
protected:
    // Reads the tray menu item with id "status", which set_status keeps in step with the tooltip
    // and icon; pump_until uses it as the readiness probe.
    [[nodiscard]] std::string status_line() const
    {
        return framework_.item_text("status");
    }

};

TEST_F(SetupTest, WithoutConfigTheWizardOpensAndTheTrayShowsStarting)
{
    ASSERT_TRUE(setup_app(handle()));

    auto const tray = framework_.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ("main", tray->id);
    EXPECT_EQ("Tessaron", tray->tooltip);
    EXPECT_EQ(status_icon(Status{ Status::Starting{} }).pixels, tray->icon.pixels);
    // The count pins the whole menu layout, so adding or removing an entry means changing this
    // number.
    EXPECT_EQ(9u, tray->menu.size());
    EXPECT_EQ(translate("status.starting"), status_line());
    auto const wizard = framework_.window("wizard");
    ASSERT_TRUE(wizard);
    EXPECT_EQ(translate("window.wizard"), wizard->spec.title);
    EXPECT_FALSE(framework_.window_exists("pair"));
    EXPECT_FALSE(*app_->running.lock());
    EXPECT_TRUE(app_->tray.lock()->has_value());
    // Nothing changes the tray while no backend runs.
    framework_.run_posted();
    // With no backend running, nothing was posted that calls a set_ method, so the tooltip keeps
    // the plain text it was created with.
    EXPECT_TRUE(framework_.calls("set_").empty());
    EXPECT_EQ("Tessaron", framework_.tooltip());
}

TEST_F(SetupTest, UnreadableConfigIsLoggedAndTheWizardOpens)
{
    struct Case
    {
        char const* name;
        bool folder;
        char const* content;
        char const* error_part;
    };
    // One case is a JSON text cut off after a key, whose parse error is expected to mention EOF;
    // the other is a directory where the file belongs.
    auto const cases = std::vector<Case>{
        { "invalid JSON", false, "{ \"target_dir\": ", "EOF" },
        { "a folder in its place", true, "", "directory" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const path = config_path(data_dir_);
        // The path may be a file or a folder from the previous case, so remove_all clears either
        // before the next one is made.
        std::filesystem::remove_all(path);
        if (c.folder)
        {
            std::filesystem::create_directories(path);
        }
        else
        {
            write_text(path, c.content);
        }
        auto const capture = log::Capture{};
        // Each case gets its own App and framework, so a wizard or backend from an earlier case
        // cannot satisfy this case's checks.
        auto const app = std::make_unique<App>(data_dir_);
        auto framework = testing::RecordingFramework{};
        ASSERT_TRUE(setup_app(AppHandle{ *app, framework, *runtime_, backend_options_ }));

        auto const events = capture.with_message("config unreadable, restarting wizard");
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(log::Level::Error, events[0].level);
        EXPECT_EQ("tessaron_desktop_lib", events[0].target);
        // The error text only has to contain the fragment; on failure the streamed value shows the
        // whole text.
        EXPECT_NE(std::string::npos, log::field_value(events[0], "error").value_or("").find(c.error_part))
            << log::field_value(events[0], "error").value_or("");
        EXPECT_TRUE(framework.window_exists("wizard"));
        EXPECT_FALSE(*app->running.lock());
    }
}

TEST_F(SetupTest, ValidConfigStartsTheBackendAndTheTrayShowsReady)
{
    write_config(config("Office PC"));
    ASSERT_TRUE(setup_app(handle()));

    EXPECT_FALSE(framework_.window_exists("wizard"));
    auto const state = running_backend(*app_);
    ASSERT_TRUE(state);
    // The config asks for port 0, so the backend takes any free port; a zero here would mean no
    // listening server.
    auto const port = app_->running.lock()->value().port();
    ASSERT_NE(0, port);
    // Ready arrives after the start, through work posted to the main thread, so pump until the
    // status line shows it instead of checking at once.
    ASSERT_TRUE(framework_.pump_until([&] { return status_line() == translate("status.ready"); }));
    EXPECT_EQ(tray_tooltip(translate("status.ready")), framework_.tooltip());
    EXPECT_EQ(status_icon(Status{ Status::Ready{ port } }).pixels, framework_.icon().pixels);
    auto const status_events = framework_.emitted("status");
    ASSERT_FALSE(status_events.empty());
    EXPECT_EQ((framework::Json{ { "state", "ready" }, { "port", port } }), status_events.back().payload);

    EXPECT_EQ("Office PC", (*state)->config.server_name);
    // The fixture hooks enable_autostart to record the server state, which TearDown then waits to
    // see freed.
    EXPECT_EQ(1u, framework_.calls("enable_autostart").size());

    // A real client reaches the server; a phone that is not paired is turned away by the gate.
    auto const info = get_info(port);
    EXPECT_NE(std::string::npos, info.output.find("not_paired")) << info.output;
    EXPECT_TRUE(info.output.ends_with(" 403")) << info.output;
}

TEST_F(SetupTest, FailedBackendStartShowsTheErrorInTheTray)
{
    write_config(config());
    // The config itself is valid, so the wizard stays shut; only the backend fails, on the
    // malformed device list.
    write_text(data_dir_ / "paired_devices.json", "[ broken");
    auto const capture = log::Capture{};
    ASSERT_TRUE(setup_app(handle()));

    auto const failed = capture.with_message("backend start failed");
    ASSERT_EQ(1u, failed.size());
    auto const error = log::field_value(failed[0], "error").value_or("");
    EXPECT_TRUE(error.starts_with("could not read paired_devices.json: ")) << error;
    EXPECT_FALSE(*app_->running.lock());
    EXPECT_FALSE(framework_.window_exists("wizard"));

    // Rebuilds the tray text the same way: the logged error goes into error.server_start,
    // status_text wraps that, and tray_tooltip wraps it again.
    auto const message = translate_args("error.server_start", { { "error", error } });
    auto const expected = status_text(Status{ Status::Error{ message } });
    EXPECT_EQ(expected, status_line());
    EXPECT_EQ(tray_tooltip(expected), framework_.tooltip());
    // The icon depends only on the status kind, so an Error with an empty message must give the
    // same pixels.
    EXPECT_EQ(status_icon(Status{ Status::Error{ "" } }).pixels, framework_.icon().pixels);
    EXPECT_EQ(200, framework_.icon().pixels[0]); // red
    auto const events = framework_.emitted("status");
    // Exactly one status event is expected, the error, with nothing emitted before it.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ((framework::Json{ { "state", "error" }, { "message", message } }), events[0].payload);
}

TEST_F(SetupTest, SetupFailsWhenTheTrayOrTheWizardCannotBeBuilt)
{
    {
        // A failing create_tray ends setup with that text as the error, stores no tray and stops
        // before any window is created.
        framework_.failures.create_tray = "no tray";
        auto const result = setup_app(handle());
        ASSERT_FALSE(result);
        EXPECT_EQ("no tray", result.error());
        EXPECT_FALSE(app_->tray.lock()->has_value());
        EXPECT_TRUE(framework_.calls("create_window").empty());
    }
    {
        // A fresh framework and App let the tray succeed; with no config written, setup reaches
        // the wizard, whose creation error is returned.
        auto framework = testing::RecordingFramework{};
        framework.failures.create_window = "no window";
        auto const app = std::make_unique<App>(data_dir_);
        auto const result = setup_app(AppHandle{ *app, framework, *runtime_, backend_options_ });
        ASSERT_FALSE(result);
        EXPECT_EQ("no window", result.error());
    }
}

TEST_F(SetupTest, TrayStatusUpdateFailuresAreIgnored)
{
    ASSERT_TRUE(setup_app(handle()));
    // Every tray update now fails, yet set_status still tries all three in order and emits the
    // event.
    framework_.failures.tray_updates = "gone";
    set_status(handle(), Status{ Status::Ready{ 5 } });
    // All three were tried, and the pages still heard of it.
    EXPECT_EQ((std::vector<std::string>{ "set_menu_item_text status", "set_tray_tooltip", "set_tray_icon" }),
              framework_.calls("set_"));
    EXPECT_EQ(1u, framework_.emitted("status").size());
}

TEST_F(SetupTest, StatusFromAnotherThreadIsAppliedOnTheMainThreadInOrder)
{
    ASSERT_TRUE(setup_app(handle()));
    // The handle is copied into the worker, and set_status called off the main thread only posts
    // its work.
    auto worker = std::thread{ [h = handle()] {
        set_status(h, Status{ Status::Ready{ 1 } });
        set_status(h, Status{ Status::Receiving{ 1, "Pixel 7", "a.jpg", 42 } });
    } };
    worker.join();
    EXPECT_TRUE(framework_.calls("set_").empty()) << "nothing touched the tray off the main thread";
    framework_.run_posted();
    // Both posted updates ran in the order they were posted, so the later Receiving text is the
    // one left in the status item.
    EXPECT_EQ(status_text(Status{ Status::Receiving{ 1, "Pixel 7", "a.jpg", 42 } }), framework_.item_text("status"));
    auto const events = framework_.emitted("status");
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("ready", events[0].payload["state"]);
    EXPECT_EQ("receiving", events[1].payload["state"]);
}

TEST_F(SetupTest, StatusEventIsSentAlsoWithoutATray)
{
    // No setup_app was run, so there is no tray to update, but the event for the pages is still
    // emitted.
    set_status(handle(), Status{ Status::Ready{ 9 } });
    EXPECT_TRUE(framework_.calls("set_").empty());
    ASSERT_EQ(1u, framework_.emitted("status").size());
}

TEST_F(SetupTest, TrayMenuEntries)
{
    ASSERT_TRUE(setup_app(handle()));
    // Drops the calls setup made, so the checks below see only what the menu choices cause.
    framework_.clear_calls();

    // Disabled entries do nothing.
    framework_.choose("status");
    framework_.choose("version");
    framework_.choose("no-such-entry");
    EXPECT_TRUE(framework_.calls().empty());
    on_tray_menu_event(handle(), "no-such-entry");
    on_tray_menu_event(handle(), "Quit");
    EXPECT_TRUE(framework_.calls().empty());

    {
        // Without a configuration "open" fails with the fixed German text, in either language.
        auto const capture = log::Capture{};
        framework_.choose("open");
        auto const warned = capture.with_message("open folder failed");
        ASSERT_EQ(1u, warned.size());
        EXPECT_EQ(log::Level::Warn, warned[0].level);
        EXPECT_EQ("Noch kein Zielordner eingerichtet.", log::field_value(warned[0], "error"));
        EXPECT_TRUE(framework_.opened_folders().empty());
    }
    {
        // With one, the target folder is made again if it is gone, then opened.
        write_config(config());
        framework_.choose("open");
        EXPECT_TRUE(std::filesystem::is_directory(dir_ / "target"));
        EXPECT_EQ(std::vector<std::filesystem::path>{ dir_ / "target" }, framework_.opened_folders());
        // Now the opening itself fails, and its text is logged as the warning's error field.
        framework_.failures.open_folder = "No such file or directory";
        auto const capture = log::Capture{};
        framework_.choose("open");
        auto const warned = capture.with_message("open folder failed");
        ASSERT_EQ(1u, warned.size());
        EXPECT_EQ("No such file or directory", log::field_value(warned[0], "error"));
    }

    // "pair" without a backend brings the open wizard to the front.
    framework_.clear_calls();
    // Without a backend, "pair" shows and focuses the existing wizard instead of a pairing window.
    framework_.choose("pair");
    EXPECT_EQ((std::vector<std::string>{ "show_window wizard", "focus_window wizard" }), framework_.calls());

    framework_.choose("quit");
    EXPECT_EQ(std::vector<int>{ 0 }, framework_.exit_codes());
}

TEST_F(SetupTest, QuitDoesNotStopTheBackend)
{
    write_config(config());
    ASSERT_TRUE(setup_app(handle()));
    ASSERT_TRUE(app_->running.lock()->has_value());
    // Quit only hands exit code 0 to the framework; the backend stays stored in running and keeps
    // serving until TearDown resets it.
    framework_.choose("quit");
    EXPECT_EQ(std::vector<int>{ 0 }, framework_.exit_codes());
    EXPECT_TRUE(app_->running.lock()->has_value());
    EXPECT_EQ("403", info_status(app_->running.lock()->value().port())) << "the server still answers";
}

} // namespace
} // namespace tessaron::desktop
