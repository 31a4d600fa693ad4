// A connection's HTTP/1.1 bytes, as a client sent them after the TLS handshake. Every answer the
// server writes is an HTTP/1.x response, and the connection always ends.

#include "connection_harness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    auto const input = fuzz::text_of(data, size);
    auto const outcome = fuzz::run_connection(input);
    if (!outcome.output.empty() && !input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"))
    {
        fuzz::check(outcome.output.starts_with("HTTP/1."), "HTTP/1.1 answers start with a status line",
                    std::string_view{ outcome.output }.substr(0, 64));
    }
    return 0;
}
