// The JSON reader over arbitrary bytes; an accepted value must survive a compact write and re-read,
// holds no NUL byte after it and nests no deeper than the limit.

#include "fuzz_support.h"
#include "json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace
{

std::size_t depth_of(tessaron::json::Value const& value)
{
    auto deepest = std::size_t{ 0 };
    if (value.is_structured())
    {
        for (auto const& inner : value)
        {
            deepest = std::max(deepest, depth_of(inner));
        }
        return deepest + 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    auto const value = json::parse(fuzz::text_of(data, size));
    if (!value)
    {
        fuzz::check(value.error().kind == IoErrorKind::InvalidData, "a rejected JSON text is InvalidData");
        fuzz::check(!value.error().text.empty(), "a rejected JSON text has an error text");
        return 0;
    }
    auto const text = fuzz::text_of(data, size);
    fuzz::check(text.find('\0') == std::string_view::npos, "an accepted JSON text holds no NUL byte");
    fuzz::check(depth_of(*value) <= json::MAX_NESTING, "an accepted JSON value nests within the limit");
    auto const compact = json::dump_compact(*value);
    fuzz::check(compact.has_value(), "an accepted JSON value is written");
    auto const again = json::parse(*compact);
    fuzz::check(again.has_value(), "a written JSON value reads back", *compact);
    fuzz::check(*again == *value, "a written JSON value reads back unchanged", *compact);
    return 0;
}
