#pragma once

// The tray icon and its menu: built by the setup hook, which also decides at start whether the
// wizard opens or the backend starts; kept in step with the server's status.

#include "app.h"
#include "framework/framework.h"
#include "status.h"
#include "translations.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::desktop
{

// The icon's side in pixels.
inline constexpr int STATUS_ICON_SIZE = 32;

struct Rgb
{
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// The colour of the status's state: starting grey, ready the pages' accent green, receiving blue,
// error red.
[[nodiscard]] Rgb status_colour(Status const& status);

// The status line of the tray menu in the UI language (or the given one): "Starting …", "Ready",
// "Receiving from {device} … {percent} %", "Error: {message}".
[[nodiscard]] std::string status_text(Status const& status);
[[nodiscard]] std::string status_text(Status const& status, Language language);

// The tooltip for a status line: "Tessaron – " and the text.
[[nodiscard]] std::string tray_tooltip(std::string_view status_line);

// A 32 x 32 RGBA disc of the state's colour: per pixel alpha = clamp(15 - d, 0, 1) * 255, where
// d is the pixel's distance from (15.5, 15.5) in single precision, truncated toward zero.
[[nodiscard]] framework::RgbaImage status_icon(Status const& status);

// The nine entries, top to bottom: status (disabled), separator, pair, open, separator, version
// (disabled), update, separator, quit; texts looked up now, in the UI language or the one given.
[[nodiscard]] std::vector<framework::MenuItem> tray_menu();
[[nodiscard]] std::vector<framework::MenuItem> tray_menu(Language language);

// The setup hook: builds the tray icon and menu, stores the handles, spawns the periodic update
// check, then reads config.json: unreadable (ERROR "config unreadable, restarting wizard" {error})
// or missing opens the wizard; present starts the backend, and a failed start (ERROR "backend
// start failed" {error}) is shown as the error status. The data folder is probed first and then
// watched (watch_data_dir). Fails when the tray cannot be built or the wizard cannot open. Main
// thread.
[[nodiscard]] framework::Status setup_app(AppHandle const& handle);

// Shows the status in the tray (entry text, tooltip, icon; failures ignored) when the tray exists,
// then sends it to every page as the event "status". From a thread other than the main thread the
// work is handed to the main thread, in the order of the calls.
void set_status(AppHandle const& handle, Status status);

// The same, but only when `applies` holds on the main thread as the status is to be shown (an
// empty one always holds).
void set_status_if(AppHandle const& handle, Status status, std::function<bool()> applies);

// A backend start that failed leaves no server running, whoever asked for it (the setup hook, the
// wizard, the folder-layout switch): the tray shows the error status with the `error.server_start`
// text and the failure's text (any thread).
void show_start_failure(AppHandle const& handle, std::string const& text);

// Why the data folder takes no new file (a small probe file is created, written and removed there):
// the I/O error's text; none when it takes one.
[[nodiscard]] std::optional<std::string> data_dir_problem(std::filesystem::path const& data_dir);

// The status as the user is shown it (tray and pages): while the data folder takes no file, a
// starting or ready status becomes the error status with the `error.data_dir` text (the folder and
// the problem); a transfer and the server's own errors stay as they are.
[[nodiscard]] Status shown_status(App& app, Status const& status);

// Takes the data folder's state: on a change it logs ERROR "data folder cannot be written" {path,
// error} or INFO "data folder writable again" {path} and shows the last status again
// (shown_status). Any thread.
void note_data_dir_problem(AppHandle const& handle, std::optional<std::string> problem);

// Probes the data folder again every DATA_DIR_RETRY while it takes no file, else every
// DATA_DIR_INTERVAL, and notes what it finds. Never ends.
net::awaitable<void> watch_data_dir(AppHandle handle);

inline constexpr std::chrono::seconds DATA_DIR_RETRY{ 5 };
inline constexpr std::chrono::seconds DATA_DIR_INTERVAL{ 60 };

// The menu handler: "pair", "open", "update", "quit"; other ids do nothing. Main thread.
void on_tray_menu_event(AppHandle const& handle, std::string const& item_id);

} // namespace tessaron::desktop
