#include "storage.h"

#include "files.h"
#include "hash.h"
#include "logging.h"
#include "platform/os.h"
#include "unicode.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <mutex>

namespace tessaron
{

namespace
{

// The smallest limit at which a cut keeps at least three bytes, so never "." or "..".
constexpr std::size_t SMALLEST_LIMIT = 8;

bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_replaced(char32_t c)
{
    return c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|';
}

bool is_reserved_device_name(std::string_view stem)
{
    return std::any_of(RESERVED_DEVICE_NAMES.begin(), RESERVED_DEVICE_NAMES.end(),
                       [&](std::string_view reserved)
                       { return unicode::equal_ignoring_ascii_case(stem, reserved); });
}

// The longest prefix of whole characters that fits in `limit` bytes.
std::string cut_to_bytes(std::u32string_view text, std::size_t limit)
{
    auto out = std::string{};
    for (auto const c : text)
    {
        if (out.size() + unicode::utf8_width(c) > limit)
        {
            break;
        }
        unicode::append_utf8(out, c);
    }
    return out;
}

} // namespace

std::string sanitize_component(std::string_view name, std::size_t limit)
{
    limit = std::max(limit, SMALLEST_LIMIT);
    auto const decoded = unicode::decode_utf8(name);
    auto segment = std::u32string_view{ decoded };
    if (auto const slash = segment.find_last_of(U"/\\"); slash != std::u32string_view::npos)
    {
        segment.remove_prefix(slash + 1);
    }

    auto cleaned = std::u32string{};
    cleaned.reserve(segment.size());
    for (auto const c : segment)
    {
        if (is_control(c))
        {
            continue;
        }
        cleaned.push_back(is_replaced(c) ? U'_' : c);
    }

    auto text = unicode::trim_white_space(std::u32string_view{ cleaned });
    while (!text.empty() && (text.back() == U'.' || text.back() == U' '))
    {
        text.remove_suffix(1);
    }
    if (text.empty())
    {
        return std::string{ UNNAMED };
    }

    auto result = std::u32string{ text };
    auto const stem = unicode::encode_utf8(text.substr(0, text.find(U'.')));
    if (is_reserved_device_name(stem))
    {
        result.insert(result.begin(), U'_');
    }
    return cut_to_bytes(result, limit);
}

std::string sanitize_folder_name(std::string_view name)
{
    auto const decoded = unicode::decode_utf8(name);
    auto joined = std::u32string{};
    auto pending_space = false;
    for (auto const c : decoded)
    {
        if (unicode::is_white_space(c))
        {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space)
        {
            joined.push_back(U' ');
            pending_space = false;
        }
        joined.push_back(c);
    }
    auto folder = sanitize_component(unicode::encode_utf8(joined), FOLDER_NAME_LIMIT);
    if (folder == UNNAMED)
    {
        return std::string{ UNNAMED_FOLDER };
    }
    return folder;
}

std::string collision_name(std::string_view name, std::uint32_t n)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
    {
        return fmt::format("{} ({})", name, n);
    }
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

namespace
{

constexpr std::string_view LOG_TARGET = "tessaron_core::storage";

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
    return std::ranges::equal(a.lexically_normal(), b.lexically_normal());
}

// Whether the name exists in any form: a file, a folder, a link (also one that leads nowhere).
// The status is the name's own, links not followed.
bool name_taken(std::filesystem::path const& p, std::filesystem::file_status& status)
{
    auto ec = std::error_code{};
    status = std::filesystem::symlink_status(p, ec);
    return !ec && std::filesystem::exists(status);
}

} // namespace

std::string storage_error_text(StorageError const& error)
{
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
        auto const album_folder = sanitize_folder_name(*album);
        if (album_folder != UNNAMED_FOLDER)
        {
            folder /= album_folder;
        }
    }
    return folder;
}

std::filesystem::path date_folder(StorageRoot const& root, CaptureDate const& date)
{
    auto const year = fmt::format("{:04}", date.year);
    auto const sub = root.folder_layout == FolderLayout::Day
                         ? fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day)
                         : fmt::format("{:04}-{:02}", date.year, date.month);
    return std::filesystem::path{ year } / sub;
}

