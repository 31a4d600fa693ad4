/*
 * Turns a verified download into the Debian package bytes to install and writes them to disk.
 * debian_package_of accepts a bare Debian package, recognised by its ar header and first member
 * name, or a ZIP archive holding exactly one .deb entry. That entry is unpacked in memory with
 * libzip and checked the same way as a bare package. write_update_package stores the result in a
 * fresh private temporary folder and removes the folder again if the write fails.
 */
#include "update_package.h"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <zip.h>

#include "files.h"
#include "update_platform.h"

namespace tessaron::desktop
{
namespace
{

constexpr auto AR_MAGIC = std::string_view{ "!<arch>\n" };
constexpr auto ZIP_MAGIC = std::string_view{ "PK\x03\x04" };

// Input shorter than the prefix never matches, so empty bytes fail every check.
bool begins_with(std::span<std::byte const> bytes, std::string_view prefix)
{
    return bytes.size() >= prefix.size() &&
           std::string_view{ reinterpret_cast<char const*>(bytes.data()), prefix.size() } == prefix;
}

using ZipPtr = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using ZipFilePtr = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

std::string zip_error_text(zip_error_t* error)
{
    return ::zip_error_strerror(error);
}

// Compares the last four characters case-insensitively in ASCII, e.g. "Pkg.DEB" matches; names
// shorter than four characters never do.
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

Result<std::vector<std::byte>, std::string> package_from_zip(std::span<std::byte const> bytes, std::uint64_t max_bytes)
{
    auto error = zip_error_t{};
    ::zip_error_init(&error);
    // With the flag 0 libzip reads the caller's buffer without taking ownership, so the bytes must
    // outlive the archive.
    auto* source = ::zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr)
    {
        auto text = zip_error_text(&error);
        ::zip_error_fini(&error);
        return Unexpected{ "update package: " + text };
    }
    auto archive = ZipPtr{ ::zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error), &zip_discard };
    // When opening fails the source is still this code's to free; once the open succeeds the
    // archive owns it and zip_discard releases both.
    if (!archive)
    {
        ::zip_source_free(source);
        auto text = zip_error_text(&error);
        ::zip_error_fini(&error);
        return Unexpected{ "update package: not a readable ZIP archive: " + text };
    }
    ::zip_error_fini(&error);

    auto found = std::optional<zip_uint64_t>{};
    auto const entries = ::zip_get_num_entries(archive.get(), 0);
    for (auto i = zip_int64_t{ 0 }; i < entries; ++i)
    {
        auto const* name = ::zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        // Directory entries and names without .deb are skipped; a second match fails the whole
        // archive instead of one being picked.
        if (name == nullptr || std::string_view{ name }.ends_with('/') || !ends_with_deb(name))
        {
            continue;
        }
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
    // The entry's size must be known before the buffer is sized from it.
    if (::zip_stat_index(archive.get(), *found, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
    {
        return Unexpected{ "update package: " + std::string{ ::zip_strerror(archive.get()) } };
    }
    // The declared size is checked before anything is allocated or read.
    if (stat.size > max_bytes)
    {
        return Unexpected{ fmt::format("update package: {} in the ZIP archive is larger than {} bytes", stat.name,
                                       max_bytes) };
    }
    auto file = ZipFilePtr{ ::zip_fopen_index(archive.get(), *found, 0), &zip_fclose };
    if (!file)
    {
        return Unexpected{ "update package: " + std::string{ ::zip_strerror(archive.get()) } };
    }
    auto out = std::vector<std::byte>(static_cast<std::size_t>(stat.size));
    auto got = std::uint64_t{ 0 };
    // zip_fread may return fewer bytes than asked, hence the loop; a 0 before the full size means
    // the entry is cut short.
    while (got < stat.size)
    {
        auto const n = ::zip_fread(file.get(), out.data() + got, stat.size - got);
        if (n < 0)
        {
            return Unexpected{ "update package: " + std::string{ ::zip_file_strerror(file.get()) } };
        }
        if (n == 0)
        {
            return Unexpected{ fmt::format("update package: {} in the ZIP archive ends early", stat.name) };
        }
        got += static_cast<std::uint64_t>(n);
    }
    // The name alone is not trusted: the unpacked bytes must also begin as a Debian package.
    if (!is_debian_package(out))
    {
        return Unexpected{ fmt::format("update package: {} in the ZIP archive is not a Debian package", stat.name) };
    }
    return out;
}

} // namespace

bool is_debian_package(std::span<std::byte const> bytes)
{
    // The first member's header: a 16-byte name field that starts with "debian-binary".
    return begins_with(bytes, AR_MAGIC) &&
           begins_with(bytes.subspan(AR_MAGIC.size()), "debian-binary");
}

Result<std::vector<std::byte>, std::string> debian_package_of(std::span<std::byte const> bytes, std::uint64_t max_bytes)
{
    // A bare package is copied whole; max_bytes applies only to an entry unpacked from a ZIP
    // archive.
    if (is_debian_package(bytes))
    {
        return std::vector<std::byte>(bytes.begin(), bytes.end());
    }
    if (begins_with(bytes, ZIP_MAGIC))
    {
        return package_from_zip(bytes, max_bytes);
    }
    return Unexpected{ std::string{ "update package: neither a Debian package nor a ZIP archive" } };
}

Result<std::filesystem::path, std::string> write_update_package(std::span<std::byte const> package,
                                                               std::string_view file_name)
{
    auto folder = platform::make_private_temp_folder("tessaron-update-");
    if (!folder)
    {
        return Unexpected{ "update package: " + folder.error() };
    }
    auto const path = *folder / file_name;
    // The file is written with Durability::Synced; on failure the whole new folder is removed,
    // ignoring errors from the removal.
    auto written = write_file(path, std::string_view{ reinterpret_cast<char const*>(package.data()), package.size() },
                              Durability::Synced);
    if (!written)
    {
        auto ec = std::error_code{};
        std::filesystem::remove_all(*folder, ec);
        return Unexpected{ fmt::format("update package: {}: {}", path.string(), written.error().text) };
    }
    return path;
}

} // namespace tessaron::desktop
