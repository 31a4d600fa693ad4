/*
 * Serves the upload routes: announcing an upload, querying its offset and sending its bytes. Each
 * handler is a coroutine that moves disk and index work onto the blocking pool with run_blocking
 * and turns a thrown job into a 500. An upload's bytes live in a temporary file under storage_root
 * named by the upload id, and that file's length is the offset the phone resumes at.
 * handle_upload_chunk holds an UploadGuard, checks the header offset against the file, appends and
 * perhaps hashes the chunks, syncs, and then either answers the new offset or verifies the hash,
 * stores the file, records it in the index and drops the session.
 */
#include "server/handlers/upload_routes.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "devices.h"
#include "files.h"
#include "hash.h"
#include "index.h"
#include "logging.h"
#include "server/handlers/bodies.h"
#include "server/runtime.h"
#include "status.h"
#include "storage.h"
#include "unicode.h"

namespace tessaron::server
{

namespace
{

namespace fs = std::filesystem;

ApiError bad_request(std::string message)
{
    // Every validation failure in these routes uses code "bad_request" with status 400.
    return api_error("bad_request", 400, std::move(message));
}

std::string fingerprint_of(Request const& request)
{
    // A request without a fingerprint yields an empty string, which is then used for the session
    // and device lookups.
    return request.fingerprint ? request.fingerprint->value : std::string{};
}

std::string upload_id_of(Request const& request)
{
    // A missing upload_id parameter becomes an empty id.
    return std::string{ request.param("upload_id").value_or("") };
}

IoResult<std::uint64_t> file_length(fs::path const& path)
{
    auto ec = std::error_code{};
    // The error_code overload does not throw; a missing file or any other failure comes back as an
    // IoError.
    auto const length = fs::file_size(path, ec);
    if (ec)
    {
        return Unexpected{ IoError::from_code(ec) };
    }
    return static_cast<std::uint64_t>(length);
}

// "{path}: {error}", the status text of a temporary file that fails.
std::string temp_file_error(fs::path const& path, IoError const& error)
{
    return fmt::format("{}: {}", path.string(), error.text);
}

// The text of an exception that ended a blocking job instead of its result.
std::string job_failure_text(std::exception_ptr const& failure)
{
    // Rethrowing is how the stored exception's message is recovered; an exception not derived from
    // std::exception gets only the fixed text.
    try
    {
        std::rethrow_exception(failure);
    }
    catch (std::exception const& e)
    {
        return fmt::format("blocking job failed: {}", e.what());
    }
    catch (...)
    {
        return "blocking job failed";
    }
}

// Everything after the body was read: index, write probe, sessions, free space, temporary file.
// Blocking; runs on the pool.
HandlerResult create_upload(ServerState& state, std::string const& fingerprint, UploadRequest request)
{
    // The raw name is checked before sanitizing, so a name of only white space is refused here.
    if (auto valid = validate_upload_request(request); !valid)
    {
        return Unexpected{ valid.error() };
    }
    // From here on only the safe name is used: for the duplicate check, the sessions and the log.
    request.name = sanitize_component(request.name, FILE_NAME_LIMIT);

    auto const duplicate = find_stored_file(state, fingerprint, request.name, request.size, request.hash);
    if (!duplicate)
    {
        return Unexpected{ api_error_internal(duplicate.error()) };
    }
    // A file already in the index answers 200 with duplicate set and no id or offset.
    if (*duplicate)
    {
        return json_response(200,
                             UploadResponse{ .upload_id = std::nullopt, .offset = std::nullopt, .duplicate = true });
    }

    // The storage root must accept writes before any session is touched; success clears an earlier
    // status error.
    if (auto probe = write_probe(state.storage_root); !probe)
    {
        state.status.set_error(storage_error_text(probe.error()));
        return Unexpected{ api_error_from(probe.error()) };
    }
    state.status.set_error(std::nullopt);

    auto const resumable = resumable_session(state, fingerprint, request.name, request.size, request.hash);
    if (resumable)
    {
        // The offset is capped at the announced size.
        auto const length = file_length(temp_path(state.storage_root, resumable->id));
        if (length)
        {
            return json_response(200, UploadResponse{ .upload_id = resumable->id,
                                                      .offset = std::min(*length, resumable->size),
                                                      .duplicate = false });
        }
        // A session whose temporary file is gone cannot be resumed; a new one replaces it.
        drop_upload_session(state, resumable->id);
    }

    auto const free = state.free_space_of(state.storage_root);
    if (!free)
    {
        return Unexpected{ api_error_from(free.error()) };
    }
    // The reserve is kept back without wrapping: 500 bytes above the reserve refuses an announced
    // size of 600.
    auto const available = *free >= FREE_SPACE_RESERVE ? *free - FREE_SPACE_RESERVE : 0;
    if (available < request.size)
    {
        return Unexpected{ api_error_no_space() };
    }

    // If the empty file cannot be written, this session is dropped again.
    auto const session = new_upload_session(state, fingerprint, request);
    if (!session)
    {
        return Unexpected{ api_error_internal(session.error()) };
    }

    // Always empty, also when a file of that name was left in the temporary folder.
    auto const path = temp_path(state.storage_root, session->id);
    // Writing empty contents gives the new session a zero-length file, matching offset 0 in the
    // reply.
    if (auto created = write_file(path, {}); !created)
    {
        drop_upload_session(state, session->id);
        state.status.set_error(temp_file_error(path, created.error()));
        return Unexpected{ api_error_storage_unavailable(created.error().text) };
    }

    log::info(HANDLERS_LOG_TARGET, "upload session created",
              { log::field("id", session->id), log::quoted("name", session->name), log::field("size", session->size) });
    return json_response(201, UploadResponse{ .upload_id = session->id, .offset = 0, .duplicate = false });
}

// Steps that touch the disk before the body is read: the temporary file's length against the
// header's offset, and the file opened for appending.
Result<std::shared_ptr<AppendFile>, ApiError> open_for_chunk(ServerState& state, std::string const& id,
                                                             fs::path const& path, std::uint64_t start)
{
    // Any failure to read the length drops the session, so later requests for this id find no
    // session.
    auto const length = file_length(path);
    if (!length)
    {
        // Without its temporary file the upload cannot go on: the phone has to announce it again.
        drop_upload_session(state, id);
        return Unexpected{ api_error_unknown_upload() };
    }
    // The reply carries the real length so the phone can resend from there: a 4096-byte file and a
    // header of 8192 fail with 4096.
    if (*length != start)
    {
        return Unexpected{ api_error_offset_mismatch(*length) };
    }
    auto file = AppendFile::open(path);
    if (!file)
    {
        state.status.set_error(temp_file_error(path, file.error()));
        return Unexpected{ api_error_storage_unavailable(file.error().text) };
    }
    // Shared so the finishing job on the pool can hold the file after this call returns.
    return std::make_shared<AppendFile>(std::move(*file));
}

// The filed upload goes into the device's index; only then is its session given up.
IoResult<void> record_stored(ServerState& state, std::string const& fingerprint, UploadSession const& session,
                             fs::path const& stored_path)
{
    // The index entry takes every field from the session except the path the file was stored
    // under.
    auto recorded = record_stored_file(state, fingerprint, IndexEntry{ .name = session.name,
                                                                       .size = session.size,
                                                                       .hash = session.hash,
                                                                       .stored_path = stored_path,
                                                                       .capture_time = session.capture_time,
                                                                       .album = session.album });
    if (!recorded)
    {
        // On failure the session is kept, so the upload can still be found by its id.
        return recorded;
    }
    drop_upload_session(state, session.id);
    return {};
}

// Saves the time of the session's last progress, on the pool; a failure is ignored, the time is
// only a hint for the expiry. The references must outlive the wait.
net::awaitable<void> save_progress(net::thread_pool::executor_type const& pool,
                                   std::shared_ptr<ServerState> const& state, std::string const& id)
{
    auto job = [state, id]
    {
        // The time saved comes from unix_seconds_now, taken on the pool thread.
        record_upload_progress(*state, id, unix_seconds_now());
    };
    try
    {
        // A thrown job is swallowed here, so callers can await this before returning an error
        // without a second failure.
        co_await run_blocking(pool, std::move(job));
    }
    catch (...)
    {
        // left as it was
    }
}

} // namespace

std::optional<std::uint64_t> parse_upload_offset(std::string_view value)
{
    // Any byte other than a tab or printable ASCII refuses the whole value, before trimming.
    if (!std::ranges::all_of(
            value, [](char c)
            { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E); }))
    {
        return std::nullopt;
    }
    auto const blank = [](char c)
    {
        return c == ' ' || c == '\t';
    };
    while (!value.empty() && blank(value.front()))
    {
        value.remove_prefix(1);
    }
    while (!value.empty() && blank(value.back()))
    {
        value.remove_suffix(1);
    }
    // One leading plus is allowed: " +42\t" gives 42, while "-1", "+" and "" give nothing.
    if (value.starts_with('+'))
    {
        value.remove_prefix(1);
    }
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
    {
        return std::nullopt;
    }
    auto number = std::uint64_t{ 0 };
    auto const [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars reports overflow, so a value above the uint64 range, such as
    // 18446744073709551616, is refused.
    if (ec != std::errc{} || end != value.data() + value.size())
    {
        return std::nullopt;
    }
    return number;
}

std::uint8_t transfer_percent(std::uint64_t bytes, std::uint64_t size)
{
    // An empty file counts as fully sent.
    if (size == 0)
    {
        return PERCENT_CAP;
    }
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // bytes * 100 saturates instead of wrapping; 50 of 200 bytes gives 5000 / 200 = 25.
    auto const scaled = bytes > MAX / 100 ? MAX : bytes * 100;
    // The cap keeps bytes beyond the size from reporting over PERCENT_CAP.
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / size, PERCENT_CAP));
}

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
    auto const body = std::string_view{ request.buffered_body ? *request.buffered_body : std::string_view{} };
    auto parsed = parse_upload_request(body);
    if (!parsed)
    {
        co_return Unexpected{ api_error_bad_json(parsed.error()) };
    }
    auto const pool = ctx.blocking;
    auto state = ctx.state;
    auto fingerprint = fingerprint_of(request);
    auto job = [state, fingerprint, upload = std::move(*parsed)]() mutable
    {
        return create_upload(*state, fingerprint, std::move(upload));
    };
    try
    {
        // An exception thrown by the job or the pool becomes a 500 with the exception's text.
        co_return co_await run_blocking(pool, std::move(job));
    }
    catch (...)
    {
        co_return Unexpected{ api_error("internal", 500, job_failure_text(std::current_exception())) };
    }
}

