#pragma once

// The operating-system facts the core takes from its platform, behind one small interface.
// Only the platform's own source file includes OS headers.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace tessaron::platform
{

enum class KnownFolder
{
    RoamingAppData, // per-user settings ($XDG_CONFIG_HOME, else ~/.config)
    LocalAppData,   // per-user data ($XDG_DATA_HOME, else ~/.local/share)
    Profile,        // the user's home folder ($HOME)
    Pictures,       // the user's pictures folder (XDG_PICTURES_DIR, else ~/Pictures)
};

// The folder's path, or none when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The environment variable's value as set (an empty value included), or none when it is unset.
[[nodiscard]] std::optional<std::string> environment_variable(char const* name);

// The computer's network host name, or none when the system does not tell it.
[[nodiscard]] std::optional<std::string> computer_name();

// Fills the buffer from the system's cryptographic random source; fails only when the source does.
[[nodiscard]] IoResult<void> random_bytes(std::span<std::byte> out);

// The local time zone's offset from UTC at that instant, or none when it cannot be determined.
[[nodiscard]] std::optional<std::chrono::seconds> local_utc_offset(std::chrono::system_clock::time_point instant);

struct Ipv4Interface
{
    std::string name;
    std::array<std::uint8_t, 4> address{};
    bool up = false;
    bool loopback = false;
};

// The IPv4 addresses of the machine's interfaces, in the order the system lists them.
[[nodiscard]] std::vector<Ipv4Interface> ipv4_interfaces();

// Raises this process's limit of open files to the most the system allows it; the limit then in
// force, or none when it cannot be read. Every connection holds a descriptor.
std::optional<std::uint64_t> raise_open_file_limit();

// Bytes available to this user on the volume that holds `path` (an existing folder or file).
[[nodiscard]] IoResult<std::uint64_t> available_bytes(std::filesystem::path const& path);

// Hands the memory that freed allocations left in the allocator's free lists back to the system,
// so that the resident size drops again after a large passing allocation. Costs a pass over the
// heap: for after large work, not for every small change.
void release_free_memory();

// Lets the allocator keep freed memory (up to 4 MiB at the top of each of its heaps) for the
// allocations that follow, instead of handing it back to the system at once: a server that
// receives files allocates and frees its body pieces all the time, and memory handed back costs
// a page fault per page when it is used again. Allocations from 4 MiB on still come from the
// system and go back to it whole. For the whole process; called once at server start.
void keep_freed_memory();

} // namespace tessaron::platform
