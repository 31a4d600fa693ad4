/*
 * Runs the root side of the update on copies it controls. It makes a fresh private folder under
 * the staging folder, copies the package and signature into it, and from then on reads only those
 * copies. The signature is verified on the copy with the built-in key, the Debian package is taken
 * out and its control data checked against the expected version, and only then does the installer
 * run. A Folder object owns the new folder, so every return path removes it with everything copied
 * into it.
 */
#include "update/update_install.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "update/minisign.h"
#include "update/update_package.h"
#include "update/update_platform.h"

namespace tessaron::desktop
{
namespace
{

// Upper bound on a signature file's size; copy_file refuses a larger one.
constexpr std::uint64_t SIGNATURE_MAX_BYTES = 16 * 1024;

std::string errno_text(int err)
{
    return std::generic_category().message(err);
}

// Creates the staging folder with mode 0700 when missing and accepts an existing one, then
// requires through lstat (no link followed) a folder owned by the effective user without group or
// other write bits. Example: mode 0775 fails, as 0775 & 022 is 020.
Result<void, std::string> check_staging(std::filesystem::path const& staging)
{
    if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST)
    {
        return Unexpected{ fmt::format("{}: {}", staging.string(), errno_text(errno)) };
    }
    struct stat info = {};
    if (::lstat(staging.c_str(), &info) != 0)
    {
        return Unexpected{ fmt::format("{}: {}", staging.string(), errno_text(errno)) };
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
    {
        return Unexpected{ fmt::format("{} is not a private folder of this user", staging.string()) };
    }
    return {};
}

// Copies a regular file (never through a link, never a pipe or device) of at most `max_bytes`
// into a new file.
Result<void, std::string> copy_file(std::filesystem::path const& from, std::filesystem::path const& to,
                                    std::uint64_t max_bytes)
{
    // O_NOFOLLOW refuses a symlink as the last component and O_NONBLOCK keeps open from waiting on
    // a FIFO; fstat then lets only a regular file through.
    auto const in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0)
    {
        return Unexpected{ fmt::format("{}: {}", from.string(), errno_text(errno)) };
    }
    struct stat info = {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(in);
        return Unexpected{ fmt::format("{} is not a regular file", from.string()) };
    }
    // The target's descriptor is closed after the loop on every path, the source's too.
    auto out = create_private_file(to);
    if (!out)
    {
        ::close(in);
        return Unexpected{ out.error() };
    }
    auto buffer = std::vector<char>(256 * 1024);
    auto copied = std::uint64_t{ 0 };
    auto result = Result<void, std::string>{};
    while (true)
    {
        auto const n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            result = Unexpected{ fmt::format("{}: {}", from.string(), errno_text(errno)) };
            break;
        }
        if (n == 0)
        {
            break;
        }
        // The size is counted from the bytes read, not taken from fstat, so a file that grows
        // during the copy is still stopped. Example: max_bytes 16384 and a 20000-byte file: the
        // first read gives 20000, over the limit, and nothing is written.
        copied += static_cast<std::uint64_t>(n);
        if (copied > max_bytes)
        {
            result = Unexpected{ fmt::format("{} is larger than {} bytes", from.string(), max_bytes) };
            break;
        }
        auto const* p = buffer.data();
        auto left = static_cast<std::size_t>(n);
        while (left > 0)
        {
            auto const put = ::write(*out, p, left);
            if (put < 0 && errno == EINTR)
            {
                continue;
            }
            if (put <= 0)
            {
                break;
            }
            p += put;
            left -= static_cast<std::size_t>(put);
        }
        // A write that stopped early leaves `left` above zero; the text takes errno from that last
        // write.
        if (left > 0)
        {
            result = Unexpected{ fmt::format("{}: {}", to.string(), errno_text(errno)) };
            break;
        }
    }
    ::close(in);
    // close can report a delayed write error; it replaces the result only when the copy had
    // otherwise succeeded, so the first error is the one kept.
    if (::close(*out) != 0 && result)
    {
        result = Unexpected{ fmt::format("{}: {}", to.string(), errno_text(errno)) };
    }
    return result;
}

