/*
 * Handles the request that announces an upload and decides whether the phone may skip the file,
 * resume an existing session or start a new one. The coroutine handler parses the buffered JSON
 * body and moves all disk and index work onto the blocking pool, where create_upload runs.
 * create_upload keeps a fixed order: validation, name sanitizing, index lookup, write probe,
 * resumable session, free space, new session, then an empty temporary file. Along the way it sets
 * or clears the status error in the shared ServerState.
 */
#include "server/handlers/upload_routes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "files.h"
#include "hash.h"
#include "index.h"
#include "logging.h"
#include "server/handlers/bodies.h"
#include "server/handlers/upload_shared.h"
#include "server/runtime.h"
#include "status.h"
#include "storage.h"
#include "unicode.h"

namespace tessaron::server
{

namespace
{

// Everything after the body was read: index, write probe, sessions, free space, temporary file.
// Blocking; runs on the pool.
HandlerResult create_upload(ServerState& state, std::string const& fingerprint, UploadRequest request)
{
    // The raw name is checked before sanitizing, so a name that is empty or only white space is
    // refused with a 400 here.
    if (auto valid = validate_upload_request(request); !valid)
    {
        return Unexpected{ valid.error() };
    }
    // From here on only the safe name is used: for the duplicate check, the sessions and the log.
    request.name = sanitize_component(request.name, FILE_NAME_LIMIT);

    // A failed index lookup is reported as an internal error, not treated as "not stored".
    auto const duplicate = find_stored_file(state, fingerprint, request.name, request.size, request.hash);
    if (!duplicate)
    {
        return Unexpected{ api_error_internal(duplicate.error()) };
    }
    // Shared by the index hit and by a resumable session found already filed. Both answer 200 with
    // duplicate set and no id or offset, after dropping this device's sessions for the same name,
    // size and hash.
    auto const stored = [&]
    {
        // No session of a stored file is resumed again.
        drop_sessions_of_stored_file(state, fingerprint, request.name, request.size, request.hash);
        return json_response(200,
                             UploadResponse{ .upload_id = std::nullopt, .offset = std::nullopt, .duplicate = true });
    };
    if (*duplicate)
    {
        return stored();
    }

    // The storage root must accept writes before any session is looked up or created; a failing
    // probe leaves its text as the status error.
    if (auto probe = write_probe(state.storage_root); !probe)
    {
        state.status.set_error(storage_error_text(probe.error()));
        return Unexpected{ api_error_from(probe.error()) };
    }
    // A passing probe clears an error left by an earlier failure.
    state.status.set_error(std::nullopt);

    auto const resumable = resumable_session(state, fingerprint, request.name, request.size, request.hash);
    if (resumable)
    {
        // The temporary file's length is the offset the phone resumes at.
        auto const length = file_length(temp_path(state.storage_root, resumable->id));
        if (length)
        {
            // The offset is capped at the announced size: a size of 100 with a 120-byte file
            // answers offset 100.
            return json_response(200, UploadResponse{ .upload_id = resumable->id,
                                                      .offset = std::min(*length, resumable->size),
                                                      .duplicate = false });
        }
        // Only a missing temporary file leads to asking whether the session was already filed; any
        // other length error, or a session not yet filed, falls through to dropping it.
        if (is_not_found(length.error()))
        {
            auto const filed = record_filed_upload(state, fingerprint, *resumable);
            if (!filed)
            {
                return Unexpected{ api_error_internal(filed.error()) };
            }
            if (*filed)
            {
                return stored();
            }
        }
        // A session whose temporary file is gone cannot be resumed; a new one replaces it.
        drop_upload_session(state, resumable->id);
    }

    // Failing to read the free space ends the request before any session exists.
    auto const free = state.free_space_of(state.storage_root);
    if (!free)
    {
        return Unexpected{ api_error_from(free.error()) };
    }
    // The reserve is kept back and the subtraction cannot wrap: with free space 500 bytes above
    // the reserve, an announced size of 600 is refused, and below the reserve any nonzero size is.
    auto const available = *free >= FREE_SPACE_RESERVE ? *free - FREE_SPACE_RESERVE : 0;
    if (available < request.size)
    {
        return Unexpected{ api_error_no_space() };
    }

    // The session exists before its temporary file; if the file cannot be made, the session is
    // dropped again below.
    auto const session = new_upload_session(state, fingerprint, request);
    if (!session)
    {
        return Unexpected{ api_error_internal(session.error()) };
    }

    // Always empty, also when a file of that name was left in the temporary folder.
    auto const path = temp_path(state.storage_root, session->id);
    // The file is created and closed at once; chunks reopen it for appending later.
    auto const created = [&]() -> IoResult<void>
    {
        auto file = AppendFile::create(path, Links::Refuse);
        if (!file)
        {
            return Unexpected{ file.error() };
        }
        return file->close();
    }();
    if (!created)
    {
        // Dropping the session first leaves no session whose temporary file is missing.
        drop_upload_session(state, session->id);
        state.status.set_error(temp_file_error(path, created.error()));
        return Unexpected{ api_error_storage_unavailable(created.error().text) };
    }

    log::info(HANDLERS_LOG_TARGET, "upload session created",
              { log::field("id", session->id), log::quoted("name", session->name), log::field("size", session->size) });
    // A new session answers 201 with offset 0.
    return json_response(201, UploadResponse{ .upload_id = session->id, .offset = 0, .duplicate = false });
}

} // namespace

// Both checks refuse with a 400: a name that is blank after trimming, and a hash text that
// is_hash_text rejects.
Result<void, ApiError> validate_upload_request(UploadRequest const& request)
{
    if (unicode::trim_white_space(request.name).empty())
    {
        return Unexpected{ bad_request("name fehlt") };
    }
    if (!is_hash_text(request.hash))
    {
        return Unexpected{ bad_request("hash muss ein base64url-kodierter BLAKE3-Hash sein") };
    }
    return {};
}

net::awaitable<HandlerResult> handle_create_upload(HandlerContext const& ctx, Request& request)
{
    // A request without a buffered body is parsed as an empty string.
    auto const body = std::string_view{ request.buffered_body ? *request.buffered_body : std::string_view{} };
    auto parsed = parse_upload_request(body);
    if (!parsed)
    {
        co_return Unexpected{ api_error_bad_json(parsed.error()) };
    }
    // The job owns copies of the state pointer, the fingerprint and the parsed request, so it no
    // longer depends on ctx or request once on the pool.
    auto state = ctx.state;
    auto job = [state, fingerprint = fingerprint_of(request), upload = std::move(*parsed)]() mutable
    {
        return create_upload(*state, fingerprint, std::move(upload));
    };
    auto creating = run_blocking(ctx.blocking, std::move(job));
    auto created = co_await std::move(creating);
    // A job the pool could not run becomes the error built by job_failed; otherwise
    // create_upload's result is passed on unchanged.
    if (!created)
    {
        co_return Unexpected{ job_failed(created.error()) };
    }
    co_return std::move(*created);
}

} // namespace tessaron::server
