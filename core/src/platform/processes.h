#pragma once

// What the programs this process starts get of it. A program started here gets its standard
// streams and nothing else of the process; every descriptor the process holds is also marked to
// be closed on exec, so that a program that a library starts (or that another thread starts
// between a descriptor's opening and its use) cannot hold the server's port, its connections or
// its files either. Only the platform's own source file includes OS headers.

#include <string>
#include <vector>

#include "result.h"

namespace tessaron::platform
{

// Marks the descriptor to be closed when this process starts another program.
[[nodiscard]] IoResult<void> set_close_on_exec(int descriptor);

// Marks every open descriptor from 3 on to be closed on exec: for those that a library opened
// without saying so. Failures are ignored (a descriptor closed meanwhile is none to mark).
void mark_descriptors_close_on_exec();

// What a started program's standard input, output and error are.
enum class ChildStreams
{
    Null,      // /dev/null
    Inherited, // this process's own
};

// Starts `argv` (argv[0] the program's absolute path) in a session of its own, detached from
// this process: it is not this process's child, keeps running when this process ends, and gets
// the standard streams `streams` says and none of this process's other descriptors. Returns once
// the program has been started; fails with the OS error's text ("{program}: {text}") when it
// could not be.
[[nodiscard]] Result<void, std::string> start_detached(std::vector<std::string> const& argv, ChildStreams streams);

} // namespace tessaron::platform
