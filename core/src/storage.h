#pragma once

#include "capture_date.h"
#include "config.h"
#include "result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Layout and placement: where a received file goes, and moving it there.

// The target folder and its date-folder layout, fixed for the life of a server.
struct StorageRoot
{
    std::filesystem::path target_dir;
    FolderLayout folder_layout = FolderLayout::Month;
};

inline constexpr std::string_view TEMP_DIR_NAME = ".tessaron-tmp";
inline constexpr std::string_view PROBE_FILE_NAME = ".write-probe";
// Names tried by place_file: the name itself, then collision numbers 2 to 10000.
inline constexpr std::uint32_t MAX_PLACE_CANDIDATES = 10000;

enum class StorageErrorKind
{
    TargetUnavailable,
    Io,
};

struct StorageError
{
    StorageErrorKind kind = StorageErrorKind::Io;
    std::string detail; // "{folder}: {io text}" for TargetUnavailable, the I/O error's text for Io
    IoError io;
};

// "target folder not available: {detail}" or "io error: {detail}"
[[nodiscard]] std::string storage_error_text(StorageError const& error);

struct PlaceOutcome
{
    std::filesystem::path path;
    bool duplicate = false;
};

struct StoreOutcome
{
    std::filesystem::path path;
    bool duplicate = false;
    DateSource date_source = DateSource::Received;
};

// target / device folder name [/ album folder]; an album whose folder name is "Gerät" adds nothing.
[[nodiscard]] std::filesystem::path device_folder(StorageRoot const& root,
                                                  std::string_view device_folder_name,
                                                  std::optional<std::string> const& album);

// "YYYY/YYYY-MM" or "YYYY/YYYY-MM-DD", relative.
[[nodiscard]] std::filesystem::path date_folder(StorageRoot const& root, CaptureDate const& date);

// target / ".tessaron-tmp" / upload id
[[nodiscard]] std::filesystem::path temp_path(StorageRoot const& root, std::string_view upload_id);

// Whether a device folder of that name would be the temporary folder: the same name ignoring
// ASCII case (as case-insensitive file systems compare it), or a name that the target folder's
// file system resolves to the temporary folder itself.
[[nodiscard]] bool is_temp_folder(StorageRoot const& root, std::string_view folder_name);

// Creates the temporary folder and writes and removes a probe file in it; TargetUnavailable
// with the temporary folder's path when either fails.
[[nodiscard]] Result<void, StorageError> write_probe(StorageRoot const& root);

// Bytes available to this user on the volume of the target folder (or of its nearest existing
// ancestor when it does not exist yet).
[[nodiscard]] Result<std::uint64_t, StorageError> free_space(StorageRoot const& root);

// Moves `source` into `folder` under `name`, or under the first free collision name; never
// replaces anything. A name that exists in any form (a file, a folder, a link, also one that leads
// nowhere) is taken; a file of its own under that name with the expected hash is the file already
// stored: the outcome is a duplicate, and a source from the temporary folder is removed.
[[nodiscard]] Result<PlaceOutcome, StorageError> place_file(std::filesystem::path const& source,
                                                            std::filesystem::path const& folder,
                                                            std::string_view name,
                                                            std::string_view expected_hash);

// The files that place_file may have put below `base` (a device folder, or a device's album
// folder) under either layout: the regular files of base / year / date folder, by name. Listed
// once; links and other kinds of entries are left out.
class PlacedFiles
{
public:
    explicit PlacedFiles(std::filesystem::path const& base);

    // The first file named `name` or one of its collision names ("name (2)", ...) that has `size`
    // bytes and the hash text `hash` and that `skip` does not refuse; none when there is none.
    // Only files of the right name and size are hashed.
    [[nodiscard]] std::optional<std::filesystem::path>
    find(std::string_view name, std::uint64_t size, std::string_view hash,
         std::function<bool(std::filesystem::path const&)> const& skip = {}) const;

private:
    std::map<std::string, std::vector<std::filesystem::path>, std::less<>> by_name_;
};

// Whether a device's folder name from the device list can be used as it stands: one plain
// folder name inside the target folder. Refused: an empty name, "." and "..", and any name that
// holds a separator ("/" or "\\"), a control character or one of " * : < > ? |, which no
// sanitised name holds (so neither an absolute path nor a step up can be one).
[[nodiscard]] bool is_usable_folder_name(std::string_view folder_name);

// Files a finished upload: sanitised name, capture date (EXIF, announced time, today), device
// and album folder, date folder, then place_file. A device folder that is the temporary folder
// (is_temp_folder) fails with Io and leaves the temporary file where it is.
[[nodiscard]] Result<StoreOutcome, StorageError>
store_upload(StorageRoot const& root, std::filesystem::path const& temp_file,
             std::string_view device_folder_name, std::string_view name, std::string_view expected_hash,
             std::optional<std::string> const& capture_time, std::optional<std::string> const& album);

} // namespace tessaron
