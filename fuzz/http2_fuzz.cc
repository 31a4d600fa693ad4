// A connection's HTTP/2 bytes after the TLS handshake (the connection preface, then frames), from a
// paired client and from one that is not (fewer streams, an idle limit). The
// server's first frame is its SETTINGS, no request body byte stays counted as buffered once the
// connection is gone, and the connection always ends.

#include "connection_harness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    auto const input = fuzz::text_of(data, size);
    for (auto const fingerprint : { fuzz::PAIRED_FINGERPRINT, fuzz::UNPAIRED_FINGERPRINT })
    {
        auto const outcome = fuzz::run_connection(input, fingerprint);
        if (input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") && outcome.output.size() >= 9)
        {
            // frame header: 24-bit length, type, flags, stream id 0
            fuzz::check(outcome.output[3] == '\x04' && outcome.output.substr(5, 4) == std::string(4, '\0'),
                        "the server's first HTTP/2 frame is SETTINGS");
        }
        fuzz::check(outcome.buffered_after == 0, "no body bytes stay counted once the connection ended");
    }
    return 0;
}
