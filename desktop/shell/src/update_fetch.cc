/*
 * Wraps libcurl for the updater: URL checks through libcurl's URL parser and one HTTPS GET that
 * keeps the body in memory under a size cap. Global libcurl initialisation happens lazily through
 * curl_ready, which the URL checks call and which https_get reaches through its own HTTPS check
 * before creating a handle. The fetch restricts the first request and every redirect to HTTPS and
 * turns each libcurl failure into text naming the URL.
 */
#include "update_fetch.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tessaron::desktop
{
namespace
{

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool curl_ready()
{
    // The function-local static runs curl_global_init once, thread-safely, even when checks run on
    // several threads; a failure is remembered and every later call reports it.
    static bool const ready = ::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// too_large records that write_body refused data, because libcurl reports that only as a generic
// write error.
struct Sink
{
    std::string body;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& sink = *static_cast<Sink*>(user);
    // A chunk that would take the body past max_bytes is refused whole, so the body never exceeds
    // the cap; e.g. max 1000, 900 held and 200 arriving gives 1100 > 1000 and aborts.
    auto const n = size * count;
    if (sink.body.size() + n > sink.max_bytes)
    {
        sink.too_large = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    sink.body.append(data, n);
    return n;
}

Result<std::string, std::string> scheme_of(std::string_view text)
{
    if (!curl_ready())
    {
        return Unexpected{ std::string{ "the HTTP library could not be initialised" } };
    }
    auto url = CurlUrlPtr{ ::curl_url(), &curl_url_cleanup };
    if (!url)
    {
        return Unexpected{ std::string{ "out of memory" } };
    }
    // A string_view need not be null-terminated, so a copy supplies c_str.
    auto const owned = std::string{ text };
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so require_https_url can refuse a wrong
    // scheme with its own message.
    if (auto const rc = ::curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
    {
        return Unexpected{ std::string{ ::curl_url_strerror(rc) } };
    }
    char* scheme = nullptr;
    if (auto const rc = ::curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK)
    {
        return Unexpected{ std::string{ ::curl_url_strerror(rc) } };
    }
    // curl_url_get allocates the scheme; it is copied and then released with curl_free.
    auto out = std::string{ scheme };
    ::curl_free(scheme);
    return out;
}

} // namespace

Result<void, std::string> parse_absolute_url(std::string_view text)
{
    if (auto scheme = scheme_of(text); !scheme)
    {
        return Unexpected{ std::move(scheme.error()) };
    }
    return {};
}

Result<void, std::string> require_https_url(std::string_view url, std::string_view what)
{
    auto const scheme = scheme_of(url);
    // An unparsable URL and a non-https scheme give the same message; the parser's text is dropped
    // here.
    if (!scheme || *scheme != "https")
    {
        return Unexpected{ fmt::format("{} is not an HTTPS URL: {}", what, url) };
    }
    return {};
}

Result<HttpsResponse, std::string> https_get(HttpsGet const& request)
{
    // Checked again here so every caller of https_get is held to HTTPS.
    if (auto https = require_https_url(request.url, "the download"); !https)
    {
        return Unexpected{ std::move(https.error()) };
    }
    auto curl = CurlPtr{ ::curl_easy_init(), &curl_easy_cleanup };
    if (!curl)
    {
        return Unexpected{ std::string{ "the HTTP library could not be initialised" } };
    }
    auto* const h = curl.get();
    auto headers = CurlListPtr{ ::curl_slist_append(nullptr, fmt::format("Accept: {}", request.accept).c_str()),
                               &curl_slist_free_all };
    auto sink = Sink{ .body = {}, .max_bytes = request.max_bytes, .too_large = false };
    // Zeroed so that an empty buffer means libcurl wrote no detail, in which case
    // curl_easy_strerror is used.
    char error[CURL_ERROR_SIZE] = {};

    ::curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    ::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    ::curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    ::curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    ::curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto const* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0')
    {
        ::curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    }
    ::curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    ::curl_easy_setopt(h, CURLOPT_USERAGENT, "tessaron-updater");
    ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A server that stops sending must not hold the check forever.
    ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    ::curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    ::curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
    ::curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    auto const rc = ::curl_easy_perform(h);
    // The write callback's refusal and CURLOPT_MAXFILESIZE_LARGE, which can stop early on a
    // declared length, give the same size message.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    {
        return Unexpected{ fmt::format("download from {} failed: larger than {} bytes", request.url, request.max_bytes) };
    }
    // The first URL already passed the HTTPS check, so this code comes from the protocol
    // restriction on a redirect.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    {
        return Unexpected{ fmt::format("download from {} failed: a redirect to a URL that is not HTTPS was refused ({})",
                                       request.url, *error != '\0' ? error : ::curl_easy_strerror(rc)) };
    }
    if (rc != CURLE_OK)
    {
        return Unexpected{ fmt::format("download from {} failed: {}", request.url,
                                       *error != '\0' ? error : ::curl_easy_strerror(rc)) };
    }
    // Any status is returned; callers decide which codes count as success.
    auto response = HttpsResponse{};
    ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

} // namespace tessaron::desktop
