#include "storage.h"

#include "unicode.h"

#include <algorithm>
#include <fmt/format.h>

namespace tessaron
{

namespace
{

// The smallest limit at which a cut keeps at least three bytes, so never "." or "..".
constexpr std::size_t SMALLEST_LIMIT = 8;

bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_replaced(char32_t c)
{
    return c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|';
}

bool is_reserved_device_name(std::string_view stem)
{
    return std::any_of(RESERVED_DEVICE_NAMES.begin(), RESERVED_DEVICE_NAMES.end(),
                       [&](std::string_view reserved)
                       { return unicode::equal_ignoring_ascii_case(stem, reserved); });
}

// The longest prefix of whole characters that fits in `limit` bytes.
std::string cut_to_bytes(std::u32string_view text, std::size_t limit)
{
    auto out = std::string {};
    for (auto const c : text)
    {
        if (out.size() + unicode::utf8_width(c) > limit)
        {
            break;
        }
        unicode::append_utf8(out, c);
    }
    return out;
}

} // namespace

std::string sanitize_component(std::string_view name, std::size_t limit)
{
    limit = std::max(limit, SMALLEST_LIMIT);
    auto const decoded = unicode::decode_utf8(name);
    auto segment = std::u32string_view { decoded };
    if (auto const slash = segment.find_last_of(U"/\\"); slash != std::u32string_view::npos)
    {
        segment.remove_prefix(slash + 1);
    }

    auto cleaned = std::u32string {};
    cleaned.reserve(segment.size());
    for (auto const c : segment)
    {
        if (is_control(c))
        {
            continue;
        }
        cleaned.push_back(is_replaced(c) ? U'_' : c);
    }

    auto text = unicode::trim_white_space(std::u32string_view { cleaned });
    while (!text.empty() && (text.back() == U'.' || text.back() == U' '))
    {
        text.remove_suffix(1);
    }
    if (text.empty())
    {
        return std::string { UNNAMED };
    }

    auto result = std::u32string { text };
    auto const stem = unicode::encode_utf8(text.substr(0, text.find(U'.')));
    if (is_reserved_device_name(stem))
    {
        result.insert(result.begin(), U'_');
    }
    return cut_to_bytes(result, limit);
}

std::string sanitize_folder_name(std::string_view name)
{
    auto const decoded = unicode::decode_utf8(name);
    auto joined = std::u32string {};
    auto pending_space = false;
    for (auto const c : decoded)
    {
        if (unicode::is_white_space(c))
        {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space)
        {
            joined.push_back(U' ');
            pending_space = false;
        }
        joined.push_back(c);
    }
    auto folder = sanitize_component(unicode::encode_utf8(joined), FOLDER_NAME_LIMIT);
    if (folder == UNNAMED)
    {
        return std::string { UNNAMED_FOLDER };
    }
    return folder;
}

std::string collision_name(std::string_view name, std::uint32_t n)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
    {
        return fmt::format("{} ({})", name, n);
    }
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

} // namespace tessaron
