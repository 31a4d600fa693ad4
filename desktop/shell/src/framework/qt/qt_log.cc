#include "framework/qt/qt_log.h"

#include "logging.h"

#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <cstring>

namespace tessaron::desktop::framework::qt
{
namespace
{

std::string target_of(char const* category)
{
    if (category == nullptr || std::strcmp(category, "default") == 0)
    {
        return "qt";
    }
    auto target = std::string{};
    for (auto const* c = category; *c != '\0'; ++c)
    {
        if (*c == '.')
        {
            target += "::";
        }
        else
        {
            target += *c;
        }
    }
    return target;
}

void handle(QtMsgType type, QMessageLogContext const& context, QString const& message)
{
    auto level = log::Level::Info;
    switch (type)
    {
    case QtDebugMsg: level = log::Level::Debug; break;
    case QtInfoMsg: level = log::Level::Info; break;
    case QtWarningMsg: level = log::Level::Warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = log::Level::Error; break;
    }
    // Qt WebEngine asks for a global OpenGL context made before the application; the windows
    // module is loaded later on purpose and renders without the GPU, so this is no warning here.
    if (type == QtWarningMsg && message.startsWith(QLatin1String("Qt WebEngine seems to be initialized from a plugin")))
    {
        level = log::Level::Debug;
    }
    log::emit(level, target_of(context.category), message.toStdString());
    if (type == QtFatalMsg)
    {
        std::abort();
    }
}

} // namespace

void route_qt_messages()
{
    qInstallMessageHandler(handle);
}

} // namespace tessaron::desktop::framework::qt