net::awaitable<HandlerResult> handle_upload_status(HandlerContext const& ctx, Request& request)
{
    auto const pool = ctx.blocking;
    auto const state = ctx.state;
    auto const id = upload_id_of(request);
    // The lookup uses the caller's fingerprint as well as the id; no session means unknown upload.
    auto const session = device_session(*state, id, fingerprint_of(request));
    if (!session)
    {
        co_return Unexpected{ api_error_unknown_upload() };
    }
    auto job = [path = temp_path(state->storage_root, id)]
    {
        return file_length(path);
    };
    // Starts as an error, so a job that throws leaves it failing and the reply is unknown upload.
    auto length = IoResult<std::uint64_t>{ Unexpected{ IoError::other("") } };
    try
    {
        length = co_await run_blocking(pool, std::move(job));
    }
    catch (...)
    {
        // a file operation that the runtime could not run counts as a file that cannot be examined
    }
    if (!length)
    {
        co_return Unexpected{ api_error_unknown_upload() };
    }
    // The offset is capped at the announced size, which is returned next to it.
    co_return json_response(200,
                            UploadStatusResponse{ .offset = std::min(*length, session->size), .size = session->size });
}

net::awaitable<HandlerResult> handle_upload_chunk(HandlerContext const& ctx, Request& request)
{
    auto const header = request.headers.get("upload-offset");
    // A missing header and an unparsable one are refused alike with a 400.
    auto const start_offset = header ? parse_upload_offset(*header) : std::nullopt;
    if (!start_offset)
    {
        co_return Unexpected{ bad_request("Header Upload-Offset fehlt oder ist ungültig") };
    }
    auto const start = *start_offset;
    auto const pool = ctx.blocking;
    auto const state = ctx.state;
    auto const fingerprint = fingerprint_of(request);
    auto const id = upload_id_of(request);

    auto const found = device_session(*state, id, fingerprint);
    if (!found)
    {
        co_return Unexpected{ api_error_unknown_upload() };
    }
    auto const session = *found;

    // Held until this handler ends in any way, also when its task is dropped.
    auto const guard = UploadGuard::acquire(state, id);
    if (!guard)
    {
        co_return Unexpected{ api_error_busy() };
    }

    // The device is looked up only for its folder name, used in status, events and storing.
    auto const device = find_device(*state, fingerprint);
    if (!device)
    {
        co_return Unexpected{ api_error_not_paired() };
    }
    auto const device_folder = device->folder_name;
    auto const path = temp_path(state->storage_root, id);

    auto open_job = [state, id, path, start]
    {
        return open_for_chunk(*state, id, path, start);
    };
    // Starts as an error and is overwritten by the job's result; a throw returns before it is
    // read.
    auto opened = Result<std::shared_ptr<AppendFile>, ApiError>{ Unexpected{ ApiError{} } };
    try
    {
        opened = co_await run_blocking(pool, std::move(open_job));
    }
    catch (...)
    {
        co_return Unexpected{ api_error("internal", 500, job_failure_text(std::current_exception())) };
    }
    if (!opened)
    {
        co_return Unexpected{ opened.error() };
    }
    auto const file = *opened;

    // The transfer shows the percentage already held before any new byte arrives.
    state->status.update_transfer(id, device_folder, session.name, transfer_percent(start, session.size));

    // A file that arrives whole in this request is hashed as its bytes are appended, which spares
    // reading it back afterwards; the earlier bytes of a resumed upload are only in the file.
    auto hasher = start == 0 ? std::optional<FileHasher>{ std::in_place } : std::nullopt;
    auto written = std::uint64_t{ 0 };
    auto failure = std::optional<ApiError>{};
    for (;;)
    {
        // The idle timeout applies to each wait for a chunk, not to the whole body.
        auto const idle = std::optional<std::chrono::milliseconds>{ CHUNK_IDLE_TIMEOUT };
        auto next = co_await request.body->next_chunk(idle);
        // A stalled or broken stream is no failure: the bytes appended so far are kept and
        // answered as the new offset below.
        if (!next)
        {
            if (next.error().kind == BodyErrorKind::TimedOut)
            {
                log::info(HANDLERS_LOG_TARGET, "chunk stream stalled, releasing session", { log::field("id", id) });
            }
            else
            {
                log::debug(HANDLERS_LOG_TARGET, "chunk stream interrupted",
                           { log::field("id", id), log::field("error", next.error().text) });
            }
            break;
        }
        // An empty optional marks the end of the body.
        if (!*next)
        {
            break;
        }
        auto const& chunk = **next;
        auto const held = start + written;
        // The check cannot overflow: with size 1000, start 900 and a 150-byte chunk, held is 900
        // and 150 > 100 refuses it.
        if (held > session.size || chunk.size() > session.size - held)
        {
            failure = bad_request(fmt::format("Chunk überschreitet die angekündigte Größe von {} Bytes", session.size));
            break;
        }
        // An append failure also becomes the status error, with the temporary file's path.
        if (auto appended = file->append(chunk); !appended)
        {
            state->status.set_error(temp_file_error(path, appended.error()));
            failure = api_error_storage_unavailable(appended.error().text);
            break;
        }
        if (hasher)
        {
            hasher->update(std::as_bytes(std::span{ chunk }));
        }
        written += chunk.size();
        // Progress is updated after each chunk from the total held, not from this request alone.
        state->status.update_transfer(id, device_folder, session.name, transfer_percent(start + written, session.size));
    }

    // The bytes must be on the disk before the offset that counts them is answered or saved: the
    // phone resumes at the file's length. A failure here shows later as an offset or hash mismatch.
    auto finish_job = [file, failure_seen = failure.has_value(), path, start]
    {
        (void)file->sync();
        (void)file->close();
        // Cutting back to start removes every byte this request added, so the file's length again
        // matches the offset the phone last saw.
        if (failure_seen)
        {
            // none of this request's bytes may stay
            (void)truncate_file(path, start);
        }
    };
    try
    {
        co_await run_blocking(pool, std::move(finish_job));
    }
    catch (...)
    {
        // sync, close and cut-back failures are ignored alike
    }
    // A failed request returns here without saving progress; its bytes were cut back.
    if (failure)
    {
        state->status.finish_transfer(id);
        co_return Unexpected{ std::move(*failure) };
    }

    auto const total = start + written;
    // A body that ends short answers 204 with the new offset: start 0, 4096 bytes written and size
    // 10000 answer "4096".
    if (total < session.size)
    {
        co_await save_progress(pool, state, id);
        auto response = Response::empty(204);
        response.headers.add("upload-offset", std::to_string(total));
        co_return response;
    }

    // Starts as an error; it is replaced either by the running hash or by hashing the file.
    auto hashed = IoResult<std::string>{ Unexpected{ IoError{} } };
    if (hasher)
    {
        hashed = hasher->finish();
    }
    else
    {
        // A resumed upload is hashed by reading the whole temporary file on the pool.
        auto hash_job = [path]
        {
            return hash_file(path);
        };
        try
        {
            hashed = co_await run_blocking(pool, std::move(hash_job));
        }
        catch (...)
        {
            failure = api_error("internal", 500, job_failure_text(std::current_exception()));
        }
    }
    // A thrown job and a failed hash both end as errors, with the session and its bytes kept.
    if (!failure && !hashed)
    {
        failure = api_error_internal(hashed.error());
    }
    if (failure)
    {
        co_await save_progress(pool, state, id);
        co_return Unexpected{ std::move(*failure) };
    }

    // The computed hash is compared with the one announced when the session was created.
    if (*hashed != session.hash)
    {
        log::warn(HANDLERS_LOG_TARGET, "hash mismatch, discarding upload",
                  { log::field("id", id), log::quoted("name", session.name) });
        auto discard_job = [state, id, path]
        {
            // Removal errors are ignored; the session is dropped whether or not the file went.
            auto ec = std::error_code{};
            fs::remove(path, ec);
            drop_upload_session(*state, id);
        };
        try
        {
            co_await run_blocking(pool, std::move(discard_job));
        }
        catch (...)
        {
            // a file that could not be deleted is left to the expiry of sessions
        }
        state->status.finish_transfer(id);
        // The failure event names the device folder and the file, with reason "hash_mismatch".
        state->status.emit_event(ServerEvent{
            ServerEvent::UploadFailed{ .device = device_folder, .name = session.name, .reason = "hash_mismatch" } });
        co_return Unexpected{ api_error("hash_mismatch", 422,
                                        "Die empfangenen Daten stimmen nicht mit dem angekündigten Hash überein.") };
    }

    // The store job copies the session, so it does not depend on this coroutine's locals.
    auto store_job = [state, path, device_folder, session]
    {
        return store_upload(state->storage_root, path, device_folder, session.name, session.hash, session.capture_time,
                            session.album);
    };
    auto stored = Result<StoreOutcome, StorageError>{ Unexpected{ StorageError{} } };
    try
    {
        stored = co_await run_blocking(pool, std::move(store_job));
    }
    catch (...)
    {
        failure = api_error("internal", 500, job_failure_text(std::current_exception()));
    }
    // A failed store becomes the status error and ends the transfer; the session and its temporary
    // file stay.
    if (!failure && !stored)
    {
        state->status.set_error(storage_error_text(stored.error()));
        state->status.finish_transfer(id);
        failure = api_error_from(stored.error());
    }
    if (failure)
    {
        co_await save_progress(pool, state, id);
        co_return Unexpected{ std::move(*failure) };
    }
    auto const outcome = *stored;

    // Recording in the index also drops the session, but only when the record succeeds.
    auto record_job = [state, fingerprint, session, stored_path = outcome.path]
    {
        return record_stored(*state, fingerprint, session, stored_path);
    };
    auto recorded = IoResult<void>{};
    try
    {
        recorded = co_await run_blocking(pool, std::move(record_job));
    }
    catch (...)
    {
        failure = api_error("internal", 500, job_failure_text(std::current_exception()));
    }
    if (!failure && !recorded)
    {
        failure = api_error_internal(recorded.error());
    }
    // On a failed record the file is stored but the session remains.
    if (failure)
    {
        co_await save_progress(pool, state, id);
        co_return Unexpected{ std::move(*failure) };
    }

    // Success clears any status error, ends the transfer, logs where the file went and how its
    // date was found, and sends a FileStored event.
    state->status.set_error(std::nullopt);
    state->status.finish_transfer(id);
    log::info(HANDLERS_LOG_TARGET, "file stored",
              { log::field("id", id), log::quoted("name", session.name), log::quoted("path", outcome.path.string()),
                log::field("duplicate", outcome.duplicate),
                log::field("date_source", date_source_name(outcome.date_source)) });
    state->status.emit_event(ServerEvent{ ServerEvent::FileStored{ .device = device_folder,
                                                                   .name = session.name,
                                                                   .path = outcome.path.string(),
                                                                   .duplicate = outcome.duplicate } });
    // The reply says whether storing found the file already present.
    co_return json_response(201, StoreResponse{ .stored = true, .duplicate = outcome.duplicate });
}

} // namespace tessaron::server
