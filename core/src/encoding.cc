/*
 * Converts bytes to and from Base64 text in two alphabets: the URL-safe one without padding and
 * the standard one with "=" padding. One encoder and one decoder take the alphabet as a parameter,
 * and the four public functions only choose the alphabet and how padding is handled. base64_decode
 * checks the length and removes the padding, then hands the rest to the same decoder that
 * base64url_decode uses.
 */
#include "encoding.h"

#include <array>
#include <cstdint>

namespace tessaron
{

namespace
{

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<std::byte const> bytes, std::string_view alphabet, bool pad)
{
    auto out = std::string{};
    // Four characters for every started group of three bytes; for example, 4 bytes reserve 8
    // characters, the padded size, which is enough without padding too.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3)
    {
        // Three bytes form 24 bits, and each of the four characters takes the next 6 of them from
        // the high end.
        auto const n = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                       (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8) | std::to_integer<std::uint32_t>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    auto const rest = bytes.size() - i;
    // A single byte left over gives 8 bits, which need two characters (12 bits, the low 4 zero);
    // two bytes give 16 bits, which need three characters (18 bits, the low 2 zero).
    if (rest == 1)
    {
        auto const n = std::to_integer<std::uint32_t>(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad)
        {
            out += "==";
        }
    }
    else if (rest == 2)
    {
        auto const n = (std::to_integer<std::uint32_t>(bytes[i]) << 16) | (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad)
        {
            out += '=';
        }
    }
    return out;
}

std::optional<std::vector<std::byte>> decode(std::string_view text, std::string_view alphabet)
{
    // Built on each call from the alphabet; -1 marks every character outside it, which includes
    // "=", so padding left in the text is rejected.
    auto table = std::array<int, 256>{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
    {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    // A single character left at the end carries only 6 bits, less than one byte, so such a length
    // can never come from the encoder.
    if (text.size() % 4 == 1)
    {
        return std::nullopt;
    }
    auto out = std::vector<std::byte>{};
    out.reserve(text.size() * 3 / 4);
    auto acc = std::uint32_t{ 0 };
    auto bits = 0;
    for (char c : text)
    {
        auto const v = table[static_cast<unsigned char>(c)];
        if (v < 0)
        {
            return std::nullopt;
        }
        // `acc` keeps growing to the left, but at most 14 low bits are ever read, so bits pushed
        // out of the 32-bit value do not matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
        }
    }
    // canonical form: the unused low bits of the last character are zero
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::string base64url_encode(std::span<std::byte const> bytes)
{
    return encode(bytes, URL_SAFE, false);
}

std::optional<std::vector<std::byte>> base64url_decode(std::string_view text)
{
    return decode(text, URL_SAFE);
}

std::string base64_encode(std::span<std::byte const> bytes)
{
    return encode(bytes, STANDARD, true);
}

std::optional<std::vector<std::byte>> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
    {
        return std::nullopt;
    }
    auto padding = std::size_t{ 0 };
    // Removes at most two "=", so text with three or more ends with an "=" that the decoder
    // rejects.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
    {
        ++padding;
    }
    return decode(text.substr(0, text.size() - padding), STANDARD);
}

} // namespace tessaron
