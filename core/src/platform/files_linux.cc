#include "files.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tessaron
{

namespace
{

struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
};

} // namespace

IoResult<std::string> read_file(std::filesystem::path const& path)
{
    auto file = Fd{ ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (file.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    auto out = std::string{};
    auto buffer = std::string(64 * 1024, '\0');
    for (;;)
    {
        auto const n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return Unexpected{ IoError::from_errno(errno) };
        }
        if (n == 0)
        {
            return out;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

IoResult<void> write_file(std::filesystem::path const& path, std::string_view bytes)
{
    auto file = Fd{ ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) };
    if (file.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    while (!bytes.empty())
    {
        auto const n = ::write(file.fd, bytes.data(), bytes.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return Unexpected{ IoError::from_errno(errno) };
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(file.fd) != 0)
    {
        file.fd = -1;
        return Unexpected{ IoError::from_errno(errno) };
    }
    file.fd = -1;
    return {};
}

IoResult<void> create_dirs(std::filesystem::path const& folder)
{
    auto ec = std::error_code{};
    std::filesystem::create_directories(folder, ec);
    if (ec)
    {
        return Unexpected{ IoError::from_code(ec) };
    }
    return {};
}

} // namespace tessaron
