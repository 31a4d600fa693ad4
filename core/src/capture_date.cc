#include "capture_date.h"

#include "c_handle.h"
#include "platform/os.h"
#include "unicode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <date/date.h>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <libheif/heif.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tessaron
{
namespace
{

constexpr int MIN_PREFIX_YEAR = 1900;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text)
{
    for (auto const c : text)
    {
        if (!is_digit(c))
        {
            return false;
        }
    }
    return !text.empty();
}

// Two bytes read as an unsigned decimal number: two digits, or "+" and one digit.
std::optional<unsigned> two_byte_unsigned(std::string_view text)
{
    if (text.size() != 2)
    {
        return std::nullopt;
    }
    if (text[0] == '+')
    {
        text.remove_prefix(1);
    }
    if (!all_digits(text))
    {
        return std::nullopt;
    }
    auto value = 0u;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

CaptureDate from_year_month_day(date::year_month_day const& ymd)
{
    return CaptureDate { static_cast<std::int32_t>(static_cast<int>(ymd.year())),
                         static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                         static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day())) };
}

// The date of a whole RFC 3339 date-time (YYYY-MM-DDTHH:MM:SS[.fraction] followed by "Z" or an
// offset ±HH:MM), as written in its own offset. The field widths are fixed by the format, so they
// are checked here; the date and time library then reads the values and rejects impossible ones
// (the 31st of February, hour 24, a leap second).
std::optional<CaptureDate> rfc3339_date(std::string_view text)
{
    if (text.size() < 20)
    {
        return std::nullopt;
    }
    auto const digits_at = [&](std::size_t at, std::size_t count)
    {
        return all_digits(text.substr(at, count));
    };
    if (!digits_at(0, 4) || text[4] != '-' || !digits_at(5, 2) || text[7] != '-' || !digits_at(8, 2) ||
        (text[10] != 'T' && text[10] != 't') || !digits_at(11, 2) || text[13] != ':' || !digits_at(14, 2) ||
        text[16] != ':' || !digits_at(17, 2))
    {
        return std::nullopt;
    }
    auto rest = text.substr(19);
    if (rest.front() == '.')
    {
        rest.remove_prefix(1);
        auto fraction = std::size_t { 0 };
        while (fraction < rest.size() && is_digit(rest[fraction]))
        {
            ++fraction;
        }
        if (fraction == 0)
        {
            return std::nullopt;
        }
        rest.remove_prefix(fraction);
    }
    if (rest == "Z" || rest == "z")
    {
    }
    else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && all_digits(rest.substr(1, 2)) &&
             rest[3] == ':' && all_digits(rest.substr(4, 2)))
    {
        if (*two_byte_unsigned(rest.substr(1, 2)) > 23 || *two_byte_unsigned(rest.substr(4, 2)) > 59)
        {
            return std::nullopt;
        }
    }
    else
    {
        return std::nullopt;
    }

    auto written = std::string { text.substr(0, 19) };
    written[10] = 'T';
    auto in = std::istringstream { written };
    auto local = date::local_seconds {};
    in >> date::parse("%Y-%m-%dT%H:%M:%S", local);
    if (in.fail())
    {
        return std::nullopt;
    }
    return from_year_month_day(date::year_month_day { date::floor<date::days>(local) });
}

// The date of a well-formed EXIF date-time "YYYY:MM:DD HH:MM:SS"; blank forms and anything else
// out of shape give none.
std::optional<CaptureDate> exif_value_date(std::string const& value)
{
    if (value.size() < 19)
    {
        return std::nullopt;
    }
    auto const v = std::string_view { value };
    if (v[4] != ':' || v[7] != ':' || v[10] != ' ' || v[13] != ':' || v[16] != ':')
    {
        return std::nullopt;
    }
    for (auto const& [at, count] : std::array<std::pair<std::size_t, std::size_t>, 6> {
             { { 0, 4 }, { 5, 2 }, { 8, 2 }, { 11, 2 }, { 14, 2 }, { 17, 2 } } })
    {
        if (!all_digits(v.substr(at, count)))
        {
            return std::nullopt;
        }
    }
    auto const date_part = std::string { v.substr(0, 4) } + "-" + std::string { v.substr(5, 2) } + "-" +
                           std::string { v.substr(8, 2) };
    return parse_date_prefix(date_part);
}

std::optional<CaptureDate> date_of_fields(Exiv2::ExifData const& exif)
{
    auto const original = exif.findKey(Exiv2::ExifKey { "Exif.Photo.DateTimeOriginal" });
    if (original != exif.end())
    {
        return exif_value_date(original->toString());
    }
    auto const plain = exif.findKey(Exiv2::ExifKey { "Exif.Image.DateTime" });
    if (plain != exif.end())
    {
        return exif_value_date(plain->toString());
    }
    return std::nullopt;
}

