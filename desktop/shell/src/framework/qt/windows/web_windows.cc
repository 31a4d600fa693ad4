/*
 * Builds and tracks the program's web windows. WebWindows::create makes a Bridge and a WebWindow
 * for each label, giving the window a per-label profile whose interceptor and scheme handler keep
 * requests on the embedded files, and whose served HTML carries the digests of the two injected
 * scripts. Each WebWindow wraps a restricted Page that navigates only to the index, publishes its
 * bridge on a web channel, and reports close and focus to the window's handler. windows_ maps
 * labels to live windows. A window's destroyed signal removes its entry and may report the last
 * window closed, except during close_all, which deletes every window and then every profile.
 */
#include "framework/qt/windows/web_windows.h"

#include "framework/qt/windows/page_scheme.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

namespace tessaron::desktop::framework::qt
{
namespace
{

Q_LOGGING_CATEGORY(windows_log, "tessaron_desktop_lib.windows")
Q_LOGGING_CATEGORY(console_log, "tessaron_desktop_lib.page")

QString qtext(std::string_view text)
{
    // Uses the view's size, so the text need not be null-terminated, and reads it as UTF-8.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Every request of the pages stays on the embedded files (data: addresses never reach this).
class LocalOnly : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        // Blocks every request outside the page scheme's host, subresources included. Requests let
        // through still reach PageSchemeHandler, which serves GET only.
        if (!is_page_url(info.requestUrl()))
        {
            qCWarning(windows_log).noquote() << "request refused:" << info.requestUrl().toString();
            info.block(true);
        }
    }
};

QWebEngineScript script(QString const& name, QByteArray const& source)
{
    auto injected = QWebEngineScript{};
    injected.setName(name);
    injected.setSourceCode(QString::fromUtf8(source));
    // Runs at document creation in the main world, before any page script, so the channel and
    // window.tessaron exist from the start; sub-frames get neither.
    injected.setInjectionPoint(QWebEngineScript::DocumentCreation);
    injected.setWorldId(QWebEngineScript::MainWorld);
    injected.setRunsOnSubFrames(false);
    return injected;
}

} // namespace

Page::Page(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage{ profile, parent }
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](QUrl const& origin, Feature feature) {
        // Every feature request, such as camera or location, is denied without asking the user.
        setFeaturePermission(origin, feature, PermissionDeniedByUser);
    });
}

bool Page::acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame)
{
    // The window shows the embedded page and nothing else: no other file of it as a document, no
    // address that names no file (which would leave the window on the engine's error page), no frame.
    // A form sent to the page itself is no load of it either: the page scheme serves GET only, so a
    // POST would end on the error page.
    if (is_main_frame && is_index_url(url) && type != NavigationTypeFormSubmitted)
    {
        return true;
    }
    qCWarning(windows_log).noquote() << "navigation refused:" << url.toString() << (is_main_frame ? "" : "(frame)")
                                     << (type == NavigationTypeFormSubmitted ? "(form)" : "");
    return false;
}

QWebEnginePage* Page::createWindow(WebWindowType)
{
    qCWarning(windows_log) << "new window refused";
    // Returning null makes the engine drop the request for a new window.
    return nullptr;
}

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, QString const& message, int line,
                                    QString const& source)
{
    auto const text = QStringLiteral("%1 source=%2:%3").arg(message, source, QString::number(line));
    switch (level)
    {
    // Each level is logged one step lower than the page's: info becomes debug, warnings become
    // info, and errors become warnings.
    case InfoMessageLevel: qCDebug(console_log).noquote() << text; break;
    case WarningMessageLevel: qCInfo(console_log).noquote() << text; break;
    case ErrorMessageLevel: qCWarning(console_log).noquote() << text; break;
    }
}

