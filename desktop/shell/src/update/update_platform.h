#pragma once

// What the self-update takes from the operating system: a private folder for the package, the
// program's own path, and a process that outlives the program. Only update_platform_linux.cc
// includes OS headers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaron::desktop::platform
{

// A new folder "{prefix}XXXXXX" in the temporary folder ($TMPDIR, else /tmp) that only this user
// can enter (mode 0700, made by mkdtemp); the OS error's text otherwise.
[[nodiscard]] Result<std::filesystem::path, std::string> make_private_temp_folder(std::string_view prefix);

// The running program's executable, or none when the system does not tell it.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The arguments this process was started with, without the program's name.
[[nodiscard]] std::vector<std::string> current_arguments();

// Starts `argv` (argv[0] the program's absolute path) in a session of its own, detached from
// this process: it is not this process's child, keeps running when this process ends, and gets
// /dev/null as its standard input and output and none of this process's other open files. Returns
// once the program has been started; fails with the OS error's text when it could not be.
[[nodiscard]] Result<void, std::string> start_detached(std::vector<std::string> const& argv);

// Runs `argv` (argv[0] an absolute path) with the environment given (this process's when none),
// standard input from /dev/null, and waits for it: its exit code (128 + the signal when a signal
// ended it) and up to `max_output` bytes of its standard output; its standard error goes to this
// process's. Fails with the OS error's text when it cannot be started.
struct ProgramRun
{
    int exit_code = 0;
    std::string output;
};
[[nodiscard]] Result<ProgramRun, std::string> run_and_read(std::vector<std::string> const& argv, std::size_t max_output,
                                                           std::optional<std::vector<std::string>> environment = std::nullopt);

// Ends the process at once with the exit code: no exit handlers, no destructors, no flushing.
[[noreturn]] void end_process_now(int code);

} // namespace tessaron::desktop::platform
