#pragma once

// The test server program as a child process, for tests that drive it from outside like a phone.

#include "test_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessaron::testing
{

inline std::string test_server_path()
{
    return std::string{ TESSARON_TOOLS_DIR } + "/tessaron-test-server";
}

// Its standard output and standard error go to files, its standard input is a socket fed by `input`
// (a socket, so that writing after the process ended fails instead of raising SIGPIPE);
// it is killed when the object goes, unless it has ended before. With a `prefix` (a program found
// on PATH and its arguments, such as strace) that program runs the test server.
class TestServerProcess
{
public:
    TestServerProcess(std::vector<std::string> args, std::filesystem::path out, std::filesystem::path err,
                      std::vector<std::string> prefix = {})
        : out_{ std::move(out) }, err_{ std::move(err) }
    {
        args.insert(args.begin(), test_server_path());
        args.insert(args.begin(), prefix.begin(), prefix.end());
        auto argv = std::vector<char*>{};
        for (auto& arg : args)
        {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int ends[2] = { -1, -1 };
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        {
            return;
        }
        input_ = ends[1];
        auto actions = posix_spawn_file_actions_t{};
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
    }
    ~TestServerProcess()
    {
        if (input_ >= 0)
        {
            ::close(input_);
        }
        if (pid_ > 0 && !exit_status_)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TestServerProcess(TestServerProcess const&) = delete;
    TestServerProcess& operator=(TestServerProcess const&) = delete;

    // The first line of its standard output, once it is complete; none when the process ended
    // first or the time ran out.
    std::optional<std::string> ready_line(std::chrono::milliseconds limit = std::chrono::seconds{ 30 })
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            auto const text = read_text(out_);
            if (auto const end = text.find('\n'); end != std::string::npos)
            {
                return text.substr(0, end);
            }
            if (exited())
            {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{ 20 });
        }
        return std::nullopt;
    }

    // Writes text to its standard input; false when not all of it went.
    bool input(std::string const& text) const
    {
        auto const* data = text.data();
        auto left = text.size();
        while (left > 0)
        {
            auto const n = ::send(input_, data, left, MSG_NOSIGNAL);
            if (n <= 0)
            {
                return false;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The lines of its standard output so far that are complete.
    [[nodiscard]] std::vector<std::string> output_lines() const
    {
        auto lines = std::vector<std::string>{};
        auto const text = read_text(out_);
        auto begin = std::size_t{ 0 };
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin))
        {
            lines.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        return lines;
    }

    void signal(int number) const
    {
        ::kill(pid_, number);
    }

    // Its exit status once it has ended within the time; -1 when it was killed by a signal.
    std::optional<int> wait(std::chrono::milliseconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!exited() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds{ 20 });
        }
        return exit_status_;
    }

    [[nodiscard]] bool running() const
    {
        return pid_ > 0;
    }
    [[nodiscard]] pid_t pid() const
    {
        return pid_;
    }
    [[nodiscard]] std::string log() const
    {
        return read_text(err_);
    }

private:
    bool exited()
    {
        if (exit_status_)
        {
            return true;
        }
        auto status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
        {
            return false;
        }
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> exit_status_;
};

} // namespace tessaron::testing
