#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaron
{

// Names: what phones send, turned into safe file and folder names.

// Byte limit (UTF-8) of a stored file's name and of an upload session's name.
inline constexpr std::size_t FILE_NAME_LIMIT = 200;
// Byte limit (UTF-8) of a device or album folder name.
inline constexpr std::size_t FOLDER_NAME_LIMIT = 64;

// Names that Windows keeps for devices, matched against the part of a name before its first ".",
// ignoring ASCII case. No others (not COM0, LPT0, CONIN$ or CONOUT$).
inline constexpr std::array<std::string_view, 22> RESERVED_DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// What a name becomes when nothing of it is left.
inline constexpr std::string_view UNNAMED = "unnamed";
// What a device or album folder name becomes when nothing of it is left (or it is "unnamed").
inline constexpr std::string_view UNNAMED_FOLDER = "Gerät";

// A safe file or folder name made from a name that a phone sent: the part after the last "/" or
// "\"; control characters (U+0000-001F, U+007F-009F) dropped; " * : < > ? | each replaced by "_";
// Unicode white space trimmed at both ends; trailing dots and spaces removed; "unnamed" when
// nothing is left; "_" put in front when the part before the first "." is a reserved device name;
// finally cut to `limit` UTF-8 bytes at a character boundary (nothing is trimmed after the cut).
// Bytes that are not well-formed UTF-8 are each replaced by U+FFFD first, so the result is always
// valid UTF-8, never empty, never "." or "..", and holds no separator. A limit below 8 bytes is
// raised to 8 so that a cut can never leave a bare "." or "..".
[[nodiscard]] std::string sanitize_component(std::string_view name, std::size_t limit);

// A safe folder name for a device or album: inner runs of Unicode white space become one space
// and white space at the ends goes; then sanitize_component with FOLDER_NAME_LIMIT; "Gerät"
// instead of "unnamed".
[[nodiscard]] std::string sanitize_folder_name(std::string_view name);

// The n-th alternative (n >= 2) for a name that is taken: "IMG_1 (2).jpg", "a.tar (2).gz",
// "README (2)", ".env (2)". A "." at the very start does not begin an extension. Not cut to any limit.
[[nodiscard]] std::string collision_name(std::string_view name, std::uint32_t n);

} // namespace tessaron
