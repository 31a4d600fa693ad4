// (merged into storage.h once the name functions land)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capture_date.h"
#include "config.h"
#include "result.h"

namespace tessaron
{

// The target folder and its date-folder layout, fixed for the life of a server.
struct StorageRoot
{
    std::filesystem::path target_dir;
    FolderLayout folder_layout = FolderLayout::Month;
};

inline constexpr std::string_view TEMP_DIR_NAME = ".tessaron-tmp";
inline constexpr std::string_view PROBE_FILE_NAME = ".write-probe";
inline constexpr int MAX_PLACE_CANDIDATES = 10000;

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
[[nodiscard]] std::filesystem::path device_folder(StorageRoot const& root, std::string_view device_folder_name,
                                                  std::optional<std::string> const& album);

// "YYYY/YYYY-MM" or "YYYY/YYYY-MM-DD", relative.
[[nodiscard]] std::filesystem::path date_folder(StorageRoot const& root, CaptureDate const& date);

// target / ".tessaron-tmp" / upload id
[[nodiscard]] std::filesystem::path temp_path(StorageRoot const& root, std::string_view upload_id);

// Creates the temporary folder and writes and removes a probe file in it; TargetUnavailable
// with the temporary folder's path when either fails.
[[nodiscard]] Result<void, StorageError> write_probe(StorageRoot const& root);

// Bytes available to this user on the volume of the target folder (or of its nearest existing
// ancestor when it does not exist yet).
[[nodiscard]] Result<std::uint64_t, StorageError> free_space(StorageRoot const& root);

// Moves `source` into `folder` under `name`, or under the first free collision name; never
// replaces a file. A file of that name with the expected hash is the file already stored: the
// outcome is a duplicate, and a source from the temporary folder is removed.
[[nodiscard]] Result<PlaceOutcome, StorageError> place_file(std::filesystem::path const& source,
                                                            std::filesystem::path const& folder, std::string_view name,
                                                            std::string_view expected_hash);

// Files a finished upload: sanitised name, capture date (EXIF, announced time, today), device
// and album folder, date folder, then place_file.
[[nodiscard]] Result<StoreOutcome, StorageError> store_upload(StorageRoot const& root,
                                                              std::filesystem::path const& temp_file,
                                                              std::string_view device_folder_name, std::string_view name,
                                                              std::string_view expected_hash,
                                                              std::optional<std::string> const& capture_time,
                                                              std::optional<std::string> const& album);

// Today's date in the local time zone (UTC when the offset cannot be determined).
[[nodiscard]] CaptureDate local_today();

} // namespace tessaron
