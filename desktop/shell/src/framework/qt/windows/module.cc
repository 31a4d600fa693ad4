// The windows module's root object: sets up the web engine and hands out the window host.

#include "framework/qt/engine_flags.h"
#include "framework/qt/windows/page_scheme.h"
#include "framework/qt/windows/web_windows.h"
#include "framework/qt/windows_module.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QObject>

#include <unistd.h>

#include <algorithm>

namespace tessaron::desktop::framework::qt
{
namespace
{

#ifdef TESSARON_PAGE_DEBUGGING
Q_LOGGING_CATEGORY(module_log, "tessaron_desktop_lib.windows")
#endif

void set_engine_environment()
{
    // The engine's sandbox cannot run as root; a normal user keeps it.
    if (::geteuid() == 0)
    {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    // Qt WebEngine 6.4 writes a dump of its OpenGL set-up at info level and reads the global share
    // context for it without checking that one exists; without that context (below) it would crash
    // there, so this one category's info stays off.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    // No debugger reaches the pages of the installed program: the engine's own switches for it
    // are dropped, in every spelling the engine reads. Only the tests' build of this module
    // (TESSARON_PAGE_DEBUGGING, never installed) opens the pages to a debugger on loopback, on the
    // port TESSARON_REMOTE_DEBUGGING_PORT names.
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    auto flags = engine_flags_without_debugging(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString());
    // The pages are two small static pages: the engine composites them in software, so no GPU
    // driver enters the process (on a virtual display such as Xvfb the GPU process would only fail).
    // The program makes no global OpenGL context either (Qt::AA_ShareOpenGLContexts), which would
    // load the driver at every start, also without a window. With the variable set, the engine
    // also takes none of the program's own arguments as its switches.
    if (auto const arguments = split_engine_flags(flags);
        std::ranges::find(arguments, "--disable-gpu") == arguments.end())
    {
        flags += flags.empty() ? "--disable-gpu" : " --disable-gpu";
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(flags));
#ifdef TESSARON_PAGE_DEBUGGING
    auto ok = false;
    auto const port = qEnvironmentVariableIntValue("TESSARON_REMOTE_DEBUGGING_PORT", &ok);
    if (ok && port > 0 && port < 65536)
    {
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", QByteArray{ "127.0.0.1:" } + QByteArray::number(port));
        qCWarning(module_log) << "remote debugging of the pages on 127.0.0.1 port" << port;
    }
#endif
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
