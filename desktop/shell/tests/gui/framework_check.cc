// A small program on the real framework for the framework's own tests under Xvfb: a tray icon with
// a menu, windows with the embedded page, a few commands, second starts and exits, all reported
// as log lines on standard error.
//
//   tessaron-framework-check [--window LABEL]...
// Environment: TESSARON_CHECK_ID (the application identifier), TESSARON_CHECK_DIR (the data folder).

#include "framework/framework.h"

#include "logging.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace tessaron;
using namespace tessaron::desktop;

namespace
{

// Every log line this program writes carries this target.
constexpr auto TARGET = "framework_check";

// Returns the variable's value, or the fallback when it is unset or empty, so an empty value
// cannot override the default.
std::string env(char const* name, std::string fallback)
{
    auto const* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string{ value } : fallback;
}

// Builds a 32×32 RGBA tray icon: a filled disc of the given colour on a transparent background.
// Each pixel is tested against a circle of radius 14 centred at (15.5, 15.5), the point between
// the four middle pixels, so the disc is symmetric. For example, pixel (15,15) is about 0.7 from
// the centre and opaque, while pixel (0,0) is about 21.9 away and transparent.
framework::RgbaImage disc(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    auto image = framework::RgbaImage{ 32, 32, {} };
    for (auto y = 0; y < 32; ++y)
    {
        for (auto x = 0; x < 32; ++x)
        {
            auto const inside = (x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5) < 14.0 * 14.0;
            // Pixels are appended row by row in R, G, B, A order, giving 32 × 32 × 4 = 4096 bytes.
            image.pixels.insert(image.pixels.end(), { red, green, blue, static_cast<std::uint8_t>(inside ? 255 : 0) });
        }
    }
    return image;
}

framework::WindowSpec window_spec(std::string const& label)
{
    // Every window is 560 wide; the pair window is 720 high instead of 680.
    return framework::WindowSpec{ .label = label, .title = "Check " + label, .width = 560, .height = label == "pair" ? 720 : 680 };
}

framework::WindowEventHandler window_events()
{
    // Logs each window event by label; kinds not named here are logged as other.
    return [](framework::WindowEvent const& event) {
        auto const* kind = event.kind == framework::WindowEventKind::CloseRequested ? "close-requested"
            : event.kind == framework::WindowEventKind::Destroyed                   ? "destroyed"
            : event.kind == framework::WindowEventKind::Focused                     ? "focused"
                                                                                    : "other";
        log::info(TARGET, "window event", { log::field("window", event.label), log::field("kind", kind) });
    };
}

// An existing window is shown and focused instead of being created a second time. The results of
// show and focus are ignored.
void open_window(framework::Framework& framework, std::string const& label)
{
    if (framework.window_exists(label))
    {
        (void)framework.show_window(label);
        (void)framework.focus_window(label);
        return;
    }
    auto const created = framework.create_window(window_spec(label), window_events());
    // The error field is empty on success, otherwise it holds the framework's error text.
    log::info(TARGET, "window opened", { log::field("window", label), log::field("error", created ? "" : created.error()) });
}

} // namespace

