#pragma once

#include "json.h"
#include "result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron
{

// A phone that may use the server. The fields are also the keys of its JSON forms, in this order.
struct PairedDevice
{
    std::string fingerprint;  // of the phone's client certificate; the device's key
    std::string display_name; // the name the phone sent, Unicode white space trimmed; may be empty
    std::string folder_name;  // its folder in the target folder, unique among the devices ignoring ASCII case
    std::string paired_at;    // RFC 3339 UTC time of pairing, or empty

    bool operator==(PairedDevice const&) const = default;
};

// The paired devices in pairing order, and the paired_devices.json they are saved to.
// At most one device per fingerprint.
struct DeviceRegistry
{
    std::filesystem::path path;
    std::vector<PairedDevice> devices;
};

// Reads paired_devices.json: a missing file is an empty registry; other read errors unchanged;
// content that does not parse (any bad element) as an error of kind InvalidData. A device whose
// folder name is no plain folder name (is_usable_folder_name) is left out with a WARN.
[[nodiscard]] IoResult<DeviceRegistry> load_paired_devices(std::filesystem::path const& path);

// The devices in paired_devices.json's bytes: an array of objects with all four keys.
[[nodiscard]] IoResult<std::vector<PairedDevice>> parse_paired_devices(std::string_view bytes);

// paired_devices.json's form: indented by two spaces, "[]" when empty, no line break at the end.
// Fails (InvalidData) only when a text is not valid UTF-8.
[[nodiscard]] IoResult<std::string> serialize_paired_devices(std::vector<PairedDevice> const& devices);

// The record as a JSON object with its four keys in order (the desktop's device list).
[[nodiscard]] json::Value serialize_paired_device(PairedDevice const& device);

// Creates the file's folder when missing and writes the whole list through write_atomic.
[[nodiscard]] IoResult<void> save_paired_devices(DeviceRegistry const& registry);

// Pairs a phone and returns a copy of its record. A known fingerprint returns its old record
// unchanged and writes nothing. A new device gets the sanitised device name as folder name,
// with "-2", "-3", ... appended until no device has it (ignoring ASCII case) and `reserved`, when
// given, is false for it (the folders the storage keeps for itself), and is saved at once. When
// the save fails, the error is returned but the device stays in memory.
[[nodiscard]] IoResult<PairedDevice> pair_device(DeviceRegistry& registry, std::string_view fingerprint,
                                                 std::string_view device_name,
                                                 std::function<bool(std::string_view)> const& reserved = {});

// The device with exactly this fingerprint, if paired.
[[nodiscard]] std::optional<PairedDevice> find_paired_device(DeviceRegistry const& registry,
                                                             std::string_view fingerprint);

// Removes the device with this fingerprint and saves the list: false (nothing written) when none
// matched. When the save fails, the error is returned but the device is already gone from memory.
[[nodiscard]] IoResult<bool> remove_paired_device(DeviceRegistry& registry, std::string_view fingerprint);

// The UTC time as "2026-02-26T14:03:07Z", with "." and the nanoseconds (trailing zeros removed)
// before the "Z" when the sub-second part is not zero; empty for a year outside 0 to 9999.
[[nodiscard]] std::string format_paired_at(std::chrono::system_clock::time_point time);
// The same for whole seconds and a sub-second part in nanoseconds (below 1e9).
[[nodiscard]] std::string format_paired_at(std::chrono::sys_seconds seconds, std::uint32_t nanoseconds);

} // namespace tessaron
