/*
 * Performs single HTTPS GET requests through libcurl and checks URL schemes with libcurl's URL
 * parser. https_get fills one Sink that the write, header and progress callbacks all share. The
 * write callback enforces the byte limit and either collects the body in memory or streams it into
 * a file descriptor. The header callback marks that the answer has begun, and the progress
 * callback aborts when nothing has arrived within the first-byte limit. After the transfer, the
 * flags left in the Sink decide the failure text ahead of libcurl's own code.
 */
#include "update/update_fetch.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "c_handle.h"
#include "update/update_text.h"

namespace tessaron::desktop
{
namespace
{

using CurlPtr = CHandle<CURL, curl_easy_cleanup>;
using CurlUrlPtr = CHandle<CURLU, curl_url_cleanup>;
using CurlListPtr = CHandle<curl_slist, curl_slist_free_all>;

// Initialises libcurl's global state once per process, on first use; the function-local static
// makes later calls reuse the first outcome, so a failed initialisation is not retried.
bool curl_ready()
{
    static bool const ready = ::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

using Clock = std::chrono::steady_clock;

// State of one transfer, shared by the three callbacks through their user pointer; it lives on
// https_get's stack, so it outlives curl_easy_perform.
struct Sink
{
    std::string body;
    // -1 keeps the body in memory; otherwise it is the open file the body is written to.
    int fd = -1;
    // Bytes accepted so far, counted the same way for both destinations.
    std::uint64_t written = 0;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
    int write_errno = 0;
    Clock::time_point started = Clock::now();
    std::chrono::milliseconds first_byte_limit{};
    bool answered = false; // the first byte of the answer has arrived
    // Set by watch_progress when it aborts, so https_get can report the wait rather than libcurl's
    // generic abort code.
    bool no_answer = false;
};

// libcurl's write callback. Returning fewer bytes than given (0 here) makes libcurl stop the
// transfer, which is how both the size limit and a failed write end it. Example: max_bytes 1000,
// written 900, a 200-byte chunk arrives: 1100 > 1000, so none of the chunk is kept.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& sink = *static_cast<Sink*>(user);
    auto const n = size * count;
    sink.answered = true;
    if (sink.written + n > sink.max_bytes)
    {
        sink.too_large = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    if (sink.fd < 0)
    {
        sink.body.append(data, n);
    }
    else
    {
        // write may accept fewer bytes than asked, so the loop writes the rest until the chunk is
        // gone; EINTR retries the same bytes.
        for (auto left = std::string_view{ data, n }; !left.empty();)
        {
            auto const put = ::write(sink.fd, left.data(), left.size());
            if (put < 0 && errno == EINTR)
            {
                continue;
            }
            if (put <= 0)
            {
                // A write of 0 bytes sets no errno, so EIO is recorded for it.
                sink.write_errno = put < 0 ? errno : EIO;
                return 0;
            }
            left.remove_prefix(static_cast<std::size_t>(put));
        }
    }
    sink.written += n;
    return n;
}

// Header callback: any header line means the server has answered, which stops the first-byte
// timer; returning the full size lets the transfer go on.
std::size_t note_header(char*, std::size_t size, std::size_t count, void* user)
{
    static_cast<Sink*>(user)->answered = true;
    return size * count;
}

// Ends a transfer whose answer has not begun within the first-byte limit.
int watch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& sink = *static_cast<Sink*>(user);
    // The limit applies only until the first byte; after that only CURLOPT_TIMEOUT_MS bounds the
    // transfer.
    if (!sink.answered && Clock::now() - sink.started > sink.first_byte_limit)
    {
        sink.no_answer = true;
        return 1; // CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

// Parses the text with libcurl's URL API, accepting schemes libcurl cannot fetch
// (CURLU_NON_SUPPORT_SCHEME), and returns the scheme; the copy in `owned` gives curl_url_set the
// NUL-terminated string it needs.
Result<std::string, std::string> scheme_of(std::string_view text)
{
    if (!curl_ready())
    {
        return Unexpected{ std::string{ "the HTTP library could not be initialised" } };
    }
    auto url = CurlUrlPtr{ ::curl_url() };
    if (!url)
    {
        return Unexpected{ std::string{ "out of memory" } };
    }
    auto const owned = std::string{ text };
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
    // The scheme string is allocated by libcurl, so it is copied and then released with curl_free.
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
    // A text that does not parse at all gets the same "not an HTTPS URL" message as a wrong
    // scheme.
    if (!scheme || *scheme != "https")
    {
        return Unexpected{ fmt::format("{} is not an HTTPS URL: {}", what, shown_text(url)) };
    }
    return {};
}

Result<HttpsResponse, std::string> https_get(HttpsGet const& request)
{
    // This checks only the starting URL; the protocol options below hold every followed redirect
    // to HTTPS as well.
    if (auto https = require_https_url(request.url, "the download"); !https)
    {
        return Unexpected{ std::move(https.error()) };
    }
    auto curl = CurlPtr{ ::curl_easy_init() };
    if (!curl)
    {
        return Unexpected{ std::string{ "the HTTP library could not be initialised" } };
    }
    auto* const h = curl.get();
    // The header list holds only the Accept line; CurlListPtr keeps it alive until
    // curl_easy_perform has returned.
    auto headers = CurlListPtr{ ::curl_slist_append(nullptr, fmt::format("Accept: {}", request.accept).c_str()) };
    auto sink = Sink{};
    sink.fd = request.body_fd;
    sink.max_bytes = request.max_bytes;
    sink.first_byte_limit = request.first_byte_limit;
    // libcurl writes its detailed message here; zeroing it makes an empty first character mean no
    // message.
    char error[CURL_ERROR_SIZE] = {};

    ::curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    ::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    ::curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    ::curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    ::curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty SSL_CERT_FILE counts as unset, leaving libcurl's default certificate store.
    if (auto const* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0')
    {
        ::curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    }
    ::curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    ::curl_easy_setopt(h, CURLOPT_USERAGENT, "tessaron-updater");
    ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A server that is slow to connect, to answer or to send must not hold the check for long.
    ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
    ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
    ::curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_header);
    ::curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    ::curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_progress);
    ::curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    ::curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    ::curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    // The first-byte clock restarts just before the transfer, so time spent setting options does
    // not count.
    sink.started = Clock::now();
    auto const rc = ::curl_easy_perform(h);
    // The Sink's flags are checked first because the abort or write failure they explain reaches
    // libcurl only as a generic code (CURLE_ABORTED_BY_CALLBACK or CURLE_WRITE_ERROR).
    if (sink.no_answer)
    {
        return Unexpected{ fmt::format("download from {} failed: no answer within {} ms", shown_text(request.url),
                                       request.first_byte_limit.count()) };
    }
    if (sink.write_errno != 0)
    {
        return Unexpected{ fmt::format("download from {} failed: the package could not be written: {}",
                                       shown_text(request.url), std::generic_category().message(sink.write_errno)) };
    }
    // Either limit counts: CURLOPT_MAXFILESIZE_LARGE refuses a body whose announced size is too
    // large, the write callback one that grows past it.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    {
        return Unexpected{ fmt::format("download from {} failed: larger than {} bytes", shown_text(request.url),
                                       request.max_bytes) };
    }
    // HTTPS being the only allowed protocol and the starting URL already checked, this code comes
    // from a redirect to another scheme.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    {
        return Unexpected{ fmt::format(
            "download from {} failed: a redirect to a URL that is not HTTPS was refused ({})", shown_text(request.url),
            *error != '\0' ? error : ::curl_easy_strerror(rc)) };
    }
    if (rc != CURLE_OK)
    {
        return Unexpected{ fmt::format("download from {} failed: {}", shown_text(request.url),
                                       *error != '\0' ? error : ::curl_easy_strerror(rc)) };
    }
    // Any HTTP status is a success here; the caller decides what 204 or 404 mean. With body_fd set
    // the body stays empty, the bytes being in the file.
    auto response = HttpsResponse{};
    ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

} // namespace tessaron::desktop
