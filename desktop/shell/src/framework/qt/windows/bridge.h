#pragma once

#include "framework/framework.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <QWidget>

#include <functional>
#include <map>
#include <string_view>

namespace tessaron::desktop::framework::qt
{

// What a bridge does beyond answering: sending an event to every window.
using EmitToAll = std::function<void(std::string const& event, Json const& payload)>;

// What a bridge needs of the program besides its window.
struct BridgeContext
{
    std::vector<PermissionSet> const& permissions;
    CommandHandler const& commands;
    std::vector<std::string> const& command_names;
    std::function<std::expected<Json, std::string>(std::string_view)> const& read_json;
};

// The native side of window.tessaron for one window, published on that window's own channel. A page
// script can call these methods directly, so each one checks the window's permissions before it
// does anything. Every call carries the page's call number and is answered once through settled():
// ok with a JSON value, or not ok with a JSON string holding the error text. Only the embedded page
// itself may call: while the window shows any other document (also the engine's error page, which
// keeps the address of the load that failed), every call is refused.
//
// The channel offers a page every public method of the object, QObject's own deleteLater among
// them; the bridge ignores a deferred delete, so that a page cannot end it. It ends with its window.
class Bridge : public QObject
{
    Q_OBJECT

public:
    Bridge(std::string label, BridgeContext context, EmitToAll emit_to_all);

    void set_window(QWidget* window, QWebEnginePage* page)
    {
        window_ = window;
        page_ = page;
    }
    // Whether the window shows the embedded page as loaded (false while it shows an error page).
    void set_page_shown(bool shown)
    {
        page_shown_ = shown;
    }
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

protected:
    bool event(QEvent* event) override;

private:
    bool on_page(int call);
    bool allowed(int call, BridgeOperation operation, char const* name);
    void resolve(int call, Json const& value);
    void reject(int call, std::string const& error);

    std::string label_;
    BridgeContext context_;
    EmitToAll emit_to_all_;
    QPointer<QWidget> window_;
    QPointer<QWebEnginePage> page_;
    bool page_shown_ = true;
    std::map<std::string, int, std::less<>> listening_; // event -> listeners on the page
};

// The page's side: defines window.tessaron for the window `label` over the channel object
// "tessaron" (needs qwebchannel.js before it), in the embedded page's documents only.
[[nodiscard]] QByteArray bridge_script(std::string const& label);

} // namespace tessaron::desktop::framework::qt
