#pragma once

// What the upload routes share: reading a request's device and upload id, the temporary file's
// length, the error texts, and recording a filed upload in the device's index.

#include <cstdint>
#include <filesystem>
#include <string>

#include "result.h"
#include "server/api_error.h"
#include "server/http.h"
#include "server/runtime.h"
#include "server/state.h"
#include "uploads.h"

namespace tessaron::server
{

ApiError bad_request(std::string message);

ApiError job_failed(JobFailure const& failure);

std::string fingerprint_of(Request const& request);

std::string upload_id_of(Request const& request);

// The temporary file's length. The temporary folder lies in the target folder, where others may
// write: a link in the file's place, or in the folder's, is a file that cannot be examined.
IoResult<std::uint64_t> file_length(std::filesystem::path const& path);

// "{path}: {error}", the status text of a temporary file that fails.
std::string temp_file_error(std::filesystem::path const& path, IoError const& error);

// The filed upload goes into the device's index; only then is its session given up.
IoResult<void> record_stored(ServerState& state, std::string const& fingerprint, UploadSession const& session,
                             std::filesystem::path const& stored_path);

// A session whose temporary file is gone may have been filed before its index entry was
// recorded: the process ended between the two, or the index could not be written. The file is
// looked for where filing puts it (below the device's folder, under its name or a collision name,
// with its size and hash), and when it is there it is recorded and the session given up. Whether
// it was found; the index's error when it could not be recorded (the session stays then).
IoResult<bool> record_filed_upload(ServerState& state, std::string const& fingerprint, UploadSession const& session);

} // namespace tessaron::server
