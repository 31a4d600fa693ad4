#include "framework/qt/tray.h"

#include <QImage>
#include <QPixmap>

namespace tessaron::desktop::framework::qt
{
namespace
{

// Menu texts are shown as they are: an ampersand is no mnemonic marker.
QString menu_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).replace(u'&', QStringLiteral("&&"));
}

} // namespace

QIcon to_icon(RgbaImage const& image)
{
    if (image.width <= 0 || image.height <= 0
        || image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    {
        return {};
    }
    auto const view = QImage{ image.pixels.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888 };
    return QIcon{ QPixmap::fromImage(view.copy()) };
}

Tray::Tray(TraySpec spec)
    : spec_{ std::move(spec) }
    , menu_{ std::make_unique<QMenu>() }
    , icon_{ std::make_unique<QSystemTrayIcon>() }
{
    for (auto const& item : spec_.menu)
    {
        if (item.separator)
        {
            menu_->addSeparator();
            continue;
        }
        auto* action = menu_->addAction(menu_text(item.text));
        action->setEnabled(item.enabled);
        actions_.emplace(item.id, action);
        // A tray host can send "clicked" for any entry over D-Bus; Qt drops it for a disabled action,
        // and the entry's own flag is checked again here so that a disabled entry never acts.
        connect(action, &QAction::triggered, this, [this, id = item.id, action] {
            if (action->isEnabled() && spec_.on_menu)
            {
                spec_.on_menu(id);
            }
        });
    }
    icon_->setContextMenu(menu_.get());
    icon_->setIcon(to_icon(spec_.icon));
    icon_->setToolTip(QString::fromStdString(spec_.tooltip));
    icon_->show();
}

Tray::~Tray() = default;

void Tray::set_icon(RgbaImage const& image)
{
    icon_->setIcon(to_icon(image));
}

void Tray::set_tooltip(std::string_view tooltip)
{
    icon_->setToolTip(QString::fromUtf8(tooltip.data(), static_cast<qsizetype>(tooltip.size())));
}

Status Tray::set_item_text(std::string_view item_id, std::string_view text)
{
    auto const found = actions_.find(item_id);
    if (found == actions_.end())
    {
        return std::unexpected{ "no menu entry with the id " + std::string{ item_id } };
    }
    found->second->setText(menu_text(text));
    return {};
}

void Tray::hide()
{
    icon_->hide();
}

} // namespace tessaron::desktop::framework::qt
