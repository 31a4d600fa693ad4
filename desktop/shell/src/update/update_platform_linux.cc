/*
 * Linux implementations of the self-update's OS needs: mkdtemp for the private folder, /proc/self
 * for the executable and arguments, and posix_spawn for a program whose standard output is read
 * through a pipe until it closes, after which the child is reaped.
 */
#include "update/update_platform.h"

#include "platform/processes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaron::desktop::platform
{
namespace
{

std::string errno_text(int err)
{
    return std::generic_category().message(err);
}

} // namespace

Result<std::filesystem::path, std::string> make_private_temp_folder(std::string_view prefix)
{
    auto ec = std::error_code{};
    auto const base = std::filesystem::temp_directory_path(ec);
    if (ec)
    {
        return Unexpected{ "temporary folder: " + ec.message() };
    }
    // mkdtemp rewrites the six X's in place inside `text`, so the string must be mutable; a prefix
    // "upd-" gives a folder such as "/tmp/upd-Ab3xQ9".
    auto text = (base / (std::string{ prefix } + "XXXXXX")).string();
    if (::mkdtemp(text.data()) == nullptr)
    {
        return Unexpected{ text + ": " + errno_text(errno) };
    }
    return std::filesystem::path{ text };
}

std::optional<std::filesystem::path> executable_path()
{
    auto ec = std::error_code{};
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
    {
        return std::nullopt;
    }
    return path;
}

std::vector<std::string> current_arguments()
{
    auto in = std::ifstream{ "/proc/self/cmdline", std::ios::binary };
    auto out = std::vector<std::string>{};
    auto argument = std::string{};
    // cmdline holds the arguments separated by NUL bytes; the first, the program's name, is
    // dropped. An unreadable file gives an empty list.
    while (std::getline(in, argument, '\0'))
    {
        out.push_back(argument);
    }
    if (!out.empty())
    {
        out.erase(out.begin());
    }
    return out;
}

Result<void, std::string> start_detached(std::vector<std::string> const& argv)
{
    return tessaron::platform::start_detached(argv, tessaron::platform::ChildStreams::Null);
}

Result<ProgramRun, std::string> run_and_read(std::vector<std::string> const& argv, std::size_t max_output,
                                             std::optional<std::vector<std::string>> environment)
{
    // posix_spawn, unlike posix_spawnp, does not search PATH, so only an absolute path is
    // accepted.
    if (argv.empty() || !argv.front().starts_with('/'))
    {
        return Unexpected{ std::string{ "the program to run must be given by its absolute path" } };
    }
    auto args = std::vector<char*>{};
    for (auto const& arg : argv)
    {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    auto env = std::vector<char*>{};
    if (environment)
    {
        for (auto const& entry : *environment)
        {
            env.push_back(const_cast<char*>(entry.c_str()));
        }
        env.push_back(nullptr);
    }
    int out[2] = { -1, -1 };
    // O_CLOEXEC keeps both ends out of the child; the dup2 onto descriptor 1 gives it a copy
    // without the flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        return Unexpected{ "pipe: " + errno_text(errno) };
    }
    auto actions = posix_spawn_file_actions_t{};
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing of this process beyond its standard error reaches the program.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto pid = pid_t{ -1 };
    auto const rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment ? env.data() : environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0)
    {
        ::close(out[0]);
        return Unexpected{ argv[0] + ": " + errno_text(rc) };
    }
    auto run = ProgramRun{};
    char buffer[4096];
    while (true)
    {
        auto const n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        // Reading goes on past max_output so the child never blocks on a full pipe; the surplus is
        // dropped. With a cap of 10 and 6 bytes kept, a 6-byte read appends 4.
        auto const room = max_output - std::min(max_output, run.output.size());
        run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(out[0]);
    auto status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A signal ending the program maps as in a shell: SIGKILL (9) gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

void end_process_now(int code)
{
    std::_Exit(code);
}

} // namespace tessaron::desktop::platform
