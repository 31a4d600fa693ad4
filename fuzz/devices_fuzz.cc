// paired_devices.json's reader over arbitrary bytes; an accepted list must survive a write and re-read.

#include "devices.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    // On refusal only the error kind is checked; unlike the config target, no error text is
    // required.
    auto const devices = parse_paired_devices(fuzz::text_of(data, size));
    if (!devices)
    {
        fuzz::check(devices.error().kind == IoErrorKind::InvalidData, "a rejected device list is InvalidData");
        return 0;
    }
    // The serialised text must parse back to an equal list; check aborts before *text is used if
    // serialising failed.
    auto const text = serialize_paired_devices(*devices);
    fuzz::check(text.has_value(), "an accepted device list serialises");
    auto const again = parse_paired_devices(*text);
    fuzz::check(again.has_value(), "a written device list reads back", *text);
    fuzz::check(*again == *devices, "a written device list reads back unchanged", *text);
    return 0;
}
