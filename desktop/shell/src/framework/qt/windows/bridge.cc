/*
 * Implements the native end of a window's page bridge. Each invokable method first checks, through
 * on_page and then allowed (or the command list and permissions), that the call comes from the
 * embedded index page and is permitted for this window's label. It then answers the page's call
 * number through resolve or reject, which both emit settled with JSON text. Commands go to the
 * program's handler with a reply callback that may run on any thread and is forwarded to the main
 * thread once. Listen and unlisten keep per-event counts that deliver consults, and emitEvent fans
 * out through the emit_to_all callback.
 */
#include "framework/qt/windows/bridge.h"

#include "framework/qt/windows/page_scheme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <memory>

namespace tessaron::desktop::framework::qt
{
namespace
{

Q_LOGGING_CATEGORY(bridge_log, "tessaron_desktop_lib.bridge")

std::string dump(Json const& value)
{
    // Dumps compactly (indent -1) and replaces invalid UTF-8 instead of throwing, so a string with
    // bad bytes from a page or a handler still yields text.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString qdump(Json const& value)
{
    return QString::fromStdString(dump(value));
}

} // namespace

Bridge::Bridge(std::string label, BridgeContext context, EmitToAll emit_to_all)
    : label_{ std::move(label) }
    , context_{ context }
    , emit_to_all_{ std::move(emit_to_all) }
{
}

void Bridge::deliver(std::string const& event, Json const& payload)
{
    // An event reaches the page only while its count is positive, so an event never listened to,
    // or fully unlistened, is dropped here. The page gets one object holding both the event name
    // and the payload.
    if (auto const found = listening_.find(event); found != listening_.end() && found->second > 0)
    {
        emit delivered(QString::fromStdString(event), qdump(Json{ { "event", event }, { "payload", payload } }));
    }
}

bool Bridge::event(QEvent* event)
{
    // A page can reach deleteLater through the channel; the bridge goes with its window only.
    if (event->type() == QEvent::DeferredDelete)
    {
        qCWarning(bridge_log).noquote() << "refused to end the bridge of window" << QString::fromStdString(label_);
        // Returning true marks the event as handled, so QObject::event never gets to run the
        // deletion.
        return true;
    }
    return QObject::event(event);
}

bool Bridge::on_page(int call)
{
    // All three must hold: the page still exists (the QPointer clears when it is destroyed), the
    // last load was not an error page, and the current address is index.html on the page scheme
    // with no query.
    if (page_ && page_shown_ && is_index_url(page_->url()))
    {
        return true;
    }
    qCWarning(bridge_log).noquote() << "refused a call from" << (page_ ? page_->url().toString() : QString{}) << "on window"
                                    << QString::fromStdString(label_);
    // A refusal still settles the call, so the page's pending call gets an answer rather than
    // waiting forever.
    reject(call, "the window " + label_ + " shows no page of the program");
    return false;
}

bool Bridge::allowed(int call, BridgeOperation operation, char const* name)
{
    if (!on_page(call))
    {
        return false;
    }
    // The page check comes first, then the permission sets for this label and operation. A refusal
    // in either step has already rejected the call, so callers act only on true.
    if (permitted(context_.permissions, label_, operation))
    {
        return true;
    }
    qCWarning(bridge_log).noquote() << "refused" << name << "on window" << QString::fromStdString(label_);
    reject(call, "the window " + label_ + " may not use " + name);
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
    if (!on_page(call))
    {
        return;
    }
    // Only names in the program's command list get as far as the permission check; any other name
    // is answered as no such command.
    if (std::ranges::find(context_.command_names, name) == context_.command_names.end())
    {
        reject(call, "there is no command named " + name);
        return;
    }
    if (!permitted(context_.permissions, label_, BridgeOperation::Invoke, name))
    {
        qCWarning(bridge_log).noquote() << "refused command" << command << "on window" << QString::fromStdString(label_);
        reject(call, "the window " + label_ + " may not use " + name);
        return;
    }
    // Empty argument text means an empty object.
    auto parsed = Json::object();
    if (!args.isEmpty())
    {
        auto read = context_.read_json(args.toStdString());
        if (!read)
        {
            reject(call, "the arguments for " + name + " cannot be read: " + read.error());
            return;
        }
        parsed = std::move(*read);
    }
    // A literal JSON null also becomes an empty object, so a handler always sees an object: args
    // "null" gives {}, while "[1]" or "3" is rejected below.
    if (parsed.is_null())
    {
        parsed = Json::object();
    }
    if (!parsed.is_object())
    {
        reject(call, "the arguments for " + name + " must be one JSON object");
        return;
    }
    // An empty handler function is answered like an unknown name.
    if (!context_.commands)
    {
        reject(call, "there is no command named " + name);
        return;
    }
    // The handler may answer from any thread, at most once; the answer reaches the page on the main
    // thread, and only while its window still exists.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto self = QPointer<Bridge>{ this };
    auto reply = [self, call, answered](std::expected<Json, std::string> result) {
        // exchange returns the old value, so only the first answer proceeds, whether it comes from
        // the handler or from the fallback below; any later reply returns without queuing
        // anything.
        if (answered->exchange(true))
        {
            return;
        }
        // Queued on the application object, whose thread is the main one, so settled is emitted
        // there whichever thread replied. The copied QPointer then drops the answer if the bridge
        // is gone.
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
    // The handler may reply inside this call, later, or never. On Unknown without a reply yet, the
    // flag is claimed here so a late reply is ignored. If a reply has already come, the flag is
    // set and no second answer goes out.
    auto const disposition = context_.commands(CommandCall{ label_, name, std::move(parsed) }, reply);
    if (disposition == CommandDisposition::Unknown && !answered->exchange(true))
    {
        reject(call, "there is no command named " + name);
    }
}

void Bridge::listen(int call, QString const& event)
{
    if (allowed(call, BridgeOperation::Listen, "listen"))
    {
        // A count per event, since a page may listen to one event more than once. For example, two
        // listens then one unlisten leave a count of 1, so deliver still sends.
        ++listening_[event.toStdString()];
        resolve(call, nullptr);
    }
}

void Bridge::unlisten(int call, QString const& event)
{
    if (allowed(call, BridgeOperation::Unlisten, "unlisten"))
    {
        // Unlistening an event with no entry changes nothing but still resolves. The entry is
        // erased when its count reaches zero, so the map holds only events that have listeners.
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
    // Empty payload text gives a null payload; unlike invoke's arguments, null is kept here.
    auto parsed = Json{};
    if (!payload.isEmpty())
    {
        auto read = context_.read_json(payload.toStdString());
        if (!read)
        {
            reject(call, "the payload of " + event.toStdString() + " cannot be read: " + read.error());
            return;
        }
        parsed = std::move(*read);
    }
    // The emitting call is answered before the event goes out to every window, this one included
    // when its page listens.
    resolve(call, nullptr);
    emit_to_all_(event.toStdString(), parsed);
}

void Bridge::close(int call)
{
    if (allowed(call, BridgeOperation::Close, "close"))
    {
        resolve(call, nullptr);
        // window_ is null if the window was never set or is already destroyed; the call is
        // resolved either way.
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
            // Raises and activates only while the window exists; the call resolves in both cases.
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
    // Parented to the window and opened with open(), so the dialog is modal to that window.
    // WA_DeleteOnClose frees it once it closes.
    auto* dialog = new QFileDialog{ window_, title, default_path };
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // On accept, fileSelected arrives before finished. The shared flag lets whichever comes first
    // settle the call, so accept gives the folder path and cancel gives null, never both. With
    // this as the context, the lambdas are disconnected if the bridge goes first.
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
    // On a read failure an empty array is returned, and that empty text is what gets injected and
    // hashed.
    if (!file.open(QIODevice::ReadOnly))
    {
        qCCritical(bridge_log) << "the bridge script is missing from the module";
        return {};
    }
    auto script = file.readAll();
    // The label goes in as a JSON string literal, quotes and escapes included, so any label text
    // forms a valid script string. web_windows hashes this function's output for the page policy,
    // so the same label must always give the same bytes.
    script.replace("@LABEL@", QByteArray::fromStdString(dump(Json(label))));
    return script;
}

} // namespace tessaron::desktop::framework::qt
