// The PEM reader over arbitrary text; a section it accepts must survive a write and re-read.

#include "fuzz_support.h"
#include "identity.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    // Each label is tried on the same text separately, so one input may be accepted under one
    // label and refused under another.
    constexpr auto labels = std::array<std::string_view, 3>{ "CERTIFICATE", "PRIVATE KEY", "EC PRIVATE KEY" };
    auto const text = fuzz::text_of(data, size);
    for (auto const label : labels)
    {
        auto const der = decode_pem(label, text);
        if (!der)
        {
            // A refusal must carry a non-empty error text before the next label is tried.
            fuzz::check(!der.error().empty(), "a rejected PEM text has an error text");
            continue;
        }
        fuzz::check(!der->empty(), "an accepted PEM section is not empty");
        // Writing the accepted bytes and reading them back under the same label must give those
        // same bytes, so reader and writer agree.
        auto const written = encode_pem(label, *der);
        auto const again = decode_pem(label, written);
        fuzz::check(again.has_value(), "a written PEM section reads back", written);
        fuzz::check(*again == *der, "a written PEM section reads back unchanged", written);
    }
    // Any bytes at all are one section's body.
    if (size > 0)
    {
        // This starts from raw bytes rather than PEM text, so every byte value passes through the
        // writer and back.
        auto const bytes = std::span{ reinterpret_cast<std::byte const*>(data), size };
        auto const written = encode_pem("CERTIFICATE", bytes);
        auto const again = decode_pem("CERTIFICATE", written);
        fuzz::check(again.has_value() && std::ranges::equal(*again, bytes), "any bytes survive a PEM round trip",
                    written);
    }
    return 0;
}
