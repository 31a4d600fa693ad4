#pragma once

#include "files.h"
#include "result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron
{

// One file stored from a device.
struct IndexEntry
{
    std::string name; // the upload's sanitised name, not the final file name
    std::uint64_t size = 0;
    std::string hash;
    // Where the file was stored, as its full path. Kept as text: a path object also keeps each of
    // its parts, several times the memory of an index of tens of thousands of entries.
    std::string stored_path;
    std::optional<std::string> capture_time;
    std::optional<std::string> album;

    bool operator==(IndexEntry const&) const = default;
};

// The content of one device's index file.
struct DeviceIndex
{
    std::vector<IndexEntry> entries;

    bool operator==(DeviceIndex const&) const = default;
};

// Reads the content of an index file. Fails (kind InvalidData) with the reader's text.
[[nodiscard]] IoResult<DeviceIndex> parse_device_index(std::string_view text);
// The same through the state files' event reader alone (json::read_state_record), which words
// every error with its place;
// parse_device_index uses it for any text that its own fast reader does not take.
[[nodiscard]] IoResult<DeviceIndex> parse_device_index_events(std::string_view text);
// The compact form of an index file: {"entries":[...]}. Fails (kind InvalidData) when a text or a
// path is not valid UTF-8.
[[nodiscard]] IoResult<std::string> device_index_text(DeviceIndex const& index);

// Per device (keyed by its fingerprint) the list of stored files, each read from "{key}.json" in
// the index folder at its first use and kept for the store's lifetime. No lock of its own.
//
// A key must be usable as one file name: an empty key, "." or "..", or one holding '/', '\\' or
// NUL is refused with an error of kind InvalidInput, and nothing is read, cached or written.
class IndexStore
{
public:
    explicit IndexStore(std::filesystem::path index_dir);

    [[nodiscard]] std::filesystem::path const& index_dir() const
    {
        return index_dir_;
    }

    // The device's cached list, to read or change in place; read from its file at the first use
    // (no file: empty). A read or parse error is returned and nothing is cached, so the next call
    // reads the file again. Since the list may be changed through it, the device's lookup table
    // is built anew at its next use.
    [[nodiscard]] IoResult<std::vector<IndexEntry>*> device_index(std::string_view key);
    // The same list for reading only; the lookup table stays as it is.
    [[nodiscard]] IoResult<std::vector<IndexEntry> const*> read_device_index(std::string_view key);

    // A copy of the device's first entry with exactly that name, size and hash, or none.
    [[nodiscard]] IoResult<std::optional<IndexEntry>> find_index_entry(std::string_view key, std::string_view name,
                                                                       std::uint64_t size, std::string_view hash);

    // Appends the entry and saves the device's file, unless an entry with the same name, size and
    // hash is listed already (then nothing changes and nothing is written).
    [[nodiscard]] IoResult<void> record_index_entry(std::string_view key, IndexEntry entry);
    // The same change in memory alone: whether the entry was appended.
    [[nodiscard]] IoResult<bool> add_index_entry(std::string_view key, IndexEntry entry);

    // Writes the device's cached list (empty when not cached) to its file, creating the index
    // folder first. A failed write leaves the cache as it is, and the entries added since the
    // last successful save stay unsaved (is_unsaved).
    [[nodiscard]] IoResult<void> save_device_index(std::string_view key);
    // The same save up to the commit: the file's new content is written to the atomic write,
    // which the caller commits (or drops). The list's change count (change_count) at this call
    // is what a successful commit holds; the caller hands it to mark_saved then.
    [[nodiscard]] IoResult<AtomicWrite> begin_device_save(std::string_view key);

    // A count that every change of the device's cached list moves on; 0 for a key not cached.
    [[nodiscard]] std::uint64_t change_count(std::string_view key) const;
    // Tells the store that a save which began at this change count has reached the disk: the
    // entries added up to then are saved.
    void mark_saved(std::string_view key, std::uint64_t changes);
    // Whether the device's entry of that name, size and hash was added (add_index_entry) after
    // the last successful save began: its file may not hold it yet, so it is not to be answered
    // as stored before a save has succeeded.
    [[nodiscard]] bool is_unsaved(std::string_view key, std::string_view name, std::uint64_t size,
                                  std::string_view hash) const;
    // How many of the device's entries, from the first on, its file holds for sure: all of them
    // up to the first unsaved one. 0 for a key not cached.
    [[nodiscard]] std::size_t saved_prefix(std::string_view key);

    // Replaces the device's cached list (read or not) with the given one and saves it.
    [[nodiscard]] IoResult<void> replace_index_entries(std::string_view key, std::vector<IndexEntry> entries);
    // The same change in memory alone. The entries added and not saved yet stay unsaved (a
    // replacement holds every entry that the list held, with other paths); the new list's other
    // entries count as the file's.
    [[nodiscard]] IoResult<void> set_index_entries(std::string_view key, std::vector<IndexEntry> entries);

private:
    // A device's list with a table of (hash of name, size and hash; position in the list), sorted,
    // so that the duplicate check of an announcement does not walk a list of many thousand
    // entries. Sorted pairs rather than a hash table: built in one sort, with no allocation per
    // entry, which the first announcement after a start waits for.
    //
    // Beside the list it keeps the entries' written form (the file's text between "[" and "]"),
    // so that recording a file appends one entry's text and the rewrite copies the rest as it
    // is, instead of writing every entry anew.
    struct Device
    {
        explicit Device(std::vector<IndexEntry> list) : entries{ std::move(list) } {}

        std::vector<IndexEntry> entries;
        std::vector<std::pair<std::size_t, std::size_t>> positions;
        bool positions_valid = false;
        std::string text;
        bool text_valid = false;
        // What the file may lack: every change moves `changes` on; the entries added since the
        // last successful save began, with their lookup key and the change count that added them.
        std::uint64_t changes = 0;
        std::vector<std::pair<std::size_t, std::uint64_t>> unsaved;
    };

    [[nodiscard]] std::filesystem::path file_of(std::string_view key) const;
    [[nodiscard]] IoResult<Device*> cached_device(std::string_view key);
    // The position of the first entry with that name, size and hash.
    [[nodiscard]] static std::optional<std::size_t> position_of(Device& device, std::string_view name,
                                                                std::uint64_t size, std::string_view hash);
    // The device's table of positions, built anew when a change made it invalid.
    static void build_positions(Device& device);

    std::filesystem::path index_dir_;
    std::map<std::string, Device, std::less<>> cache_;
};

// The device keys whose files lie in the index folder: the stems of the names ending in ".json",
// in directory order. An unreadable or missing folder gives none; names that are not valid UTF-8
// or whose stem is not a usable key are skipped.
[[nodiscard]] std::vector<std::string> list_index_devices(std::filesystem::path const& index_dir);

} // namespace tessaron