// The library writes its own diagnostics to standard error unless told otherwise; a damaged file
// is an ordinary input here, so it stays silent. Its XMP parser must be set up once before
// several threads read files.
void prepare_exif_library()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
                       Exiv2::LogMsg::setHandler(nullptr);
                       Exiv2::XmpParser::initialize();
                   });
}

// libheif reads through the already open file; no callback lets an exception escape into C code.
heif_reader const HEIF_READER = {
    .reader_api_version = 1,
    .get_position = [](void* userdata) -> std::int64_t
    {
        try
        {
            return static_cast<Exiv2::BasicIo*>(userdata)->tell();
        }
        catch (...)
        {
            return -1;
        }
    },
    .read = [](void* data, std::size_t size, void* userdata) -> int
    {
        try
        {
            auto& io = *static_cast<Exiv2::BasicIo*>(userdata);
            auto const got = io.read(static_cast<Exiv2::byte*>(data), static_cast<long>(size));
            return got == static_cast<long>(size) ? 0 : -1;
        }
        catch (...)
        {
            return -1;
        }
    },
    .seek = [](std::int64_t position, void* userdata) -> int
    {
        try
        {
            return static_cast<Exiv2::BasicIo*>(userdata)->seek(static_cast<long>(position),
                                                                Exiv2::BasicIo::beg);
        }
        catch (...)
        {
            return -1;
        }
    },
    .wait_for_file_size = [](std::int64_t target_size, void* userdata) -> heif_reader_grow_status
    {
        try
        {
            auto const size = static_cast<std::int64_t>(static_cast<Exiv2::BasicIo*>(userdata)->size());
            return target_size <= size ? heif_reader_grow_status_size_reached
                                       : heif_reader_grow_status_size_beyond_eof;
        }
        catch (...)
        {
            return heif_reader_grow_status_size_beyond_eof;
        }
    },
};

using HeifContextPtr = CHandle<heif_context, heif_context_free>;
using HeifHandlePtr = CHandle<heif_image_handle, heif_image_handle_release>;

// The first bytes of a file, enough to tell the containers apart that may hold a date.
using FileHead = std::array<Exiv2::byte, 12>;

bool is_heif(FileHead const& head)
{
    return heif_check_filetype(head.data(), static_cast<int>(head.size())) != heif_filetype_no;
}

bool starts_with(FileHead const& head, std::size_t at, std::string_view magic)
{
    return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, Exiv2::byte b) { return static_cast<Exiv2::byte>(m) == b; });
}

// Whether the head has the signature of one of the containers whose EXIF block is read: JPEG,
// TIFF in either byte order, PNG or WebP. The EXIF library would otherwise probe every type it
// knows on each video and each file of another kind, seeking through it once per type.
bool may_be_exif_container(FileHead const& head)
{
    using namespace std::string_view_literals;
    return starts_with(head, 0, "\xFF\xD8"sv) || starts_with(head, 0, "II*\0"sv) || starts_with(head, 0, "MM\0*"sv) ||
           starts_with(head, 0, "\x89PNG\r\n\x1A\n"sv) || (starts_with(head, 0, "RIFF"sv) && starts_with(head, 8, "WEBP"sv));
}

// The primary image's Exif item of a HEIF/AVIF file: a 4-byte big-endian offset, then, after that
// many bytes, the TIFF header of the EXIF structure.
std::optional<CaptureDate> heif_exif_date(Exiv2::BasicIo& io)
{
    if (io.seek(0, Exiv2::BasicIo::beg) != 0)
    {
        return std::nullopt;
    }
    auto const context = HeifContextPtr { heif_context_alloc() };
    if (!context ||
        heif_context_read_from_reader(context.get(), &HEIF_READER, &io, nullptr).code != heif_error_Ok)
    {
        return std::nullopt;
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok)
    {
        return std::nullopt;
    }
    auto const handle = HeifHandlePtr { raw_handle };
    auto const count = heif_image_handle_get_number_of_metadata_blocks(handle.get(), "Exif");
    if (count <= 0)
    {
        return std::nullopt;
    }
    auto ids = std::vector<heif_item_id>(static_cast<std::size_t>(count));
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", ids.data(), count) <= 0)
    {
        return std::nullopt;
    }
    auto const size = heif_image_handle_get_metadata_size(handle.get(), ids.front());
    // The item table can announce any size, and the block is read whole into memory: a larger
    // one is not taken for the date.
    if (size < 4 || size > MAX_HEIF_EXIF_ITEM || size > io.size())
    {
        return std::nullopt;
    }
    auto block = std::vector<Exiv2::byte>(size);
    if (heif_image_handle_get_metadata(handle.get(), ids.front(), block.data()).code != heif_error_Ok)
    {
        return std::nullopt;
    }
    auto const offset = (std::uint64_t { block[0] } << 24) | (std::uint64_t { block[1] } << 16) |
                        (std::uint64_t { block[2] } << 8) | std::uint64_t { block[3] };
    if (offset >= size - 4)
    {
        return std::nullopt;
    }
    auto const start = 4 + static_cast<std::size_t>(offset);
    auto exif = Exiv2::ExifData {};
    Exiv2::ExifParser::decode(exif, block.data() + start, static_cast<std::uint32_t>(size - start));
    return date_of_fields(exif);
}

