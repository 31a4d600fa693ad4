// Files N small uploads through store_upload, then re-sorts them month -> day, once more to day
// from the list before the moves (as after an interruption), and back to month, printing the time
// per file of each phase. Usage: bench_filing [count] [folder]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files.h"
#include "hash.h"
#include "resort.h"
#include "storage.h"

namespace
{

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tessaron;
    namespace fs = std::filesystem;
    auto const count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000UL;
    auto const base = argc > 2 ? fs::path{ argv[2] } : fs::temp_directory_path() / "tessaron-bench-filing";
    fs::remove_all(base);
    auto root = StorageRoot{ base / "target", FolderLayout::Month };
    if (auto probe = write_probe(root); !probe)
    {
        fmt::print(stderr, "{}\n", storage_error_text(probe.error()));
        return 1;
    }

    // Payloads are written and hashed before timing: the phone's bytes arrive before filing starts.
    auto entries = std::vector<IndexEntry>{};
    entries.reserve(count);
    struct Temp
    {
        fs::path path;
        std::string hash;
        std::uint64_t size = 0;
    };
    auto temps = std::vector<Temp>{};
    for (unsigned long i = 0; i < count; ++i)
    {
        auto const temp = temp_path(root, fmt::format("{:032x}", i));
        auto const payload = fmt::format("payload {} {}", i, std::string(512 + i % 512, 'x'));
        if (!write_file(temp, payload))
        {
            return 1;
        }
        temps.push_back(Temp{ temp, *hash_file(temp), payload.size() });
    }

    auto start = Clock::now();
    for (unsigned long i = 0; i < count; ++i)
    {
        auto const capture = fmt::format("2026-{:02}-{:02}T12:00:00Z", 1 + i % 12, 1 + i % 28);
        auto const stored = store_upload(root, temps[i].path, "Pixel", fmt::format("IMG_{}.jpg", i), temps[i].hash,
                                         capture, std::nullopt);
        if (!stored)
        {
            fmt::print(stderr, "{}\n", storage_error_text(stored.error()));
            return 1;
        }
        entries.push_back(
            IndexEntry{ fmt::format("IMG_{}.jpg", i), temps[i].size, temps[i].hash, stored->path, capture, {} });
    }
    auto const filing = seconds_since(start);

    root.folder_layout = FolderLayout::Day;
    auto const before_day = entries;
    start = Clock::now();
    auto const to_day = resort_device(root, entries);
    auto const day = seconds_since(start);

    // The same re-sort once more, from the list as it was before it: as after an interruption
    // whose index kept none of the moves. Every file is looked for (and hashed) where it went.
    auto mended = before_day;
    start = Clock::now();
    auto const to_day_again = resort_device(root, mended);
    auto const again = seconds_since(start);
    if (mended != entries)
    {
        fmt::print(stderr, "the mended list differs from the re-sorted one\n");
        return 1;
    }

    root.folder_layout = FolderLayout::Month;
    start = Clock::now();
    auto const to_month = resort_device(root, entries);
    auto const month = seconds_since(start);

    fmt::print("files: {}\n", count);
    fmt::print("store_upload       {:8.3f} s  {:7.1f} us/file\n", filing, filing * 1e6 / count);
    fmt::print("resort month->day  {:8.3f} s  {:7.1f} us/file  {}\n", day, day * 1e6 / count,
               format_resort_report(to_day));
    fmt::print("resort day, lost   {:8.3f} s  {:7.1f} us/file  {}\n", again, again * 1e6 / count,
               format_resort_report(to_day_again));
    fmt::print("resort day->month  {:8.3f} s  {:7.1f} us/file  {}\n", month, month * 1e6 / count,
               format_resort_report(to_month));
    fs::remove_all(base);
    return to_day.errors + to_day_again.errors + to_month.errors == 0 ? 0 : 1;
}
