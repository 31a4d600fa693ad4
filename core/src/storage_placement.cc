/*
 * Files finished uploads into the target folder. store_upload cleans the name and resolves a
 * capture date, then builds the path target/device[/album]/year/month-or-day and hands it to
 * place_file. place_file moves the temporary file under the first free name, and treats an
 * existing file with the expected hash as already stored. The other helpers compute the temporary
 * path, check that the target is writable, and report free space. Every failure comes back as a
 * StorageError: TargetUnavailable when a folder cannot be created or written, Io otherwise.
 */
#include <chrono>

#include <fmt/format.h>

#include "files.h"
#include "hash.h"
#include "logging.h"
#include "platform/os.h"
#include "storage.h"

namespace tessaron
{

namespace
{

constexpr std::string_view LOG_TARGET = "tessaron_core::storage";

// Prefixes the folder's path to the I/O text, so the message names the folder that could not be
// prepared.
StorageError unavailable(std::filesystem::path const& folder, IoError io)
{
    auto detail = fmt::format("{}: {}", folder.string(), io.text);
    return StorageError{ StorageErrorKind::TargetUnavailable, std::move(detail), std::move(io) };
}

StorageError io_error(IoError io)
{
    auto detail = io.text;
    return StorageError{ StorageErrorKind::Io, std::move(detail), std::move(io) };
}

// Compares two paths component by component, as the file system sees their texts.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b)
{
    // lexically_normal drops "." components, folds "x/.." and collapses separators without
    // touching the disk, so "a/./b" equals "a/b"; links are not resolved.
    return std::ranges::equal(a.lexically_normal(), b.lexically_normal());
}

// Returns true only when the status query succeeded and found an entry; a failed query counts as
// absent. std::filesystem::status follows symlinks.
bool exists_no_follow_error(std::filesystem::path const& p, std::filesystem::file_status& status)
{
    auto ec = std::error_code{};
    status = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(status);
}

CaptureDate date_of(std::chrono::system_clock::time_point t, std::chrono::seconds offset)
{
    // The offset is added before flooring to whole days, so the day is the local one: 23:30 UTC
    // with an offset of 3600 s falls on the next day.
    auto const local = std::chrono::floor<std::chrono::days>(t + offset);
    auto const ymd = std::chrono::year_month_day{ local };
    return CaptureDate{ static_cast<int>(ymd.year()), static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                        static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day())) };
}

} // namespace

std::string storage_error_text(StorageError const& error)
{
    // Io, and any other kind value, reaches the shared return after the switch.
    switch (error.kind)
    {
    case StorageErrorKind::TargetUnavailable:
        return fmt::format("target folder not available: {}", error.detail);
    case StorageErrorKind::Io:
        break;
    }
    return fmt::format("io error: {}", error.detail);
}

std::filesystem::path device_folder(StorageRoot const& root, std::string_view device_folder_name,
                                    std::optional<std::string> const& album)
{
    auto folder = root.target_dir / std::string{ device_folder_name };
    if (album)
    {
        // An album whose name sanitises to the fallback name adds no level, so the file goes
        // straight into the device folder.
        auto const album_folder = sanitize_folder_name(*album);
        if (album_folder != FALLBACK_FOLDER_NAME)
        {
            folder /= album_folder;
        }
    }
    return folder;
}

std::filesystem::path date_folder(StorageRoot const& root, CaptureDate const& date)
{
    // Years are zero-padded to four digits: year 7, month 3, day 9 gives "0007/0007-03-09" with
    // the Day layout and "0007/0007-03" otherwise.
    auto const year = fmt::format("{:04}", date.year);
    auto const sub = root.folder_layout == FolderLayout::Day
                         ? fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day)
                         : fmt::format("{:04}-{:02}", date.year, date.month);
    return std::filesystem::path{ year } / sub;
}

std::filesystem::path temp_path(StorageRoot const& root, std::string_view upload_id)
{
    // The id becomes one path component; load_sessions drops any session whose id is not 32
    // lowercase hex digits.
    return root.target_dir / TEMP_DIR_NAME / std::string{ upload_id };
}

Result<void, StorageError> write_probe(StorageRoot const& root)
{
    auto const folder = root.target_dir / TEMP_DIR_NAME;
    // Creating the temporary folder is itself part of the check; failing to create it makes the
    // target count as unavailable.
    if (auto made = create_dirs(folder); !made)
    {
        return Unexpected{ unavailable(folder, made.error()) };
    }
    auto const probe = folder / PROBE_FILE_NAME;
    if (auto written = write_file(probe, "ok"); !written)
    {
        return Unexpected{ unavailable(folder, written.error()) };
    }
    auto ec = std::error_code{};
    // A probe file that cannot be removed does not fail the check; only the create and the write
    // decide it.
    std::filesystem::remove(probe, ec);
    return {};
}

