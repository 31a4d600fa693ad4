#pragma once

// The desktop program's view of its application framework: windows by label, the page bridge,
// events to pages, the tray, dialogs, the folder opener, autostart, single instance and the main
// loop. The shell's own logic talks only to this interface; framework/qt/ implements it on Qt 6,
// and the tests use a recording stand-in. No Qt type appears here.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::desktop::framework
{

using Json = nlohmann::ordered_json; // keys keep their order, as in the core's JSON records

// Nothing, or a failure's display text.
using Status = std::expected<void, std::string>;

// What a window needs to be made: the embedded page (index.html) is the same for every window; the
// page picks its view from the label.
struct WindowSpec
{
    std::string label;
    std::string title;
    int width = 0; // inner size in logical pixels
    int height = 0;
    bool resizable = false;
    bool centred = true;
};

enum class WindowEventKind
{
    CloseRequested, // never vetoed: closing always destroys the window
    Destroyed,      // the window is gone; its label is free again
    Focused,
    Other,
};

struct WindowEvent
{
    std::string label;
    WindowEventKind kind = WindowEventKind::Other;
};

using WindowEventHandler = std::function<void(WindowEvent const&)>;

// A page's call of one of the program's commands.
struct CommandCall
{
    std::string window_label; // the window whose page made the call
    std::string name;         // exact, as the page sent it
    Json args;                // the call's argument object (an empty object when none was given)
};

// Answers a command call: a JSON value on success, the error text (sent to the page as one JSON
// string) on failure. May be called from any thread, exactly once; the framework hands the answer to
// the page on the main thread.
using CommandReply = std::function<void(std::expected<Json, std::string>)>;

enum class CommandDisposition
{
    Handled, // the handler took the call and will answer it through the reply
    Unknown, // not one of the program's commands: the framework answers that it does not exist
};

// Runs on the main thread for every command a page invokes after the window's permission check.
using CommandHandler = std::function<CommandDisposition(CommandCall call, CommandReply reply)>;

// A 32 x 32 (or other size) image, 8-bit RGBA, rows top to bottom.
struct RgbaImage
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 4 bytes
};

struct MenuItem
{
    std::string id = {}; // empty for a separator
    std::string text = {};
    bool enabled = true;
    bool separator = false;
};

using MenuHandler = std::function<void(std::string const& item_id)>;

struct TraySpec
{
    std::string id; // "main"
    RgbaImage icon;
    std::string tooltip;
    std::vector<MenuItem> menu;
    MenuHandler on_menu; // only ever called for enabled entries
};

enum class MessageKind
{
    Info,
    Error,
};

// A request of the main loop to end. `code` is absent when the framework raises it itself because
// the last window closed.
struct ExitRequest
{
    std::optional<int> code;
};

// Decides on an exit request: true prevents the exit.
using ExitRequestHandler = std::function<bool(ExitRequest const&)>;

// Called in the running instance when the program is started again; the second process has ended.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;

class Framework
{
public:
    virtual ~Framework() = default;

    // Main loop and threads.

    // Runs the function on the main thread, after what is queued there already. Any thread.
    virtual void post(std::function<void()> job) = 0;
    // Ends the main loop with this exit code (an exit request that carries a code). Any thread.
    virtual void exit(int code) = 0;
    // Whether the calling thread is the main thread.
    [[nodiscard]] virtual bool on_main_thread() const = 0;

    // Windows (main thread only).

    [[nodiscard]] virtual bool window_exists(std::string_view label) const = 0;
    // Makes and shows a window with the embedded page; `on_event` gets its events. Fails with the
    // creation error's text; a label already in use is such an error.
    virtual Status create_window(WindowSpec const& spec, WindowEventHandler on_event) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;

    // Events to pages: sends `event` with the payload to every open window's listeners. Any thread.
    virtual Status emit_to_all(std::string_view event, Json payload) = 0;

    // Tray (main thread only). A missing tray host is not an error: the icon appears when one comes.
    virtual Status create_tray(TraySpec spec) = 0;
    virtual Status set_tray_icon(RgbaImage const& icon) = 0;
    virtual Status set_tray_tooltip(std::string_view tooltip) = 0;
    virtual Status set_menu_item_text(std::string_view item_id, std::string_view text) = 0;

    // Dialogs and the desktop. A message box never blocks the caller and reports nothing back. Any thread.
    virtual void message_box(std::string title, std::string text, MessageKind kind) = 0;
    // Opens the folder in the desktop's file manager, which gets the program's standard streams and
    // no other descriptor of it; fails with the opener's error text (for a path that does not exist,
    // the I/O error's display text).
    virtual Status open_folder(std::filesystem::path const& folder) = 0;
    // Writes the per-user autostart entry that starts the program with the single argument "--autostart".
    virtual Status enable_autostart() = 0;
};

