#pragma once

// The tray icon as a StatusNotifierItem with its menu in the dbusmenu protocol, on the session bus.
// Written here rather than taken from QSystemTrayIcon because Qt decides once per process whether a
// tray host exists (a host that starts later never gets Qt's item) and turns the first "&" of a menu
// text into an access-key mark that the host then applies; here the item registers with every tray
// host watcher that appears and the host shows each text exactly as it is.

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace tessaron::desktop::framework::qt
{

// One icon image: ARGB32 pixels in network byte order.
struct DBusImage
{
    int width = 0;
    int height = 0;
    QByteArray argb;
};
using DBusImageList = QList<DBusImage>;

struct DBusToolTip
{
    QString icon_name;
    DBusImageList images;
    QString title;
    QString description;
};

// A menu node: id, properties, children (each a variant holding a DBusMenuLayout).
struct DBusMenuLayout
{
    int id = 0;
    QVariantMap properties;
    QVariantList children;
};

struct DBusMenuItemProperties
{
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemPropertiesList = QList<DBusMenuItemProperties>;

struct DBusMenuItemKeys
{
    int id = 0;
    QStringList keys;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

struct DBusMenuEvent
{
    int id = 0;
    QString event;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

// A menu text as the dbusmenu protocol carries it so that the host shows exactly `text`: every "_"
// (the protocol's access-key mark) doubled; nothing else is special there.
[[nodiscard]] QString dbusmenu_label(QString const& text);

// The images of an icon at the sizes tray hosts ask for, largest first.
[[nodiscard]] DBusImageList dbus_images(QImage const& image);

class StatusNotifier;

class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ window_id)
    Q_PROPERTY(QString IconName READ empty_text)
    Q_PROPERTY(tessaron::desktop::framework::qt::DBusImageList IconPixmap READ icon_pixmap)
    Q_PROPERTY(QString OverlayIconName READ empty_text)
    Q_PROPERTY(tessaron::desktop::framework::qt::DBusImageList OverlayIconPixmap READ no_images)
    Q_PROPERTY(QString AttentionIconName READ empty_text)
    Q_PROPERTY(tessaron::desktop::framework::qt::DBusImageList AttentionIconPixmap READ no_images)
    Q_PROPERTY(QString AttentionMovieName READ empty_text)
    Q_PROPERTY(tessaron::desktop::framework::qt::DBusToolTip ToolTip READ tool_tip)
    Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    explicit StatusNotifierItemAdaptor(StatusNotifier& item);

    [[nodiscard]] QString category() const { return QStringLiteral("ApplicationStatus"); }
    [[nodiscard]] QString id() const;
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString status() const { return QStringLiteral("Active"); }
    [[nodiscard]] int window_id() const { return 0; }
    [[nodiscard]] QString empty_text() const { return {}; }
    [[nodiscard]] DBusImageList icon_pixmap() const;
    [[nodiscard]] DBusImageList no_images() const { return {}; }
    [[nodiscard]] DBusToolTip tool_tip() const;
    // The item has nothing of its own to do on a click: hosts show the menu for any click.
    [[nodiscard]] bool item_is_menu() const { return true; }
    [[nodiscard]] QDBusObjectPath menu() const { return QDBusObjectPath{ QStringLiteral("/MenuBar") }; }

public Q_SLOTS:
    void ContextMenu(int x, int y);
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void Scroll(int delta, QString const& orientation);

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(QString const& status);

private:
    StatusNotifier& item_;
};

class DBusMenuAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ text_direction)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

public:
    DBusMenuAdaptor(QObject* parent, StatusNotifier& item);

    [[nodiscard]] uint version() const { return 3; }
    [[nodiscard]] QString text_direction() const { return QStringLiteral("ltr"); }
    [[nodiscard]] QString status() const { return QStringLiteral("normal"); }
    [[nodiscard]] QStringList icon_theme_path() const { return {}; }

public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, QStringList const& propertyNames,
                   tessaron::desktop::framework::qt::DBusMenuLayout& layout);
    // Spelled out: the bus layer finds a parameter's type by the name written here.
    QList<tessaron::desktop::framework::qt::DBusMenuItemProperties> GetGroupProperties(QList<int> const& ids,
                                                                                      QStringList const& propertyNames);
    // One property of an entry, its default when the entry does not set it; an unknown entry or
    // property is answered with the error InvalidArgs.
    QDBusVariant GetProperty(int id, QString const& name, QDBusMessage const& message);
    void Event(int id, QString const& eventId, QDBusVariant const& data, uint timestamp);
    QList<int> EventGroup(QList<tessaron::desktop::framework::qt::DBusMenuEvent> const& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(QList<int> const& ids, QList<int>& idErrors);

Q_SIGNALS:
    void ItemsPropertiesUpdated(QList<tessaron::desktop::framework::qt::DBusMenuItemProperties> const& updatedProps,
                                QList<tessaron::desktop::framework::qt::DBusMenuItemKeys> const& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    StatusNotifier& item_;
};

// The item itself: its state, its two objects on the bus and its registration with the watcher.
class StatusNotifier : public QObject
{
    Q_OBJECT

public:
    struct Entry
    {
        QString text;
        bool enabled = true;
        bool separator = false;
    };

    // `on_click(index)` gets the entry's index when the host reports a click on an enabled entry;
    // `on_activate(x, y)` a click on the icon itself (the host did not show the menu on its own).
    StatusNotifier(QString title, std::vector<Entry> entries, std::function<void(std::size_t)> on_click,
                   std::function<void(int, int)> on_activate);
    ~StatusNotifier() override;

    // Whether the item is on the session bus (false without one): it then shows in every tray
    // host that comes.
    [[nodiscard]] bool published() const { return published_; }
    // Whether a watcher of tray hosts is on the bus now.
    [[nodiscard]] bool watcher_present() const;

    void set_icon(QImage const& image);
    void set_tooltip(QString const& tooltip);
    void set_text(std::size_t index, QString const& text);
    // Leaves the bus: the host drops the item at once.
    void withdraw();

    // Called (on the main thread) each time the item has been handed to a newly appeared watcher.
    std::function<void()> on_registered;

    // For the adaptors.
    [[nodiscard]] QString const& title() const { return title_; }
    [[nodiscard]] DBusImageList const& images() const { return images_; }
    [[nodiscard]] QString const& tooltip() const { return tooltip_; }
    [[nodiscard]] uint revision() const { return revision_; }
    [[nodiscard]] DBusMenuLayout layout(int parent, int depth, QStringList const& names) const;
    [[nodiscard]] QVariantMap properties(int id, QStringList const& names) const;
    [[nodiscard]] bool has_entry(int id) const;
    void clicked(int id);
    void activated(int x, int y);

private:
    void register_with_watcher();

    QString title_;
    std::vector<Entry> entries_;
    std::function<void(std::size_t)> on_click_;
    std::function<void(int, int)> on_activate_;
    DBusImageList images_;
    QString tooltip_;
    uint revision_ = 1;
    QString service_;
    bool published_ = false;
    QDBusConnection bus_;
    StatusNotifierItemAdaptor* item_adaptor_ = nullptr;
    DBusMenuAdaptor* menu_adaptor_ = nullptr;
    std::unique_ptr<QObject> menu_object_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
};

} // namespace tessaron::desktop::framework::qt

Q_DECLARE_METATYPE(tessaron::desktop::framework::qt::DBusImage)
Q_DECLARE_METATYPE(tessaron::desktop::framework::qt::DBusToolTip)
Q_DECLARE_METATYPE(tessaron::desktop::framework::qt::DBusMenuLayout)
Q_DECLARE_METATYPE(tessaron::desktop::framework::qt::DBusMenuItemProperties)
Q_DECLARE_METATYPE(tessaron::desktop::framework::qt::DBusMenuItemKeys)
Q_DECLARE_METATYPE(tessaron::desktop::framework::qt::DBusMenuEvent)
