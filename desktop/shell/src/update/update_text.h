#pragma once

// How much of a text that comes from the update server (a version, a URL, a date, a key) or from
// the installer is shown or logged: a message box must stay small enough to be read and closed,
// and a log line stays a line.

#include <cstddef>
#include <string>
#include <string_view>

#include "unicode.h"

namespace tessaron::desktop
{

// One piece of outside text inside a message: a version, a URL, a parser's quote.
inline constexpr std::size_t UPDATE_TEXT_MAX_CHARS = 80;
// A whole message: a check's failure text, the installer's messages.
inline constexpr std::size_t UPDATE_MESSAGE_MAX_CHARS = 400;

// The piece as it is shown: cut after UPDATE_TEXT_MAX_CHARS characters, "…" in place of the rest.
[[nodiscard]] inline std::string shown_text(std::string_view text)
{
    return unicode::shorten(text, UPDATE_TEXT_MAX_CHARS);
}

// The message as it is shown: cut after UPDATE_MESSAGE_MAX_CHARS characters, "…" in place of the rest.
[[nodiscard]] inline std::string shown_message(std::string_view text)
{
    return unicode::shorten(text, UPDATE_MESSAGE_MAX_CHARS);
}

} // namespace tessaron::desktop
