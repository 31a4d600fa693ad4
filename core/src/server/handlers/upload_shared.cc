/*
 * Helpers the upload handlers share: reading a request's client fingerprint and upload id, turning
 * failures into API errors, measuring a temporary file, and recording an upload that has been
 * filed. record_stored writes the index entry first and gives up the session only once that entry
 * is written. record_filed_upload finds the placed file below the device's folder and then records
 * it through record_stored.
 */
#include "server/handlers/upload_shared.h"

#include <utility>

#include <fmt/format.h>

#include "devices.h"
#include "files.h"
#include "index.h"
#include "logging.h"
#include "server/handlers/upload_routes.h"
#include "storage.h"

namespace tessaron::server
{

namespace fs = std::filesystem;

ApiError bad_request(std::string message)
{
    return api_error("bad_request", 400, std::move(message));
}

std::string fingerprint_of(Request const& request)
{
    // A request without a fingerprint gives an empty string rather than a failure, and the caller
    // goes on with that value.
    return request.fingerprint ? request.fingerprint->value : std::string{};
}

std::string upload_id_of(Request const& request)
{
    // A route without an upload_id parameter gives an empty id.
    return std::string{ request.param("upload_id").value_or("") };
}

ApiError job_failed(JobFailure const& failure)
{
    return api_error("internal", 500, failure.text);
}

IoResult<std::uint64_t> file_length(fs::path const& path)
{
    // Links are refused: a link in the temporary file's place, or in its folder's, gives an error
    // instead of the length of whatever it points to.
    return regular_file_length(path, Links::Refuse);
}

std::string temp_file_error(fs::path const& path, IoError const& error)
{
    return fmt::format("{}: {}", path.string(), error.text);
}

IoResult<void> record_stored(ServerState& state, std::string const& fingerprint, UploadSession const& session,
                             fs::path const& stored_path)
{
    // The index entry takes the name, size, hash, capture time and album announced for the
    // session, plus the path it was filed under.
    auto recorded = record_stored_file(state, fingerprint, IndexEntry{ .name = session.name,
                                                                       .size = session.size,
                                                                       .hash = session.hash,
                                                                       .stored_path = stored_path.string(),
                                                                       .capture_time = session.capture_time,
                                                                       .album = session.album });
    // On failure the session is kept, so a later status or chunk request can still find the filed
    // file and record it.
    if (!recorded)
    {
        return recorded;
    }
    // The session is dropped only after the entry is written; in the other order, a failed index
    // write would lose both the session and the record.
    drop_upload_session(state, session.id);
    return {};
}

IoResult<bool> record_filed_upload(ServerState& state, std::string const& fingerprint, UploadSession const& session)
{
    auto const device = find_device(state, fingerprint);
    // An unknown device or an unusable folder name counts as "not found" (false), not as an error.
    if (!device || !is_usable_folder_name(device->folder_name))
    {
        return false;
    }
    auto const base = device_folder(state.storage_root, device->folder_name, session.album);
    // The search uses the name after sanitize_component with FILE_NAME_LIMIT, and a candidate must
    // also match the announced size and hash.
    auto const found =
        PlacedFiles{ base }.find(sanitize_component(session.name, FILE_NAME_LIMIT), session.size, session.hash);
    if (!found)
    {
        return false;
    }
    if (auto recorded = record_stored(state, fingerprint, session, *found); !recorded)
    {
        // The index error is passed on and the session stays.
        return Unexpected{ recorded.error() };
    }
    log::info(HANDLERS_LOG_TARGET, "filed upload recorded",
              { log::field("id", session.id), log::quoted("name", session.name),
                log::quoted("path", found->string()) });
    return true;
}

} // namespace tessaron::server
