/*
 * Publishes the tray icon on the session bus as two objects: an item object whose adaptor answers
 * property reads and clicks, and a menu object whose adaptor serves the entry tree and forwards
 * events. Both adaptors hold a reference to the StatusNotifier and read all state through its
 * accessors, so title, images, tooltip, entries and revision live only there. The constructor
 * registers the custom structs with the bus type system before exporting anything and claims a
 * per-process service name. It then hands that name to the tray watcher now and again each time a
 * watcher appears. Setters store state and emit the matching change signals, and withdraw undoes
 * the registration.
 */
#include "framework/qt/status_notifier.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QtEndian>

#include <vector>

namespace tessaron::desktop::framework::qt
{
namespace
{

constexpr auto WATCHER_SERVICE = "org.kde.StatusNotifierWatcher";
constexpr auto WATCHER_PATH = "/StatusNotifierWatcher";
constexpr auto ITEM_PATH = "/StatusNotifierItem";
constexpr auto MENU_PATH = "/MenuBar";

// An empty list of names asks for every property; otherwise only the listed names are filled in.
bool wanted(QStringList const& names, QString const& name)
{
    return names.isEmpty() || names.contains(name);
}

} // namespace

// Each pair of operators must write and read the fields in the same order, because the bus
// signature is derived from the stream order: here width, height, pixel bytes, which is (iiay).
QDBusArgument& operator<<(QDBusArgument& argument, DBusImage const& image)
{
    argument.beginStructure();
    argument << image.width << image.height << image.argb;
    argument.endStructure();
    return argument;
}

QDBusArgument const& operator>>(QDBusArgument const& argument, DBusImage& image)
{
    argument.beginStructure();
    argument >> image.width >> image.height >> image.argb;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, DBusToolTip const& tip)
{
    argument.beginStructure();
    argument << tip.icon_name << tip.images << tip.title << tip.description;
    argument.endStructure();
    return argument;
}

QDBusArgument const& operator>>(QDBusArgument const& argument, DBusToolTip& tip)
{
    argument.beginStructure();
    argument >> tip.icon_name >> tip.images >> tip.title >> tip.description;
    argument.endStructure();
    return argument;
}

// Children go out as an array of variants (av), each wrapping another layout, so beginArray needs
// the QDBusVariant element type even when the list is empty.
QDBusArgument& operator<<(QDBusArgument& argument, DBusMenuLayout const& layout)
{
    argument.beginStructure();
    argument << layout.id << layout.properties;
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (auto const& child : layout.children)
    {
        argument << QDBusVariant{ child };
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

// Children are cleared before reading, so a reused layout keeps no old entries; each received
// variant is unwrapped into the list in order.
QDBusArgument const& operator>>(QDBusArgument const& argument, DBusMenuLayout& layout)
{
    argument.beginStructure();
    argument >> layout.id >> layout.properties;
    argument.beginArray();
    layout.children.clear();
    while (!argument.atEnd())
    {
        auto child = QDBusVariant{};
        argument >> child;
        layout.children.append(child.variant());
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, DBusMenuItemProperties const& item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument const& operator>>(QDBusArgument const& argument, DBusMenuItemProperties& item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, DBusMenuItemKeys const& item)
{
    argument.beginStructure();
    argument << item.id << item.keys;
    argument.endStructure();
    return argument;
}

QDBusArgument const& operator>>(QDBusArgument const& argument, DBusMenuItemKeys& item)
{
    argument.beginStructure();
    argument >> item.id >> item.keys;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, DBusMenuEvent const& event)
{
    argument.beginStructure();
    argument << event.id << event.event << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

QDBusArgument const& operator>>(QDBusArgument const& argument, DBusMenuEvent& event)
{
    argument.beginStructure();
    argument >> event.id >> event.event >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

namespace
{

// The function-local static runs the registrations exactly once; they must precede any export or
// property read, because the bus layer looks these types up by metatype when marshalling.
void register_types()
{
    static auto const once = [] {
        qDBusRegisterMetaType<DBusImage>();
        qDBusRegisterMetaType<DBusImageList>();
        qDBusRegisterMetaType<DBusToolTip>();
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<DBusMenuItemPropertiesList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        return true;
    }();
    (void)once;
}

} // namespace

// For example "Save_As" becomes "Save__As", which the host shows as "Save_As" with no access key.
QString dbusmenu_label(QString const& text)
{
    auto label = text;
    return label.replace(u'_', QStringLiteral("__"));
}

// Images are emitted at the image's own width plus 22 and 16 where those are smaller: a 32-wide
// image yields 32, 22, 16, a 16-wide one only 16. A null image yields an empty list.
DBusImageList dbus_images(QImage const& image)
{
    auto out = DBusImageList{};
    if (image.isNull())
    {
        return out;
    }
    auto sizes = std::vector<int>{ image.width() };
    for (auto const smaller : { 22, 16 })
    {
        if (smaller < image.width())
        {
            sizes.push_back(smaller);
        }
    }
    for (auto const size : sizes)
    {
        // Scaling fits a size-by-size square keeping the aspect ratio; converting to ARGB32 gives
        // one 32-bit QRgb per pixel, so each scan line can be read as a QRgb array.
        auto const scaled = (size == image.width() ? image : image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation))
                                .convertToFormat(QImage::Format_ARGB32);
        auto pixels = QByteArray{};
        // A width*height*4 byte buffer, filled sequentially; pixels are copied one by one, so
        // scan-line padding never reaches the output.
        pixels.resize(static_cast<qsizetype>(scaled.width()) * scaled.height() * 4);
        auto* out_pixel = reinterpret_cast<quint32*>(pixels.data());
        // qToBigEndian turns each host-order 0xAARRGGBB value into the bytes A, R, G, B in memory,
        // the network byte order the item carries.
        for (auto y = 0; y < scaled.height(); ++y)
        {
            auto const* line = reinterpret_cast<QRgb const*>(scaled.constScanLine(y));
            for (auto x = 0; x < scaled.width(); ++x)
            {
                *out_pixel++ = qToBigEndian<quint32>(line[x]);
            }
        }
        out.append(DBusImage{ scaled.width(), scaled.height(), pixels });
    }
    return out;
}

// Parented to the notifier, so it is exported at the path the notifier is registered at and is
// deleted with it.
StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifier& item) : QDBusAbstractAdaptor{ &item }, item_{ item }
{
}

QString StatusNotifierItemAdaptor::id() const
{
    // The item Id is the application name, not the per-process service name.
    return QCoreApplication::applicationName();
}

QString StatusNotifierItemAdaptor::title() const
{
    return item_.title();
}

DBusImageList StatusNotifierItemAdaptor::icon_pixmap() const
{
    return item_.images();
}

DBusToolTip StatusNotifierItemAdaptor::tool_tip() const
{
    // Only the title field of the tooltip is filled; icon name, images and description stay empty.
    return DBusToolTip{ {}, {}, item_.tooltip(), {} };
}

// Context, primary and secondary clicks all reach the same activation handler with the host's
// coordinates.
void StatusNotifierItemAdaptor::ContextMenu(int x, int y)
{
    item_.activated(x, y);
}

void StatusNotifierItemAdaptor::Activate(int x, int y)
{
    item_.activated(x, y);
}

void StatusNotifierItemAdaptor::SecondaryActivate(int x, int y)
{
    item_.activated(x, y);
}

// Scroll events are accepted and ignored.
void StatusNotifierItemAdaptor::Scroll(int /*delta*/, QString const& /*orientation*/)
{
}

// Parented to the separate menu object, because an object exports all of its adaptors at its one
// path; two interfaces at two paths need two objects.
DBusMenuAdaptor::DBusMenuAdaptor(QObject* parent, StatusNotifier& item) : QDBusAbstractAdaptor{ parent }, item_{ item }
{
}

// The layout returns through the out parameter, the reply's second value, and the return value is
// the current revision, which set_text bumps, so a host can tell whether its cached layout is
// stale.
uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, QStringList const& propertyNames, DBusMenuLayout& layout)
{
    layout = item_.layout(parentId, recursionDepth, propertyNames);
    return item_.revision();
}

// An empty id list means all: ids are collected from 0 upward while has_entry holds, so three
// entries give 0, 1, 2, 3, the root included. Unknown ids are skipped, not reported.
DBusMenuItemPropertiesList DBusMenuAdaptor::GetGroupProperties(QList<int> const& ids, QStringList const& propertyNames)
{
    auto out = DBusMenuItemPropertiesList{};
    auto all = ids;
    if (all.isEmpty())
    {
        for (auto id = 0; item_.has_entry(id); ++id)
        {
            all.append(id);
        }
    }
    for (auto const id : all)
    {
        if (item_.has_entry(id))
        {
            out.append(DBusMenuItemProperties{ id, item_.properties(id, propertyNames) });
        }
    }
    return out;
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, QString const& name, QDBusMessage const& message)
{
    // The defaults of the menu protocol, for the properties an entry leaves out.
    static auto const defaults = QVariantMap{
        { QStringLiteral("type"), QStringLiteral("standard") },
        { QStringLiteral("label"), QString{} },
        { QStringLiteral("enabled"), true },
        { QStringLiteral("visible"), true },
        { QStringLiteral("icon-name"), QString{} },
        { QStringLiteral("toggle-type"), QString{} },
        { QStringLiteral("toggle-state"), 0 },
        { QStringLiteral("children-display"), QString{} },
    };
    auto value = QVariant{};
    // Only the root and existing entries are looked up; a property the entry leaves out falls back
    // to the protocol default, and a name absent from both stays invalid.
    if (id == 0 || item_.has_entry(id))
    {
        value = item_.properties(id, { name }).value(name, defaults.value(name));
    }
    if (!value.isValid())
    {
        // An invalid value cannot be sent, so the caller would get no answer at all.
        message.setDelayedReply(true);
        // With a delayed reply set, the bus layer discards the return value below, so this error
        // is the caller's only answer; its text differs for a missing entry and a missing
        // property.
        QDBusConnection::sessionBus().send(message.createErrorReply(
            QDBusError::InvalidArgs, id == 0 || item_.has_entry(id)
                                         ? QStringLiteral("the menu entry %1 has no property %2").arg(id).arg(name)
                                         : QStringLiteral("there is no menu entry %1").arg(id)));
        return QDBusVariant{ QVariant{ 0 } };
    }
    return QDBusVariant{ value };
}

// Only "clicked" acts; other event kinds are ignored, and clicked itself rejects the root, unknown
// ids, separators and disabled entries.
void DBusMenuAdaptor::Event(int id, QString const& eventId, QDBusVariant const& /*data*/, uint /*timestamp*/)
{
    if (eventId == QLatin1String("clicked"))
    {
        item_.clicked(id);
    }
}

// Returns the unknown ids as the protocol's error list; events on existing ids other than
// "clicked" are dropped. has_entry accepts 0, so the root is never listed.
QList<int> DBusMenuAdaptor::EventGroup(DBusMenuEventList const& events)
{
    auto errors = QList<int>{};
    for (auto const& event : events)
    {
        if (!item_.has_entry(event.id))
        {
            errors.append(event.id);
        }
        else if (event.event == QLatin1String("clicked"))
        {
            item_.clicked(event.id);
        }
    }
    return errors;
}

// false tells the host it need not refetch the layout before showing; the menu changes only
// through set_text, which announces itself.
bool DBusMenuAdaptor::AboutToShow(int /*id*/)
{
    return false;
}

// Unknown ids go into idErrors, and no id is returned as needing an update, for the same reason as
// AboutToShow.
QList<int> DBusMenuAdaptor::AboutToShowGroup(QList<int> const& ids, QList<int>& idErrors)
{
    for (auto const id : ids)
    {
        if (!item_.has_entry(id))
        {
            idErrors.append(id);
        }
    }
    return {};
}

StatusNotifier::StatusNotifier(QString title, std::vector<Entry> entries, std::function<void(std::size_t)> on_click,
                               std::function<void(int, int)> on_activate)
    : title_{ std::move(title) }
    , entries_{ std::move(entries) }
    , on_click_{ std::move(on_click) }
    , on_activate_{ std::move(on_activate) }
    , service_{ QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(QCoreApplication::applicationPid()) }
    , bus_{ QDBusConnection::sessionBus() }
{
    // Types must be registered before adaptors exist or objects are exported.
    register_types();
    // Without a session bus the notifier stays unpublished with null adaptors, and the setters
    // then only store their values.
    if (!bus_.isConnected())
    {
        return;
    }
    item_adaptor_ = new StatusNotifierItemAdaptor{ *this };
    menu_object_ = std::make_unique<QObject>();
    menu_adaptor_ = new DBusMenuAdaptor{ menu_object_.get(), *this };
    // The service name carries the process id, so two running instances do not collide; it is
    // claimed only after both objects are exported. On any failure both paths are unregistered and
    // published_ stays false.
    if (!bus_.registerObject(ITEM_PATH, this, QDBusConnection::ExportAdaptors)
        || !bus_.registerObject(MENU_PATH, menu_object_.get(), QDBusConnection::ExportAdaptors)
        || !bus_.registerService(service_))
    {
        bus_.unregisterObject(ITEM_PATH);
        bus_.unregisterObject(MENU_PATH);
        return;
    }
    published_ = true;
    watcher_ = std::make_unique<QDBusServiceWatcher>(WATCHER_SERVICE, bus_, QDBusServiceWatcher::WatchForRegistration);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] { register_with_watcher(); });
    // A watcher already on the bus emits no registration signal, so the first handover happens
    // here.
    if (watcher_present())
    {
        register_with_watcher();
    }
}

StatusNotifier::~StatusNotifier()
{
    withdraw();
}

bool StatusNotifier::watcher_present() const
{
    // interface() is consulted only while connected; isServiceRegistered waits on a synchronous
    // bus call.
    auto const* interface = bus_.isConnected() ? bus_.interface() : nullptr;
    return interface != nullptr && interface->isServiceRegistered(WATCHER_SERVICE).value();
}

void StatusNotifier::register_with_watcher()
{
    // After withdraw the item must not be offered to a watcher again.
    if (!published_)
    {
        return;
    }
    auto call = QDBusMessage::createMethodCall(WATCHER_SERVICE, WATCHER_PATH, WATCHER_SERVICE,
                                               QStringLiteral("RegisterStatusNotifierItem"));
    call << service_;
    // Asynchronous, so neither the constructor nor the watcher signal blocks; the pending watcher
    // is parented to this and deleted once its result is seen, and on_registered runs only on
    // success.
    auto* pending = new QDBusPendingCallWatcher{ bus_.asyncCall(call), this };
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        if (!done->isError() && on_registered)
        {
            on_registered();
        }
    });
}