std::filesystem::path temp_path(StorageRoot const& root, std::string_view upload_id)
{
    return root.target_dir / TEMP_DIR_NAME / std::string{ upload_id };
}

bool is_temp_folder(StorageRoot const& root, std::string_view folder_name)
{
    if (unicode::equal_ignoring_ascii_case(folder_name, TEMP_DIR_NAME))
    {
        return true;
    }
    auto ec = std::error_code{};
    return std::filesystem::equivalent(root.target_dir / std::string{ folder_name }, root.target_dir / TEMP_DIR_NAME,
                                       ec) &&
           !ec;
}

Result<void, StorageError> write_probe(StorageRoot const& root)
{
    auto const folder = root.target_dir / TEMP_DIR_NAME;
    if (auto made = create_dirs(folder); !made)
    {
        return Unexpected{ unavailable(folder, made.error()) };
    }
    // Uploads are written in this folder: a link in its place would lead them out of the target.
    // One probe at a time: announcements on other threads would otherwise remove each other's
    // probe between its create and its removal.
    static auto probing = std::mutex{};
    auto const one_at_a_time = std::scoped_lock{ probing };
    auto const probe = folder / PROBE_FILE_NAME;
    auto const written = [&]() -> IoResult<void>
    {
        auto file = AppendFile::create(probe, Links::Refuse);
        if (!file)
        {
            return Unexpected{ file.error() };
        }
        if (auto appended = file->append("ok"); !appended)
        {
            return appended;
        }
        return file->close();
    }();
    if (!written)
    {
        return Unexpected{ unavailable(folder, written.error()) };
    }
    auto ec = std::error_code{};
    std::filesystem::remove(probe, ec);
    return {};
}

Result<std::uint64_t, StorageError> free_space(StorageRoot const& root)
{
    auto folder = root.target_dir;
    for (;;)
    {
        auto ec = std::error_code{};
        if (auto const found = std::filesystem::status(folder, ec); !ec && std::filesystem::exists(found))
        {
            break;
        }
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
        return Unexpected{ io_error(bytes.error()) };
    }
    return *bytes;
}

