// The date readers of capture times over arbitrary text: the date prefix and the whole RFC 3339
// date-time of resolve_capture_date (with a file that does not exist, so no EXIF date is found).

#include "capture_date.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace
{

bool plausible(tessaron::CaptureDate const& date)
{
    return date.year >= 0 && date.year <= 9999 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
           date.day <= 31;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    static auto const missing =
        std::filesystem::path{ "/dev/shm" } / ("tessaron-fuzz-missing-" + std::to_string(::getpid())) / "none.jpg";
    auto const text = fuzz::text_of(data, size);

    auto const prefix = parse_date_prefix(text);
    if (prefix)
    {
        fuzz::check(plausible(*prefix) && prefix->year >= 1900, "a date prefix is a plausible date", text);
    }

    auto const fallback = CaptureDate{ .year = 2001, .month = 2, .day = 3 };
    auto const resolved = resolve_capture_date(missing, text, fallback);
    fuzz::check(resolved.source != DateSource::Exif, "a missing file has no EXIF date");
    if (resolved.source == DateSource::Received)
    {
        fuzz::check(resolved.date == fallback, "no usable capture time gives the fallback", text);
        fuzz::check(!prefix, "a capture time with a date prefix is used", text);
    }
    else
    {
        fuzz::check(plausible(resolved.date), "a capture time's date is a plausible date", text);
    }
    auto const none = resolve_capture_date(missing, std::nullopt, fallback);
    fuzz::check(none.source == DateSource::Received && none.date == fallback, "no capture time gives the fallback");
    return 0;
}
