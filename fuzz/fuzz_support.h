#pragma once

// Small helpers shared by the fuzz targets: the input as text, and invariant checks that stop the
// run (so that libFuzzer keeps the input) when a reader returns something it must never return.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessaron::fuzz
{

inline std::string_view text_of(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

[[noreturn]] inline void fail(char const* what, std::string_view detail = {})
{
    std::fprintf(stderr, "invariant violated: %s\n", what);
    if (!detail.empty())
    {
        std::fprintf(stderr, "  value: \"%.*s\"\n", static_cast<int>(detail.size()), detail.data());
    }
    std::abort();
}

inline void check(bool holds, char const* what, std::string_view detail = {})
{
    if (!holds)
    {
        fail(what, detail);
    }
}

} // namespace tessaron::fuzz
