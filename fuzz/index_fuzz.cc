// A device index file's reader over arbitrary bytes; an accepted index must survive a write and re-read.

#include "fuzz_support.h"
#include "index.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    auto const index = parse_device_index(fuzz::text_of(data, size));
    if (!index)
    {
        fuzz::check(index.error().kind == IoErrorKind::InvalidData, "a rejected index file is InvalidData");
        return 0;
    }
    auto const text = device_index_text(*index);
    fuzz::check(text.has_value(), "an accepted index serialises");
    auto const again = parse_device_index(*text);
    fuzz::check(again.has_value(), "a written index reads back", *text);
    fuzz::check(*again == *index, "a written index reads back unchanged", *text);
    return 0;
}
