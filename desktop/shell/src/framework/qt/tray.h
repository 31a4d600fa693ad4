#pragma once

#include "framework/framework.h"
#include "framework/qt/status_notifier.h"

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
[[nodiscard]] QImage to_image(RgbaImage const& image);

// A menu text for a Qt menu, shown as it is: an ampersand is no access-key mark.
[[nodiscard]] QString qt_menu_text(std::string_view text);

// The program's one tray icon with its menu. It is a StatusNotifierItem on the session bus, handed
// to every tray host watcher that appears (a panel that starts after the program, or restarts,
// shows it with the current icon, tooltip and texts). While no such watcher is there it is also
// offered to an XEmbed tray through Qt, and withdrawn from it once a watcher comes. A click on the
// icon, with any button, shows the menu.
class Tray : public QObject
{
    Q_OBJECT

public:
    explicit Tray(TraySpec spec);
    ~Tray() override;

    void set_icon(RgbaImage const& image);
    void set_tooltip(std::string_view tooltip);
    Status set_item_text(std::string_view item_id, std::string_view text);
    // Whether some tray shows the icon or can show it now.
    [[nodiscard]] bool host_present() const;
    // Hides the icon so that the tray host drops it at once.
    void hide();

private:
    void choose(std::string const& id);
    void show_menu(QPoint at);
    void start_legacy_icon();

    TraySpec spec_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<StatusNotifier> notifier_;
    std::unique_ptr<QSystemTrayIcon> legacy_;
    std::map<std::string, std::pair<std::size_t, QAction*>, std::less<>> entries_;
    QIcon icon_;
    QString tooltip_;
};

} // namespace tessaron::desktop::framework::qt
