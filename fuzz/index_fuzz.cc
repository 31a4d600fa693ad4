// A device index file's reader over arbitrary bytes: the fast reader and the event reader agree on
// every text (the same entries or the same error), and an accepted index survives a write and re-read.

#include "fuzz_support.h"
#include "index.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    auto const text_in = fuzz::text_of(data, size);
    auto const index = parse_device_index(text_in);
    auto const events = parse_device_index_events(text_in);
    fuzz::check(index.has_value() == events.has_value(), "both readers accept or refuse the text");
    if (index && events)
    {
        fuzz::check(*index == *events, "both readers read the same entries");
    }
    if (!index && !events)
    {
        fuzz::check(index.error().text == events.error().text, "both readers word the error alike");
    }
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
