// The date readers of capture times over arbitrary text: the date prefix and the whole RFC 3339
// date-time of resolve_capture_date (with a file that does not exist, so no EXIF date is found).

#include "capture_date.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace
{

// Range check only: day 31 passes for every month, so it accepts days that month does not have.
bool plausible(tessaron::CaptureDate const& date)
{
    return date.year >= 0 && date.year <= 9999 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
           date.day <= 31;
}

// The date in the first ten bytes when they read "YYYY-MM-DD", whatever its range.
std::optional<tessaron::CaptureDate> written_date(std::string_view text)
{
    auto const digit = [&](std::size_t at)
    {
        return text[at] >= '0' && text[at] <= '9';
    };
    // The length is checked before any index, so digit never reads past the text; "2023-07-1" has
    // nine bytes and fails here.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-')
    {
        return std::nullopt;
    }
    // Positions 4 and 7 hold the dashes; the other eight must be ASCII digits.
    for (auto const at : { 0, 1, 2, 3, 5, 6, 8, 9 })
    {
        if (!digit(static_cast<std::size_t>(at)))
        {
            return std::nullopt;
        }
    }
    // Builds the value left to right, so "0042" at 0 gives 42; there is no range check, so
    // "2023-13-45" yields month 13 and day 45.
    auto const number = [&](std::size_t at, std::size_t count)
    {
        auto value = 0;
        for (auto i = at; i < at + count; ++i)
        {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    return tessaron::CaptureDate{ .year = number(0, 4),
                                  .month = static_cast<std::uint8_t>(number(5, 2)),
                                  .day = static_cast<std::uint8_t>(number(8, 2)) };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    // The process-specific directory is not created here, so the file cannot be found and only the
    // text or the fallback can supply the date.
    static auto const missing =
        std::filesystem::path{ "/dev/shm" } / ("tessaron-fuzz-missing-" + std::to_string(::getpid())) / "none.jpg";
    auto const text = fuzz::text_of(data, size);

    auto const prefix = parse_date_prefix(text);
    if (prefix)
    {
        // An accepted prefix must also have a year of at least 1900, stricter than the lower bound
        // of 0 in plausible.
        fuzz::check(plausible(*prefix) && prefix->year >= 1900, "a date prefix is a plausible date", text);
    }

    auto const fallback = CaptureDate{ .year = 2001, .month = 2, .day = 3 };
    auto const resolved = resolve_capture_date(missing, text, fallback);
    fuzz::check(resolved.source != DateSource::Exif, "a missing file has no EXIF date");
    // Received means the fallback was used, which may happen only when the text has no date
    // prefix.
    if (resolved.source == DateSource::Received)
    {
        fuzz::check(resolved.date == fallback, "no usable capture time gives the fallback", text);
        fuzz::check(!prefix, "a capture time with a date prefix is used", text);
    }
    else
    {
        fuzz::check(plausible(resolved.date), "a capture time's date is a plausible date", text);
        // When the text starts with a well-formed YYYY-MM-DD, the resolved date must equal it
        // field by field.
        if (auto const written = written_date(text))
        {
            fuzz::check(resolved.date == *written, "a capture time's date is the one written at its start", text);
        }
    }
    // Passing no capture time at all must give the fallback with source Received.
    auto const none = resolve_capture_date(missing, std::nullopt, fallback);
    fuzz::check(none.source == DateSource::Received && none.date == fallback, "no capture time gives the fallback");
    return 0;
}
