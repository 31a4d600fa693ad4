#pragma once

// The upload routes: announcing a file (POST /uploads), asking how much of it the PC holds
// (GET /uploads/{upload_id}) and streaming its bytes (PATCH /uploads/{upload_id}).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/api_error.h"
#include "server/handlers/handlers.h"
#include "server/http.h"

namespace tessaron::server
{

inline constexpr std::string_view HANDLERS_LOG_TARGET = "tessaron_core::server::handlers";

// Bytes of a chunk body that may wait while a write of the bytes before them to the temporary
// file runs on the blocking pool; when that many wait, the request reads on once the write ends.
inline constexpr std::size_t CHUNK_WRITE_BATCH = 1024 * 1024;
// Bytes of a chunk body collected before a write of them is handed to the blocking pool (the
// rest goes when the body ends): fewer, larger writes, each a hop to a pool thread and back.
inline constexpr std::size_t CHUNK_WRITE_START = 256 * 1024;
// A body declared at most this long is written when it ends, in one job that for a whole file
// also verifies and files it: a photo costs one hop for all of that. Larger bodies are written
// as they come, so that many phones sending large files hold little each.
inline constexpr std::size_t CHUNK_WRITE_WHOLE = 1024 * 1024;
// How long received bytes wait for more before they are written anyway: a slow phone's bytes
// reach the file (and the offset it resumes at) soon, not only once a batch has gathered.
inline constexpr std::chrono::milliseconds CHUNK_WRITE_DELAY{ 250 };

// Space that must stay free on the target volume after an announced file (500 MiB).
inline constexpr std::uint64_t FREE_SPACE_RESERVE = 524'288'000;

// Highest percentage reported for a transfer.
inline constexpr std::uint8_t PERCENT_CAP = 100;

// The number in an Upload-Offset value: only tabs and visible ASCII, then, with white space at
// both ends removed, an optional "+" and one or more decimal digits that fit in 64 bits. None for
// anything else ("-5", "", "+", "5a", 2^64).
[[nodiscard]] std::optional<std::uint64_t> parse_upload_offset(std::string_view value);

// The percentage of `bytes` of a file of `size` bytes: 100 for an empty file, else
// bytes * 100 (saturating) / size, rounded down and capped at 100.
[[nodiscard]] std::uint8_t transfer_percent(std::uint64_t bytes, std::uint64_t size);

// Nothing when the announcement can be taken; bad_request "name fehlt" when the name is only white
// space, else bad_request "hash muss ein base64url-kodierter BLAKE3-Hash sein" when the hash is not
// the 43-character base64url text of 32 bytes.
[[nodiscard]] Result<void, ApiError> validate_upload_request(UploadRequest const& request);

// POST /uploads, with the whole body in `request.buffered_body`: 200 {"duplicate":true} for a file
// the device's index holds, 200 {"upload_id","offset"} for an unfinished upload of the same file,
// 201 {"upload_id","offset":0} for a new session with an empty temporary file. Fails with
// bad_request, internal, storage_unavailable or no_space.
[[nodiscard]] net::awaitable<HandlerResult> handle_create_upload(HandlerContext const& ctx, Request& request);

// GET /uploads/{upload_id}: 200 {"offset","size"} for an upload of this device whose temporary
// file can be examined; unknown_upload otherwise. Changes nothing.
[[nodiscard]] net::awaitable<HandlerResult> handle_upload_status(HandlerContext const& ctx, Request& request);

// PATCH /uploads/{upload_id}: appends the streamed body at the offset of the Upload-Offset header
// (which must equal the temporary file's length). 204 with upload-offset while the file is not
// complete (also after a stall of CHUNK_IDLE_TIMEOUT or a broken body); once it is, the hash is
// verified and the file filed: 201 {"stored":true[,"duplicate":true]}. Fails with bad_request,
// unknown_upload, busy, not_paired, offset_mismatch, storage_unavailable, internal or
// hash_mismatch; a failure while the body is read leaves the file at its start offset.
[[nodiscard]] net::awaitable<HandlerResult> handle_upload_chunk(HandlerContext const& ctx, Request& request);

} // namespace tessaron::server
