#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron
{

// Base64 in the URL- and file-safe alphabet (A-Z a-z 0-9 - _), without "=" padding.
[[nodiscard]] std::string base64url_encode(std::span<std::byte const> bytes);
// The bytes, or none for a text that is not canonical unpadded base64url (stray characters,
// padding, a length of 1 mod 4, or non-zero unused bits in the last character).
[[nodiscard]] std::optional<std::vector<std::byte>> base64url_decode(std::string_view text);

// Base64 in the standard alphabet with "=" padding (PEM bodies), on one line.
[[nodiscard]] std::string base64_encode(std::span<std::byte const> bytes);
// The bytes, or none for a text that is not padded standard base64. White space is not allowed.
[[nodiscard]] std::optional<std::vector<std::byte>> base64_decode(std::string_view text);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

[[nodiscard]] inline std::span<std::byte const> as_bytes(std::string_view text)
{
    return std::as_bytes(std::span{ text.data(), text.size() });
}

} // namespace tessaron
