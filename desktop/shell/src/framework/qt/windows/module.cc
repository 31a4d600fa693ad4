// The windows module's root object: sets up the web engine and hands out the window host.

#include "framework/qt/windows/page_scheme.h"
#include "framework/qt/windows/web_windows.h"
#include "framework/qt/windows_module.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QObject>

#include <xcb/xcb.h>

#include <unistd.h>

namespace tessaron::desktop::framework::qt
{
namespace
{

Q_LOGGING_CATEGORY(module_log, "tessaron_desktop_lib.windows")

// Whether the X display offers direct rendering (DRI2 or DRI3); a virtual display such as Xvfb does
// not, and the engine's GPU process only fails there.
bool x11_without_direct_rendering()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr)
    {
        return false;
    }
    auto* connection = x11->connection();
    auto const present = [connection](char const* name) {
        auto const cookie = xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(name)), name);
        auto* reply = xcb_query_extension_reply(connection, cookie, nullptr);
        auto const found = reply != nullptr && reply->present != 0;
        std::free(reply);
        return found;
    };
    return !present("DRI3") && !present("DRI2");
}

void set_engine_environment()
{
    // The engine's sandbox cannot run as root; a normal user keeps it.
    if (::geteuid() == 0)
    {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    if (x11_without_direct_rendering())
    {
        auto flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.contains("--disable-gpu"))
        {
            flags.append(flags.isEmpty() ? "--disable-gpu" : " --disable-gpu");
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
        }
    }
    // Developer tools stay off; the tests alone open the pages to a debugger, on loopback.
    auto ok = false;
    auto const port = qEnvironmentVariableIntValue("TESSARON_REMOTE_DEBUGGING_PORT", &ok);
    if (ok && port > 0 && port < 65536)
    {
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", QByteArray{ "127.0.0.1:" } + QByteArray::number(port));
        qCWarning(module_log) << "remote debugging of the pages on 127.0.0.1 port" << port;
    }
    else
    {
        qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    }
}

class Module final : public QObject, public WindowsModule
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TESSARON_WINDOWS_MODULE_IID)
    Q_INTERFACES(tessaron::desktop::framework::qt::WindowsModule)

public:
    std::unique_ptr<WindowHost> start(WindowHostContext context) override
    {
        set_engine_environment();
        // The engine reads its schemes when it starts, which is when the first profile is made;
        // registering here, before that, is early enough (the application exists already).
        register_page_scheme();
        return std::make_unique<WebWindows>(std::move(context));
    }
};

} // namespace
} // namespace tessaron::desktop::framework::qt

#include "module.moc"
