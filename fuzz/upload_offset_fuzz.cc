// The Upload-Offset header's reader. What it accepts is exactly the decimal number that is left
// once blanks at both ends and one leading "+" are taken off; everything else is refused.

#include "fuzz_support.h"
#include "server/handlers/upload_routes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{

// The value's number by a second, independent reading: digits only, no overflow past 2^64 - 1.
std::optional<std::uint64_t> reference(std::string_view value)
{
    for (auto const c : value)
    {
        auto const byte = static_cast<unsigned char>(c);
        if (c != '\t' && (byte < 0x20 || byte > 0x7E))
        {
            return std::nullopt;
        }
    }
    auto const first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos)
    {
        return std::nullopt;
    }
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    if (value.front() == '+')
    {
        value.remove_prefix(1);
    }
    if (value.empty())
    {
        return std::nullopt;
    }
    auto number = std::uint64_t{ 0 };
    for (auto const c : value)
    {
        if (c < '0' || c > '9')
        {
            return std::nullopt;
        }
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10)
        {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    return number;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    auto const value = fuzz::text_of(data, size);
    auto const offset = server::parse_upload_offset(value);
    auto const expected = reference(value);
    fuzz::check(offset.has_value() == expected.has_value(),
                offset ? "an Upload-Offset value that must be refused was accepted"
                       : "a valid Upload-Offset value was refused",
                value);
    if (offset)
    {
        fuzz::check(*offset == *expected, "an Upload-Offset value reads as its decimal number", value);
        // Its plain decimal form reads back as the same number.
        auto const plain = std::to_string(*offset);
        auto const again = server::parse_upload_offset(plain);
        fuzz::check(again && *again == *offset, "a plain decimal offset reads back", plain);
    }
    return 0;
}
