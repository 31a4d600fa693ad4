/*
 * Qt messages reach the program's logging through `handle`, which `route_qt_messages` installs.
 * `handle` maps Qt's type to a level, lowers one known WebEngine warning to Debug, flattens the
 * text with `one_line`, then logs it. For a fatal message it first calls the handler that
 * `on_fatal_message` stored in a function-local static, and it aborts afterwards if that handler
 * returns.
 */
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
    // A null category is treated like "default", so both become "qt".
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

std::function<void(std::string const&)>& fatal_handler()
{
    static auto handler = std::function<void(std::string const&)>{};
    return handler;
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
    auto const text = one_line(message.toStdString());
    // The handler runs before the message is logged. If it returns, the message is still emitted
    // and the process aborts below.
    if (type == QtFatalMsg && fatal_handler())
    {
        fatal_handler()(text);
    }
    log::emit(level, target_of(context.category), text);
    if (type == QtFatalMsg)
    {
        std::abort();
    }
}

} // namespace

std::string one_line(std::string_view message)
{
    auto out = std::string{};
    while (!message.empty())
    {
        auto const end = message.find_first_of("\r\n");
        auto line = message.substr(0, end);
        // Only one break character is skipped per pass. "a \r\n b" yields "a ", "" and " b"; the
        // empty line is dropped, giving "a b".
        message = end == std::string_view::npos ? std::string_view{} : message.substr(end + 1);
        auto const first = line.find_first_not_of(" \t\f\v");
        if (first == std::string_view::npos)
        {
            continue;
        }
        line = line.substr(first, line.find_last_not_of(" \t\f\v") - first + 1);
        if (!out.empty())
        {
            out += ' ';
        }
        for (auto const c : line)
        {
            // The unsigned cast keeps bytes of 0x80 and above, such as UTF-8 text; only C0
            // controls and DEL become spaces.
            out += static_cast<unsigned char>(c) < 0x20 || c == '\x7f' ? ' ' : c;
        }
    }
    return out;
}

void on_fatal_message(std::function<void(std::string const& reason)> failed)
{
    fatal_handler() = std::move(failed);
}

void route_qt_messages()
{
    qInstallMessageHandler(handle);
}

} // namespace tessaron::desktop::framework::qt
