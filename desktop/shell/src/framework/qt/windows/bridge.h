#pragma once

#include "framework/framework.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>

namespace tessaron::desktop::framework::qt
{

// What a bridge does beyond answering: sending an event to every window.
using EmitToAll = std::function<void(std::string const& event, Json const& payload)>;

// The native side of window.tessaron for one window, published on that window's own channel. A page
// script can call these methods directly, so each one checks the window's permissions before it
// does anything. Every call carries the page's call number and is answered once through settled():
// ok with a JSON value, or not ok with a JSON string holding the error text.
class Bridge : public QObject
{
    Q_OBJECT

public:
    Bridge(std::string label, std::vector<PermissionSet> const& permissions, CommandHandler const& commands,
           EmitToAll emit_to_all, QWidget* window);

    void set_window(QWidget* window) { window_ = window; }
    // Sends the event to the page when it listens to it.
    void deliver(std::string const& event, Json const& payload);

    Q_INVOKABLE void invoke(int call, QString const& command, QString const& args);
    Q_INVOKABLE void listen(int call, QString const& event);
    Q_INVOKABLE void unlisten(int call, QString const& event);
    Q_INVOKABLE void emitEvent(int call, QString const& event, QString const& payload);
    Q_INVOKABLE void close(int call);
    Q_INVOKABLE void setFocus(int call);
    Q_INVOKABLE void openFolderDialog(int call, QString const& default_path, QString const& title);

signals:
    void settled(int call, bool ok, QString const& json);
    void delivered(QString const& event, QString const& json);

private:
    bool allowed(int call, BridgeOperation operation, char const* name);
    void resolve(int call, Json const& value);
    void reject(int call, std::string const& error);

    std::string label_;
    std::vector<PermissionSet> const& permissions_;
    CommandHandler const& commands_;
    EmitToAll emit_to_all_;
    QPointer<QWidget> window_;
    std::map<std::string, int, std::less<>> listening_; // event -> listeners on the page
};

// The page's side: defines window.tessaron for the window `label` over the channel object
// "tessaron" (needs qwebchannel.js before it).
[[nodiscard]] QByteArray bridge_script(std::string const& label);

} // namespace tessaron::desktop::framework::qt
