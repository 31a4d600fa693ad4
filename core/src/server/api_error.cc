/*
 * Builds the ApiError values that the handlers return and turns them into HTTP responses. Each
 * named constructor passes a fixed snake-case code, a status and a German message through
 * api_error. api_error_body renders the error as compact JSON, and api_error_into_response pairs
 * that body with the error's status.
 */
#include "server/api_error.h"

#include "json.h"

#include <fmt/format.h>

namespace tessaron::server
{

ApiError api_error(std::string_view code, std::uint16_t status, std::string message)
{
    // The code is held as a string_view, not copied, so it has to outlive the error; every caller
    // here passes a literal.
    return ApiError { .kind = ApiErrorKind::Plain,
                      .offset = 0,
                      .message = std::move(message),
                      .code = code,
                      .status = status };
}

ApiError api_error_not_paired()
{
    return api_error("not_paired", 403, "Dieses Gerät ist mit diesem PC nicht verbunden.");
}

ApiError api_error_bad_token()
{
    return api_error("bad_token", 403, "Pairing-Code unbekannt, abgelaufen oder bereits verwendet.");
}

ApiError api_error_not_found()
{
    return api_error("not_found", 404, "Unbekannter Endpunkt.");
}

ApiError api_error_unknown_upload()
{
    return api_error("unknown_upload", 404, "Unbekannte Upload-Session.");
}

ApiError api_error_busy()
{
    return api_error("busy", 409, "Für diese Upload-Session läuft bereits eine Übertragung.");
}

ApiError api_error_no_space()
{
    return api_error("no_space", 507, "Auf dem PC ist nicht genug freier Speicherplatz.");
}

ApiError api_error_offset_mismatch(std::uint64_t offset)
{
    auto error = api_error("offset_mismatch", 409, fmt::format("Server ist bei Offset {}.", offset));
    // Only this kind makes api_error_body add the offset field, so a plain api_error with the same
    // code would render without it.
    error.kind = ApiErrorKind::OffsetMismatch;
    error.offset = offset;
    return error;
}

ApiError api_error_storage_unavailable(std::string_view text)
{
    return api_error("storage_unavailable", 500, fmt::format("Zielordner nicht beschreibbar: {}", text));
}

// The message is the I/O error's own text as it stands, for example the OS message of a failed
// call.
ApiError api_error_internal(IoError const& error)
{
    return api_error("internal", 500, error.text);
}

ApiError api_error_from(StorageError const& error)
{
    // Any other kind goes to internal with the nested I/O error's text; the detail is read only in
    // this case.
    if (error.kind == StorageErrorKind::TargetUnavailable)
    {
        return api_error_storage_unavailable(error.detail);
    }
    return api_error_internal(error.io);
}

std::string api_error_body(ApiError const& error)
{
    auto value = json::Value::object();
    value["error"] = std::string { error.code };
    value["message"] = error.message;
    if (error.kind == ApiErrorKind::OffsetMismatch)
    {
        value["offset"] = error.offset;
    }
    if (auto text = json::dump_compact(value))
    {
        return std::move(*text);
    }
    // Only a message that is not valid UTF-8 (an OS text in a legacy encoding) lands here; its
    // bytes are replaced so that the phone still gets a readable body.
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Response api_error_into_response(ApiError const& error)
{
    return Response::json(error.status, api_error_body(error));
}

} // namespace tessaron::server
