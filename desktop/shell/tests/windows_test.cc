/*
 * Tests the desktop shell's two windows, the wizard and the pairing window, against the recording
 * framework double that ShellTest supplies. Each test calls shell functions, then compares the
 * framework's recorded calls, which windows exist and the captured log events with what it
 * expects. Opening the pairing window depends on whether a backend is running, so tests that need
 * one call start() first. Other tests cover closing a window to withdraw pairing codes, the
 * second-instance and exit hooks, command dispatch and the bridge permissions of each window.
 */
#include "backend.h"
#include "commands.h"
#include "shell_test_support.h"
#include "startup.h"
#include "translations.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <optional>

namespace tessaron::desktop
{
namespace
{

using testing::ShellTest;

// Fixture adding start(), which brings up a backend from the shared handle and config; without it
// the app has no running backend and the pairing entry falls back to the wizard.
class WindowsTest : public ShellTest
{
protected:
    void start()
    {
        ASSERT_TRUE(start_backend(handle(), config()));
        // Clearing here keeps the calls made while the backend starts out of the exact call lists
        // the tests compare.
        framework_.clear_calls();
    }
};

TEST_F(WindowsTest, WindowsAreMadeAsSpecified)
{
    // Both specs share width 560 and a fixed, centred layout; only label, title key and height
    // differ (680 for the wizard, 720 for pairing).
    struct Case
    {
        framework::WindowSpec spec;
        char const* label;
        char const* title_key;
        int height;
    };
    for (auto const& c : { Case{ wizard_window_spec(), "wizard", "window.wizard", 680 },
                           Case{ pair_window_spec(), "pair", "window.pair", 720 } })
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.label, c.spec.label);
        // The title is compared with the translated text, not with the key itself.
        EXPECT_EQ(translate(c.title_key), c.spec.title);
        EXPECT_EQ(560, c.spec.width);
        EXPECT_EQ(c.height, c.spec.height);
        EXPECT_FALSE(c.spec.resizable);
        EXPECT_TRUE(c.spec.centred);
    }
}

TEST_F(WindowsTest, AnOpenWizardIsShownAndFocused)
{
    auto const capture = log::Capture{};
    ASSERT_TRUE(open_wizard(handle()));
    // The second open finds the window and only shows and focuses it, so the list holds one create
    // and the opening message is logged once.
    ASSERT_TRUE(open_wizard(handle()));
    EXPECT_EQ((std::vector<std::string>{ "create_window wizard", "show_window wizard", "focus_window wizard" }),
              framework_.calls());
    EXPECT_EQ(1u, capture.with_message("opening wizard window").size());

    // Closed, it is made anew.
    framework_.close_window("wizard");
    // Once destroyed, the window is not found, so opening it again creates it a second time.
    ASSERT_TRUE(open_wizard(handle()));
    EXPECT_EQ(2u, framework_.calls("create_window wizard").size());
}

TEST_F(WindowsTest, PairingWithoutABackendOpensTheWizard)
{
    // With no backend running, the pairing entry opens the wizard instead, and the second call
    // reuses it just as open_wizard does.
    open_pairing_window(handle());
    open_pairing_window(handle());
    EXPECT_EQ((std::vector<std::string>{ "create_window wizard", "show_window wizard", "focus_window wizard" }),
              framework_.calls());
    EXPECT_FALSE(framework_.window_exists("pair"));
}

TEST_F(WindowsTest, AnOpenPairingWindowIsShownUnminimizedAndFocused)
{
    start();
    auto const capture = log::Capture{};
    open_pairing_window(handle());
    open_pairing_window(handle());
    // Unlike the wizard, the pairing window is also unminimized when it is reused.
    EXPECT_EQ((std::vector<std::string>{ "create_window pair", "show_window pair", "unminimize_window pair",
                                         "focus_window pair" }),
              framework_.calls());
    EXPECT_EQ(1u, capture.with_message("opening pairing window").size());
    // Both windows may be open at once.
    ASSERT_TRUE(open_wizard(handle()));
    EXPECT_TRUE(framework_.window_exists("wizard"));
    EXPECT_TRUE(framework_.window_exists("pair"));
}

TEST_F(WindowsTest, FailedPairingWindowIsLogged)
{
    start();
    // Window creation now fails with this text, which the log event must carry in its error field.
    framework_.failures.create_window = "no display";
    auto const capture = log::Capture{};
    open_pairing_window(handle());
    auto const logged = capture.with_message("could not open pairing window");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(log::Level::Error, logged[0].level);
    EXPECT_EQ("no display", log::field_value(logged[0], "error"));
    // A wizard that cannot open from the pairing entry is dropped without a log.
    app_->running.lock()->reset();
    auto const quiet = log::Capture{};
    open_pairing_window(handle());
    EXPECT_TRUE(quiet.with_message("could not open pairing window").empty());
}

TEST_F(WindowsTest, ClosingEitherWindowWithdrawsThePairingCodes)
{
    start();
    for (auto const* label : { "pair", "wizard" })
    {
        SCOPED_TRACE(label);
        if (std::string_view{ label } == "pair")
        {
            open_pairing_window(handle());
        }
        else
        {
            ASSERT_TRUE(open_wizard(handle()));
        }
        // value() relies on start() having left a running backend.
        auto const state = running_backend(*app_).value();
        auto const before = server::start_pairing(*state, 1);
        ASSERT_TRUE(before);
        // A close request and a focus event leave the window alive, so the code started before
        // them must still be accepted.
        framework_.window_event(label, framework::WindowEventKind::CloseRequested);
        framework_.window_event(label, framework::WindowEventKind::Focused);
        EXPECT_TRUE(server::use_pairing_token(*state, before->token)) << "only the destruction counts";
        // A fresh code is started while the window is open; destroying the window next must make
        // it unusable.
        auto const shown = server::start_pairing(*state, 1);
        ASSERT_TRUE(shown);
        framework_.close_window(label);
        EXPECT_FALSE(server::use_pairing_token(*state, shown->token));
        EXPECT_FALSE(framework_.window_exists(label));
    }
}

