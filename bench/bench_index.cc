// The device index's own costs, without a server: for each size given, a list of that many
// entries is saved once (the whole file written through the atomic write), read back by a new
// store (the first read), and after a first lookup one entry more is recorded (the rewrite that
// every stored file causes), 20 times. Prints per size the seconds and CPU seconds of each step, the file's bytes and the
// process's resident set after the read.
//
//   bench_index [FOLDER] [ENTRIES...]      (default: a folder in /tmp; 10000 50000 100000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index.h"

namespace
{

// Entries recorded after the read; the figures are per entry.
constexpr std::size_t RECORDS = 20;

constexpr char const* KEY = "q2XDkW8Qp3f0lBvYcR7u1nHsZtKaEjM9oGxLwNiPdFe";

double cpu_seconds()
{
    auto t = timespec{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long rss_kib()
{
    auto in = std::ifstream{ "/proc/self/status" };
    auto line = std::string{};
    while (std::getline(in, line))
    {
        if (line.starts_with("VmRSS:"))
        {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

tessaron::IndexEntry entry(std::filesystem::path const& target, std::size_t i)
{
    return tessaron::IndexEntry{
        .name = fmt::format("IMG_2026{:04}_{:06}.jpg", i % 1231, i),
        .size = 100'000 + i * 7,
        .hash = fmt::format("{:0>43}", i),
        .stored_path = target / "Phone" / "2026" / fmt::format("{:02}", i % 12 + 1) / fmt::format("IMG_{:06}.jpg", i),
        .capture_time = "2026-05-01T10:00:00Z",
        .album = std::nullopt,
    };
}

struct Timed
{
    double seconds = 0;
    double cpu = 0;
};

template <class F> Timed timed(F&& f)
{
    auto const cpu0 = cpu_seconds();
    auto const t0 = std::chrono::steady_clock::now();
    f();
    return Timed{ std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - cpu0 };
}

} // namespace

int main(int argc, char** argv)
{
    auto folder = std::filesystem::temp_directory_path() / "tessaron-bench-index";
    auto sizes = std::vector<std::size_t>{};
    for (int i = 1; i < argc; ++i)
    {
        if (i == 1 && !std::isdigit(static_cast<unsigned char>(argv[1][0])))
        {
            folder = argv[1];
            continue;
        }
        sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty())
    {
        sizes = { 10'000, 50'000, 100'000 };
    }
    std::printf("%9s %12s %10s %10s %10s %10s %10s %10s %9s\n", "entries", "file bytes", "save s", "save cpu",
                "read s", "read cpu", "record s", "record cpu", "RSS MiB");
    for (auto const n : sizes)
    {
        std::filesystem::remove_all(folder);
        auto const index_dir = folder / "index";
        {
            auto entries = std::vector<tessaron::IndexEntry>{};
            entries.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
            {
                entries.push_back(entry(folder, i));
            }
            auto store = tessaron::IndexStore{ index_dir };
            auto const save = timed([&] { (void)store.replace_index_entries(KEY, std::move(entries)); });
            auto const bytes = std::filesystem::file_size(index_dir / fmt::format("{}.json", KEY));
            std::printf("%9zu %12ju %10.4f %10.4f", n, static_cast<std::uintmax_t>(bytes), save.seconds, save.cpu);
        }
        auto store = tessaron::IndexStore{ index_dir };
        auto ok = true;
        auto const read = timed([&] { ok = store.read_device_index(KEY).has_value(); });
        auto const rss = rss_kib();
        // The first lookup builds the device's table; the second entry shows what each later file costs.
        ok = ok && store.find_index_entry(KEY, "x", 0, "h").has_value();
        auto record = timed([&] {
            for (std::size_t k = 0; k < RECORDS; ++k)
            {
                ok = ok && store.record_index_entry(KEY, entry(folder, n + k)).has_value();
            }
        });
        record.seconds /= RECORDS;
        record.cpu /= RECORDS;
        std::printf(" %10.4f %10.4f %10.4f %10.4f %9.1f%s\n", read.seconds, read.cpu, record.seconds, record.cpu,
                    static_cast<double>(rss) / 1024, ok ? "" : "  FAILED");
    }
    std::filesystem::remove_all(folder);
    return 0;
}
