#pragma once

// The contract between the program and its windows module: the module links Qt WebEngine and is
// loaded only when the first window opens, so that a start without a window keeps the web engine
// out of the process. Both sides are built from this tree with the same compiler and Qt.

#include "framework/framework.h"

#include <QtPlugin>

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace tessaron::desktop::framework::qt
{

// What the windows need of the program. Every function is called on the main thread.
struct WindowHostContext
{
    std::vector<PermissionSet> permissions;
    CommandHandler commands;                  // empty: every command is unknown
    std::vector<std::string> command_names;   // the names `commands` serves
    // The program's JSON reader (one value, nested at most as deep as the core allows): what the
    // pages send through the bridge is read with it, so that no page can hand the program a value
    // too deep to copy, write or release. Fails with the reader's error text.
    std::function<std::expected<Json, std::string>(std::string_view text)> read_json;
    std::function<void()> last_window_closed; // after the destruction of the last open window
};

// The windows by label, on the main thread only.
class WindowHost
{
public:
    virtual ~WindowHost() = default;

    [[nodiscard]] virtual bool exists(std::string_view label) const = 0;
    virtual Status create(WindowSpec const& spec, WindowEventHandler on_event) = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status unminimize(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;
    // To the listeners of this event in every open window.
    virtual void emit_to_all(std::string_view event, Json const& payload) = 0;
    // Closes and destroys every window (at the end of the main loop); no event is reported.
    virtual void close_all() = 0;
};

// The module's root object, found through QPluginLoader.
class WindowsModule
{
public:
    virtual ~WindowsModule() = default;
    // Called once, before anything of the web engine exists: sets the engine's process-wide
    // options and registers the page scheme.
    virtual std::unique_ptr<WindowHost> start(WindowHostContext context) = 0;
};

} // namespace tessaron::desktop::framework::qt

#define TESSARON_WINDOWS_MODULE_IID "org.tessaron.desktop.WindowsModule/1"
Q_DECLARE_INTERFACE(tessaron::desktop::framework::qt::WindowsModule, TESSARON_WINDOWS_MODULE_IID)
