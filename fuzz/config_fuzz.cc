// config.json's reader over arbitrary bytes; what it accepts must survive a write and a re-read.

#include "config.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    // A refusal must be InvalidData with an error text; an accepted config must come back equal
    // after serialize_config and parse_config.
    auto const config = parse_config(fuzz::text_of(data, size));
    if (!config)
    {
        fuzz::check(config.error().kind == IoErrorKind::InvalidData, "a rejected config.json is InvalidData");
        fuzz::check(!config.error().text.empty(), "a rejected config.json has an error text");
        return 0;
    }
    // check aborts the run when serialising fails, so *text is only used on a value.
    auto const text = serialize_config(*config);
    fuzz::check(text.has_value(), "an accepted config serialises");
    auto const again = parse_config(*text);
    fuzz::check(again.has_value(), "a written config.json reads back", *text);
    fuzz::check(*again == *config, "a written config.json reads back unchanged", *text);
    return 0;
}
