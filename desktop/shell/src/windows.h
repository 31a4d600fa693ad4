#pragma once

// The two windows, set-up ("wizard") and pairing ("pair"), opened on demand or brought to the
// front; closing either withdraws the pairing codes; a second start opens the pairing window.

#include "app.h"
#include "framework/framework.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tessaron::desktop
{

inline constexpr std::string_view WIZARD_LABEL = "wizard";
inline constexpr std::string_view PAIR_LABEL = "pair";

// The window of a label as it is created: title looked up now, inner size (wizard 560 x 680, pair
// 560 x 720), not resizable, centred.
[[nodiscard]] framework::WindowSpec wizard_window_spec();
[[nodiscard]] framework::WindowSpec pair_window_spec();

// Shows and focuses an open wizard window (failures ignored), or logs INFO "opening wizard window"
// and creates it. Fails with the creation error. Main thread.
[[nodiscard]] framework::Status open_wizard(AppHandle const& handle);

// Without a running backend: open_wizard, its failure dropped. Else shows, unminimizes and
// focuses an open pairing window (failures ignored), or logs INFO "opening pairing window" and
// creates it; a failed creation logs ERROR "could not open pairing window" {error}. Main thread.
void open_pairing_window(AppHandle const& handle);

// Registered on every window opened here: the window's destruction withdraws the pairing codes
// (stop_pairing, its answer dropped); every other event is ignored.
void on_app_window_event(AppHandle const& handle, framework::WindowEvent const& event);

// The program was started again: its arguments and working folder are ignored and the pairing
// window opens (the wizard while no backend runs).
void on_second_instance(AppHandle const& handle, std::vector<std::string> const& args,
                        std::filesystem::path const& cwd);

} // namespace tessaron::desktop