TEST_F(WindowsTest, ClosingTheWizardWithoutABackendOnlyDestroysIt)
{
    auto const capture = log::Capture{};
    ASSERT_TRUE(open_wizard(handle()));
    // Without a backend there are no pairing codes to withdraw, so closing logs nothing beyond the
    // opening and leaves the running slot empty.
    framework_.close_window("wizard");
    EXPECT_FALSE(framework_.window_exists("wizard"));
    EXPECT_EQ(1u, capture.events().size()) << "only the opening was logged";
    EXPECT_FALSE(app_->running.lock()->has_value());
}

TEST_F(WindowsTest, SecondStartOpensThePairingWindowWhateverItsArguments)
{
    auto const hooks = make_hooks(handle());
    // Arguments and working directory do not matter: before start() a second instance gets the
    // wizard, after it the pairing window.
    hooks.on_second_instance({ "tessaron", "--autostart" }, "/");
    EXPECT_TRUE(framework_.window_exists("wizard")) << "no backend yet: the wizard";
    EXPECT_FALSE(framework_.window_exists("pair"));

    start();
    hooks.on_second_instance({ "tessaron" }, "/tmp");
    EXPECT_TRUE(framework_.window_exists("pair"));
    // This third call reuses the window, so the previous call's single create_window and this
    // call's single unminimize are all that is recorded.
    hooks.on_second_instance({}, {});
    EXPECT_EQ(1u, framework_.calls("create_window pair").size());
    EXPECT_EQ(1u, framework_.calls("unminimize_window pair").size());
}

TEST_F(WindowsTest, RunEventRuleKeepsTheProgramWhenTheLastWindowCloses)
{
    struct Case
    {
        char const* name;
        framework::ExitRequest request;
        bool prevented;
    };
    // A request with no code stands for the last window closing and is prevented, so the program
    // keeps running; any explicit code, zero or not, is let through.
    auto const cases = std::vector<Case>{
        { "last window closed", framework::ExitRequest{}, true },
        { "quit", framework::ExitRequest{ 0 }, false },
        { "another code", framework::ExitRequest{ 3 }, false },
    };
    auto const hooks = make_hooks(handle());
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The free function and the hook must agree case by case.
        EXPECT_EQ(c.prevented, on_run_event(c.request));
        EXPECT_EQ(c.prevented, hooks.on_exit_request(c.request));
    }
}

TEST_F(WindowsTest, HooksHandTheCommandsToTheHandlerWhichDeclinesOtherNames)
{
    auto const hooks = make_hooks(handle());
    auto answer = std::optional<std::expected<framework::Json, std::string>>{};
    auto const reply = [&](std::expected<framework::Json, std::string> result) { answer = std::move(result); };
    // A known name is handled and answered through reply with the same value that get_locale
    // returns.
    EXPECT_EQ(framework::CommandDisposition::Handled,
              hooks.commands(framework::CommandCall{ "wizard", "get_locale", framework::Json::object() }, reply));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(framework::Json(get_locale()), **answer);

    answer.reset();
    // Names match case-sensitively: one different capital makes the handler return Unknown without
    // calling reply.
    EXPECT_EQ(framework::CommandDisposition::Unknown,
              hooks.commands(framework::CommandCall{ "wizard", "Get_locale", framework::Json::object() }, reply));
    EXPECT_FALSE(answer) << "a declined call is answered by the framework";
}

TEST(PagePermissions, BothWindowsMayCallTheTwelveCommandsAndTheirFewOperationsOnly)
{
    using framework::BridgeOperation;
    auto const sets = page_permissions();
    // Besides Invoke on the command names, these six bridge operations must be permitted for each
    // window.
    auto const operations = { BridgeOperation::Listen, BridgeOperation::Unlisten, BridgeOperation::Emit,
                              BridgeOperation::Close, BridgeOperation::SetFocus, BridgeOperation::OpenFolderDialog };
    for (auto const* label : { "wizard", "pair" })
    {
        SCOPED_TRACE(label);
        for (auto const command : COMMAND_NAMES)
        {
            EXPECT_TRUE(framework::permitted(sets, label, BridgeOperation::Invoke, command)) << command;
        }
        for (auto const operation : operations)
        {
            EXPECT_TRUE(framework::permitted(sets, label, operation)) << static_cast<int>(operation);
        }
        // Near misses of a command name (case, trailing space, empty) and names outside the
        // command list are refused.
        for (auto const* other : { "Get_status", "get_status ", "", "plugin:updater|check", "message_box" })
        {
            EXPECT_FALSE(framework::permitted(sets, label, BridgeOperation::Invoke, other)) << other;
        }
    }
    // Permissions go by window label; a label other than the two gets neither invoke nor listen.
    EXPECT_FALSE(framework::permitted(sets, "main", BridgeOperation::Invoke, "get_status")) << "no other window";
    EXPECT_FALSE(framework::permitted(sets, "main", BridgeOperation::Listen));
}

} // namespace
} // namespace tessaron::desktop
