#include "framework/qt/desktop_entry.h"

#include "platform/os.h"

#include <QSaveFile>

#include <system_error>

namespace tessaron::desktop::framework::qt
{
namespace
{

// A string value of the entry: line breaks and backslashes escaped.
std::string string_value(std::string_view value)
{
    auto text = std::string{};
    for (auto const c : value)
    {
        switch (c)
        {
        case '\\': text += "\\\\"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default: text += c;
        }
    }
    return text;
}

// One argument of an Exec key: quoted when it holds a reserved character, with '"', '`', '$' and
// '\' escaped inside the quotes; then written as any string value is, every '\' doubled once more
// and a line break, carriage return or tab as its escape, so that the value stays on its line.
std::string exec_argument(std::string_view argument)
{
    constexpr auto reserved = std::string_view{ " \t\n\r\"'\\><~|&;$*?#()`=%" };
    auto quoted = argument.find_first_of(reserved) != std::string_view::npos;
    auto text = std::string{};
    for (auto const c : argument)
    {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
        {
            text += '\\';
        }
        text += c == '%' ? std::string{ "%%" } : std::string{ c };
    }
    if (quoted)
    {
        text = '"' + text + '"';
    }
    return string_value(text);
}

} // namespace

std::optional<std::filesystem::path> autostart_folder()
{
    // The per-user configuration folder, found as the data folder's base is.
    auto config = tessaron::platform::known_folder(tessaron::platform::KnownFolder::RoamingAppData);
    if (!config)
    {
        return std::nullopt;
    }
    return *config / "autostart";
}

std::string autostart_entry(std::string_view name, std::filesystem::path const& program)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + string_value(name) + "\n"
           "Exec=" + exec_argument(program.string()) + " --autostart\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Status write_autostart_entry(std::filesystem::path const& folder, std::string_view identifier, std::string_view name,
                             std::filesystem::path const& program)
{
    auto ec = std::error_code{};
    std::filesystem::create_directories(folder, ec);
    if (ec)
    {
        return std::unexpected{ folder.string() + ": " + ec.message() };
    }
    // A control character other than those a string value can escape has no written form.
    for (auto const c : program.string())
    {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f)
        {
            return std::unexpected{ "the program's path holds a control character; no autostart entry is written: " +
                                    program.string() };
        }
    }
    auto const path = folder / (std::string{ identifier } + ".desktop");
    auto file = QSaveFile{ QString::fromStdString(path.string()) };
    auto const entry = autostart_entry(name, program);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.data(), static_cast<qint64>(entry.size())) != static_cast<qint64>(entry.size())
        || !file.commit())
    {
        return std::unexpected{ path.string() + ": " + file.errorString().toStdString() };
    }
    return {};
}

} // namespace tessaron::desktop::framework::qt
