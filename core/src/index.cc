#include "index.h"

#include "config.h"
#include "files.h"
#include "json.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <functional>
#include <utility>

namespace tessaron
{

namespace
{

constexpr std::string_view FILE_SUFFIX = ".json";

// The key becomes a file name in the index folder, so it must not name another folder or escape
// this one.
bool is_usable_key(std::string_view key)
{
    return !key.empty() && key != "." && key != ".." &&
           key.find_first_of(std::string_view{ "/\\\0", 3 }) == std::string_view::npos;
}

IoError unusable_key(std::string_view key)
{
    auto const shown = json::Value(std::string{ key }).dump(-1, ' ', false, json::Value::error_handler_t::replace);
    return IoError{ IoErrorKind::InvalidInput, fmt::format("device key is not a valid file name: {}", shown), {} };
}

bool is_valid_utf8(std::string_view text)
{
    auto i = std::size_t{ 0 };
    while (i < text.size())
    {
        auto const lead = static_cast<unsigned char>(text[i]);
        auto length = std::size_t{ 0 };
        auto code = std::uint32_t{ 0 };
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        if (lead >= 0xc2 && lead <= 0xdf)
        {
            length = 2;
            code = lead & 0x1fu;
        }
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            length = 3;
            code = lead & 0x0fu;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            length = 4;
            code = lead & 0x07u;
        }
        else
        {
            return false;
        }
        if (text.size() - i < length)
        {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k)
        {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0u) != 0x80u)
            {
                return false;
            }
            code = (code << 6) | (next & 0x3fu);
        }
        auto const overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        auto const surrogate = code >= 0xd800 && code <= 0xdfff;
        if (overlong || surrogate || code > 0x10ffff)
        {
            return false;
        }
        i += length;
    }
    return true;
}

constexpr auto ENTRY_FIELDS = std::array{
    json::RecordField{ .key = "name" },
    json::RecordField{ .key = "size", .type = json::FieldType::U64 },
    json::RecordField{ .key = "hash" },
    json::RecordField{ .key = "stored_path" },
    json::RecordField{ .key = "capture_time", .optional = true },
    json::RecordField{ .key = "album", .optional = true },
};
constexpr auto ENTRY_SCHEMA = json::RecordSchema{ .name = "struct IndexEntry", .fields = ENTRY_FIELDS };
constexpr auto INDEX_FIELDS = std::array{
    json::RecordField{ .key = "entries",
                       .type = json::FieldType::Records,
                       .optional = true,
                       .null_is_none = false,
                       .element = &ENTRY_SCHEMA },
};
constexpr auto INDEX_SCHEMA = json::RecordSchema{ .name = "struct DeviceIndex", .fields = INDEX_FIELDS };

json::Value entry_value(IndexEntry const& entry)
{
    auto v = json::Value::object();
    v["name"] = entry.name;
    v["size"] = entry.size;
    v["hash"] = entry.hash;
    v["stored_path"] = entry.stored_path.string();
    if (entry.capture_time)
    {
        v["capture_time"] = *entry.capture_time;
    }
    if (entry.album)
    {
        v["album"] = *entry.album;
    }
    return v;
}

bool same_file(IndexEntry const& entry, std::string_view name, std::uint64_t size, std::string_view hash)
{
    return entry.name == name && entry.size == size && entry.hash == hash;
}

std::size_t lookup_key(std::string_view name, std::uint64_t size, std::string_view hash)
{
    auto const h = std::hash<std::string_view>{};
    auto key = h(name);
    key ^= std::hash<std::uint64_t>{}(size) + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2);
    key ^= h(hash) + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2);
    return key;
}

} // namespace

IoResult<DeviceIndex> parse_device_index(std::string_view text)
{
    auto const parsed = json::read_state_record(text, INDEX_SCHEMA);
    if (!parsed)
    {
        return Unexpected{ parsed.error() };
    }
    auto index = DeviceIndex{};
    auto const& entries = (*parsed)["entries"];
    if (entries.is_array())
    {
        index.entries.reserve(entries.size());
        for (auto const& e : entries)
        {
            index.entries.push_back(IndexEntry{
                .name = e["name"].get<std::string>(),
                .size = e["size"].get<std::uint64_t>(),
                .hash = e["hash"].get<std::string>(),
                .stored_path = std::filesystem::path{ e["stored_path"].get<std::string>() },
                .capture_time = json::optional_text(e["capture_time"]),
                .album = json::optional_text(e["album"]),
            });
        }
    }
    return index;
}

IoResult<std::string> device_index_text(DeviceIndex const& index)
{
    auto entries = json::Value::array();
    for (auto const& entry : index.entries)
    {
        entries.push_back(entry_value(entry));
    }
    auto v = json::Value::object();
    v["entries"] = std::move(entries);
    return json::dump_compact(v);
}

