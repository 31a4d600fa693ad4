#pragma once

// The calendar date a stored file is filed under, and where that date came from.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaron
{

// A plain calendar date: month 1 to 12, day 1 to 31, never checked against the month's length.
struct CaptureDate
{
    std::int32_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;

    friend bool operator==(CaptureDate const&, CaptureDate const&) = default;
};

enum class DateSource
{
    Exif,        // the file's own EXIF date
    CaptureTime, // the capture time announced with the upload (or kept in its index entry)
    Received,    // the caller's fallback date
};

// "Exif", "CaptureTime" or "Received", as the `date_source` log field writes it.
[[nodiscard]] std::string_view date_source_name(DateSource source);

struct ResolvedDate
{
    CaptureDate date;
    DateSource source = DateSource::Received;

    friend bool operator==(ResolvedDate const&, ResolvedDate const&) = default;
};

// The file's EXIF date; else the capture time's date (a whole RFC 3339 date-time gives its date as
// written, in its own offset; any other text goes through parse_date_prefix); else the fallback.
// Never fails: an unreadable file or an unusable capture time only means the next source is tried.
[[nodiscard]] ResolvedDate resolve_capture_date(std::filesystem::path const& file,
                                                std::optional<std::string_view> capture_time,
                                                CaptureDate fallback);

// Largest Exif item of a HEIF/AVIF file that is read for its date (1 MiB); a file whose item
// announces more gives no EXIF date. JPEG keeps its EXIF data in one segment of at most 64 KiB.
inline constexpr std::uint64_t MAX_HEIF_EXIF_ITEM = 1'048'576;

// The primary image's DateTimeOriginal, or its DateTime when DateTimeOriginal is absent, from a
// JPEG, TIFF, PNG, WebP or HEIF/AVIF file. None for any other file, an unreadable or damaged one, a
// file without either tag, and a tag whose value is blank or not a well-formed EXIF date-time
// (a present but unusable DateTimeOriginal gives none; DateTime is then not consulted).
[[nodiscard]] std::optional<CaptureDate> read_exif_date(std::filesystem::path const& file);

// The date at the start of a text such as "2023-05-12", "2023:05:12 10:11:12" or "2023-05-12T10:00Z":
// white space around it is ignored, then bytes 0-3 are the year (at least 1900), byte 4 is ":" or "-",
// bytes 5-6 the month (1 to 12), byte 7 any ASCII character, bytes 8-9 the day (1 to 31); the rest
// is ignored. None when any of that does not hold.
[[nodiscard]] std::optional<CaptureDate> parse_date_prefix(std::string_view text);

// The calendar date of that instant in the local time zone; in UTC when the local offset is unknown.
[[nodiscard]] CaptureDate local_date(std::chrono::system_clock::time_point instant);

// The calendar date of that instant in UTC.
[[nodiscard]] CaptureDate utc_date(std::chrono::system_clock::time_point instant);

} // namespace tessaron
