#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaron::json
{

// Keys keep the order in which they were inserted or read.
using Value = nlohmann::ordered_json;

// How an error text names a value it did not expect: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.
[[nodiscard]] std::string describe(Value const& value);

// "invalid type: {describe(value)}, expected {expected}"
[[nodiscard]] IoError invalid_type(Value const& value, std::string_view expected);

// Reads the members of one JSON object that stands for a record such as "struct Config".
// Unknown keys are ignored. Every failure names what was wrong: "missing field `k`",
// "invalid type: null, expected a string", "invalid value: integer `70000`, expected u16".
class ObjectReader
{
public:
    // Fails with "invalid type: ..., expected {record}" when the value is not an object.
    [[nodiscard]] static IoResult<ObjectReader> open(Value const& value, std::string_view record);

    [[nodiscard]] bool has(std::string_view key) const;
    // The member, or none when absent.
    [[nodiscard]] Value const* find(std::string_view key) const;

    [[nodiscard]] IoResult<std::string> string(std::string_view key) const;
    // Absent or null gives none.
    [[nodiscard]] IoResult<std::optional<std::string>> optional_string(std::string_view key) const;
    [[nodiscard]] IoResult<std::uint64_t> u64(std::string_view key) const;
    // Absent or null gives none.
    [[nodiscard]] IoResult<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    [[nodiscard]] IoResult<std::uint16_t> u16(std::string_view key) const;
    // Absent gives the fallback; null is a wrong type, like any other non-number.
    [[nodiscard]] IoResult<std::uint16_t> u16_or(std::string_view key, std::uint16_t fallback) const;
    [[nodiscard]] IoResult<std::uint32_t> u32(std::string_view key) const;
    [[nodiscard]] IoResult<bool> boolean(std::string_view key) const;

private:
    explicit ObjectReader(Value const& value) : value_{ &value } {}
    [[nodiscard]] IoResult<Value const*> required(std::string_view key) const;

    Value const* value_;
};

// A text value, or "invalid type: ..., expected a string".
[[nodiscard]] IoResult<std::string> as_string(Value const& value);
// An unsigned integer that fits in `bits` bits (named like "u16" in errors).
[[nodiscard]] IoResult<std::uint64_t> as_unsigned(Value const& value, unsigned bits);

// Reads a JSON array element by element with `read`; the first failing element fails the whole.
// A value that is not an array fails with "invalid type: ..., expected a sequence".
template <class T, class F>
[[nodiscard]] IoResult<std::vector<T>> read_array(Value const& value, F&& read)
{
    if (!value.is_array())
    {
        return Unexpected{ invalid_type(value, "a sequence") };
    }
    auto out = std::vector<T>{};
    out.reserve(value.size());
    for (auto const& element : value)
    {
        auto item = read(element);
        if (!item)
        {
            return Unexpected{ std::move(item.error()) };
        }
        out.push_back(std::move(*item));
    }
    return out;
}

// Values nested deeper than this (objects and arrays inside each other) are refused by every
// reader here with "recursion limit exceeded at line L column C": writing such a value back, or
// comparing it, would take as many stack frames as it has levels.
inline constexpr std::size_t MAX_NESTING = 128;

} // namespace tessaron::json
