/*
 * Keeps the list of paired phones in memory and in paired_devices.json. A DeviceRegistry is loaded
 * once, and pair_device and remove_paired_device change its vector first, then rewrite the whole
 * file through save_paired_devices. Parsing and serialising share the four field keys, which
 * DEVICE_FIELDS lists for the reader. The folder names that reach the registry are filtered on
 * load and made unique on pairing, because the storage joins them to the target folder as they
 * stand.
 */
#include "devices.h"

#include "files.h"
#include "logging.h"
#include "storage.h"
#include "unicode.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tessaron
{

namespace
{

constexpr std::string_view LOG_TARGET = "tessaron_core::devices";

constexpr auto DEVICE_FIELDS = std::array{
    json::RecordField{ .key = "fingerprint" },
    json::RecordField{ .key = "display_name" },
    json::RecordField{ .key = "folder_name" },
    json::RecordField{ .key = "paired_at" },
};
constexpr auto DEVICE_SCHEMA = json::RecordSchema{ .name = "struct PairedDevice", .fields = DEVICE_FIELDS };

// Compares ignoring ASCII case only, so "Phone" and "PHONE" collide, while names that differ in
// non-ASCII case count as distinct.
bool folder_name_taken(std::vector<PairedDevice> const& devices, std::string_view candidate)
{
    return std::any_of(devices.begin(), devices.end(),
                       [&](PairedDevice const& d)
                       { return unicode::equal_ignoring_ascii_case(d.folder_name, candidate); });
}

} // namespace

IoResult<DeviceRegistry> load_paired_devices(std::filesystem::path const& path)
{
    // The path is set even for a missing file, so the first save_paired_devices on the empty
    // registry creates the file there.
    auto registry = DeviceRegistry { .path = path, .devices = {} };
    auto bytes = read_file(path);
    if (!bytes)
    {
        if (is_not_found(bytes.error()))
        {
            return registry;
        }
        return Unexpected { std::move(bytes.error()) };
    }
    // One bad element fails the whole list, so a damaged file surfaces as an error instead of
    // silently losing devices.
    auto devices = parse_paired_devices(*bytes);
    if (!devices)
    {
        return Unexpected { std::move(devices.error()) };
    }
    // The folder name is joined to the target folder as it stands: one that is not a plain
    // folder name ("..", an absolute path, "a/../../x") would file a phone's uploads outside it,
    // so such a device is left out and has to pair again (its index stays, under its key).
    for (auto& device : *devices)
    {
        if (!is_usable_folder_name(device.folder_name))
        {
            log::warn(LOG_TARGET, "dropping paired device with an unusable folder name",
                      { log::field("fingerprint", device.fingerprint), log::quoted("folder_name", device.folder_name) });
            continue;
        }
        registry.devices.push_back(std::move(device));
    }
    return registry;
}

IoResult<std::vector<PairedDevice>> parse_paired_devices(std::string_view bytes)
{
    // The schema makes read_state_list reject elements that lack one of the four keys, so the
    // get<std::string>() calls below only read keys that are there.
    auto const value = json::read_state_list(bytes, DEVICE_SCHEMA);
    if (!value)
    {
        return Unexpected { value.error() };
    }
    auto devices = std::vector<PairedDevice> {};
    devices.reserve(value->size());
    for (auto const& v : *value)
    {
        devices.push_back(PairedDevice {
            .fingerprint = v["fingerprint"].get<std::string>(),
            .display_name = v["display_name"].get<std::string>(),
            .folder_name = v["folder_name"].get<std::string>(),
            .paired_at = v["paired_at"].get<std::string>(),
        });
    }
    return devices;
}

json::Value serialize_paired_device(PairedDevice const& device)
{
    // The keys are assigned in the order of PairedDevice's fields, which is the order the header
    // promises for the JSON object.
    auto value = json::Value::object();
    value["fingerprint"] = device.fingerprint;
    value["display_name"] = device.display_name;
    value["folder_name"] = device.folder_name;
    value["paired_at"] = device.paired_at;
    return value;
}

IoResult<std::string> serialize_paired_devices(std::vector<PairedDevice> const& devices)
{
    auto list = json::Value::array();
    for (auto const& device : devices)
    {
        list.push_back(serialize_paired_device(device));
    }
    return json::dump_pretty(list);
}

IoResult<void> save_paired_devices(DeviceRegistry const& registry)
{
    // A bare file name has an empty parent, and then there is no folder to create.
    if (auto const parent = registry.path.parent_path(); !parent.empty())
    {
        if (auto created = create_dirs(parent); !created)
        {
            return created;
        }
    }
    // Serialising before opening anything means a text that is not UTF-8 fails here, and the old
    // file stays untouched.
    auto const bytes = serialize_paired_devices(registry.devices);
    if (!bytes)
    {
        return Unexpected { bytes.error() };
    }
    return write_atomic(registry.path, *bytes);
}

IoResult<PairedDevice> pair_device(DeviceRegistry& registry, std::string_view fingerprint,
                                   std::string_view device_name, std::function<bool(std::string_view)> const& reserved)
{
    // Looked up before any name is derived, so pairing the same phone twice keeps its first folder
    // and writes nothing.
    if (auto known = find_paired_device(registry, fingerprint))
    {
        return *known;
    }
    auto const base = sanitize_folder_name(device_name);
    auto candidate = base;
    // The suffix is always added to the base and never to the last candidate: with "Pixel" and
    // "pixel-2" taken, the loop tries "Pixel", then "Pixel-2" (taken ignoring case), and stops at
    // "Pixel-3". `reserved` is called only when a function was given.
    for (auto n = 2u; folder_name_taken(registry.devices, candidate) || (reserved && reserved(candidate)); ++n)
    {
        candidate = fmt::format("{}-{}", base, n);
    }
    // A name that is not UTF-8 would make every later save of the list fail, so its bad bytes
    // are replaced like those of the folder name.
    auto device = PairedDevice {
        .fingerprint = std::string { fingerprint },
        .display_name = unicode::trim_white_space(device_name),
        .folder_name = std::move(candidate),
        .paired_at = format_paired_at(std::chrono::system_clock::now()),
    };
    // Pushed before the save, so a failed save still leaves the device in memory, as the header
    // states.
    registry.devices.push_back(device);
    if (auto saved = save_paired_devices(registry); !saved)
    {
        return Unexpected { std::move(saved.error()) };
    }
    return device;
}

std::optional<PairedDevice> find_paired_device(DeviceRegistry const& registry, std::string_view fingerprint)
{
    // Exact byte comparison, unlike folder names; a copy is returned, so later changes to the
    // registry do not reach the caller's value.
    auto const it = std::find_if(registry.devices.begin(), registry.devices.end(),
                                 [&](PairedDevice const& d) { return d.fingerprint == fingerprint; });
    if (it == registry.devices.end())
    {
        return std::nullopt;
    }
    return *it;
}

IoResult<bool> remove_paired_device(DeviceRegistry& registry, std::string_view fingerprint)
{
    // Removes every match; `removed` counts them, and zero means nothing changed and nothing is
    // written.
    auto const removed =
        std::erase_if(registry.devices, [&](PairedDevice const& d) { return d.fingerprint == fingerprint; });
    if (removed == 0)
    {
        return false;
    }
    if (auto saved = save_paired_devices(registry); !saved)
    {
        return Unexpected { std::move(saved.error()) };
    }
    return true;
}

std::string format_paired_at(std::chrono::sys_seconds seconds, std::uint32_t nanoseconds)
{
    using namespace std::chrono;
    // floor rather than truncation keeps `seconds - day` within one day and not negative for times
    // before 1970, so hh_mm_ss gets a plain time of day.
    auto const day = floor<days>(seconds);
    auto const date = year_month_day { day };
    auto const year = static_cast<int>(date.year());
    // The format below pads the year to exactly four digits, which fits only years 0 to 9999.
    if (year < 0 || year > 9999)
    {
        return {};
    }
    auto const clock = hh_mm_ss<std::chrono::seconds> { seconds - day };
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(date.month()),
                           static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                           clock.seconds().count());
    // This guard also matters for the erase below: for an all-zero string, find_last_not_of would
    // return npos, npos + 1 wraps to 0, and the whole string would be erased.
    if (nanoseconds != 0)
    {
        auto digits = fmt::format("{:09}", nanoseconds);
        // Trailing zeros are dropped: 500000000 prints as "500000000" and becomes "5", so the time
        // ends in ".5Z"; 120000 becomes "000120".
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    out += 'Z';
    return out;
}

std::string format_paired_at(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto const seconds = floor<std::chrono::seconds>(time);
    // Flooring to whole seconds keeps the fraction in [0, 1 s), so its nanosecond count is below
    // 1e9 and fits the uint32_t.
    auto const fraction = duration_cast<nanoseconds>(time - seconds);
    return format_paired_at(seconds, static_cast<std::uint32_t>(fraction.count()));
}

} // namespace tessaron
