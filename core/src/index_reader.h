#pragma once

// The index file's reader beside the store: the fast reader for the files this program writes,
// with the event reader behind it for any other text.
#include "index.h"
#include "result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::index_file
{

// The key of an entry in a device's table of positions.
inline std::size_t lookup_key(std::string_view name, std::uint64_t size, std::string_view hash)
{
    auto const h = std::hash<std::string_view>{};
    auto key = h(name);
    key ^= std::hash<std::uint64_t>{}(size) + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2);
    key ^= h(hash) + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2);
    return key;
}

struct ReadIndex
{
    std::vector<IndexEntry> entries;
    std::optional<std::string_view> written_form; // the entries' text, when the file is as we write it
    std::vector<std::pair<std::size_t, std::size_t>> keys; // (key, position) of every entry, or none
};

// Reads an index file's text: by the fast reader when it takes the text (the entries then come
// with their keys, and with their written form when the text is as this program writes it), else
// by parse_device_index_events, which words the error.
[[nodiscard]] IoResult<ReadIndex> read_index(std::string_view text);

} // namespace tessaron::index_file