void StatusNotifier::set_icon(QImage const& image)
{
    // NewIcon tells hosts to reread IconPixmap; before publishing, with a null adaptor, only the
    // stored images change.
    images_ = dbus_images(image);
    if (item_adaptor_ != nullptr)
    {
        Q_EMIT item_adaptor_->NewIcon();
    }
}

void StatusNotifier::set_tooltip(QString const& tooltip)
{
    tooltip_ = tooltip;
    if (item_adaptor_ != nullptr)
    {
        Q_EMIT item_adaptor_->NewToolTip();
    }
}

void StatusNotifier::set_text(std::size_t index, QString const& text)
{
    // An out-of-range index or unchanged text does nothing, so no revision is spent.
    if (index >= entries_.size() || entries_[index].text == text)
    {
        return;
    }
    entries_[index].text = text;
    ++revision_;
    if (menu_adaptor_ != nullptr)
    {
        // Entry index i has menu id i + 1: index 2 becomes id 3. Both the new label and a layout
        // update at the root with the bumped revision are sent.
        auto const id = static_cast<int>(index) + 1;
        Q_EMIT menu_adaptor_->ItemsPropertiesUpdated({ DBusMenuItemProperties{ id, properties(id, { QStringLiteral("label") }) } }, {});
        Q_EMIT menu_adaptor_->LayoutUpdated(revision_, 0);
    }
}