Result<std::uint64_t, StorageError> free_space(StorageRoot const& root)
{
    auto folder = root.target_dir;
    // Walks up to the nearest existing ancestor: for "/data/photos/new" with only "/data" present,
    // it tries the full path, then "/data/photos", then "/data".
    for (;;)
    {
        auto ec = std::error_code{};
        (void)std::filesystem::status(folder, ec);
        if (!ec && std::filesystem::exists(folder, ec))
        {
            break;
        }
        // Stops at a root or at a relative path with no parent; for "photos" with nothing
        // existing, the working directory "." is measured.
        if (!folder.has_relative_path() || folder.parent_path() == folder || folder.parent_path().empty())
        {
            folder = ".";
            break;
        }
        folder = folder.parent_path();
    }
    auto bytes = platform::available_bytes(folder);
    if (!bytes)
    {
        // Failures of the space query are Io, not TargetUnavailable.
        return Unexpected{ io_error(bytes.error()) };
    }
    return *bytes;
}

Result<PlaceOutcome, StorageError> place_file(std::filesystem::path const& source, std::filesystem::path const& folder,
                                              std::string_view name, std::string_view expected_hash)
{
    if (auto made = create_dirs(folder); !made)
    {
        return Unexpected{ unavailable(folder, made.error()) };
    }
    // Only a source inside a folder named TEMP_DIR_NAME is removed when its content turns out to
    // be stored already; a source elsewhere is left alone.
    auto const from_temp = source.parent_path().filename() == TEMP_DIR_NAME;
    for (int n = 1; n <= MAX_PLACE_CANDIDATES; ++n)
    {
        // Candidate 1 is the plain name; candidates 2 to MAX_PLACE_CANDIDATES come from
        // collision_name.
        auto const candidate = folder / (n == 1 ? std::string{ name } : collision_name(name, n));
        // A source that already sits at the candidate needs no move and is reported as placed, not
        // as a duplicate.
        if (same_path(candidate, source))
        {
            return PlaceOutcome{ candidate, false };
        }
        auto status = std::filesystem::file_status{};
        if (!exists_no_follow_error(candidate, status))
        {
            auto moved = rename_no_replace(source, candidate);
            if (moved)
            {
                return PlaceOutcome{ candidate, false };
            }
            auto source_status = std::filesystem::file_status{};
            auto const source_is_file =
                exists_no_follow_error(source, source_status) && std::filesystem::is_regular_file(source_status);
            // Copying is tried only when the rename failed for a reason other than an existing
            // name, the source is still a regular file, and the candidate is still absent.
            if (moved.error().kind == IoErrorKind::AlreadyExists || !source_is_file ||
                exists_no_follow_error(candidate, status))
            {
                // A name that appeared meanwhile is never replaced; the move's error stands.
                return Unexpected{ io_error(moved.error()) };
            }
            log::debug(LOG_TARGET, "rename failed, copying instead", { log::field("error", moved.error().text) });
            if (auto copied = copy_file_exclusive(source, candidate); !copied)
            {
                return Unexpected{ io_error(copied.error()) };
            }
            auto ec = std::error_code{};
            // The source is removed only after the copy succeeded; a removal failure is returned
            // as an I/O error.
            std::filesystem::remove(source, ec);
            if (ec)
            {
                return Unexpected{ io_error(IoError::from_code(ec)) };
            }
            return PlaceOutcome{ candidate, false };
        }
        // A directory or other non-regular entry under the candidate name is skipped, as is a file
        // with a different hash; both lead to the next candidate.
        if (std::filesystem::is_regular_file(status))
        {
            auto const hash = hash_file(candidate);
            if (!hash)
            {
                return Unexpected{ io_error(hash.error()) };
            }
            if (*hash == expected_hash)
            {
                if (from_temp)
                {
                    auto ec = std::error_code{};
                    // A failure to remove the temporary source is ignored, since the content is
                    // already stored.
                    std::filesystem::remove(source, ec);
                }
                return PlaceOutcome{ candidate, true };
            }
        }
    }
    // Reached when all MAX_PLACE_CANDIDATES names are taken by other content.
    return Unexpected{ io_error(IoError::other("too many name collisions")) };
}

CaptureDate local_today()
{
    auto const now = std::chrono::system_clock::now();
    // Falls back to a zero offset (UTC) when the local offset cannot be determined.
    return date_of(now, platform::local_utc_offset(now).value_or(std::chrono::seconds{ 0 }));
}

Result<StoreOutcome, StorageError> store_upload(StorageRoot const& root, std::filesystem::path const& temp_file,
                                                std::string_view device_folder_name, std::string_view name,
                                                std::string_view expected_hash,
                                                std::optional<std::string> const& capture_time,
                                                std::optional<std::string> const& album)
{
    // The order matters: the date is read from the temporary file before place_file moves it away.
    auto const file_name = sanitize_component(name, MAX_FILE_NAME_BYTES);
    auto const resolved = resolve_capture_date(temp_file, capture_time, local_today());
    auto const folder = device_folder(root, device_folder_name, album) / date_folder(root, resolved.date);
    auto placed = place_file(temp_file, folder, file_name, expected_hash);
    if (!placed)
    {
        return Unexpected{ placed.error() };
    }
    // The date source is passed through, so the caller learns whether EXIF, the announced time or
    // today supplied the date.
    return StoreOutcome{ placed->path, placed->duplicate, resolved.source };
}

} // namespace tessaron
