#pragma once

namespace tessaron::desktop::framework::qt
{

// Routes Qt's own messages (and the windows module's, which logs through Qt) into the program's
// logging: target "qt" for the default category, else the category's name with its dots turned into
// "::" ("qt.qpa.xcb" -> "qt::qpa::xcb"; "tessaron_desktop_lib.windows" -> "tessaron_desktop_lib::windows").
void route_qt_messages();

} // namespace tessaron::desktop::framework::qt