// Owns a folder path and removes its whole tree at scope end, ignoring errors; copying is disabled
// so the tree is removed only once.
class Folder
{
public:
    explicit Folder(std::filesystem::path path) : path_{ std::move(path) } {}
    ~Folder()
    {
        auto ec = std::error_code{};
        std::filesystem::remove_all(path_, ec);
    }
    Folder(Folder const&) = delete;
    Folder& operator=(Folder const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const
    {
        return path_;
    }

private:
    std::filesystem::path path_;
};

} // namespace

Result<void, std::string> install_verified_update(VerifiedInstall const& request)
{
    // The key is parsed before anything touches the disk, so an unusable built-in key fails
    // without creating a folder.
    auto const key = parse_minisign_public_key_base64(request.public_key);
    if (!key)
    {
        return Unexpected{ fmt::format("the built-in update key is unusable: {}", key.error()) };
    }
    if (request.installer.empty())
    {
        return Unexpected{ std::string{ "no installer" } };
    }
    if (auto staging = check_staging(request.staging); !staging)
    {
        return staging;
    }
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, so each run gets
    // a new folder no other user prepared.
    auto name = (request.staging / "update-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
    {
        return Unexpected{ fmt::format("{}: {}", name, errno_text(errno)) };
    }
    auto const folder = Folder{ name };

    // From here on only the copies are read.
    auto const package = folder.path() / "download";
    auto const signature_path = folder.path() / "download.minisig";
    // Both files are copied before any check, so the bytes verified are exactly the bytes later
    // installed.
    if (auto copied = copy_file(request.signature, signature_path, SIGNATURE_MAX_BYTES); !copied)
    {
        return Unexpected{ "signature: " + copied.error() };
    }
    if (auto copied = copy_file(request.package, package, request.max_bytes); !copied)
    {
        return Unexpected{ "update package: " + copied.error() };
    }
    auto signature_text = std::string{};
    {
        // The copied signature is at most SIGNATURE_MAX_BYTES, so it is read whole into memory.
        auto const fd = ::open(signature_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        char buffer[4096];
        for (auto n = ::read(fd, buffer, sizeof buffer); n > 0; n = ::read(fd, buffer, sizeof buffer))
        {
            signature_text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    auto const signature = parse_minisign_signature_file(signature_text);
    if (!signature)
    {
        return Unexpected{ signature.error() };
    }
    if (auto verified = verify_minisign_file(*key, *signature, package); !verified)
    {
        return Unexpected{ verified.error() };
    }
    // Gives the Debian package inside the private folder: the download itself, or one taken from a
    // ZIP archive.
    auto const deb = debian_package_of(package, folder.path(), request.max_bytes);
    if (!deb)
    {
        return Unexpected{ deb.error() };
    }
    // apt-get takes a local package by its ".deb" name.
    auto const installable = folder.path() / "tessaron.deb";
    // No rename is needed when the package already has that path; otherwise the rename stays
    // within the private folder.
    if (*deb != installable && ::rename(deb->c_str(), installable.c_str()) != 0)
    {
        return Unexpected{ fmt::format("{}: {}", installable.string(), errno_text(errno)) };
    }
    // The control check runs on the renamed file, the same path that is handed to the installer.
    if (auto checked = check_package_control(installable, request.version, request.dpkg_deb); !checked)
    {
        return checked;
    }
    auto command = request.installer;
    command.push_back(installable.string());
    // The package path is the installer's last argument and request.environment its environment;
    // any exit code but 0 counts as a failure.
    auto const ran = platform::run_and_read(command, 0, request.environment);
    if (!ran)
    {
        return Unexpected{ fmt::format("the installer could not be started: {}", ran.error()) };
    }
    if (ran->exit_code != 0)
    {
        return Unexpected{ fmt::format("{} ended with exit code {}", command.front(), ran->exit_code) };
    }
    return {};
}

} // namespace tessaron::desktop
