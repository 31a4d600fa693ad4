/*
 * Builds the tray from a TraySpec as a QMenu of actions for a legacy system tray icon plus a
 * StatusNotifier mirroring the same entries on the bus. Menu choices from either path end in
 * choose, which forwards the entry id to the spec's callback. The legacy icon starts only when the
 * notifier is unpublished or no watcher is present, and is dropped once a watcher accepts the
 * notifier. Each setter updates both sides.
 */
#include "framework/qt/tray.h"

#include "logging.h"

#include <QCoreApplication>
#include <QCursor>
#include <QImage>
#include <QPixmap>

namespace tessaron::desktop::framework::qt
{
namespace
{

constexpr auto TARGET = "tessaron_desktop_lib::framework";

QString from_utf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// QMenu treats a single & as an access-key mark, so each is doubled: "Tom & Jerry" becomes "Tom &&
// Jerry" and shows as typed.
QString qt_menu_text(std::string_view text)
{
    return from_utf8(text).replace(u'&', QStringLiteral("&&"));
}

QImage to_image(RgbaImage const& image)
{
    // A non-positive size or a pixel buffer not exactly width*height*4 bytes yields a null image;
    // 2 by 3 needs 24 bytes.
    if (image.width <= 0 || image.height <= 0
        || image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    {
        return {};
    }
    // The QImage first wraps the caller's buffer without owning it; copy() gives the result its
    // own pixels so it outlives image.
    return QImage{ image.pixels.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888 }.copy();
}

QIcon to_icon(RgbaImage const& image)
{
    auto const converted = to_image(image);
    return converted.isNull() ? QIcon{} : QIcon{ QPixmap::fromImage(converted) };
}

Tray::Tray(TraySpec spec)
    : spec_{ std::move(spec) }
    , menu_{ std::make_unique<QMenu>() }
    , icon_{ to_icon(spec_.icon) }
    , tooltip_{ QString::fromStdString(spec_.tooltip) }
{
    // entries and ids keep one slot per spec item, separators included, so a notifier index maps
    // straight back to its id; entries_ records only real actions with that index.
    auto entries = std::vector<StatusNotifier::Entry>{};
    auto ids = std::vector<std::string>{};
    for (auto const& item : spec_.menu)
    {
        entries.push_back(StatusNotifier::Entry{ from_utf8(item.text), item.enabled, item.separator });
        ids.push_back(item.id);
        if (item.separator)
        {
            menu_->addSeparator();
            continue;
        }
        auto* action = menu_->addAction(qt_menu_text(item.text));
        action->setEnabled(item.enabled);
        entries_.emplace(item.id, std::pair{ entries.size() - 1, action });
        connect(action, &QAction::triggered, this, [this, id = item.id] { choose(id); });
    }

    // A host sending (0, 0) gives no position, so the menu then opens at the cursor.
    notifier_ = std::make_unique<StatusNotifier>(
        QCoreApplication::applicationName(), std::move(entries),
        [this, ids](std::size_t index) { choose(ids.at(index)); },
        [this](int x, int y) { show_menu(x == 0 && y == 0 ? QCursor::pos() : QPoint{ x, y }); });
    notifier_->set_icon(to_image(spec_.icon));
    notifier_->set_tooltip(tooltip_);
    notifier_->on_registered = [this] {
        log::info(TARGET, "tray icon handed to the tray host");
        // A host of its own now shows the item; an XEmbed icon beside it would show twice.
        legacy_.reset();
    };
    // Without a watcher now, the legacy icon covers the gap until on_registered removes it.
    if (!notifier_->published() || !notifier_->watcher_present())
    {
        start_legacy_icon();
    }
}

Tray::~Tray() = default;

void Tray::start_legacy_icon()
{
    legacy_ = std::make_unique<QSystemTrayIcon>();
    legacy_->setContextMenu(menu_.get());
    legacy_->setIcon(icon_);
    legacy_->setToolTip(tooltip_);
    connect(legacy_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick)
        {
            show_menu(QCursor::pos());
        }
    });
    legacy_->show();
}

// A tray host can send "clicked" for any entry; the entry's own flag is checked again here so that a
// disabled entry never acts.
void Tray::choose(std::string const& id)
{
    auto const found = entries_.find(id);
    if (found != entries_.end() && found->second.second->isEnabled() && spec_.on_menu)
    {
        spec_.on_menu(id);
    }
}

void Tray::show_menu(QPoint at)
{
    menu_->popup(at);
    menu_->activateWindow();
}

void Tray::set_icon(RgbaImage const& image)
{
    icon_ = to_icon(image);
    notifier_->set_icon(to_image(image));
    if (legacy_)
    {
        legacy_->setIcon(icon_);
    }
}

void Tray::set_tooltip(std::string_view tooltip)
{
    tooltip_ = from_utf8(tooltip);
    notifier_->set_tooltip(tooltip_);
    if (legacy_)
    {
        legacy_->setToolTip(tooltip_);
    }
}

Status Tray::set_item_text(std::string_view item_id, std::string_view text)
{
    auto const found = entries_.find(item_id);
    if (found == entries_.end())
    {
        return std::unexpected{ "no menu entry with the id " + std::string{ item_id } };
    }
    // Qt gets the &-escaped text, the notifier the raw text, which it escapes for its own
    // protocol.
    found->second.second->setText(qt_menu_text(text));
    notifier_->set_text(found->second.first, from_utf8(text));
    return {};
}

bool Tray::host_present() const
{
    // True if either the bus watcher or Qt's own tray check finds a host.
    return (notifier_->published() && notifier_->watcher_present()) || QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::hide()
{
    // withdraw also stops re-registration with later watchers, so the bus item stays gone.
    notifier_->withdraw();
    if (legacy_)
    {
        legacy_->hide();
    }
}

} // namespace tessaron::desktop::framework::qt