WebWindow::WebWindow(WindowSpec const& spec, QWebEngineProfile* profile, Bridge* bridge,
                     QByteArray const& channel_script, WindowEventHandler on_event)
    : label_{ spec.label }
    , on_event_{ std::move(on_event) }
    , bridge_{ bridge }
{
    // Deleted on close, which emits destroyed so WebWindows drops its entry. The bridge, parented
    // to the window just below, goes with it.
    setAttribute(Qt::WA_DeleteOnClose);
    setContextMenuPolicy(Qt::NoContextMenu);
    bridge_->setParent(this);

    auto* page = new Page{ profile, this };
    // The channel is a child of the page, and the bridge is registered under the object name the
    // bridge script looks for.
    channel_ = new QWebChannel{ page };
    channel_->registerObject(QStringLiteral("tessaron"), bridge_);
    page->setWebChannel(channel_, QWebEngineScript::MainWorld);
    // The channel script goes in first, then the bridge script. Both are the same bytes that
    // profile() hashed for the served page.
    page->scripts().insert(script(QStringLiteral("qwebchannel"), channel_script));
    page->scripts().insert(script(QStringLiteral("tessaron"), bridge_script(spec.label)));
    // The bridge gets the page before the load starts, so its page checks work from the first
    // call.
    bridge_->set_window(this, page);
    // The page may not reach remote or file addresses, open windows, run plugins, or navigate to
    // dropped files.
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    page->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    page->settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    setPage(page);
    connect(page, &QWebEnginePage::loadFinished, this, &WebWindow::report_load);
    // The engine's error page keeps the page's address; the bridge answers it nothing.
    connect(page, &QWebEnginePage::loadingChanged, this,
            [this](QWebEngineLoadingInfo const& info)
            {
                if (!bridge_)
                {
                    return;
                }
                // An error page or a failed load turns the bridge off; only a load that starts on
                // the index turns it back on, so a load starting anywhere else keeps the previous
                // state.
                if (info.isErrorPage() || info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
                {
                    bridge_->set_page_shown(false);
                }
                else if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus && is_index_url(info.url()))
                {
                    bridge_->set_page_shown(true);
                }
            });

    setWindowTitle(qtext(spec.title));
    if (spec.resizable)
    {
        resize(spec.width, spec.height);
    }
    else
    {
        setFixedSize(spec.width, spec.height);
    }
    if (auto const* screen = QGuiApplication::primaryScreen(); spec.centred && screen != nullptr)
    {
        auto const area = screen->availableGeometry();
        // Centres on the requested size: an available area of 1920x1040 and a window of 800x600
        // give an offset of 560,220 from the area's origin.
        move(area.x() + (area.width() - spec.width) / 2, area.y() + (area.height() - spec.height) / 2);
    }
    // The load comes after the signals are connected, so the first loadingChanged is seen.
    load(page_url());
}

WebWindow::~WebWindow() = default;

void WebWindow::report_load(bool ok)
{
    qCDebug(windows_log).noquote() << "page loaded window=" + QString::fromStdString(label_) << "ok=" + QString{ ok ? "true" : "false" };
}

void WebWindow::closeEvent(QCloseEvent* event)
{
    // A close request is never vetoed: closing always destroys the window.
    if (on_event_)
    {
        // The handler hears CloseRequested before the close is accepted; Destroyed follows later,
        // from WebWindows::destroyed.
        on_event_(WindowEvent{ label_, WindowEventKind::CloseRequested });
    }
    event->accept();
}

void WebWindow::changeEvent(QEvent* event)
{
    QWebEngineView::changeEvent(event);
    // Only gaining activation reports Focused, not losing it. The base class handles the event
    // first.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && on_event_)
    {
        on_event_(WindowEvent{ label_, WindowEventKind::Focused });
    }
}

WebWindows::WebWindows(WindowHostContext context)
    : context_{ std::move(context) }
{
    auto file = QFile{ QStringLiteral(":/qtwebchannel/qwebchannel.js") };
    if (file.open(QIODevice::ReadOnly))
    {
        channel_script_ = file.readAll();
    }
    else
    {
        // channel_script_ then stays empty, and that empty text is what later gets injected and
        // hashed.
        qCCritical(windows_log) << "qwebchannel.js is missing from Qt WebChannel's resources";
    }
}

WebWindows::~WebWindows()
{
    close_all();
}

bool WebWindows::exists(std::string_view label) const
{
    return find(label) != nullptr;
}

