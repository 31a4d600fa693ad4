#pragma once

// The program's start: the data and log folders, logging, the start message, and the desktop
// application with the shell's hooks on the framework.

#include "app.h"
#include "framework/framework.h"

#include <vector>

namespace tessaron::desktop
{

// Runs the program: resolves the data folder, creates it and its "logs" (failures ignored),
// removes old log files, sets up logging (ending start-up with 1 when the log file cannot be
// opened), moves an older installation's state over, logs INFO "Tessaron desktop starting"
// {version, data_dir}, installs the process-wide crypto provider and runs the application on the
// framework until its main loop ends. Never returns: the process ends with the loop's exit code,
// running no clean-up of its own (a backend is not stopped, queued log lines are not written).
[[noreturn]] void run(int argc, char** argv);

// The run-event rule: an exit request without an exit code (the last window closed) is
// prevented; one with a code is not. True prevents.
[[nodiscard]] bool on_run_event(framework::ExitRequest const& request);

// What the pages of both windows, "wizard" and "pair", may call through the bridge: the twelve
// commands (COMMAND_NAMES), listening to and emitting events, closing and focusing their own window, and the
// folder dialog. Nothing else (no message boxes, no window changes, no updater or autostart).
[[nodiscard]] std::vector<framework::PermissionSet> page_permissions();

// The shell's hooks for the framework: setup_app, the command handler, on_run_event and
// on_second_instance, all on the handle.
[[nodiscard]] framework::Hooks make_hooks(AppHandle const& handle);

} // namespace tessaron::desktop
