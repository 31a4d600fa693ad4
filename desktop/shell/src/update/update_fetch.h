#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaron::desktop
{

// One GET request over HTTPS.
struct HttpsGet
{
    std::string url;
    std::string accept;          // the Accept header
    std::uint64_t max_bytes = 0; // a longer body fails the request
    // Time limits: for the connection (TCP and TLS), for the answer's first byte after the
    // request, and for the whole transfer.
    std::chrono::milliseconds connect_limit{ 30'000 };
    std::chrono::milliseconds first_byte_limit{ 60'000 };
    std::chrono::milliseconds total_limit{ 120'000 };
    // When set (an open file), the body is written there as it arrives instead of into `body`.
    int body_fd = -1;
};

struct HttpsResponse
{
    long status = 0;
    std::string body;
};

// The text as an absolute URL, checked by libcurl's URL parser (any scheme); fails with the
// parser's message ("Bad scheme", "Port number was not a decimal number between 0 and 65535").
[[nodiscard]] Result<void, std::string> parse_absolute_url(std::string_view text);

// Fails with "{what} is not an HTTPS URL: {url}" unless the URL parses and its scheme is https.
[[nodiscard]] Result<void, std::string> require_https_url(std::string_view url, std::string_view what);

// Fetches the URL with libcurl: HTTPS only, also for every redirect it follows; the server's
// certificate checked against the system's certificate store, or against the file that
// SSL_CERT_FILE names when that is set (as OpenSSL's own tools do). Any status is returned; a
// body cut short, longer than `max_bytes`, a refused redirect, a time limit passed and every
// network or TLS failure fail with a text that names the URL and what went wrong.
[[nodiscard]] Result<HttpsResponse, std::string> https_get(HttpsGet const& request);

} // namespace tessaron::desktop
