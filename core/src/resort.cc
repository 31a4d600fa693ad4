/*
 * Moves a device's stored files into the album and date folders they belong in, updating the index
 * entries' stored paths as it goes. resort_device first checks each entry's file by size, without
 * moving anything. For files that are missing or changed, it searches their device folder by name,
 * size and hash, never claiming a path another entry already lists. It then moves each file whose
 * folder differs through place_file, saving the entries through the caller's callback when enough
 * bytes or time have passed, and removes folders left empty. A marker file in the index folder,
 * whose existence alone carries the meaning, records that a re-sort is pending.
 */
#include "resort.h"

#include "capture_date.h"
#include "files.h"
#include "logging.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <fmt/format.h>

namespace tessaron
{

namespace
{

// Compares lexically normalised components without touching the disk, so symlinks and different
// spellings of one folder are not resolved.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b)
{
    return std::ranges::equal(a.lexically_normal(), b.lexically_normal());
}

// The path below `base`, or none when `path` does not lie inside it (component by component).
std::optional<std::filesystem::path> relative_inside(std::filesystem::path const& path,
                                                     std::filesystem::path const& base)
{
    // Example: path /t/cam/a.jpg with base /t/ gives cam/a.jpg; path /tx/a with base /t gives
    // none, since "tx" and "t" are different components.
    auto const p = path.lexically_normal();
    auto const b = base.lexically_normal();
    auto pi = p.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi)
    {
        if (bi->empty() && std::next(bi) == b.end())
        {
            break; // trailing separator of the base
        }
        if (pi == p.end() || *pi != *bi)
        {
            return std::nullopt;
        }
        ++pi;
    }
    auto rest = std::filesystem::path{};
    for (; pi != p.end(); ++pi)
    {
        rest /= *pi;
    }
    return rest;
}

// When the file's time cannot be read, the current time stands in, giving today's date.
CaptureDate last_write_date(std::filesystem::path const& file)
{
    auto ec = std::error_code{};
    auto const written = std::filesystem::last_write_time(file, ec);
    if (ec)
    {
        return utc_date(std::chrono::system_clock::now());
    }
    return utc_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(written)));
}

// Removes `folder` and then its parents while they are empty, never the target folder itself
// nor anything outside it; the first removal that fails ends the walk.
void remove_empty_upwards(std::filesystem::path folder, std::filesystem::path const& target)
{
    for (;;)
    {
        // Stops at the target folder, which gives an empty relative path, and at any path outside
        // it.
        auto const rel = relative_inside(folder, target);
        if (!rel || rel->empty())
        {
            return;
        }
        auto ec = std::error_code{};
        if (!std::filesystem::is_directory(folder, ec) || !std::filesystem::is_empty(folder, ec) || ec)
        {
            return;
        }
        if (!std::filesystem::remove(folder, ec) || ec)
        {
            return;
        }
        folder = folder.parent_path();
    }
}

} // namespace

// Adds counters field by field, so reports of several devices can be summed into one.
ResortReport& ResortReport::operator+=(ResortReport const& other)
{
    moved += other.moved;
    unchanged += other.unchanged;
    missing += other.missing;
    errors += other.errors;
    return *this;
}

std::string format_resort_report(ResortReport const& report)
{
    return fmt::format("ResortReport {{ moved: {}, unchanged: {}, missing: {}, errors: {} }}", report.moved,
                       report.unchanged, report.missing, report.errors);
}

