#pragma once

// The JSON bodies of the API: the two request records that the POST routes read whole, and the
// answer records of the routes with their compact JSON forms.

#include "result.h"
#include "server/api_error.h"
#include "server/http.h"
#include "uploads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::server
{

// The body of POST "/pair".
struct PairRequest
{
    std::uint32_t v = 0; // the protocol version the phone speaks
    std::string token;   // the pairing code from the QR code
    std::string device_name;

    bool operator==(PairRequest const&) const = default;
};

// Reads a whole "/pair" body: an object with "v", "token" and "device_name" (other keys ignored)
// or an array of exactly those three values. Fails (kind InvalidData) with the reader's text,
// which ends in " at line L column C".
[[nodiscard]] IoResult<PairRequest> parse_pair_request(std::string_view body);

// Reads a whole "/uploads" body: an object with "name", "size", "hash" and the optional
// "capture_time", "mime", "album" (absent or null: none), or an array of those values in that
// order, the optional ones may be left off at the end. Fails like parse_pair_request.
[[nodiscard]] IoResult<UploadRequest> parse_upload_request(std::string_view body);

// 400 bad_request "Ungültiges JSON: {text}" for a body that the readers refused.
[[nodiscard]] ApiError api_error_bad_json(IoError const& error);

// The answer of POST "/pair".
struct PairResponse
{
    std::string device_name; // the paired device's folder name
    std::string server_name;
};

// The answer of GET "/info".
struct InfoResponse
{
    std::uint32_t v = 1;
    std::string server_name;
    std::uint64_t free_space_bytes = 0;
};

// One line of GET "/manifest".
struct ManifestEntry
{
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
};

// The answer of POST "/uploads".
struct UploadResponse
{
    std::optional<std::string> upload_id; // written only when present
    std::optional<std::uint64_t> offset;  // written only when present
    bool duplicate = false;               // written only when true
};

// The answer of GET "/uploads/{upload_id}".
struct UploadStatusResponse
{
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The answer of the PATCH that completes an upload.
struct StoreResponse
{
    bool stored = false;
    bool duplicate = false; // written only when true
};

// The compact JSON of each record: members in declared order, no white space, UTF-8. Fails (kind
// InvalidData) only when a text is not valid UTF-8.
[[nodiscard]] IoResult<std::string> to_json(PairResponse const& record);
[[nodiscard]] IoResult<std::string> to_json(InfoResponse const& record);
[[nodiscard]] IoResult<std::string> to_json(ManifestEntry const& record);
[[nodiscard]] IoResult<std::string> to_json(UploadResponse const& record);
[[nodiscard]] IoResult<std::string> to_json(UploadStatusResponse const& record);
[[nodiscard]] IoResult<std::string> to_json(StoreResponse const& record);

// The record's JSON with this status and content-type "application/json"; when the record cannot
// be written, a plain-text 500 with the writer's error text.
template <class Record>
[[nodiscard]] Response json_response(std::uint16_t status, Record const& record)
{
    auto body = to_json(record);
    if (!body)
    {
        return Response::text(500, body.error().text);
    }
    return Response::json(status, std::move(*body));
}

} // namespace tessaron::server
