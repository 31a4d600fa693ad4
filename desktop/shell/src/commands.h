#pragma once

// The commands that the windows' pages invoke: the queries, pairing, the device list, the folder
// openers, the first-start set-up and the switch of the folder layout. The handler recognises a
// command by its exact name, reads its named arguments, and answers through the framework's reply.

#include "app.h"
#include "framework/framework.h"
#include "resort.h"
#include "result.h"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace tessaron::desktop
{

// The twelve command names, in no particular order.
inline constexpr std::string_view COMMAND_NAMES[] = {
    "get_status",    "get_config",   "get_locale",   "wizard_defaults",    "pairing_start",   "pairing_stop",
    "list_devices",  "remove_device", "wizard_finish", "set_folder_layout", "open_target_folder", "open_log_folder",
};

// The fixed German answers, the same in both UI languages.
inline constexpr std::string_view NO_TARGET_DIR = "Noch kein Zielordner eingerichtet.";
inline constexpr std::string_view NOT_SET_UP = "Noch nicht eingerichtet.";
inline constexpr std::string_view TARGET_DIR_NOT_CREATABLE = "Zielordner nicht anlegbar: ";
inline constexpr std::string_view CONFIG_NOT_SAVABLE = "Konfiguration nicht speicherbar: ";

// The command handler: a name that is not one of the twelve (byte for byte) is declined. A missing
// or mistyped argument is answered with "{name} needs {key}: {what it takes}, not {what came}" (or
// ", and none was given"), for example "set_folder_layout needs dayFolders: true or false, not the
// text "true"", and the command does not run. set_folder_layout is handed to the runtime as a task and answered when it
// ends; every other command runs to its answer on the calling (main) thread.
[[nodiscard]] framework::CommandDisposition invoke_commands(AppHandle const& handle, framework::CommandCall call,
                                                            framework::CommandReply reply);

// invoke_commands bound to the handle, for the framework's hooks.
[[nodiscard]] framework::CommandHandler command_handler(AppHandle handle);

// The bodies. Each answers the page's JSON value or the error text the page shows.

// The running server's status, or the starting status while none runs.
[[nodiscard]] framework::Json get_status(App& app);
// {target_dir, server_name, day_folders} of a readable config.json, else null.
[[nodiscard]] framework::Json get_config(App const& app);
// "de" for a German UI, else "en".
[[nodiscard]] std::string get_locale();
// {target_dir, server_name, configured}: config.json's values, else the defaults.
[[nodiscard]] framework::Json wizard_defaults(App const& app);
// A new pairing code, which replaces every earlier one: {svg, payload_json, server_name, port,
// hints, fingerprint}. Fails with error.not_running, or the QR encoder's error text.
[[nodiscard]] std::expected<framework::Json, std::string> pairing_start(App& app);
// Makes every issued pairing code invalid; nothing while no backend runs.
void pairing_stop(App& app);
// The paired devices in their stored order; the empty list while no backend runs.
[[nodiscard]] framework::Json list_devices(App& app);
// Whether a device with exactly this fingerprint was removed. Fails with error.not_running, or
// the failed save's text (the device is gone from memory then).
[[nodiscard]] std::expected<bool, std::string> remove_device(App& app, std::string_view fingerprint);
// Creates the configured target folder if needed and opens it in the file manager; fails with
// NO_TARGET_DIR without a readable configuration, or the opener's error text. Also the tray's entry.
[[nodiscard]] framework::Status open_target_folder(AppHandle const& handle);
// The same for the data folder's "logs".
[[nodiscard]] framework::Status open_log_folder(AppHandle const& handle);
// Checks and trims the two texts, creates the target folder, writes config.json (keeping its
// preferred_port) and starts the backend, waiting on the calling thread until it listens; the save
// and the start wait for a settings change that runs (App's `settings`). Fails with
// error.target_dir, error.server_name, TARGET_DIR_NOT_CREATABLE or CONFIG_NOT_SAVABLE followed by
// the I/O error's text, or the start failure's text.
[[nodiscard]] framework::Status wizard_finish(AppHandle const& handle, std::string_view target_dir,
                                              std::string_view server_name, bool day_folders);
// Saves the layout and restarts the backend with it when it changed, then re-sorts every paired
// device's files on the blocking pool; a switch (or a wizard's confirmation) that runs is waited
// for first (App's `settings`). For a runtime task; no worker thread waits. Fails with
// config.json's read error, NOT_SET_UP, the save's or the start's error text, error.not_running,
// or the re-sort's failure text.
[[nodiscard]] boost::asio::awaitable<std::expected<ResortReport, std::string>> set_folder_layout(AppHandle handle,
                                                                                                 bool day_folders);

// The report as the page reads it: {moved, unchanged, missing, errors}.
[[nodiscard]] framework::Json resort_report_json(ResortReport const& report);

} // namespace tessaron::desktop