// The entries are changed in place; the caller's save callback receives the same vector, with the
// paths found and moved so far.
ResortReport resort_device(StorageRoot const& root, std::vector<IndexEntry>& entries, ResortSaving const& saving)
{
    using Clock = std::chrono::steady_clock;
    auto report = ResortReport{};
    auto emptied = std::vector<std::filesystem::path>{};
    // Sorted and deduplicated, then walked in reverse so that deeper folders like /a/b are tried
    // before their parents like /a.
    auto const remove_emptied = [&]
    {
        std::ranges::sort(emptied);
        emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
        for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
        {
            remove_empty_upwards(*it, root.target_dir);
        }
        emptied.clear();
    };

    // First every entry's file is looked at, before anything moves: a move could otherwise put
    // another file onto the path of an entry whose own file an interrupted re-sort had moved.
    auto present = std::vector<bool>(entries.size(), false);
    auto listed = std::set<std::string, std::less<>>{};
    auto lost = std::vector<std::size_t>{};
    // present marks an entry whose path answers a size query; lost collects entries that are
    // absent or whose size differs from the index, and listed gathers every existing stored path.
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        auto const stored = std::filesystem::path{ entries[i].stored_path };
        // One metadata query: the size of anything but a regular file (links followed) fails.
        auto ec = std::error_code{};
        auto const length = std::filesystem::file_size(stored, ec);
        present[i] = !ec;
        if (present[i])
        {
            listed.insert(stored.lexically_normal().string());
            if (length == entries[i].size)
            {
                continue;
            }
        }
        lost.push_back(i);
    }
    auto found_count = std::uint64_t{ 0 };
    auto placed = std::map<std::filesystem::path, PlacedFiles>{};
    for (auto const i : lost)
    {
        auto& entry = entries[i];
        auto const stored = std::filesystem::path{ entry.stored_path };
        auto const rel = relative_inside(stored, root.target_dir);
        // Entries outside the target folder, or whose path has no file name, cannot be searched
        // for and stay lost.
        if (!rel || rel->empty() || !stored.has_filename())
        {
            continue;
        }
        // The device is the first component below the target folder; one PlacedFiles per device
        // folder is cached, so a single listing serves all lost entries in that folder.
        auto const base = device_folder(root, rel->begin()->string(), entry.album);
        auto listing = placed.find(base);
        if (listing == placed.end())
        {
            listing = placed.emplace(base, PlacedFiles{ base }).first;
        }
        // The predicate rejects paths already listed by another entry, so two entries never claim
        // the same file.
        auto const found = listing->second.find(stored.filename().string(), entry.size, entry.hash,
                                                [&](std::filesystem::path const& path)
                                                { return listed.contains(path.lexically_normal().string()); });
        if (!found)
        {
            continue;
        }
        // Only a path with no file behind it has its folder queued for removal; a size-mismatched
        // path still holds a file there.
        if (!present[i])
        {
            emptied.push_back(stored.parent_path());
        }
        listed.insert(found->lexically_normal().string());
        entry.stored_path = found->string();
        present[i] = true;
        ++found_count;
    }
    if (found_count > 0)
    {
        log::info("tessaron_core::storage", "index entries found at another place", { log::field("count", found_count) });
    }

    auto last_save = Clock::now();
    auto save_cost = Clock::duration{};
    auto moved_bytes = std::uint64_t{ 0 };
    // Saves when moved bytes reach saving.bytes, or when the longer of saving.interval and four
    // times the last save's duration has passed: with a 5 s interval and a 2 s save, the next save
    // waits 8 s.
    auto const save_if_due = [&]
    {
        if (!saving.save)
        {
            return;
        }
        auto const now = Clock::now();
        if (moved_bytes < saving.bytes &&
            now - last_save < std::max<Clock::duration>(saving.interval, 4 * save_cost))
        {
            return;
        }
        remove_emptied();
        saving.save(entries);
        last_save = Clock::now();
        save_cost = last_save - now;
        moved_bytes = 0;
    };

    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        // Checked before each entry; entries after a stop keep their paths and are counted nowhere
        // in the report.
        if (saving.stop && saving.stop())
        {
            break;
        }
        auto& entry = entries[i];
        if (!present[i])
        {
            ++report.missing;
            continue;
        }
        auto const stored = std::filesystem::path{ entry.stored_path };
        auto const rel = relative_inside(stored, root.target_dir);
        if (!rel || rel->empty())
        {
            ++report.missing;
            continue;
        }
        auto const device = rel->begin()->string();
        // The date comes from the file and the entry's capture time, with the file's write date as
        // the fallback.
        auto const resolved = resolve_capture_date(stored, entry.capture_time, last_write_date(stored));
        auto const expected = device_folder(root, device, entry.album) / date_folder(root, resolved.date);
        // Entries already in their expected folder are counted and left in place.
        if (same_path(stored.parent_path(), expected))
        {
            ++report.unchanged;
            continue;
        }
        auto const name = stored.has_filename() ? stored.filename().string() : entry.name;
        auto placed_file = place_file(stored, expected, name, entry.hash);
        if (!placed_file)
        {
            log::warn("tessaron_core::storage", "resort failed",
                      { log::field("path", stored.string()),
                        log::field("error", storage_error_text(placed_file.error())) });
            ++report.errors;
            continue;
        }
        emptied.push_back(stored.parent_path());
        entry.stored_path = placed_file->path.string();
        ++report.moved;
        moved_bytes += entry.size;
        // No save after the last entry; the caller gets the final entries back along with the
        // report.
        if (i + 1 < entries.size())
        {
            save_if_due();
        }
    }

    // Folders emptied since the last save are removed here, including on a stop.
    remove_emptied();
    return report;
}

std::filesystem::path resort_pending_path(std::filesystem::path const& index_dir)
{
    return index_dir / RESORT_PENDING_FILE;
}

IoResult<void> mark_resort_pending(std::filesystem::path const& index_dir)
{
    auto ec = std::error_code{};
    // With no index folder there is nothing to mark, and success is returned.
    if (!std::filesystem::is_directory(index_dir, ec))
    {
        return {};
    }
    // Only its name tells anything, so the folder is synced, not the (empty) file.
    if (auto written = write_file(resort_pending_path(index_dir), ""); !written)
    {
        return written;
    }
    return sync_folder(index_dir);
}

bool is_resort_pending(std::filesystem::path const& index_dir)
{
    auto ec = std::error_code{};
    // symlink_status does not follow a link, so a marker that is a dangling link still counts as
    // pending.
    return std::filesystem::exists(std::filesystem::symlink_status(resort_pending_path(index_dir), ec));
}

void clear_resort_pending(std::filesystem::path const& index_dir)
{
    auto ec = std::error_code{};
    // The error is dropped: a marker that is already gone leaves the same state as one just
    // removed.
    std::filesystem::remove(resort_pending_path(index_dir), ec);
}

} // namespace tessaron
