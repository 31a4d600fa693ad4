/*
 * Turns parsed JSON values into typed record fields, with error texts in one fixed wording.
 * describe and invalid_type build the "invalid type: ..., expected ..." text, and as_string and
 * as_unsigned each check a single value. ObjectReader holds a pointer to one object and looks
 * members up by key; its required and optional getters add the missing-field rule on top of those
 * single-value checks. Failures are returned as InvalidData IoErrors, not thrown.
 */
#include "json_value.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tessaron::json
{

// A string is shown the way nlohmann writes it, quotes and escapes included, with bytes that are
// not valid UTF-8 replaced rather than thrown on, so describing a bad text cannot fail: the value
// x gives string "x". Types with no case here, such as binary, are just "value".
std::string describe(Value const& value)
{
    switch (value.type())
    {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case Value::value_t::string:
        return fmt::format("string {}", value.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::array:
        return "sequence";
    case Value::value_t::object:
        return "map";
    default:
        return "value";
    }
}

IoError invalid_type(Value const& value, std::string_view expected)
{
    return IoError::invalid_data(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

IoResult<std::string> as_string(Value const& value)
{
    if (!value.is_string())
    {
        return Unexpected{ invalid_type(value, "a string") };
    }
    return value.get<std::string>();
}

IoResult<std::uint64_t> as_unsigned(Value const& value, unsigned bits)
{
    auto const name = fmt::format("u{}", bits);
    // The shift is done only below 64 bits, where it is defined: bits 16 gives 65535 and bits 32
    // gives 4294967295.
    auto const max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{ 1 } << bits) - 1;
    // This is checked before the signed case because nlohmann also counts unsigned numbers as
    // integers. For example, 70000 against u16 fails here with invalid value: integer `70000`,
    // expected u16.
    if (value.is_number_unsigned())
    {
        auto const n = value.get<std::uint64_t>();
        if (n > max)
        {
            return Unexpected{ IoError::invalid_data(
                fmt::format("invalid value: integer `{}`, expected {}", n, name)) };
        }
        return n;
    }
    // A signed value passes only when it is non-negative and in range, so -1 fails with invalid
    // value: integer `-1`, expected u32. Floats, even 1.0, fall through to the wrong-type error.
    if (value.is_number_integer())
    {
        auto const n = value.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max)
        {
            return static_cast<std::uint64_t>(n);
        }
        return Unexpected{ IoError::invalid_data(fmt::format("invalid value: integer `{}`, expected {}", n, name)) };
    }
    return Unexpected{ invalid_type(value, name) };
}

// The reader keeps a pointer to `value`, so the value must outlive the reader and every pointer
// that find returns.
IoResult<ObjectReader> ObjectReader::open(Value const& value, std::string_view record)
{
    if (!value.is_object())
    {
        return Unexpected{ invalid_type(value, record) };
    }
    return ObjectReader{ value };
}

bool ObjectReader::has(std::string_view key) const
{
    return find(key) != nullptr;
}

Value const* ObjectReader::find(std::string_view key) const
{
    auto const it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

// Only absence counts as missing. A null member is returned here, and the typed getter then
// reports it as a wrong type, such as invalid type: null, expected a string.
IoResult<Value const*> ObjectReader::required(std::string_view key) const
{
    auto const* v = find(key);
    if (v == nullptr)
    {
        return Unexpected{ IoError::invalid_data(fmt::format("missing field `{}`", key)) };
    }
    return v;
}

IoResult<std::string> ObjectReader::string(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    return as_string(**v);
}

IoResult<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const
{
    auto const* v = find(key);
    if (v == nullptr || v->is_null())
    {
        return std::optional<std::string>{};
    }
    auto s = as_string(*v);
    if (!s)
    {
        return Unexpected{ s.error() };
    }
    return std::optional<std::string>{ std::move(*s) };
}

IoResult<std::uint64_t> ObjectReader::u64(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    return as_unsigned(**v, 64);
}

IoResult<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view key) const
{
    auto const* v = find(key);
    if (v == nullptr || v->is_null())
    {
        return std::optional<std::uint64_t>{};
    }
    auto n = as_unsigned(*v, 64);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    return std::optional<std::uint64_t>{ *n };
}

IoResult<std::uint16_t> ObjectReader::u16(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    auto n = as_unsigned(**v, 16);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    // The cast cannot truncate, because as_unsigned has already refused anything above 65535.
    return static_cast<std::uint16_t>(*n);
}

IoResult<std::uint16_t> ObjectReader::u16_or(std::string_view key, std::uint16_t fallback) const
{
    auto const* v = find(key);
    if (v == nullptr)
    {
        return fallback;
    }
    auto n = as_unsigned(*v, 16);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    return static_cast<std::uint16_t>(*n);
}

IoResult<std::uint32_t> ObjectReader::u32(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    auto n = as_unsigned(**v, 32);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    // As in u16, the range was checked before the cast.
    return static_cast<std::uint32_t>(*n);
}

IoResult<bool> ObjectReader::boolean(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    if (!(*v)->is_boolean())
    {
        return Unexpected{ invalid_type(**v, "a boolean") };
    }
    return (*v)->get<bool>();
}

} // namespace tessaron::json
