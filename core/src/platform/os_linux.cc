/*
 * Linux side of the platform interface. Folder lookups follow the XDG base-folder rules, fall back
 * to HOME or the password database, and read the Pictures folder from user-dirs.dirs. The other
 * functions each wrap one system facility: gethostname, getrandom, localtime_r, getifaddrs, the
 * open-file rlimit, statvfs and glibc's malloc tuning. Failures come back as an empty optional, an
 * empty list or an IoError, and the functions share no state.
 */
#include <malloc.h>
#include "platform/os.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tessaron::platform
{

namespace
{

// Set and not empty.
std::optional<std::string> env(char const* name)
{
    // An empty value is treated as unset, so HOME="" falls through to the password database and
    // XDG_CONFIG_HOME="" to the folder below home.
    auto value = environment_variable(name);
    if (value && value->empty())
    {
        return std::nullopt;
    }
    return value;
}

std::optional<std::filesystem::path> home()
{
    if (auto h = env("HOME"))
    {
        return std::filesystem::path{ *h };
    }
    // getpwuid returns a record in static storage, so its folder is copied into a path at once; an
    // empty pw_dir counts as none.
    if (auto const* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    {
        return std::filesystem::path{ pw->pw_dir };
    }
    return std::nullopt;
}

// XDG base folders must be absolute; a relative value is ignored as the XDG rules say.
std::optional<std::filesystem::path> xdg_or(char const* variable, char const* below_home)
{
    // A relative value such as XDG_DATA_HOME=data is skipped, and the folder below home is used
    // instead.
    if (auto v = env(variable); v && std::filesystem::path{ *v }.is_absolute())
    {
        return std::filesystem::path{ *v };
    }
    if (auto h = home())
    {
        return *h / below_home;
    }
    return std::nullopt;
}

// XDG_PICTURES_DIR from user-dirs.dirs: a line XDG_PICTURES_DIR="$HOME/Pictures" or an absolute path.
std::optional<std::filesystem::path> user_dir(std::string_view key)
{
    auto const config = xdg_or("XDG_CONFIG_HOME", ".config");
    auto const h = home();
    if (!config)
    {
        return std::nullopt;
    }
    // A missing or unreadable file yields no lines, and the function then returns none.
    auto in = std::ifstream{ *config / "user-dirs.dirs" };
    auto line = std::string{};
    while (std::getline(in, line))
    {
        auto view = std::string_view{ line };
        // Only leading spaces and tabs are skipped; comment lines and other keys fail the next
        // test.
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
        {
            view.remove_prefix(1);
        }
        // The key must be followed directly by =" so a line like XDG_PICTURES_DIR = "..." with
        // spaces does not match.
        if (!view.starts_with(key) || !view.substr(key.size()).starts_with("=\""))
        {
            continue;
        }
        view.remove_prefix(key.size() + 2);
        // The last quote on the line ends the value; a line with no closing quote is skipped and
        // the search goes on.
        auto const close = view.rfind('"');
        if (close == std::string_view::npos)
        {
            continue;
        }
        view = view.substr(0, close);
        if (view.starts_with("$HOME"))
        {
            if (!h)
            {
                return std::nullopt;
            }
            // Example: "$HOME/Bilder" leaves rest "Bilder" and gives home/Bilder; "$HOME" or
            // "$HOME/" leaves an empty rest and gives the home folder itself.
            auto rest = view.substr(5);
            while (rest.starts_with('/'))
            {
                rest.remove_prefix(1);
            }
            return rest.empty() ? *h : *h / std::string{ rest };
        }
        // A value that is neither $HOME-based nor absolute is ignored, and later lines may still
        // match.
        if (view.starts_with('/'))
        {
            return std::filesystem::path{ std::string{ view } };
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> environment_variable(char const* name)
{
    auto const* value = std::getenv(name);
    if (value == nullptr)
    {
        return std::nullopt;
    }
    return std::string{ value };
}

std::optional<std::filesystem::path> known_folder(KnownFolder folder)
{
    switch (folder)
    {
    case KnownFolder::RoamingAppData:
        return xdg_or("XDG_CONFIG_HOME", ".config");
    case KnownFolder::LocalAppData:
        return xdg_or("XDG_DATA_HOME", ".local/share");
    case KnownFolder::Profile:
        return home();
    case KnownFolder::Pictures:
        // Falls back to ~/Pictures when user-dirs.dirs is missing or has no usable
        // XDG_PICTURES_DIR line.
        if (auto p = user_dir("XDG_PICTURES_DIR"))
        {
            return p;
        }
        if (auto h = home())
        {
            return *h / "Pictures";
        }
        return std::nullopt;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

std::optional<std::string> computer_name()
{
    auto buffer = std::array<char, 256>{};
    // Passing size - 1 into a zero-filled buffer keeps its last byte a terminator even when the
    // name is cut short.
    if (gethostname(buffer.data(), buffer.size() - 1) != 0)
    {
        return std::nullopt;
    }
    return std::string{ buffer.data() };
}

IoResult<void> random_bytes(std::span<std::byte> out)
{
    auto filled = std::size_t{ 0 };
    while (filled < out.size())
    {
        // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped;
        // a call interrupted by a signal is retried.
        auto const n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return Unexpected{ IoError::from_errno(errno) };
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

std::optional<std::chrono::seconds> local_utc_offset(std::chrono::system_clock::time_point instant)
{
    auto const t = std::chrono::system_clock::to_time_t(instant);
    auto local = std::tm{};
    if (localtime_r(&t, &local) == nullptr)
    {
        return std::nullopt;
    }
    // tm_gmtoff is in seconds east of UTC, so UTC+1 gives +3600 and UTC-5 gives -18000.
    return std::chrono::seconds{ local.tm_gmtoff };
}

std::vector<Ipv4Interface> ipv4_interfaces()
{
    auto out = std::vector<Ipv4Interface>{};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        return out;
    }
    for (auto const* it = list; it != nullptr; it = it->ifa_next)
    {
        // Entries with no address or a non-IPv4 family are skipped; an interface with several IPv4
        // addresses appears once per address.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
        {
            continue;
        }
        auto const* sin = reinterpret_cast<sockaddr_in const*>(it->ifa_addr);
        auto const host = ntohl(sin->sin_addr.s_addr);
        out.push_back(Ipv4Interface{
            .name = it->ifa_name != nullptr ? it->ifa_name : "",
            .address = { static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                         static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host) },
            .up = (it->ifa_flags & IFF_UP) != 0,
            .loopback = (it->ifa_flags & IFF_LOOPBACK) != 0,
        });
    }
    freeifaddrs(list);
    return out;
}

std::optional<std::uint64_t> raise_open_file_limit()
{
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return std::nullopt;
    }
    // Only the soft limit is raised, up to the hard one; when setrlimit fails, the unchanged soft
    // limit is returned.
    if (limit.rlim_cur < limit.rlim_max)
    {
        auto raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        {
            limit = raised;
        }
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

IoResult<std::uint64_t> available_bytes(std::filesystem::path const& path)
{
    struct statvfs st{};
    if (statvfs(path.c_str(), &st) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize, so 1000 blocks
    // of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// A padding of 0 asks malloc_trim to keep no spare memory at the top of the heap.
void release_free_memory()
{
    ::malloc_trim(0);
}

// 4 << 20 is 4 MiB, the size named in the header for both thresholds.
void keep_freed_memory()
{
    // Setting either turns the allocator's own adjustment of both off, so both are set.
    (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

} // namespace tessaron::platform
