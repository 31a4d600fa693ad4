#pragma once

#include "result.h"
#include "server/http.h"
#include "storage.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaron::server
{

enum class ApiErrorKind
{
    Plain,
    OffsetMismatch, // carries the server's byte count of the upload in `offset`
};

// The one error of every handler: rendered as {"error": code, "message": message} (plus "offset"
// for offset_mismatch) with its status.
struct ApiError
{
    ApiErrorKind kind = ApiErrorKind::Plain;
    std::uint64_t offset = 0; // only for OffsetMismatch
    std::string message;
    std::string_view code; // a static snake-case text, one of the codes below
    std::uint16_t status = 500;
};

// An error of any code, for the codes that routes build themselves (bad_request, hash_mismatch, ...).
[[nodiscard]] ApiError api_error(std::string_view code, std::uint16_t status, std::string message);

// 403 not_paired "Dieses Gerät ist mit diesem PC nicht verbunden."
[[nodiscard]] ApiError api_error_not_paired();
// 403 bad_token
[[nodiscard]] ApiError api_error_bad_token();
// 404 not_found "Unbekannter Endpunkt."
[[nodiscard]] ApiError api_error_not_found();
// 404 unknown_upload
[[nodiscard]] ApiError api_error_unknown_upload();
// 409 busy
[[nodiscard]] ApiError api_error_busy();
// 507 no_space
[[nodiscard]] ApiError api_error_no_space();
// 409 offset_mismatch "Server ist bei Offset {offset}.", carrying the offset
[[nodiscard]] ApiError api_error_offset_mismatch(std::uint64_t offset);
// 500 storage_unavailable "Zielordner nicht beschreibbar: {text}"
[[nodiscard]] ApiError api_error_storage_unavailable(std::string_view text);
// 500 internal with the I/O error's own text
[[nodiscard]] ApiError api_error_internal(IoError const& error);
// TargetUnavailable: storage_unavailable with the failure's text; Io: internal with the I/O
// error's own text (not the storage error's "io error: ..." form).
[[nodiscard]] ApiError api_error_from(StorageError const& error);

// The compact JSON body: "error", "message" and, for offset_mismatch only, "offset".
[[nodiscard]] std::string api_error_body(ApiError const& error);
// The error's status, content-type "application/json", the body above.
[[nodiscard]] Response api_error_into_response(ApiError const& error);

} // namespace tessaron::server
