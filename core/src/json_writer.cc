/*
 * Writes JSON text. dump_compact and dump_pretty serialize a whole Value through nlohmann and turn
 * its invalid-UTF-8 exception into an IoError. append_string and append_u64 append one string or
 * number straight onto a growing buffer. append_string uses plain_string_run to find stretches
 * that need no escaping, testing eight bytes at a time, and copies them in bulk; only the bytes
 * the table marks are handled one by one.
 */
#include "json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "unicode.h"

namespace tessaron::json
{

namespace
{

// The strict handler makes nlohmann throw on a string that is not valid UTF-8 instead of replacing
// its bytes. That throw is caught here and becomes an InvalidData error carrying nlohmann's
// message.
IoResult<std::string> dump(Value const& value, int indent)
{
    try
    {
        return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    }
    catch (nlohmann::json::exception const& e)
    {
        return Unexpected{ IoError::invalid_data(fmt::format("text is not valid UTF-8: {}", e.what())) };
    }
}

// Bytes that a JSON string cannot hold as they are: control characters, the quotation mark, the
// backslash, and the lead and continuation bytes of multi-byte characters (checked, then copied).
constexpr auto SPECIAL_BYTES = []
{
    auto table = std::array<bool, 256>{};
    for (auto b = 0; b < 0x20; ++b)
    {
        table[b] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    for (auto b = 0x80; b < 0x100; ++b)
    {
        table[b] = true;
    }
    return table;
}();

} // namespace

std::size_t plain_string_run(std::string_view text)
{
    constexpr auto ones = std::uint64_t{ 0x0101010101010101 };
    constexpr auto highs = std::uint64_t{ 0x8080808080808080 };
    // (x - n * ones) & ~x & highs is nonzero exactly when a byte of x is below n (n <= 0x80).
    auto const below = [](std::uint64_t x, std::uint64_t n) { return (x - n * ones) & ~x; };
    auto i = std::size_t{ 0 };
    // This loop only tests whole words: a word with any marked byte stops the scan without
    // locating that byte. The byte loop below then finds the exact place and also covers the last
    // one to seven bytes. For "abc\"defgh" the scan stops at i 0, and the loop returns 3.
    for (; i + 8 <= text.size(); i += 8)
    {
        auto word = std::uint64_t{};
        std::memcpy(&word, text.data() + i, sizeof word);
        // OR-ing in the word itself catches every byte with its high bit set. XOR with a repeated
        // '"' or '\\' turns a matching byte into zero, which the test below 1 finds. Only whether
        // some byte matched is used, so byte order does not matter.
        if (((below(word, 0x20) | below(word ^ ('"' * ones), 1) | below(word ^ ('\\' * ones), 1)) | word) & highs)
        {
            break;
        }
    }
    while (i < text.size() && !SPECIAL_BYTES[static_cast<unsigned char>(text[i])])
    {
        ++i;
    }
    return i;
}

IoResult<void> append_string(std::string& out, std::string_view text)
{
    // start lets a failure undo the opening quote and everything appended after it.
    auto const start = out.size();
    out += '"';
    // run marks where the bytes not yet copied begin. Plain stretches and valid multi-byte
    // characters are appended together once an escape or the end of the text is reached.
    auto run = std::size_t{ 0 };
    auto i = std::size_t{ 0 };
    while (i < text.size())
    {
        i += plain_string_run(text.substr(i));
        if (i == text.size())
        {
            break;
        }
        auto const b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80)
        {
            auto const decoded = unicode::decode_first(text.substr(i));
            if (!decoded)
            {
                // nlohmann's own message names the byte and its place
                auto dumped = dump_compact(Value(std::string{ text }));
                if (!dumped)
                {
                    return Unexpected{ std::move(dumped.error()) };
                }
                // If nlohmann accepts the text after all, its encoding of the whole string
                // replaces what this loop wrote since start.
                out.resize(start);
                out += *dumped;
                return {};
            }
            i += decoded->length;
            continue;
        }
        out.append(text.data() + run, i - run);
        switch (b)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
        {
            constexpr auto digits = std::string_view{ "0123456789abcdef" };
            out += "\\u00";
            out += digits[b >> 4];
            out += digits[b & 0x0f];
        }
        }
        ++i;
        run = i;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    return {};
}

void append_u64(std::string& out, std::uint64_t n)
{
    // Twenty characters hold the largest u64, 18446744073709551615, so to_chars cannot run out of
    // room.
    auto digits = std::array<char, 20>{};
    auto const [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    out.append(digits.data(), end);
}

IoResult<std::string> dump_compact(Value const& value)
{
    return dump(value, -1);
}

IoResult<std::string> dump_pretty(Value const& value)
{
    return dump(value, 2);
}

} // namespace tessaron::json
