// A connection's HTTP/1.1 bytes, as a client sent them after the TLS handshake, from a paired
// client and from one that is not. Every answer the server writes is an HTTP/1.x response, a 204
// answer has no Content-Length, and the connection always ends.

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
        if (!outcome.output.empty() && !input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"))
        {
            fuzz::check(outcome.output.starts_with("HTTP/1."), "HTTP/1.1 answers start with a status line",
                        std::string_view{ outcome.output }.substr(0, 64));
        }
        auto const output = std::string_view{ outcome.output };
        for (auto at = output.find("HTTP/1.1 204 "); at != std::string_view::npos;
             at = output.find("HTTP/1.1 204 ", at + 1))
        {
            auto const head = output.substr(at, output.find("\r\n\r\n", at) - at);
            fuzz::check(head.find("Content-Length") == std::string_view::npos, "a 204 answer has no Content-Length",
                        head);
        }
    }
    return 0;
}
