// The EXIF date reader over arbitrary file contents (JPEG, TIFF, PNG, WebP, HEIF/AVIF or anything
// else), through one temporary file per process in memory-backed /dev/shm.

#include "capture_date.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace
{

// One path per process, built once; the process id keeps concurrent fuzzing processes from sharing
// a file.
std::filesystem::path const& sample_path()
{
    static auto const path =
        std::filesystem::path{ "/dev/shm" } / ("tessaron-fuzz-exif-" + std::to_string(::getpid()) + ".bin");
    return path;
}

void write_sample(std::uint8_t const* data, std::size_t size)
{
    auto* file = std::fopen(sample_path().c_str(), "wb");
    tessaron::fuzz::check(file != nullptr, "the temporary file can be created");
    // An empty input skips fwrite yet still leaves an empty file, so read_exif_date is also tried
    // on zero bytes.
    auto const written = size == 0 ? 0 : std::fwrite(data, 1, size, file);
    tessaron::fuzz::check(std::fclose(file) == 0 && written == size, "the temporary file can be written");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The file is overwritten for every input and removed once, when the process exits.
    std::atexit([] { std::remove(sample_path().c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    write_sample(data, size);
    auto const date = read_exif_date(sample_path());
    // Any date read must fall within years 1900 to 9999 and the ordinary month and day ranges.
    if (date)
    {
        fuzz::check(date->year >= 1900 && date->year <= 9999 && date->month >= 1 && date->month <= 12 &&
                        date->day >= 1 && date->day <= 31,
                    "an EXIF date is a plausible date");
    }
    return 0;
}