IndexStore::IndexStore(std::filesystem::path index_dir) : index_dir_{ std::move(index_dir) } {}

std::filesystem::path IndexStore::file_of(std::string_view key) const
{
    return index_dir_ / fmt::format("{}{}", key, FILE_SUFFIX);
}

IoResult<IndexStore::Device*> IndexStore::cached_device(std::string_view key)
{
    if (auto const it = cache_.find(key); it != cache_.end())
    {
        return &it->second;
    }
    if (!is_usable_key(key))
    {
        return Unexpected{ unusable_key(key) };
    }
    auto entries = std::vector<IndexEntry>{};
    auto bytes = read_file(file_of(key));
    if (bytes)
    {
        auto index = parse_device_index(*bytes);
        if (!index)
        {
            return Unexpected{ std::move(index.error()) };
        }
        entries = std::move(index->entries);
    }
    else if (!is_not_found(bytes.error()))
    {
        return Unexpected{ std::move(bytes.error()) };
    }
    auto const [it, inserted] = cache_.emplace(std::string{ key }, Device{ std::move(entries) });
    return &it->second;
}

std::optional<std::size_t> IndexStore::position_of(Device& device, std::string_view name, std::uint64_t size,
                                                   std::string_view hash)
{
    if (!device.positions_valid)
    {
        device.positions.clear();
        device.positions.reserve(device.entries.size());
        for (auto i = std::size_t{ 0 }; i < device.entries.size(); ++i)
        {
            auto const& e = device.entries[i];
            device.positions.emplace(lookup_key(e.name, e.size, e.hash), i);
        }
        device.positions_valid = true;
    }
    auto found = std::optional<std::size_t>{};
    auto const [begin, end] = device.positions.equal_range(lookup_key(name, size, hash));
    for (auto it = begin; it != end; ++it)
    {
        if (same_file(device.entries[it->second], name, size, hash) && (!found || it->second < *found))
        {
            found = it->second;
        }
    }
    return found;
}

IoResult<std::vector<IndexEntry>*> IndexStore::device_index(std::string_view key)
{
    auto const device = cached_device(key);
    if (!device)
    {
        return Unexpected{ device.error() };
    }
    (*device)->positions_valid = false;
    return &(*device)->entries;
}

IoResult<std::vector<IndexEntry> const*> IndexStore::read_device_index(std::string_view key)
{
    auto const device = cached_device(key);
    if (!device)
    {
        return Unexpected{ device.error() };
    }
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
    return std::optional<IndexEntry>{ (*device)->entries[*position] };
}

IoResult<void> IndexStore::record_index_entry(std::string_view key, IndexEntry entry)
{
    auto const device = cached_device(key);
    if (!device)
    {
        return Unexpected{ device.error() };
    }
    auto& d = **device;
    if (position_of(d, entry.name, entry.size, entry.hash))
    {
        return {};
    }
    auto const lookup = lookup_key(entry.name, entry.size, entry.hash);
    d.entries.push_back(std::move(entry));
    d.positions.emplace(lookup, d.entries.size() - 1);
    return save_device_index(key);
}

IoResult<void> IndexStore::save_device_index(std::string_view key)
{
    if (!is_usable_key(key))
    {
        return Unexpected{ unusable_key(key) };
    }
    auto index = DeviceIndex{};
    if (auto const it = cache_.find(key); it != cache_.end())
    {
        index.entries = it->second.entries;
    }
    if (auto made = create_dirs(index_dir_); !made)
    {
        return made;
    }
    auto const text = device_index_text(index);
    if (!text)
    {
        return Unexpected{ text.error() };
    }
    return write_atomic(file_of(key), *text);
}

IoResult<void> IndexStore::replace_index_entries(std::string_view key, std::vector<IndexEntry> entries)
{
    if (!is_usable_key(key))
    {
        return Unexpected{ unusable_key(key) };
    }
    if (auto const it = cache_.find(key); it != cache_.end())
    {
        it->second = Device{ std::move(entries) };
    }
    else
    {
        cache_.emplace(std::string{ key }, Device{ std::move(entries) });
    }
    return save_device_index(key);
}

std::vector<std::string> list_index_devices(std::filesystem::path const& index_dir)
{
    auto keys = std::vector<std::string>{};
    auto ec = std::error_code{};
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
        if (!is_valid_utf8(name) || !name.ends_with(FILE_SUFFIX))
        {
            continue;
        }
        auto stem = name.substr(0, name.size() - FILE_SUFFIX.size());
        if (is_usable_key(stem))
        {
            keys.push_back(std::move(stem));
        }
    }
    return keys;
}

} // namespace tessaron
