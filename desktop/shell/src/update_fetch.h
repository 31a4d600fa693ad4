#pragma once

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
// body cut short, longer than `max_bytes`, a refused redirect and every network or TLS failure
// fail with a text that names the URL and what went wrong.
[[nodiscard]] Result<HttpsResponse, std::string> https_get(HttpsGet const& request);

} // namespace tessaron::desktop