namespace
{

bool same_file(InputFile const& opened, std::filesystem::path const& path)
{
    auto const expected = opened.id();
    auto const found = file_id(path);
    return expected && found && *expected == *found;
}

// After a move by name, whether the name moved was the open file's. One swapped meanwhile for
// another file or a link goes back to where it came from, and the filing fails.
Result<void, StorageError> confirm_moved(InputFile const& opened, std::filesystem::path const& source,
                                         std::filesystem::path const& moved_to)
{
    if (same_file(opened, moved_to))
    {
        return {};
    }
    (void)rename_no_replace(moved_to, source);
    return Unexpected{ io_error(
        IoError::other(fmt::format("{} was replaced while it was being filed", source.string()))) };
}

// place_file; with `opened` (the source's open file) what is filed must be that file, whatever
// its name leads to by now.
Result<PlaceOutcome, StorageError> place(std::filesystem::path const& source, InputFile const* opened,
                                         std::filesystem::path const& folder, std::string_view name,
                                         std::string_view expected_hash)
{
    if (auto made = create_dirs(folder); !made)
    {
        return Unexpected{ unavailable(folder, made.error()) };
    }
    auto const from_temp = source.parent_path().filename() == TEMP_DIR_NAME;
    for (std::uint32_t n = 1; n <= MAX_PLACE_CANDIDATES; ++n)
    {
        auto const candidate = folder / (n == 1 ? std::string{ name } : collision_name(name, n));
        if (same_path(candidate, source))
        {
            return PlaceOutcome{ candidate, false };
        }
        auto status = std::filesystem::file_status{};
        if (!name_taken(candidate, status))
        {
            auto moved = rename_no_replace(source, candidate);
            if (moved)
            {
                if (opened != nullptr)
                {
                    if (auto confirmed = confirm_moved(*opened, source, candidate); !confirmed)
                    {
                        return Unexpected{ confirmed.error() };
                    }
                }
                return PlaceOutcome{ candidate, false };
            }
            auto source_status = std::filesystem::file_status{};
            auto const source_is_file = opened != nullptr || (name_taken(source, source_status) &&
                                                              std::filesystem::is_regular_file(source_status));
            if (moved.error().kind == IoErrorKind::AlreadyExists || !source_is_file || name_taken(candidate, status))
            {
                // A name that appeared meanwhile is never replaced; the move's error stands.
                return Unexpected{ io_error(moved.error()) };
            }
            log::debug(LOG_TARGET, "rename failed, copying instead",
                       { log::field("error", moved.error().text) });
            auto copied =
                opened != nullptr ? copy_file_exclusive(*opened, candidate) : copy_file_exclusive(source, candidate);
            if (!copied)
            {
                return Unexpected{ io_error(copied.error()) };
            }
            // A name swapped for something else meanwhile keeps it: only the copied file goes.
            if (opened != nullptr && !same_file(*opened, source))
            {
                return PlaceOutcome{ candidate, false };
            }
            auto ec = std::error_code{};
            std::filesystem::remove(source, ec);
            if (ec)
            {
                return Unexpected{ io_error(IoError::from_code(ec)) };
            }
            return PlaceOutcome{ candidate, false };
        }
        // Only a file of its own is compared; a link, even one to a file, is a name taken. It is
        // hashed as the file that was looked at: a link or a pipe put in its place meanwhile is
        // neither followed nor waited on.
        if (std::filesystem::is_regular_file(status))
        {
            auto const hash = hash_file(candidate, Links::Refuse);
            if (!hash)
            {
                return Unexpected{ io_error(hash.error()) };
            }
            if (*hash == expected_hash)
            {
                if (from_temp)
                {
                    auto ec = std::error_code{};
                    std::filesystem::remove(source, ec);
                }
                return PlaceOutcome{ candidate, true };
            }
        }
    }
    return Unexpected{ io_error(IoError::other("too many name collisions")) };
}

// The folders on the way to `folder` that do not exist yet, `folder` first.
std::vector<std::filesystem::path> missing_folders(std::filesystem::path const& folder)
{
    auto missing = std::vector<std::filesystem::path>{};
    for (auto f = folder; f.has_relative_path(); f = f.parent_path())
    {
        auto ec = std::error_code{};
        if (std::filesystem::symlink_status(f, ec).type() != std::filesystem::file_type::not_found)
        {
            break;
        }
        missing.push_back(f);
    }
    return missing;
}

} // namespace

Result<PlaceOutcome, StorageError> place_file(std::filesystem::path const& source, std::filesystem::path const& folder,
                                              std::string_view name, std::string_view expected_hash)
{
    return place(source, nullptr, folder, name, expected_hash);
}

PlacedFiles::PlacedFiles(std::filesystem::path const& base)
{
    namespace fs = std::filesystem;
    // base / year / date folder / file; entries that cannot be read are passed over.
    auto const folders_in = [](fs::path const& folder)
    {
        auto found = std::vector<fs::path>{};
        auto ec = std::error_code{};
        for (auto it = fs::directory_iterator{ folder, ec }; !ec && it != fs::directory_iterator{}; it.increment(ec))
        {
            auto status_ec = std::error_code{};
            if (it->is_directory(status_ec) && !it->is_symlink(status_ec))
            {
                found.push_back(it->path());
            }
        }
        return found;
    };
    for (auto const& year : folders_in(base))
    {
        for (auto const& date : folders_in(year))
        {
            auto ec = std::error_code{};
            for (auto it = fs::directory_iterator{ date, ec }; !ec && it != fs::directory_iterator{};
                 it.increment(ec))
            {
                auto status_ec = std::error_code{};
                if (it->is_regular_file(status_ec) && !it->is_symlink(status_ec))
                {
                    by_name_[it->path().filename().string()].push_back(it->path());
                }
            }
        }
    }
}