// The page's side of the bridge: one global object, `window.tessaron`, injected into every page at
// document creation, tied to the page's window:
//   tessaron.label                        the window's label ("wizard", "pair")
//   tessaron.invoke(command, args)        a Promise: resolves with the command's JSON value, rejects
//                                         with its error text (a string)
//   tessaron.listen(event, handler)       a Promise of an unlisten function (itself returning a
//                                         Promise); handler({event, payload})
//   tessaron.emit(event, payload)         a Promise; delivers the event to every open window's listeners
//   tessaron.close()                      a Promise; closes the page's window
//   tessaron.setFocus()                   a Promise; gives the page's window the focus
//   tessaron.openFolderDialog({defaultPath, title})
//                                         a Promise of the chosen folder's path, or null when cancelled
// Every call is checked natively before anything runs, and refused in the program's own words:
//   a command name that the handler does not serve   "there is no command named <name>"
//   a command the window's permission sets leave out "the window <label> may not use <name>"
//   an operation the window's sets leave out         "the window <label> may not use <operation>"
//                                                    (listen, unlisten, emit, close, setFocus,
//                                                    openFolderDialog)
//   arguments that are not one JSON object           "the arguments for <name> must be one JSON object"
//   arguments or a payload the JSON reader refuses   "the arguments for <name> cannot be read: <why>",
//   (nested too deeply, for one)                     "the payload of <event> cannot be read: <why>"
// A command whose named arguments are missing or of the wrong type is refused by the handler
// itself, as "<name> needs <key>: <what it takes>, not <what came>".
// Only the embedded page (index.html) has the bridge: a call from any other document of the window
// is refused with "the window <label> shows no page of the program".

// The framework's own operations that a page may call through the bridge (besides reading its label).
enum class BridgeOperation
{
    Invoke,           // tessaron.invoke, further limited to the set's commands
    Listen,           // tessaron.listen
    Unlisten,         // the unlisten function that listen gave
    Emit,             // tessaron.emit(event, payload): to every open window's listeners
    Close,            // tessaron.close
    SetFocus,         // tessaron.setFocus
    OpenFolderDialog, // tessaron.openFolderDialog (choose one folder; nothing else of the dialogs)
};

// One permission set: what the pages of the listed windows may call. A window that no set lists may
// call nothing; a call that its sets do not allow is refused before anything runs.
struct PermissionSet
{
    std::vector<std::string> windows;        // window labels
    std::vector<BridgeOperation> operations; // the framework's own operations allowed
    std::vector<std::string> commands;       // the program's commands that Invoke may call
};

// Whether the page of window `label` may run `operation` (for Invoke: the command `command`).
[[nodiscard]] inline bool permitted(std::vector<PermissionSet> const& sets, std::string_view label,
                                    BridgeOperation operation, std::string_view command = {})
{
    return std::ranges::any_of(sets, [&](PermissionSet const& set) {
        return std::ranges::find(set.windows, label) != set.windows.end()
            && std::ranges::find(set.operations, operation) != set.operations.end()
            && (operation != BridgeOperation::Invoke || std::ranges::find(set.commands, command) != set.commands.end());
    });
}

// What the start-up hands the framework before its main loop runs.
struct Hooks
{
    std::function<Status()> setup;          // once, on the main thread, when the loop is ready; an error ends start-up
    CommandHandler commands;                // the program's command handler
    std::vector<std::string> command_names; // every name `commands` serves (exact); any other is unknown
    ExitRequestHandler on_exit_request;     // the run-event rule
    SecondInstanceHandler on_second_instance;
};

struct ApplicationInfo
{
    std::string name;           // "Tessaron"
    std::string version;        // "0.1.3"
    std::string identifier;     // the application identifier; the single-instance guard is named after it
    std::filesystem::path data_dir; // the single-instance guard holds per user and this folder
    std::vector<PermissionSet> permissions; // what the windows' pages may call through the bridge
    // Called with the reason when the application cannot be built (no display, no platform
    // plugin); the process then ends with 1. Not called when another instance runs but cannot be
    // reached: that start logs its own line and ends with 1.
    std::function<void(std::string const& reason)> on_build_failure = {};
};

// Builds the application on the real framework and runs its main loop on the calling (main) thread.
// The single-instance guard comes first: when another instance runs, this one hands it its arguments
// and working folder and returns 0 before any window, tray icon or hook exists; when building fails
// (info.on_build_failure) or the running instance cannot be reached it returns 1. Otherwise `make_hooks` gets the framework once it is built, the setup hook runs when
// the loop is ready, and the call does not return: when the loop ends the framework closes its
// windows and tray icon and the process ends with the loop's exit code (1 when setup reported an
// error), running no other code (no destructors, no at-exit handlers: a running backend is left as
// it is). Implemented in framework/qt/.
int run_application(int argc, char** argv, ApplicationInfo const& info,
                    std::function<Hooks(Framework& framework)> make_hooks);

} // namespace tessaron::desktop::framework
