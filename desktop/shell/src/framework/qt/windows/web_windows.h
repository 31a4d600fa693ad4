#pragma once

#include "framework/qt/windows/bridge.h"
#include "framework/qt/windows_module.h"

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <map>
#include <memory>

class QWebChannel;

namespace tessaron::desktop::framework::qt
{

// A page that stays on the embedded files: navigation elsewhere, new windows and every feature
// permission are refused; its console goes to the log.
class Page : public QWebEnginePage
{
    Q_OBJECT

public:
    Page(QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, QString const& message, int line,
                                  QString const& source) override;
};

// One top-level window holding the page; reports its close request, focus and destruction.
class WebWindow : public QWebEngineView
{
    Q_OBJECT

public:
    WebWindow(WindowSpec const& spec, QWebEngineProfile* profile, Bridge* bridge, QByteArray const& channel_script,
              WindowEventHandler on_event);
    ~WebWindow() override;

    [[nodiscard]] Bridge* bridge() const { return bridge_; }
    // The page's engine process and loading state, for the tests' and benchmarks' log reading.
    void report_load(bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::string label_;
    WindowEventHandler on_event_;
    QPointer<Bridge> bridge_;
    QWebChannel* channel_ = nullptr;
};

class WebWindows final : public WindowHost
{
public:
    explicit WebWindows(WindowHostContext context);
    ~WebWindows() override;

    [[nodiscard]] bool exists(std::string_view label) const override;
    Status create(WindowSpec const& spec, WindowEventHandler on_event) override;
    Status show(std::string_view label) override;
    Status unminimize(std::string_view label) override;
    Status focus(std::string_view label) override;
    void emit_to_all(std::string_view event, Json const& payload) override;
    void close_all() override;

private:
    WebWindow* find(std::string_view label) const;
    QWebEngineProfile* profile(std::string const& label);
    void destroyed(std::string const& label, WindowEventHandler const& on_event);

    WindowHostContext context_;
    std::map<std::string, QWebEngineProfile*, std::less<>> profiles_;
    QByteArray channel_script_;
    std::map<std::string, WebWindow*, std::less<>> windows_;
    bool closing_all_ = false;
};

} // namespace tessaron::desktop::framework::qt
