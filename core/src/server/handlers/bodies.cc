/*
 * Turns the API's JSON bodies into records and back. Each parser hands a field table to
 * json::read_record, which returns the values in table order, and then picks them out by index.
 * Each to_json overload builds a json::Value object key by key and dumps it compactly, leaving out
 * optional members that are empty or false. The reader's errors pass through unchanged, and
 * api_error_bad_json turns them into a 400.
 */
#include "server/handlers/bodies.h"

#include "json.h"

#include <array>

#include <fmt/format.h>

namespace tessaron::server
{

namespace
{

using json::FieldType;
using json::RecordField;

// The order here fixes the indexes that parse_pair_request reads: v[0] is "v", v[1] is "token" and
// v[2] is "device_name". None of the three is optional.
constexpr auto PAIR_FIELDS = std::array{
    RecordField{ .key = "v", .type = FieldType::U32 },
    RecordField{ .key = "token", .type = FieldType::String },
    RecordField{ .key = "device_name", .type = FieldType::String },
};

// The optional fields come last, so an array body can leave them off at its end.
// parse_upload_request reads them as v[3] to v[5] through optional_text.
constexpr auto UPLOAD_FIELDS = std::array{
    RecordField{ .key = "name", .type = FieldType::String },
    RecordField{ .key = "size", .type = FieldType::U64 },
    RecordField{ .key = "hash", .type = FieldType::String },
    RecordField{ .key = "capture_time", .type = FieldType::String, .optional = true },
    RecordField{ .key = "mime", .type = FieldType::String, .optional = true },
    RecordField{ .key = "album", .type = FieldType::String, .optional = true },
};

std::optional<std::string> optional_text(json::Value const& value)
{
    // An absent or null field arrives here as a null value and becomes no text, so a body with
    // "album": null and a body with no "album" give the same record.
    if (value.is_null())
    {
        return std::nullopt;
    }
    return value.get<std::string>();
}

} // namespace

IoResult<PairRequest> parse_pair_request(std::string_view body)
{
    auto const values = json::read_record(body, "struct PairRequest", PAIR_FIELDS);
    if (!values)
    {
        // The reader's error goes back unchanged, so its kind and its text ending in line and
        // column reach api_error_bad_json.
        return Unexpected{ values.error() };
    }
    auto const& v = *values;
    return PairRequest{
        .v = v[0].get<std::uint32_t>(),
        .token = v[1].get<std::string>(),
        .device_name = v[2].get<std::string>(),
    };
}

IoResult<UploadRequest> parse_upload_request(std::string_view body)
{
    auto const values = json::read_record(body, "struct UploadRequest", UPLOAD_FIELDS);
    if (!values)
    {
        return Unexpected{ values.error() };
    }
    auto const& v = *values;
    return UploadRequest{
        .name = v[0].get<std::string>(),
        .size = v[1].get<std::uint64_t>(),
        .hash = v[2].get<std::string>(),
        .capture_time = optional_text(v[3]),
        .mime = optional_text(v[4]),
        .album = optional_text(v[5]),
    };
}

ApiError api_error_bad_json(IoError const& error)
{
    return api_error("bad_request", 400, fmt::format("Ungültiges JSON: {}", error.text));
}

IoResult<std::string> to_json(PairResponse const& record)
{
    auto value = json::Value::object();
    value["device_name"] = record.device_name;
    value["server_name"] = record.server_name;
    return json::dump_compact(value);
}

IoResult<std::string> to_json(InfoResponse const& record)
{
    auto value = json::Value::object();
    value["v"] = record.v;
    value["server_name"] = record.server_name;
    value["free_space_bytes"] = record.free_space_bytes;
    return json::dump_compact(value);
}

IoResult<std::string> to_json(ManifestEntry const& record)
{
    auto value = json::Value::object();
    value["name"] = record.name;
    value["size"] = record.size;
    value["hash"] = record.hash;
    return json::dump_compact(value);
}

IoResult<std::string> to_json(UploadResponse const& record)
{
    auto value = json::Value::object();
    // Each member goes in only when set. For example, a record with only duplicate set gives
    // {"duplicate":true}.
    if (record.upload_id)
    {
        value["upload_id"] = *record.upload_id;
    }
    if (record.offset)
    {
        value["offset"] = *record.offset;
    }
    if (record.duplicate)
    {
        value["duplicate"] = true;
    }
    return json::dump_compact(value);
}

IoResult<std::string> to_json(UploadStatusResponse const& record)
{
    auto value = json::Value::object();
    value["offset"] = record.offset;
    value["size"] = record.size;
    return json::dump_compact(value);
}

IoResult<std::string> to_json(StoreResponse const& record)
{
    auto value = json::Value::object();
    // "stored" is always written, even when it is false.
    value["stored"] = record.stored;
    if (record.duplicate)
    {
        value["duplicate"] = true;
    }
    return json::dump_compact(value);
}

} // namespace tessaron::server
