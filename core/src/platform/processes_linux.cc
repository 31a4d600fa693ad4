/*
 * Linux side of process launching: close-on-exec marking, and starting a detached program by a
 * double fork. The caller forks a middle process that calls setsid, forks the grandchild and exits
 * at once, so the caller reaps it without waiting for the program. The grandchild redirects its
 * streams, closes every descriptor except the report pipe, and calls execve. A failed fork or exec
 * writes its errno into that close-on-exec pipe. A successful exec closes the pipe, so end-of-file
 * with no bytes means the program started.
 */
#include "platform/processes.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to execve, so the started program gets this process's environment.
extern char** environ;

namespace tessaron::platform
{
namespace
{

std::string errno_text(int err)
{
    return std::generic_category().message(err);
}

// Writes all of the int to the pipe; only async-signal-safe calls, for the forked child.
void report_errno(int fd, int err)
{
    // Partial writes continue from where they stopped; on an error or a zero write it gives up,
    // and the reader then sees fewer than sizeof(int) bytes.
    auto const* p = reinterpret_cast<char const*>(&err);
    auto left = sizeof err;
    while (left > 0)
    {
        auto const n = ::write(fd, p, left);
        if (n <= 0)
        {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

IoResult<void> set_close_on_exec(int descriptor)
{
    auto const flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return {};
}

void mark_descriptors_close_on_exec()
{
    // In one call, CLOSE_RANGE_CLOEXEC marks every descriptor from 3 up; a kernel without this
    // flag fails the call, and the /proc listing below is used instead.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
    {
        return;
    }
    // Kernels before 5.11: one descriptor at a time, as /proc lists them.
    auto ec = std::error_code{};
    auto listing = std::filesystem::directory_iterator{ "/proc/self/fd", ec };
    // The numbers are gathered first and marked after the loop; the listing's own descriptor
    // appears among them, and marking it after it closed simply fails.
    auto descriptors = std::vector<int>{};
    for (auto const end = std::filesystem::directory_iterator{}; !ec && listing != end; listing.increment(ec))
    {
        auto const name = listing->path().filename().string();
        // Names that are not numbers, such as "." if listed, give 0 from atoi and are dropped by
        // the test below.
        auto const number = std::atoi(name.c_str());
        if (number > 2)
        {
            descriptors.push_back(number);
        }
    }
    for (auto const descriptor : descriptors)
    {
        (void)set_close_on_exec(descriptor);
    }
}

Result<void, std::string> start_detached(std::vector<std::string> const& argv, ChildStreams streams)
{
    // execve does no PATH search, so only an absolute path can be started.
    if (argv.empty() || !argv.front().starts_with('/'))
    {
        return Unexpected{ std::string{ "the program to start must be given by its absolute path" } };
    }
    // Everything the children need is made before fork: after it, in a process with threads,
    // only async-signal-safe calls are allowed.
    auto args = std::vector<char*>{};
    for (auto const& arg : argv)
    {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    auto null_fd = -1;
    if (streams == ChildStreams::Null)
    {
        // O_CLOEXEC affects only this descriptor: the dup2 copies onto 0, 1 and 2 lack the flag,
        // while the original closes at exec.
        null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0)
        {
            return Unexpected{ "/dev/null: " + errno_text(errno) };
        }
    }
    auto const close_null = [&null_fd]
    {
        if (null_fd >= 0)
        {
            ::close(null_fd);
        }
    };
    int report[2] = { -1, -1 };
    // Both pipe ends are close-on-exec, so a successful execve closes the grandchild's write end
    // without any bytes sent.
    if (::pipe2(report, O_CLOEXEC) != 0)
    {
        auto const err = errno;
        close_null();
        return Unexpected{ "pipe: " + errno_text(err) };
    }
    auto const child = ::fork();
    if (child < 0)
    {
        auto const err = errno;
        close_null();
        ::close(report[0]);
        ::close(report[1]);
        return Unexpected{ "fork: " + errno_text(err) };
    }
    if (child == 0)
    {
        // The middle process: a new session, then a grandchild that init adopts once we leave.
        ::setsid();
        auto const grandchild = ::fork();
        if (grandchild != 0)
        {
            // Only the middle process reports a failed second fork; either way it exits at once,
            // and the grandchild is then adopted by init.
            if (grandchild < 0)
            {
                report_errno(report[1], errno);
            }
            ::_exit(0);
        }
        if (null_fd >= 0)
        {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        // Only the report pipe (closed by exec) stays open beside the standard three.
        auto const keep = static_cast<unsigned>(report[1]);
        // Example: with keep = 5, descriptors 3 and 4 close here and 6 upwards close below; with
        // keep = 3, only the upper range is needed.
        if (keep > 3)
        {
            ::close_range(3, keep - 1, 0);
        }
        ::close_range(keep + 1, ~0u, 0);
        ::execve(args[0], args.data(), environ);
        report_errno(report[1], errno);
        ::_exit(127);
    }
    // The caller's write end must close, or the read below would never see end-of-file.
    close_null();
    ::close(report[1]);
    auto status = 0;
    // Reaps the middle process, which exits right after its fork, so this returns before the
    // program ends.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    auto err = 0;
    auto got = std::size_t{ 0 };
    // Ends with four bytes of errno, or at end-of-file once every write end has closed: the
    // middle's when it exits, the grandchild's at exec.
    while (got < sizeof err)
    {
        auto const n = ::read(report[0], reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    // Only a complete errno counts as failure; a short or empty read is taken as a started
    // program.
    if (got == sizeof err)
    {
        return Unexpected{ argv[0] + ": " + errno_text(err) };
    }
    return {};
}

} // namespace tessaron::platform
