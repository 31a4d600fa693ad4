#pragma once

// The web engine's command line as the windows module hands it over (QTWEBENGINE_CHROMIUM_FLAGS),
// and the switches in it that would open the pages to a debugger. Free of Qt, so that the shell's
// tests read it as the module does.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::desktop::framework::qt
{

// The arguments as Qt WebEngine splits the variable: at spaces, except inside a run between double
// quotes, which may hold spaces; the quotes themselves are dropped ("--a"=b is --a=b).
[[nodiscard]] inline std::vector<std::string> split_engine_flags(std::string_view flags)
{
    auto out = std::vector<std::string>{};
    auto argument = std::string{};
    auto quoted = false;
    auto started = false;
    for (auto const c : flags)
    {
        if (c == '"')
        {
            quoted = !quoted;
            started = true;
        }
        else if (c == ' ' && !quoted)
        {
            if (started)
            {
                out.push_back(std::move(argument));
            }
            argument.clear();
            started = false;
        }
        else
        {
            argument.push_back(c);
            started = true;
        }
    }
    if (!argument.empty())
    {
        out.push_back(std::move(argument));
    }
    return out;
}

// Whether the argument is, or on some platform would be, a switch that opens the engine to a
// debugger: after the prefix "--", "-" or "/" (the engine takes "/" on Windows only), a name that
// begins with "remote-debugging" (the port, the pipe, the address, ...), with or without a value
// after "=", in any case (Windows folds the case), blanks around it ignored.
[[nodiscard]] inline bool is_debugging_switch(std::string_view argument)
{
    constexpr auto is_blank = [](char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!argument.empty() && is_blank(argument.front()))
    {
        argument.remove_prefix(1);
    }
    for (auto const prefix : { std::string_view{ "--" }, std::string_view{ "-" }, std::string_view{ "/" } })
    {
        if (argument.starts_with(prefix))
        {
            argument.remove_prefix(prefix.size());
            break;
        }
    }
    constexpr auto name = std::string_view{ "remote-debugging" };
    return argument.size() >= name.size() &&
           std::ranges::equal(argument.substr(0, name.size()), name,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The flags without the debugging switches, joined again so that Qt reads the arguments that are
// left as they were (one that holds a space is quoted).
[[nodiscard]] inline std::string engine_flags_without_debugging(std::string_view flags)
{
    auto out = std::string{};
    for (auto const& argument : split_engine_flags(flags))
    {
        if (is_debugging_switch(argument))
        {
            continue;
        }
        if (!out.empty())
        {
            out.push_back(' ');
        }
        auto const spaced = argument.empty() || argument.find(' ') != std::string::npos;
        out += spaced ? "\"" + argument + "\"" : argument;
    }
    return out;
}

} // namespace tessaron::desktop::framework::qt
