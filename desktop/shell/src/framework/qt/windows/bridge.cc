#include "framework/qt/windows/bridge.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QLoggingCategory>

#include <atomic>
#include <memory>

namespace tessaron::desktop::framework::qt
{
namespace
{

Q_LOGGING_CATEGORY(bridge_log, "tessaron_desktop_lib.bridge")

std::string dump(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString qdump(Json const& value)
{
    return QString::fromStdString(dump(value));
}

} // namespace

Bridge::Bridge(std::string label, std::vector<PermissionSet> const& permissions, CommandHandler const& commands,
               EmitToAll emit_to_all, QWidget* window)
    : label_{ std::move(label) }
    , permissions_{ permissions }
    , commands_{ commands }
    , emit_to_all_{ std::move(emit_to_all) }
    , window_{ window }
{
}

void Bridge::deliver(std::string const& event, Json const& payload)
{
    if (auto const found = listening_.find(event); found != listening_.end() && found->second > 0)
    {
        emit delivered(QString::fromStdString(event), qdump(Json{ { "event", event }, { "payload", payload } }));
    }
}

bool Bridge::allowed(int call, BridgeOperation operation, char const* name)
{
    if (permitted(permissions_, label_, operation))
    {
        return true;
    }
    qCWarning(bridge_log).noquote() << "refused" << name << "on window" << QString::fromStdString(label_);
    reject(call, std::string{ name } + " not allowed on window " + label_);
    return false;
}

void Bridge::resolve(int call, Json const& value)
{
    emit settled(call, true, qdump(value));
}

void Bridge::reject(int call, std::string const& error)
{
    emit settled(call, false, qdump(Json(error)));
}

void Bridge::invoke(int call, QString const& command, QString const& args)
{
    auto const name = command.toStdString();
    if (!permitted(permissions_, label_, BridgeOperation::Invoke, name))
    {
        qCWarning(bridge_log).noquote() << "refused command" << command << "on window" << QString::fromStdString(label_);
        reject(call, "command " + name + " not allowed on window " + label_);
        return;
    }
    auto parsed = args.isEmpty() ? Json::object() : Json::parse(args.toStdString(), nullptr, false);
    if (parsed.is_null())
    {
        parsed = Json::object();
    }
    if (parsed.is_discarded() || !parsed.is_object())
    {
        reject(call, "invalid args for command " + name + ": expected an object");
        return;
    }
    if (!commands_)
    {
        reject(call, "command " + name + " not found");
        return;
    }
    // The handler may answer from any thread, at most once; the answer reaches the page on the main
    // thread, and only while its window still exists.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto self = QPointer<Bridge>{ this };
    auto reply = [self, call, answered](std::expected<Json, std::string> result) {
        if (answered->exchange(true))
        {
            return;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, call, result = std::move(result)] {
                if (!self)
                {
                    return;
                }
                if (result)
                {
                    self->resolve(call, *result);
                }
                else
                {
                    self->reject(call, result.error());
                }
            },
            Qt::QueuedConnection);
    };
    auto const disposition = commands_(CommandCall{ label_, name, std::move(parsed) }, reply);
    if (disposition == CommandDisposition::Unknown && !answered->exchange(true))
    {
        reject(call, "command " + name + " not found");
    }
}

void Bridge::listen(int call, QString const& event)
{
    if (allowed(call, BridgeOperation::Listen, "listen"))
    {
        ++listening_[event.toStdString()];
        resolve(call, nullptr);
    }
}

void Bridge::unlisten(int call, QString const& event)
{
    if (allowed(call, BridgeOperation::Unlisten, "unlisten"))
    {
        if (auto const found = listening_.find(event.toStdString()); found != listening_.end() && --found->second <= 0)
        {
            listening_.erase(found);
        }
        resolve(call, nullptr);
    }
}

void Bridge::emitEvent(int call, QString const& event, QString const& payload)
{
    if (!allowed(call, BridgeOperation::Emit, "emit"))
    {
        return;
    }
    auto parsed = payload.isEmpty() ? Json() : Json::parse(payload.toStdString(), nullptr, false);
    if (parsed.is_discarded())
    {
        reject(call, "invalid payload for event " + event.toStdString());
        return;
    }
    resolve(call, nullptr);
    emit_to_all_(event.toStdString(), parsed);
}

void Bridge::close(int call)
{
    if (allowed(call, BridgeOperation::Close, "close"))
    {
        resolve(call, nullptr);
        if (window_)
        {
            // After the answer has gone out: closing destroys the page.
            QMetaObject::invokeMethod(window_, &QWidget::close, Qt::QueuedConnection);
        }
    }
}

void Bridge::setFocus(int call)
{
    if (allowed(call, BridgeOperation::SetFocus, "setFocus"))
    {
        if (window_)
        {
            window_->raise();
            window_->activateWindow();
        }
        resolve(call, nullptr);
    }
}

void Bridge::openFolderDialog(int call, QString const& default_path, QString const& title)
{
    if (!allowed(call, BridgeOperation::OpenFolderDialog, "openFolderDialog"))
    {
        return;
    }
    auto* dialog = new QFileDialog{ window_, title, default_path };
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    auto const settle = std::make_shared<bool>(false);
    connect(dialog, &QFileDialog::fileSelected, this, [this, call, settle](QString const& folder) {
        if (!std::exchange(*settle, true))
        {
            resolve(call, folder.toStdString());
        }
    });
    connect(dialog, &QFileDialog::finished, this, [this, call, settle](int) {
        if (!std::exchange(*settle, true))
        {
            resolve(call, nullptr);
        }
    });
    dialog->open();
}

QByteArray bridge_script(std::string const& label)
{
    auto file = QFile{ QStringLiteral(":/tessaron/bridge.js") };
    if (!file.open(QIODevice::ReadOnly))
    {
        qCCritical(bridge_log) << "the bridge script is missing from the module";
        return {};
    }
    auto script = file.readAll();
    script.replace("@LABEL@", QByteArray::fromStdString(dump(Json(label))));
    return script;
}

} // namespace tessaron::desktop::framework::qt