// Resetting the watcher first stops any re-registration; a second call, or one without publishing,
// does nothing. The destructor calls this too.
void StatusNotifier::withdraw()
{
    if (!published_)
    {
        return;
    }
    published_ = false;
    watcher_.reset();
    bus_.unregisterService(service_);
    bus_.unregisterObject(ITEM_PATH);
    bus_.unregisterObject(MENU_PATH);
}

bool StatusNotifier::has_entry(int id) const
{
    // Valid ids run from 0, the root, to entries_.size(): with three entries, 0 to 3. Callers
    // needing a real entry also check id >= 1.
    return id >= 0 && static_cast<std::size_t>(id) <= entries_.size();
}

// Id 0 is the menu itself; entry i has the id i + 1.
QVariantMap StatusNotifier::properties(int id, QStringList const& names) const
{
    auto out = QVariantMap{};
    if (id == 0)
    {
        // The root declares that its children show as a submenu.
        if (wanted(names, QStringLiteral("children-display")))
        {
            out.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        }
        return out;
    }
    if (!has_entry(id))
    {
        return out;
    }
    auto const& entry = entries_[static_cast<std::size_t>(id) - 1];
    // A separator carries only its type; label and enabled are left out.
    if (entry.separator)
    {
        if (wanted(names, QStringLiteral("type")))
        {
            out.insert(QStringLiteral("type"), QStringLiteral("separator"));
        }
        return out;
    }
    if (wanted(names, QStringLiteral("label")))
    {
        out.insert(QStringLiteral("label"), dbusmenu_label(entry.text));
    }
    // enabled is sent only when false, true being the protocol default that GetProperty's defaults
    // map supplies.
    if (!entry.enabled && wanted(names, QStringLiteral("enabled")))
    {
        out.insert(QStringLiteral("enabled"), false);
    }
    return out;
}