int main(int argc, char** argv)
{
    // SPDLOG_LEVEL replaces the log filter only when it is set and parses; an unparseable value
    // keeps the current filter.
    if (auto const* directives = std::getenv("SPDLOG_LEVEL"))
    {
        if (auto filter = log::Filter::parse(directives))
        {
            log::set_filter(std::move(*filter));
        }
    }
    auto windows = std::vector<std::string>{};
    // Only the argument after each --window becomes a label, and all other arguments are skipped.
    // The loop stops one short of argc, so a trailing --window with no label is ignored.
    for (auto i = 1; i + 1 < argc; ++i)
    {
        if (std::string_view{ argv[i] } == "--window")
        {
            windows.emplace_back(argv[++i]);
        }
    }
    // Every bridge operation, granted in full to the wizard and pair windows below; the listener
    // window may only listen.
    auto const all = std::vector{ framework::BridgeOperation::Invoke,   framework::BridgeOperation::Listen,
                                  framework::BridgeOperation::Unlisten, framework::BridgeOperation::Emit,
                                  framework::BridgeOperation::Close,    framework::BridgeOperation::SetFocus,
                                  framework::BridgeOperation::OpenFolderDialog };
    // The identifier and data folder fall back to fixed defaults when their variables are unset or
    // empty. The granted commands include nobody, which the handler does not know, and leave out
    // get_secrets, which the handler does list.
    auto const info = framework::ApplicationInfo{
        .name = "Tessaron Check",
        .version = "0.1.3",
        .identifier = env("TESSARON_CHECK_ID", "org.tessaron.check"),
        .data_dir = env("TESSARON_CHECK_DIR", "/tmp"),
        .permissions = {
            framework::PermissionSet{ .windows = { "wizard", "pair" }, .operations = all, .commands = { "echo", "fail", "later", "nobody", "stray" } },
            framework::PermissionSet{ .windows = { "listener" }, .operations = { framework::BridgeOperation::Listen }, .commands = {} },
        },
    };
    return framework::run_application(argc, argv, info, [&](framework::Framework& framework) {
        auto hooks = framework::Hooks{};
        // windows is copied into setup, so the labels read from the command line outlive main's
        // local vector.
        hooks.setup = [&framework, windows]() -> framework::Status {
            auto const tray = framework.create_tray(framework::TraySpec{
                .id = "main",
                .icon = disc(140, 140, 140),
                .tooltip = "Tessaron Check",
                .menu = {
                    { .id = "status", .text = "Starting …", .enabled = false },
                    { .separator = true },
                    { .id = "pair", .text = "Pair phone" },
                    { .id = "emit", .text = "Send status" },
                    { .id = "ready", .text = "Ready" },
                    { .id = "dialog", .text = "Message" },
                    { .id = "autostart", .text = "Autostart" },
                    { .id = "odd", .text = "Tom & Jerry_1" },
                    { .id = "inspect", .text = "Inspect messages" },
                    { .id = "open", .text = "Open folder" },
                    { .id = "version", .text = "Version 0.1.3", .enabled = false },
                    { .separator = true },
                    { .id = "quit", .text = "Quit" },
                },
                .on_menu = [&framework](std::string const& id) {
                    // Every choice is logged before it is acted on, including ids that have no
                    // branch below.
                    log::info(TARGET, "menu chosen", { log::field("id", id) });
                    if (id == "pair")
                    {
                        open_window(framework, "pair");
                    }
                    else if (id == "emit")
                    {
                        (void)framework.emit_to_all("status", framework::Json{ { "state", "ready" }, { "port", 8737 } });
                    }
                    else if (id == "ready")
                    {
                        (void)framework.set_tray_icon(disc(31, 138, 112));
                        (void)framework.set_tray_tooltip("Tessaron Check – Ready");
                        (void)framework.set_menu_item_text("status", "Ready");
                    }
                    else if (id == "dialog")
                    {
                        // The text carries markup and a link, which the inspect entry later
                        // reports on. The log line after it shows when message_box has returned.
                        framework.message_box("Tessaron Check",
                                              "A message <b>bold</b> <a href=\"https://example.com/\">link</a>",
                                              framework::MessageKind::Info);
                        log::info(TARGET, "message box returned");
                    }
                    else if (id == "autostart")
                    {
                        // The error field is empty on success.
                        auto const written = framework.enable_autostart();
                        log::info(TARGET, "autostart", { log::field("error", written ? "" : written.error()) });
                    }
                    else if (id == "open")
                    {
                        // Each path of the list (separated by ':') in turn.
                        auto const list = std::string{ env("TESSARON_CHECK_OPEN", "") };
                        // Splits the list on ':' and opens every piece, empty ones included. An
                        // empty list opens one empty path. "a::b" opens a, then an empty path,
                        // then b. A trailing colon adds a final empty path. The loop ends once
                        // start passes list.size().
                        for (std::size_t start = 0; start <= list.size();)
                        {
                            auto const end = std::min(list.find(':', start), list.size());
                            auto const opened = framework.open_folder(list.substr(start, end - start));
                            log::info(TARGET, "open folder", { log::field("error", opened ? "" : opened.error()) });
                            start = end + 1;
                        }
                    }
                    else if (id == "inspect")
                    {
                        // How the open message boxes show their text: its format and what the user sees.
                        for (auto* widget : QApplication::topLevelWidgets())
                        {
                            // Only top-level message boxes that have a child label with this
                            // object name are reported.
                            auto* box = qobject_cast<QMessageBox*>(widget);
                            auto* label = box == nullptr ? nullptr : box->findChild<QLabel*>("qt_msgbox_label");
                            if (label == nullptr)
                            {
                                continue;
                            }
                            // Reports whether the label renders plain text, whether it opens links
                            // itself, and its text as set.
                            auto const plain = label->textFormat() == Qt::PlainText;
                            log::info(TARGET, "message box", { log::field("plain", plain),
                                                               log::field("links", label->openExternalLinks()),
                                                               log::quoted("text", label->text().toStdString()) });
                        }
                    }
                    else if (id == "quit")
                    {
                        framework.exit(0);
                    }
                },
            });
            // A failed tray ends setup with the tray's error, and no window is opened.
            if (!tray)
            {
                return tray;
            }
            for (auto const& label : windows)
            {
                open_window(framework, label);
            }
            return {};
        };
        // "get_secrets" is a command no window may use; "nobody" is allowed but no command;
        // "stray" is named a command but the handler declines it.
        hooks.command_names = { "echo", "fail", "later", "get_secrets", "stray" };
        // Each call is logged with the calling window's label and its arguments as JSON text. Only
        // echo, fail and later are answered and reported Handled; every other name gets Unknown.
        hooks.commands = [&framework](framework::CommandCall call, framework::CommandReply reply) {
            log::info(TARGET, "command", { log::field("window", call.window_label), log::field("name", call.name),
                                           log::field("args", call.args.dump()) });
            if (call.name == "echo")
            {
                // Echo answers with the arguments unchanged.
                reply(call.args);
            }
            else if (call.name == "fail")
            {
                // A failure goes through the same reply, as an unexpected holding text with markup
                // in it.
                reply(std::unexpected{ std::string{ "it failed: <b>" } });
            }
            else if (call.name == "later")
            {
                // Answered from another thread, as the backend's tasks do.
                std::thread{ [reply, main = framework.on_main_thread()] {
                    // main was read on the calling thread before the thread started, so
                    // main_thread_before tells whether the handler ran on the main thread. The
                    // detached thread answers about 50 ms later, after the handler has already
                    // returned Handled.
                    std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
                    reply(framework::Json{ { "main_thread_before", main } });
                } }.detach();
            }
            else
            {
                return framework::CommandDisposition::Unknown;
            }
            return framework::CommandDisposition::Handled;
        };
        hooks.on_exit_request = [](framework::ExitRequest const& request) {
            log::info(TARGET, "exit requested", { log::field("code", request.code ? std::to_string(*request.code) : "none") });
            // Returns true only when the request carries no exit code.
            return !request.code.has_value();
        };
        // A second start passes its arguments and working folder. They are logged with the
        // arguments joined by single spaces, and then the pair window is opened or brought
        // forward.
        hooks.on_second_instance = [&framework](std::vector<std::string> args, std::filesystem::path cwd) {
            auto joined = std::string{};
            for (auto const& arg : args)
            {
                joined += (joined.empty() ? "" : " ") + arg;
            }
            log::info(TARGET, "second instance", { log::field("args", joined), log::field("cwd", cwd.string()) });
            // The main thread held up as building a window under load holds it.
            if (auto const busy = env("TESSARON_CHECK_HANDOVER_BUSY_MS", ""); !busy.empty())
            {
                // std::stoi throws on a value that does not start with a number, so the variable
                // must hold whole milliseconds.
                std::this_thread::sleep_for(std::chrono::milliseconds{ std::stoi(busy) });
                log::info(TARGET, "main thread free again");
            }
            open_window(framework, "pair");
        };
        return hooks;
    });
}