WebWindow* WebWindows::find(std::string_view label) const
{
    auto const found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

Status WebWindows::create(WindowSpec const& spec, WindowEventHandler on_event)
{
    // Labels are unique; a duplicate label or a non-positive size is refused before anything is
    // built.
    if (exists(spec.label))
    {
        return std::unexpected{ "a window labelled " + spec.label + " already exists" };
    }
    if (spec.width <= 0 || spec.height <= 0)
    {
        return std::unexpected{ "the window " + spec.label + " has no size" };
    }
    // BridgeContext holds references into context_. They stay valid because the destructor deletes
    // every window, and so every bridge, before the members go.
    auto* bridge = new Bridge{ spec.label,
                               BridgeContext{ context_.permissions, context_.commands, context_.command_names,
                                              context_.read_json },
                               [this](std::string const& event, Json const& payload) { emit_to_all(event, payload); } };
    auto* window = new WebWindow{ spec, profile(spec.label), bridge, channel_script_, on_event };
    windows_.emplace(spec.label, window);
    // Connected without a receiver object, so the connection lasts until the window is destroyed.
    // It captures the label and handler by copy, and the destructor's close_all ensures this still
    // points to a live WebWindows when the lambda runs.
    QObject::connect(window, &QObject::destroyed, [this, label = spec.label, on_event] { destroyed(label, on_event); });
    window->show();
    return {};
}

QWebEngineProfile* WebWindows::profile(std::string const& label)
{
    // Profiles are kept per label and reused: a window made again with the same label gets the
    // same profile and scheme handler.
    if (auto const found = profiles_.find(label); found != profiles_.end())
    {
        return found->second;
    }
    // One profile per window label, each serving the page with the policy that names the scripts
    // injected into that window's pages: the bridge script carries the label. Without a storage
    // name a profile is off the record: no cache, cookies or storage on disk.
    auto* profile = new QWebEngineProfile{ QCoreApplication::instance() };
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    profile->setUrlRequestInterceptor(new LocalOnly{ profile });
    // Base64 of the SHA-256 digest, the form the HTML placeholders receive.
    auto const hash = [](QByteArray const& source) {
        return QCryptographicHash::hash(source, QCryptographicHash::Sha256).toBase64();
    };
    // The handler and the interceptor are both children of the profile and are deleted with it.
    profile->installUrlSchemeHandler(
        PAGE_SCHEME, new PageSchemeHandler{ hash(channel_script_), hash(bridge_script(label)), profile });
    profiles_.emplace(label, profile);
    return profile;
}

void WebWindows::destroyed(std::string const& label, WindowEventHandler const& on_event)
{
    // The entry is erased in every case. During close_all nothing is reported, so no Destroyed or
    // last-window callback fires while the host shuts down.
    windows_.erase(label);
    if (closing_all_)
    {
        return;
    }
    if (on_event)
    {
        on_event(WindowEvent{ label, WindowEventKind::Destroyed });
    }
    // The last-window callback fires when an ordinary destroy empties the map, for example when
    // the only window is closed.
    if (windows_.empty() && context_.last_window_closed)
    {
        context_.last_window_closed();
    }
}

Status WebWindows::show(std::string_view label)
{
    auto* window = find(label);
    if (window == nullptr)
    {
        return std::unexpected{ "no window labelled " + std::string{ label } };
    }
    window->show();
    return {};
}

Status WebWindows::unminimize(std::string_view label)
{
    auto* window = find(label);
    if (window == nullptr)
    {
        return std::unexpected{ "no window labelled " + std::string{ label } };
    }
    // Clears only the minimized bit, so a maximized or full-screen state stays.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    return {};
}

Status WebWindows::focus(std::string_view label)
{
    auto* window = find(label);
    if (window == nullptr)
    {
        return std::unexpected{ "no window labelled " + std::string{ label } };
    }
    window->raise();
    window->activateWindow();
    return {};
}

void WebWindows::emit_to_all(std::string_view event, Json const& payload)
{
    auto const name = std::string{ event };
    for (auto const& [label, window] : windows_)
    {
        // A window without a bridge is skipped; deliver then filters by what the page listens to.
        if (auto* bridge = window->bridge())
        {
            bridge->deliver(name, payload);
        }
    }
}

void WebWindows::close_all()
{
    closing_all_ = true;
    // The pointers are copied out first because each delete emits destroyed, whose handler erases
    // from windows_, which would otherwise be mid-iteration.
    auto remaining = std::vector<WebWindow*>{};
    for (auto const& [label, window] : windows_)
    {
        remaining.push_back(window);
    }
    for (auto* window : remaining)
    {
        delete window;
    }
    windows_.clear();
    // The pages are gone, so the profiles can go.
    for (auto const& [label, profile] : profiles_)
    {
        // The profiles are deleted after the pages because a profile must outlive the pages that
        // use it.
        delete profile;
    }
    profiles_.clear();
}

} // namespace tessaron::desktop::framework::qt
