/*
 * Turns a downloaded update file into a Debian package on disk and checks its control fields.
 * debian_package_of reads the file's first bytes. An ar archive starting with a debian-binary
 * member is used where it lies. A ZIP archive goes through package_from_zip, which picks its
 * single .deb entry, streams it into a new 0600 file made by create_private_file and checks the
 * result's head again. check_package_control then runs dpkg-deb through platform::run_and_read and
 * compares the Package and Version fields with what the update promised.
 */
#include "update/update_package.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zip.h>

#include "c_handle.h"
#include "update/update_platform.h"
#include "update/update_text.h"

namespace tessaron::desktop
{
namespace
{

// Every ar archive starts with these 8 bytes, and a Debian package is one.
constexpr auto AR_MAGIC = std::string_view{ "!<arch>\n" };
constexpr auto ZIP_MAGIC = std::string_view{ "PK\x03\x04" };
// 8 bytes of magic plus the 13 of "debian-binary", so 21 bytes: one short read serves both the
// Debian and the ZIP test.
constexpr auto DEB_HEAD = AR_MAGIC.size() + std::string_view{ "debian-binary" }.size();

bool begins_with(std::span<std::byte const> bytes, std::string_view prefix)
{
    return bytes.size() >= prefix.size() &&
           std::string_view{ reinterpret_cast<char const*>(bytes.data()), prefix.size() } == prefix;
}

using ZipPtr = CHandle<zip_t, zip_discard>;
using ZipFilePtr = CHandle<zip_file_t, zip_fclose>;

std::string errno_text(int err)
{
    return std::generic_category().message(err);
}

// Case-insensitive in ASCII only: "Tessaron.DEB" gives ".deb" and matches; a name of fewer than 4
// characters never does.
bool ends_with_deb(std::string_view name)
{
    if (name.size() < 4)
    {
        return false;
    }
    auto ext = std::string{ name.substr(name.size() - 4) };
    for (auto& c : ext)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext == ".deb";
}

// The first bytes of the file, up to `count`.
Result<std::vector<std::byte>, std::string> head_of(std::filesystem::path const& path, std::size_t count)
{
    // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link.
    auto const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        return Unexpected{ fmt::format("update package: {}: {}", path.string(), errno_text(errno)) };
    }
    auto out = std::vector<std::byte>(count);
    auto got = std::size_t{ 0 };
    while (got < count)
    {
        auto const n = ::read(fd, out.data() + got, count - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // End of file and a read error both end the loop with the bytes read so far, so a short
        // file gives a short vector, which the magic checks then reject.
        if (n <= 0)
        {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

// Resumes after partial writes and interrupted calls; on false the caller reads errno for the
// reason.
bool write_all(int fd, char const* data, std::size_t size)
{
    while (size > 0)
    {
        auto const n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The entry's size is bounded three times: the declared size before opening, the bytes actually
// read while copying, and equality with the declared size at the end, so an entry whose header
// misstates its data is refused either way.
Result<std::filesystem::path, std::string> package_from_zip(std::filesystem::path const& download,
                                                            std::filesystem::path const& folder, std::uint64_t max_bytes)
{
    auto error_code = 0;
    // ZIP_CHECKCONS asks libzip to check the archive's consistency on opening, so a damaged
    // archive fails here.
    auto archive = ZipPtr{ ::zip_open(download.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error_code) };
    if (!archive)
    {
        auto error = zip_error_t{};
        ::zip_error_init_with_code(&error, error_code);
        auto text = std::string{ ::zip_error_strerror(&error) };
        ::zip_error_fini(&error);
        return Unexpected{ "update package: not a readable ZIP archive: " + text };
    }

    auto found = std::optional<zip_uint64_t>{};
    auto const entries = ::zip_get_num_entries(archive.get(), 0);
    for (auto i = zip_int64_t{ 0 }; i < entries; ++i)
    {
        auto const* name = ::zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        // Directory entries and names not ending in .deb are skipped; the name is only compared,
        // never used as a path.
        if (name == nullptr || std::string_view{ name }.ends_with('/') || !ends_with_deb(name))
        {
            continue;
        }
        // A second match fails at once rather than picking one, so the result never depends on
        // entry order.
        if (found)
        {
            return Unexpected{ std::string{ "update package: the ZIP archive holds more than one Debian package" } };
        }
        found = static_cast<zip_uint64_t>(i);
    }
    if (!found)
    {
        return Unexpected{ std::string{ "update package: the ZIP archive holds no Debian package (.deb)" } };
    }
    auto stat = zip_stat_t{};
    ::zip_stat_init(&stat);
    if (::zip_stat_index(archive.get(), *found, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
    {
        return Unexpected{ "update package: " + std::string{ ::zip_strerror(archive.get()) } };
    }
    auto const entry_name = std::string{ stat.name };
    // Without this early test an oversized entry would only be caught after max_bytes had been
    // written.
    if (stat.size > max_bytes)
    {
        return Unexpected{ fmt::format("update package: {} in the ZIP archive is larger than {} bytes",
                                       shown_text(entry_name), max_bytes) };
    }
    auto file = ZipFilePtr{ ::zip_fopen_index(archive.get(), *found, 0) };
    if (!file)
    {
        return Unexpected{ "update package: " + std::string{ ::zip_strerror(archive.get()) } };
    }
    // The entry's name is never used as a path: the package always becomes "tessaron.deb".
    auto const out_path = folder / "tessaron.deb";
    // No output file exists before this point, so earlier failures have nothing to remove; from
    // here on every failure removes it.
    auto out = create_private_file(out_path);
    if (!out)
    {
        return Unexpected{ "update package: " + out.error() };
    }
    // Closes the descriptor and deletes the partial file, so a failed unpack leaves nothing in
    // `folder`.
    auto const fail = [&](std::string text) -> Result<std::filesystem::path, std::string> {
        ::close(*out);
        auto ec = std::error_code{};
        std::filesystem::remove(out_path, ec);
        return Unexpected{ std::move(text) };
    };
    auto buffer = std::vector<char>(256 * 1024);
    auto got = std::uint64_t{ 0 };
    while (true)
    {
        auto const n = ::zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0)
        {
            return fail("update package: " + std::string{ ::zip_file_strerror(file.get()) });
        }
        if (n == 0)
        {
            break;
        }
        got += static_cast<std::uint64_t>(n);
        // Checked before writing, so at most max_bytes ever reach the disk even when the entry
        // yields more than it declared.
        if (got > max_bytes)
        {
            return fail(fmt::format("update package: {} in the ZIP archive is larger than {} bytes",
                                    shown_text(entry_name), max_bytes));
        }
        if (!write_all(*out, buffer.data(), static_cast<std::size_t>(n)))
        {
            return fail(fmt::format("update package: {}: {}", out_path.string(), errno_text(errno)));
        }
    }
    // An entry shorter than its declared size is refused as incomplete.
    if (got != stat.size)
    {
        return fail(fmt::format("update package: {} in the ZIP archive ends early", shown_text(entry_name)));
    }
    // A write error can surface only at close, so it is checked and the file removed like on any
    // other failure.
    if (::close(*out) != 0)
    {
        auto const err = errno;
        auto ec = std::error_code{};
        std::filesystem::remove(out_path, ec);
        return Unexpected{ fmt::format("update package: {}: {}", out_path.string(), errno_text(err)) };
    }
    // The entry's name says nothing about its content, so the unpacked bytes must also start like
    // a Debian package.
    auto const head = head_of(out_path, DEB_HEAD);
    if (!head || !is_debian_package(*head))
    {
        auto ec = std::error_code{};
        std::filesystem::remove(out_path, ec);
        return Unexpected{ fmt::format("update package: {} in the ZIP archive is not a Debian package",
                                       shown_text(entry_name)) };
    }
    return out_path;
}

} // namespace

bool is_debian_package(std::span<std::byte const> bytes)
{
    // The first member's header: a 16-byte name field that starts with "debian-binary".
    return begins_with(bytes, AR_MAGIC) && begins_with(bytes.subspan(AR_MAGIC.size()), "debian-binary");
}

Result<std::filesystem::path, std::string> debian_package_of(std::filesystem::path const& download,
                                                            std::filesystem::path const& folder, std::uint64_t max_bytes)
{
    auto const head = head_of(download, DEB_HEAD);
    if (!head)
    {
        return Unexpected{ head.error() };
    }
    // Used in place, without a copy into `folder` and without the max_bytes limit, which only
    // bounds unpacking.
    if (is_debian_package(*head))
    {
        return download;
    }
    if (begins_with(*head, ZIP_MAGIC))
    {
        return package_from_zip(download, folder, max_bytes);
    }
    return Unexpected{ std::string{ "update package: neither a Debian package nor a ZIP archive" } };
}

// Asked for two fields, dpkg-deb prints each as a "Field: value" line; only up to 64 KiB of that
// output is kept.
Result<PackageControl, std::string> package_control(std::filesystem::path const& deb, std::filesystem::path const& dpkg_deb)
{
    auto const ran = platform::run_and_read(
        { dpkg_deb.string(), "--field", deb.string(), "Package", "Version" }, 64 * 1024);
    if (!ran)
    {
        return Unexpected{ "update package: " + ran.error() };
    }
    if (ran->exit_code != 0)
    {
        return Unexpected{ std::string{ "update package: its control fields cannot be read (dpkg-deb failed)" } };
    }
    auto control = PackageControl{};
    auto text = std::string_view{ ran->output };
    while (!text.empty())
    {
        auto const end = text.find('\n');
        auto const line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // 9 is the length of both "Package: " and "Version: ". An absent field stays empty and a
        // repeated one keeps its last value.
        if (line.starts_with("Package: "))
        {
            control.package = std::string{ line.substr(9) };
        }
        else if (line.starts_with("Version: "))
        {
            control.version = std::string{ line.substr(9) };
        }
    }
    return control;
}

Result<void, std::string> check_package_control(std::filesystem::path const& deb, std::string_view expected_version,
                                                std::filesystem::path const& dpkg_deb)
{
    auto const control = package_control(deb, dpkg_deb);
    if (!control)
    {
        return Unexpected{ control.error() };
    }
    // Exact comparisons: an empty field never matches, and a version such as "1.2.0-1" is not
    // "1.2.0".
    if (control->package != "tessaron")
    {
        return Unexpected{ fmt::format("update package: it is the package `{}`, not tessaron",
                                       shown_text(control->package)) };
    }
    if (control->version != expected_version)
    {
        return Unexpected{ fmt::format("update package: it holds version {}, but the update is version {}",
                                       shown_text(control->version), shown_text(expected_version)) };
    }
    return {};
}

Result<int, std::string> create_private_file(std::filesystem::path const& path)
{
    // O_EXCL fails when anything already exists at the path, so an existing file is never written
    // through; the caller owns the returned descriptor and must close it.
    auto const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return Unexpected{ fmt::format("{}: {}", path.string(), errno_text(errno)) };
    }
    return fd;
}

} // namespace tessaron::desktop
