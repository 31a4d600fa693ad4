#pragma once

#include "index.h"
#include "storage.h"

#include <cstdint>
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

// Moves each entry's file into the folder that the root's layout gives it, updates the entries'
// `stored_path`, and removes the folders the moves left empty (never the target folder or
// anything above it). Never deletes a stored file and never fails as a whole.
[[nodiscard]] ResortReport resort_device(StorageRoot const& root, std::vector<IndexEntry>& entries);

} // namespace tessaron
