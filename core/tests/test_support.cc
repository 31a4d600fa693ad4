/*
 * Test helpers that read and write whole files, quote text for a POSIX shell, run shell commands
 * and collect their output, probe for installed programs, and build fixture paths. run_command,
 * which uses popen, does the capture and records a test failure on a non-zero exit.
 * b3sum_base64url relies on run_command, and on shell_quote for the path, to pipe a file's hash
 * through basenc and tr.
 */
#include "test_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessaron::testing
{

std::string read_text(std::filesystem::path const& path)
{
    // Opened in binary mode so line endings reach the caller unchanged; if the file cannot be
    // opened, nothing is streamed and the result is empty.
    auto in = std::ifstream{ path, std::ios::binary };
    auto out = std::ostringstream{};
    out << in.rdbuf();
    return out.str();
}

void write_text(std::filesystem::path const& path, std::string_view text)
{
    if (path.has_parent_path())
    {
        std::filesystem::create_directories(path.parent_path());
    }
    // The temporary stream is flushed and closed at the end of this statement, and a failed write
    // is not reported to the caller.
    std::ofstream{ path, std::ios::binary } << text;
}

std::string shell_quote(std::string_view text)
{
    auto out = std::string{ "'" };
    for (auto const c : text)
    {
        if (c == '\'')
        {
            // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
            out += "'\\''";
        }
        else
        {
            out.push_back(c);
        }
    }
    return out + "'";
}

std::string run_command(std::string const& command)
{
    auto out = std::string{};
    auto* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    auto buffer = std::array<char, 4096>{};
    // fread returns 0 at end of output or on a read error, and either one ends the loop.
    while (auto const n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    {
        out.append(buffer.data(), n);
    }
    // pclose gives the command's wait status, so any non-zero exit or abnormal end makes it
    // non-zero.
    auto const status = ::pclose(pipe);
    EXPECT_EQ(0, status) << "command failed: " << command << "\n" << out;
    return out;
}

bool have_program(std::string const& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::optional<std::string> private_network_command()
{
    // Plain unshare is tried first, and the user-namespace form only where the plain one is
    // refused.
    for (auto const* command : { "unshare --net", "unshare --net --map-root-user" })
    {
        if (std::system((std::string{ command } + " true >/dev/null 2>&1").c_str()) == 0)
        {
            return command;
        }
    }
    return std::nullopt;
}

bool have_python_zeroconf()
{
    return std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") == 0;
}

std::string b3sum_base64url(std::filesystem::path const& path)
{
    // basenc ends its output with a newline and may pad with '='; tr deletes both so only the hash
    // text is left.
    return run_command("b3sum --raw " + shell_quote(path.string()) + " | basenc --base64url | tr -d '=\\n'");
}

std::filesystem::path capture_fixture(std::string const& name)
{
    return std::filesystem::path{ TESSARON_SOURCE_DIR } / "core" / "tests" / "fixtures" / "capture" / name;
}

} // namespace tessaron::testing
