/*
 * Builds what the shell hands the framework: one permission set covering both windows and every
 * listed command, the exit-request rule, and the hooks bound to the app handle.
 */
#include "startup.h"

#include "commands.h"
#include "logging.h"
#include "tray.h"
#include "windows.h"

namespace tessaron::desktop
{

std::vector<framework::PermissionSet> page_permissions()
{
    using framework::BridgeOperation;
    auto set = framework::PermissionSet{
        .windows = { std::string{ WIZARD_LABEL }, std::string{ PAIR_LABEL } },
        .operations = { BridgeOperation::Invoke, BridgeOperation::Listen, BridgeOperation::Unlisten,
                        BridgeOperation::Emit, BridgeOperation::Close, BridgeOperation::SetFocus,
                        BridgeOperation::OpenFolderDialog },
        .commands = {},
    };
    // Each name from COMMAND_NAMES is copied into an owned string, so the set lists the same
    // commands the hooks serve.
    for (auto const name : COMMAND_NAMES)
    {
        set.commands.emplace_back(name);
    }
    return { std::move(set) };
}

bool on_run_event(framework::ExitRequest const& request)
{
    return !request.code.has_value();
}

framework::Hooks make_hooks(AppHandle const& handle)
{
    // Each closure copies the handle, so the hooks do not depend on the argument living on.
    return framework::Hooks{
        // The framework logs a failed setup once ("setup failed") and ends the start.
        .setup = [handle] { return setup_app(handle); },
        .commands = command_handler(handle),
        .command_names = { std::begin(COMMAND_NAMES), std::end(COMMAND_NAMES) },
        .on_exit_request = on_run_event,
        .on_second_instance = [handle](std::vector<std::string> args,
                                       std::filesystem::path cwd) { on_second_instance(handle, args, cwd); },
    };
}

} // namespace tessaron::desktop
