#pragma once

#include "index.h"
#include "storage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaron
{

// Counts of one re-sort; every entry is counted exactly once.
struct ResortReport
{
    std::uint64_t moved = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t missing = 0;
    std::uint64_t errors = 0;

    ResortReport& operator+=(ResortReport const& other);
    friend bool operator==(ResortReport const&, ResortReport const&) = default;
};

// "ResortReport { moved: 1, unchanged: 2, missing: 0, errors: 0 }", as the log shows it.
[[nodiscard]] std::string format_resort_report(ResortReport const& report);

// Least time between two saves of a re-sort's progress, and the bytes of moved files after which
// it is saved sooner: what a later re-sort may have to hash to find files whose moves an
// interruption kept out of the saved index.
inline constexpr std::chrono::milliseconds RESORT_SAVE_INTERVAL{ 1000 };
inline constexpr std::uint64_t RESORT_SAVE_BYTES = 2ULL * 1024 * 1024 * 1024;

// How a re-sort hands out its progress while files move, so that an interruption (a crash, a
// power cut) loses little: `save` gets the whole list as far as it is re-sorted. It is called once
// `interval` has passed since the last call (or since the start), and at least four times as long
// as that call took, or once the files moved since then hold `bytes` bytes; never after the last
// move (the caller writes the final list).
struct ResortSaving
{
    std::function<void(std::vector<IndexEntry> const&)> save;
    std::chrono::milliseconds interval = RESORT_SAVE_INTERVAL;
    std::uint64_t bytes = RESORT_SAVE_BYTES;
};

// Moves each entry's file into the folder that the root's layout gives it, updates the entries'
// `stored_path`, and removes the folders the moves left empty (never the target folder or
// anything above it). Never deletes a stored file and never fails as a whole.
//
// Before anything moves, an entry whose file is gone from its `stored_path` (or lies there with
// another size) is looked for where a re-sort or a filing puts files below its device (and album)
// folder, in either layout: under its file's name or a collision name of it, with the entry's
// size and hash, and not the file of another entry. Found, the entry names it and is re-sorted
// like the others; so an interrupted re-sort, whose moves the index did not keep, is mended by
// the next one.
[[nodiscard]] ResortReport resort_device(StorageRoot const& root, std::vector<IndexEntry>& entries,
                                         ResortSaving const& saving = {});

} // namespace tessaron