std::optional<std::filesystem::path>
PlacedFiles::find(std::string_view name, std::uint64_t size, std::string_view hash,
                  std::function<bool(std::filesystem::path const&)> const& skip) const
{
    // place_file takes the first free name of the row, so the row is followed while its names
    // are there; a few gaps are passed, since a file of the row may have been moved away since.
    constexpr auto GAPS = 8u;
    auto gaps = 0u;
    for (std::uint32_t n = 1; n <= MAX_PLACE_CANDIDATES && gaps < GAPS; ++n)
    {
        auto const it = by_name_.find(n == 1 ? std::string{ name } : collision_name(name, n));
        if (it == by_name_.end())
        {
            ++gaps;
            continue;
        }
        gaps = 0;
        for (auto const& path : it->second)
        {
            auto ec = std::error_code{};
            auto const length = std::filesystem::file_size(path, ec);
            if (ec || length != size || (skip && skip(path)))
            {
                continue;
            }
            if (auto const found = hash_file(path, Links::Refuse); found && *found == hash)
            {
                return path;
            }
        }
    }
    return std::nullopt;
}

bool is_usable_folder_name(std::string_view folder_name)
{
    if (folder_name.empty() || folder_name == "." || folder_name == "..")
    {
        return false;
    }
    constexpr auto REFUSED = std::string_view{ "/\\\":*<>?|" };
    for (std::size_t i = 0; i < folder_name.size(); ++i)
    {
        auto const c = static_cast<unsigned char>(folder_name[i]);
        auto const c1_control = c == 0xC2 && i + 1 < folder_name.size() &&
                                static_cast<unsigned char>(folder_name[i + 1]) >= 0x80 &&
                                static_cast<unsigned char>(folder_name[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1_control || REFUSED.find(static_cast<char>(c)) != std::string_view::npos)
        {
            return false;
        }
    }
    return true;
}

Result<StoreOutcome, StorageError>
store_upload(StorageRoot const& root, std::filesystem::path const& temp_file,
             std::string_view device_folder_name, std::string_view name, std::string_view expected_hash,
             std::optional<std::string> const& capture_time, std::optional<std::string> const& album)
{
    if (is_temp_folder(root, device_folder_name))
    {
        return Unexpected{ io_error(IoError{ IoErrorKind::InvalidInput,
                                             fmt::format("the device folder {} is the temporary folder",
                                                         (root.target_dir / std::string{ device_folder_name }).string()),
                                             {} }) };
    }
    if (!is_usable_folder_name(device_folder_name))
    {
        return Unexpected{ io_error(IoError{ IoErrorKind::InvalidInput,
                                             fmt::format("the device folder name {:?} is not one folder name",
                                                         std::string{ device_folder_name }),
                                             {} }) };
    }
    // The file that is checked is the one dated and filed: opened once, no link followed (a link
    // in its place would be filed as the upload) and never waiting on a pipe.
    auto opened = InputFile::open(temp_file, Links::Refuse);
    if (!opened)
    {
        return Unexpected{ io_error(opened.error()) };
    }
    auto const file_name = sanitize_component(name, FILE_NAME_LIMIT);
    auto const resolved =
        resolve_capture_date(opened->reopen_path(), capture_time, local_date(std::chrono::system_clock::now()));
    auto const folder = device_folder(root, device_folder_name, album) / date_folder(root, resolved.date);
    auto const created = missing_folders(folder);
    auto placed = place(temp_file, &*opened, folder, file_name, expected_hash);
    if (!placed)
    {
        return Unexpected{ placed.error() };
    }
    // The file's new name, and the name of every folder made for it, reach the disk before the
    // caller records it in the index, which would otherwise, after a power cut, name a file that
    // is still in the temporary folder or in a folder that is gone. A failure leaves it to the
    // file system's own writing.
    if (!placed->duplicate)
    {
        (void)sync_folder(folder);
        for (auto const& made : created)
        {
            (void)sync_folder(made.parent_path());
        }
    }
    return StoreOutcome{ placed->path, placed->duplicate, resolved.source };
}

} // namespace tessaron
