#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessaron::desktop::framework::qt
{

// Routes Qt's own messages (and the windows module's, which logs through Qt) into the program's
// logging: target "qt" for the default category, else the category's name with its dots turned into
// "::" ("qt.qpa.xcb" -> "qt::qpa::xcb"; "tessaron_desktop_lib.windows" -> "tessaron_desktop_lib::windows").
// Each message is one event on one line (see one_line).
void route_qt_messages();

// While set, a fatal message of Qt (no display, no platform plugin) is handed to `failed` with its
// text on one line instead of aborting the process; `failed` must end the process. Unset (empty),
// a fatal message is logged and the process aborts.
void on_fatal_message(std::function<void(std::string const& reason)> failed);

// A message as one line: its lines trimmed of surrounding white space, empty ones dropped, joined by
// a space; other control characters become spaces.
[[nodiscard]] std::string one_line(std::string_view message);

} // namespace tessaron::desktop::framework::qt
