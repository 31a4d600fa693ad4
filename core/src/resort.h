#pragma once

#include "index.h"
#include "storage.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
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
// move (the caller writes the final list). `stop`, when set, is asked before each entry: true
// ends the re-sort there (its server is stopping), and the entries not reached are not counted.
struct ResortSaving
{
    std::function<void(std::vector<IndexEntry> const&)> save;
    std::chrono::milliseconds interval = RESORT_SAVE_INTERVAL;
    std::uint64_t bytes = RESORT_SAVE_BYTES;
    std::function<bool()> stop;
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

// The file in the index folder that tells that a re-sort has begun and not ended: written before
// its first move, removed once every device's entries are saved after their moves. A server start
// that finds it finishes the re-sort. Its name does not end in ".json", so it is never taken for a
// device's index.
inline constexpr std::string_view RESORT_PENDING_FILE = "resort-pending";

[[nodiscard]] std::filesystem::path resort_pending_path(std::filesystem::path const& index_dir);

// Writes the marker and returns once it is on the disk; the OS error otherwise. Without an index
// folder no device has stored files, and nothing is written.
[[nodiscard]] IoResult<void> mark_resort_pending(std::filesystem::path const& index_dir);

// Whether the marker is there.
[[nodiscard]] bool is_resort_pending(std::filesystem::path const& index_dir);

// Removes the marker; a failure leaves it, and the next start re-sorts once more (finding every
// file in place).
void clear_resort_pending(std::filesystem::path const& index_dir);

} // namespace tessaron
