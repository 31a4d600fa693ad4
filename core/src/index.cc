/*
 * Keeps each device's index list in memory, read once from "{key}.json" in the index folder and
 * written back whole through an atomic write. A Device holds the list, a sorted table of (lookup
 * key, position) for duplicate checks, the entries' written text, a change counter and the entries
 * added but not yet saved. Handing out the list through device_index makes the table and the text
 * stale, while add_index_entry keeps both current by inserting one pair and appending one entry's
 * text. begin_device_save rebuilds the text only when it is stale. A save reads the change count
 * before it writes and hands it to mark_saved after the commit, so only entries added up to that
 * count count as saved.
 */
#include "index.h"

#include "files.h"
#include "index_reader.h"
#include "json.h"
#include "platform/os.h"
#include "unicode.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <utility>

namespace tessaron
{

namespace
{

using index_file::lookup_key;
using index_file::read_index;

// Every index file is named by the device key followed by this suffix; list_index_devices strips
// it again to recover the keys.
constexpr std::string_view FILE_SUFFIX = ".json";

// A written form from this size on is worth handing the freed memory back after it was built.
constexpr std::size_t LARGE_TEXT = 1 << 20;

// The key becomes a file name in the index folder, so it must not name another folder or escape
// this one.
bool is_usable_key(std::string_view key)
{
    // Example: "a/b", "a\\b", "" and ".." are refused while "..." and ".x" pass. The view is built
    // with length 3 so that the NUL byte is among the searched characters, which a plain literal
    // would cut off.
    return !key.empty() && key != "." && key != ".." &&
           key.find_first_of(std::string_view{ "/\\\0", 3 }) == std::string_view::npos;
}

IoError unusable_key(std::string_view key)
{
    // The key is shown as a compact JSON string with the replace handler, so a key holding invalid
    // UTF-8 still yields a message rather than a second error.
    auto const shown = json::Value(std::string{ key }).dump(-1, ' ', false, json::Value::error_handler_t::replace);
    return IoError{ IoErrorKind::InvalidInput, fmt::format("device key is not a valid file name: {}", shown), {} };
}

// Writes one entry in the compact form the fast reader takes as canonical: the fields in the fixed
// order name, size, hash, stored_path, then capture_time and album only when set. A failed string
// returns at once and leaves a partial entry in out, which each caller either cuts off or
// discards.
IoResult<void> append_entry(std::string& out, IndexEntry const& entry)
{
    out += R"({"name":)";
    if (auto written = json::append_string(out, entry.name); !written)
    {
        return written;
    }
    out += R"(,"size":)";
    json::append_u64(out, entry.size);
    out += R"(,"hash":)";
    if (auto written = json::append_string(out, entry.hash); !written)
    {
        return written;
    }
    out += R"(,"stored_path":)";
    if (auto written = json::append_string(out, entry.stored_path); !written)
    {
        return written;
    }
    // An empty optional is left out rather than written as null, so reading it back gives the same
    // empty optional.
    if (entry.capture_time)
    {
        out += R"(,"capture_time":)";
        if (auto written = json::append_string(out, *entry.capture_time); !written)
        {
            return written;
        }
    }
    if (entry.album)
    {
        out += R"(,"album":)";
        if (auto written = json::append_string(out, *entry.album); !written)
        {
            return written;
        }
    }
    out += '}';
    return {};
}

// The entries in the file's form, joined by commas: what lies between the brackets.
IoResult<std::string> entries_text(std::vector<IndexEntry> const& entries)
{
    auto text = std::string{};
    for (auto const& entry : entries)
    {
        // A comma goes before every entry but the first. The text is empty only before the first
        // entry, since each entry writes at least its opening. An empty list gives an empty text.
        if (!text.empty())
        {
            text += ',';
        }
        if (auto appended = append_entry(text, entry); !appended)
        {
            return Unexpected{ std::move(appended.error()) };
        }
    }
    return text;
}

// The exact comparison behind the lookup key, which is a hash and may be shared by different
// entries.
bool same_file(IndexEntry const& entry, std::string_view name, std::uint64_t size, std::string_view hash)
{
    return entry.name == name && entry.size == size && entry.hash == hash;
}

} // namespace

IoResult<std::string> device_index_text(DeviceIndex const& index)
{
    auto text = entries_text(index.entries);
    if (!text)
    {
        return text;
    }
    // The doubled braces are literal braces in fmt; an empty list gives {"entries":[]}.
    return fmt::format(R"({{"entries":[{}]}})", *text);
}

IndexStore::IndexStore(std::filesystem::path index_dir) : index_dir_{ std::move(index_dir) } {}

std::filesystem::path IndexStore::file_of(std::string_view key) const
{
    // Example: key "abc" gives index_dir/abc.json; callers check the key before building the path.
    return index_dir_ / fmt::format("{}{}", key, FILE_SUFFIX);
}

// Returns a pointer into cache_. A std::map node stays in place when other keys are inserted, so
// the pointer stays valid across later calls.
IoResult<IndexStore::Device*> IndexStore::cached_device(std::string_view key)
{
    // A key already in the cache passed is_usable_key when it was inserted, so a hit skips the
    // check.
    if (auto const it = cache_.find(key); it != cache_.end())
    {
        return &it->second;
    }
    if (!is_usable_key(key))
    {
        return Unexpected{ unusable_key(key) };
    }
    auto device = [&]() -> IoResult<Device>
    {
        auto bytes = read_file(file_of(key));
        if (!bytes)
        {
            if (is_not_found(bytes.error()))
            {
                // A missing file is an empty list, cached like any other.
                return Device{ {} };
            }
            return Unexpected{ std::move(bytes.error()) };
        }
        auto read = read_index(*bytes);
        if (!read)
        {
            return Unexpected{ std::move(read.error()) };
        }
        auto made = Device{ std::move(read->entries) };
        // The fast reader's pairs come unsorted and are sorted here, so no rebuild is needed. When
        // there are none (an empty list, or text the event reader read), the table stays invalid
        // and build_positions makes it at the first lookup.
        if (!read->keys.empty())
        {
            made.positions = std::move(read->keys);
            std::ranges::sort(made.positions);
            made.positions_valid = true;
        }
        if (read->written_form)
        {
            // The file's own buffer becomes the written form: no second copy of a file of many MB.
            auto const offset = static_cast<std::size_t>(read->written_form->data() - bytes->data());
            auto const length = read->written_form->size();
            made.text = std::move(*bytes);
            made.text.erase(0, offset);
            made.text.resize(length);
            made.text_valid = true;
        }
        return made;
    }();
    if (!device)
    {
        return Unexpected{ std::move(device.error()) };
    }
    // A failed read returns above and never reaches the emplace, so the next call reads the file
    // again.
    auto const [it, inserted] = cache_.emplace(std::string{ key }, std::move(*device));
    // The file's text and the list's earlier, smaller copies are gone now.
    platform::release_free_memory();
    return &it->second;
}

// Pairs sort by key first and position second, so the pairs of one key lie together in list order;
// position_of and saved_prefix rely on this.
void IndexStore::build_positions(Device& device)
{
    if (device.positions_valid)
    {
        return;
    }
    device.positions.clear();
    device.positions.reserve(device.entries.size());
    for (auto i = std::size_t{ 0 }; i < device.entries.size(); ++i)
    {
        auto const& e = device.entries[i];
        device.positions.emplace_back(lookup_key(e.name, e.size, e.hash), i);
    }
    std::ranges::sort(device.positions);
    device.positions_valid = true;
}

std::optional<std::size_t> IndexStore::position_of(Device& device, std::string_view name, std::uint64_t size,
                                                   std::string_view hash)
{
    build_positions(device);
    // The pairs of one key are in the order of their positions: the first that matches is the first entry.
    auto const key = lookup_key(name, size, hash);
    // Pairing the key with position 0 makes lower_bound land on the key's first pair. The loop
    // ends at the first pair of another key or at the table's end, and same_file rules out entries
    // that merely share the key.
    for (auto it = std::ranges::lower_bound(device.positions, std::pair{ key, std::size_t{ 0 } });
         it != device.positions.end() && it->first == key; ++it)
    {
        if (same_file(device.entries[it->second], name, size, hash))
        {
            return it->second;
        }
    }
    return std::nullopt;
}

IoResult<std::vector<IndexEntry>*> IndexStore::device_index(std::string_view key)
{
    auto const device = cached_device(key);
    if (!device)
    {
        return Unexpected{ device.error() };
    }
    (*device)->positions_valid = false;
    (*device)->text_valid = false;
    // The caller may change the list through the returned pointer, so the table and written form
    // are marked stale and the count moves on, even if nothing is then changed.
    ++(*device)->changes;
    return &(*device)->entries;
}

IoResult<std::vector<IndexEntry> const*> IndexStore::read_device_index(std::string_view key)
{
    auto const device = cached_device(key);
    if (!device)
    {
        return Unexpected{ device.error() };
    }
    // Nothing is marked stale here, so the table and written form stay usable.
    return &std::as_const((*device)->entries);
}

IoResult<std::optional<IndexEntry>> IndexStore::find_index_entry(std::string_view key, std::string_view name,
                                                                 std::uint64_t size, std::string_view hash)
{
    auto const device = cached_device(key);
    if (!device)
    {
        return Unexpected{ device.error() };
    }
    auto const position = position_of(**device, name, size, hash);
    if (!position)
    {
        return std::optional<IndexEntry>{};
    }
    // A copy, so it stays valid when the list grows later.
    return std::optional<IndexEntry>{ (*device)->entries[*position] };
}

IoResult<void> IndexStore::record_index_entry(std::string_view key, IndexEntry entry)
{
    auto const added = add_index_entry(key, std::move(entry));
    if (!added)
    {
        return Unexpected{ added.error() };
    }
    // A duplicate returns success without writing anything.
    return *added ? save_device_index(key) : IoResult<void>{};
}

IoResult<bool> IndexStore::add_index_entry(std::string_view key, IndexEntry entry)
{
    auto const device = cached_device(key);
    if (!device)
    {
        return Unexpected{ device.error() };
    }
    auto& d = **device;
    // This lookup also rebuilds a stale table, so positions is current for the insert below.
    if (position_of(d, entry.name, entry.size, entry.hash))
    {
        return false;
    }
    auto const lookup = lookup_key(entry.name, entry.size, entry.hash);
    // With a current written form, the entry's text is appended to it and the next save copies the
    // old text as it is. The comma check runs before push_back, so a non-empty list means the text
    // already holds an entry.
    if (d.text_valid)
    {
        auto const before = d.text.size();
        if (!d.entries.empty())
        {
            d.text += ',';
        }
        if (!append_entry(d.text, entry))
        {
            // the save below writes the list anew and fails with the reason
            d.text.resize(before);
            d.text_valid = false;
        }
    }
    d.entries.push_back(std::move(entry));
    // The new entry's position is the last one: behind every pair of its key.
    auto const place = std::ranges::upper_bound(d.positions, std::pair{ lookup, std::numeric_limits<std::size_t>::max() });
    d.positions.emplace(place, lookup, d.entries.size() - 1);
    // The entry is kept as unsaved with the count that added it. Example: with the count at 4 the
    // entry gets 5; mark_saved(5) clears it and mark_saved(4) does not.
    d.unsaved.emplace_back(lookup, ++d.changes);
    return true;
}

IoResult<void> IndexStore::save_device_index(std::string_view key)
{
    // The count is read before the write, so an entry added later carries a higher count and stays
    // unsaved after mark_saved.
    auto const changes = change_count(key);
    auto file = begin_device_save(key);
    if (!file)
    {
        // On any failure mark_saved is not reached, so the unsaved entries stay unsaved.
        return Unexpected{ std::move(file.error()) };
    }
    if (auto committed = file->commit(); !committed)
    {
        return committed;
    }
    mark_saved(key, changes);
    return {};
}

std::uint64_t IndexStore::change_count(std::string_view key) const
{
    auto const it = cache_.find(key);
    return it == cache_.end() ? 0 : it->second.changes;
}

void IndexStore::mark_saved(std::string_view key, std::uint64_t changes)
{
    if (auto const it = cache_.find(key); it != cache_.end())
    {
        // Drops each added entry whose count is at most the saved one; entries with a higher count
        // were added after the save began.
        std::erase_if(it->second.unsaved, [&](auto const& added) { return added.second <= changes; });
    }
}

bool IndexStore::is_unsaved(std::string_view key, std::string_view name, std::uint64_t size,
                            std::string_view hash) const
{
    auto const it = cache_.find(key);
    if (it == cache_.end())
    {
        return false;
    }
    // By lookup key alone: an entry that merely shares it is saved once more, which does no harm.
    auto const lookup = lookup_key(name, size, hash);
    return std::ranges::any_of(it->second.unsaved, [&](auto const& added) { return added.first == lookup; });
}

std::size_t IndexStore::saved_prefix(std::string_view key)
{
    auto const it = cache_.find(key);
    if (it == cache_.end())
    {
        return 0;
    }
    auto& device = it->second;
    auto prefix = device.entries.size();
    if (device.unsaved.empty())
    {
        return prefix;
    }
    // The table may be stale after device_index, and the lookup below needs it.
    build_positions(device);
    // Example: with 10 entries and one unsaved entry whose key first appears at position 7, the
    // prefix is 7, so entries 0 to 6 are in the file. A key no longer in the table does not lower
    // the prefix.
    for (auto const& [lookup, changes] : device.unsaved)
    {
        // the first position of that key: the earliest entry the unsaved one may be
        auto const first = std::ranges::lower_bound(device.positions, std::pair{ lookup, std::size_t{ 0 } });
        if (first != device.positions.end() && first->first == lookup)
        {
            prefix = std::min(prefix, first->second);
        }
    }
    return prefix;
}

IoResult<AtomicWrite> IndexStore::begin_device_save(std::string_view key)
{
    // This path reads cache_ directly and never goes through cached_device, so it checks the key
    // itself.
    if (!is_usable_key(key))
    {
        return Unexpected{ unusable_key(key) };
    }
    if (auto made = create_dirs(index_dir_); !made)
    {
        return Unexpected{ std::move(made.error()) };
    }
    auto const it = cache_.find(key);
    // A key that is not cached has no device, and its file is written as {"entries":[]}.
    auto const* device = it == cache_.end() ? nullptr : &it->second;
    if (device != nullptr && !device->text_valid)
    {
        auto text = entries_text(device->entries);
        if (!text)
        {
            return Unexpected{ std::move(text.error()) };
        }
        // LARGE_TEXT is 1 MiB; the size is read before the text is moved into the device.
        auto const large = text->size() >= LARGE_TEXT;
        it->second.text = std::move(*text);
        it->second.text_valid = true;
        if (large)
        {
            // the text it replaced, and the re-sort's copies of the list, went back to the allocator
            platform::release_free_memory();
        }
    }
    auto file = AtomicWrite::begin(file_of(key));
    if (!file)
    {
        return file;
    }
    // Opening, entries' text and closing are written in that order, the layout canonical_entries
    // checks for, so the file read back can serve as the written form again.
    for (auto const piece : { std::string_view{ R"({"entries":[)" },
                              device != nullptr ? std::string_view{ device->text } : std::string_view{},
                              std::string_view{ "]}" } })
    {
        if (auto written = file->write(piece); !written)
        {
            return Unexpected{ std::move(written.error()) };
        }
    }
    // The write is returned uncommitted; committing it or dropping it is up to the caller.
    return file;
}

IoResult<void> IndexStore::replace_index_entries(std::string_view key, std::vector<IndexEntry> entries)
{
    if (auto set = set_index_entries(key, std::move(entries)); !set)
    {
        return set;
    }
    return save_device_index(key);
}

IoResult<void> IndexStore::set_index_entries(std::string_view key, std::vector<IndexEntry> entries)
{
    if (!is_usable_key(key))
    {
        return Unexpected{ unusable_key(key) };
    }
    if (auto const it = cache_.find(key); it != cache_.end())
    {
        // The unsaved entries and the change count survive the replacement. The fresh Device
        // starts with a stale table and no written form, so the next save writes the whole list
        // anew.
        auto unsaved = std::move(it->second.unsaved);
        auto const changes = it->second.changes;
        it->second = Device{ std::move(entries) };
        it->second.unsaved = std::move(unsaved);
        it->second.changes = changes + 1;
    }
    else
    {
        // A new key starts at change count 0 with no unsaved entries.
        cache_.emplace(std::string{ key }, Device{ std::move(entries) });
    }
    return {};
}

std::vector<std::string> list_index_devices(std::filesystem::path const& index_dir)
{
    auto keys = std::vector<std::string>{};
    auto ec = std::error_code{};
    // The error_code overloads keep this from throwing: a missing or unreadable folder gives an
    // empty list, and an error while iterating ends the walk with the keys found so far.
    auto it = std::filesystem::directory_iterator{ index_dir, ec };
    if (ec)
    {
        return keys;
    }
    for (auto const end = std::filesystem::directory_iterator{}; it != end; it.increment(ec))
    {
        if (ec)
        {
            break;
        }
        auto const name = it->path().filename().string();
        if (!unicode::is_valid_utf8(name) || !name.ends_with(FILE_SUFFIX))
        {
            continue;
        }
        // Example: "abc.json" gives "abc", while ".json" gives an empty stem that is_usable_key
        // refuses.
        auto stem = name.substr(0, name.size() - FILE_SUFFIX.size());
        if (is_usable_key(stem))
        {
            keys.push_back(std::move(stem));
        }
    }
    return keys;
}

} // namespace tessaron
