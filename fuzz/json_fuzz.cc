// The JSON reader over arbitrary bytes; an accepted value must survive a compact write and re-read.

#include "fuzz_support.h"
#include "json.h"

#include <cstddef>
#include <cstdint>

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
    auto const compact = json::dump_compact(*value);
    fuzz::check(compact.has_value(), "an accepted JSON value is written");
    auto const again = json::parse(*compact);
    fuzz::check(again.has_value(), "a written JSON value reads back", *compact);
    fuzz::check(*again == *value, "a written JSON value reads back unchanged", *compact);
    return 0;
}