// The menu is one flat level: only the root with a nonzero depth (-1 means unlimited) gets
// children, each without children of its own; any other parent, or depth 0, returns just the node.
DBusMenuLayout StatusNotifier::layout(int parent, int depth, QStringList const& names) const
{
    auto node = DBusMenuLayout{ parent, properties(parent, names), {} };
    if (parent == 0 && depth != 0)
    {
        for (auto id = 1; has_entry(id); ++id)
        {
            node.children.append(QVariant::fromValue(DBusMenuLayout{ id, properties(id, names), {} }));
        }
    }
    return node;
}

void StatusNotifier::clicked(int id)
{
    // The root, unknown ids, separators, disabled entries and a missing callback are all ignored.
    if (id < 1 || !has_entry(id))
    {
        return;
    }
    auto const index = static_cast<std::size_t>(id) - 1;
    if (entries_[index].separator || !entries_[index].enabled || !on_click_)
    {
        return;
    }
    // After the host's call has been answered: the entry's work may take a while (a window opens).
    QMetaObject::invokeMethod(
        this, [this, index] { on_click_(index); }, Qt::QueuedConnection);
}

void StatusNotifier::activated(int x, int y)
{
    // Queued like clicked, so the adaptor's slot returns before the callback runs.
    if (on_activate_)
    {
        QMetaObject::invokeMethod(
            this, [this, x, y] { on_activate_(x, y); }, Qt::QueuedConnection);
    }
}

} // namespace tessaron::desktop::framework::qt
