#include "resort.h"

#include "capture_date.h"
#include "logging.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

namespace tessaron
{

namespace
{

bool same_path(std::filesystem::path const& a, std::filesystem::path const& b)
{
    return std::ranges::equal(a.lexically_normal(), b.lexically_normal());
}

// The path below `base`, or none when `path` does not lie inside it (component by component).
std::optional<std::filesystem::path> relative_inside(std::filesystem::path const& path,
                                                     std::filesystem::path const& base)
{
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

ResortReport resort_device(StorageRoot const& root, std::vector<IndexEntry>& entries)
{
    auto report = ResortReport{};
    auto emptied = std::vector<std::filesystem::path>{};
    for (auto& entry : entries)
    {
        auto const stored = std::filesystem::path{ entry.stored_path };
        auto ec = std::error_code{};
        if (!std::filesystem::is_regular_file(stored, ec) || ec)
        {
            ++report.missing;
            continue;
        }
        auto const rel = relative_inside(stored, root.target_dir);
        if (!rel || rel->empty())
        {
            ++report.missing;
            continue;
        }
        auto const device = rel->begin()->string();
        auto const resolved = resolve_capture_date(stored, entry.capture_time, last_write_date(stored));
        auto const expected = device_folder(root, device, entry.album) / date_folder(root, resolved.date);
        if (same_path(stored.parent_path(), expected))
        {
            ++report.unchanged;
            continue;
        }
        auto const name = stored.has_filename() ? stored.filename().string() : entry.name;
        auto placed = place_file(stored, expected, name, entry.hash);
        if (!placed)
        {
            log::warn("tessaron_core::storage", "resort failed",
                      { log::field("path", stored.string()),
                        log::field("error", storage_error_text(placed.error())) });
            ++report.errors;
            continue;
        }
        emptied.push_back(stored.parent_path());
        entry.stored_path = placed->path.string();
        ++report.moved;
    }

    std::ranges::sort(emptied);
    emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
    {
        remove_empty_upwards(*it, root.target_dir);
    }
    return report;
}

} // namespace tessaron