bool exif_container(int type)
{
    return type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::tiff ||
           type == Exiv2::ImageType::png || type == Exiv2::ImageType::webp;
}

std::optional<CaptureDate> read_exif_date_unguarded(std::filesystem::path const& file)
{
    prepare_exif_library();
    // The path goes to the file reader itself, so that names such as "-" or "http://..." are
    // never taken for standard input or a URL.
    auto io = Exiv2::BasicIo::AutoPtr { new Exiv2::FileIo { file.string() } };
    if (io->open() != 0)
    {
        return std::nullopt;
    }
    auto head = FileHead {};
    if (io->read(head.data(), static_cast<long>(head.size())) != static_cast<long>(head.size()))
    {
        return std::nullopt;
    }
    if (is_heif(head))
    {
        return heif_exif_date(*io);
    }
    if (!may_be_exif_container(head))
    {
        return std::nullopt;
    }
    io->close();
    // The library's pointer type hands ownership over on copy.
    auto const image = Exiv2::ImageFactory::open(io);
    if (image.get() == nullptr || !exif_container(image->imageType()))
    {
        return std::nullopt;
    }
    image->readMetadata();
    return date_of_fields(image->exifData());
}

} // namespace

std::string_view date_source_name(DateSource source)
{
    switch (source)
    {
    case DateSource::Exif:
        return "Exif";
    case DateSource::CaptureTime:
        return "CaptureTime";
    case DateSource::Received:
        return "Received";
    }
    return "Received";
}

std::optional<CaptureDate> parse_date_prefix(std::string_view text)
{
    auto const trimmed = unicode::trim_white_space_view(text);
    if (trimmed.size() < 10)
    {
        return std::nullopt;
    }
    // A sign would leave three digits and so a year far below the floor: four digits or nothing.
    auto const year_text = trimmed.substr(0, 4);
    if (!all_digits(year_text))
    {
        return std::nullopt;
    }
    auto year = 0;
    std::from_chars(year_text.data(), year_text.data() + year_text.size(), year);
    if (year < MIN_PREFIX_YEAR)
    {
        return std::nullopt;
    }
    if (trimmed[4] != ':' && trimmed[4] != '-')
    {
        return std::nullopt;
    }
    auto const month = two_byte_unsigned(trimmed.substr(5, 2));
    if (!month || *month < 1 || *month > 12)
    {
        return std::nullopt;
    }
    // Byte 7 is any separator, but a single-byte one, so that the day starts on a character.
    if (static_cast<unsigned char>(trimmed[7]) >= 0x80)
    {
        return std::nullopt;
    }
    auto const day = two_byte_unsigned(trimmed.substr(8, 2));
    if (!day || *day < 1 || *day > 31)
    {
        return std::nullopt;
    }
    return CaptureDate { year, static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day) };
}

std::optional<CaptureDate> read_exif_date(std::filesystem::path const& file)
{
    // The EXIF library reports damaged files by throwing; here a damaged file only has no date.
    try
    {
        return read_exif_date_unguarded(file);
    }
    catch (...)
    {
        return std::nullopt;
    }
}

ResolvedDate resolve_capture_date(std::filesystem::path const& file,
                                  std::optional<std::string_view> capture_time, CaptureDate fallback)
{
    if (auto const exif = read_exif_date(file))
    {
        return { *exif, DateSource::Exif };
    }
    if (capture_time)
    {
        if (auto const written = rfc3339_date(*capture_time))
        {
            return { *written, DateSource::CaptureTime };
        }
        if (auto const prefix = parse_date_prefix(*capture_time))
        {
            return { *prefix, DateSource::CaptureTime };
        }
    }
    return { fallback, DateSource::Received };
}

CaptureDate utc_date(std::chrono::system_clock::time_point instant)
{
    return from_year_month_day(date::year_month_day { date::floor<date::days>(instant) });
}

CaptureDate local_date(std::chrono::system_clock::time_point instant)
{
    auto const offset = platform::local_utc_offset(instant);
    return utc_date(offset ? instant + *offset : instant);
}

} // namespace tessaron
