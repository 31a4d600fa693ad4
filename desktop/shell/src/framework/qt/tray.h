#pragma once

#include "framework/framework.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <map>
#include <memory>
#include <string>

namespace tessaron::desktop::framework::qt
{

// The icon as Qt draws it; an image of the wrong byte count gives an empty icon.
[[nodiscard]] QIcon to_icon(RgbaImage const& image);

// The program's one tray icon with its menu. On Linux Qt shows it as a StatusNotifierItem on the
// session bus (or in an XEmbed tray).
class Tray : public QObject
{
    Q_OBJECT

public:
    explicit Tray(TraySpec spec);
    ~Tray() override;

    void set_icon(RgbaImage const& image);
    void set_tooltip(std::string_view tooltip);
    Status set_item_text(std::string_view item_id, std::string_view text);
    // Hides the icon so that the tray host drops it at once.
    void hide();

private:
    TraySpec spec_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::map<std::string, QAction*, std::less<>> actions_;
};

} // namespace tessaron::desktop::framework::qt
