#include "server/handlers/upload_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "devices.h"
#include "files.h"
#include "hash.h"
#include "logging.h"
#include "server/handlers/bodies.h"
#include "server/handlers/chunk_writer.h"
#include "server/handlers/upload_shared.h"
#include "server/runtime.h"
#include "status.h"
#include "storage.h"

namespace tessaron::server
{

namespace
{

namespace fs = std::filesystem;

// 204 with the offset up to which the temporary file holds the upload's bytes.
Response bytes_kept(std::uint64_t total)
{
    auto response = Response::empty(204);
    response.headers.add("upload-offset", std::to_string(total));
    return response;
}

// Steps that touch the disk before the body is read: the temporary file's length against the
// header's offset, and the file opened for appending.
Result<std::shared_ptr<AppendFile>, ApiError> open_for_chunk(ServerState& state, std::string const& fingerprint,
                                                             UploadSession const& session, fs::path const& path,
                                                             std::uint64_t start)
{
    auto const length = file_length(path);
    if (!length)
    {
        // Without its temporary file the upload cannot go on: the phone has to announce it again,
        // and learns then that the file is stored when it was filed before its entry was recorded.
        if (is_not_found(length.error()))
        {
            if (auto const filed = record_filed_upload(state, fingerprint, session); !filed)
            {
                return Unexpected{ api_error_internal(filed.error()) };
            }
        }
        drop_upload_session(state, session.id);
        return Unexpected{ api_error_unknown_upload() };
    }
    if (*length != start)
    {
        return Unexpected{ api_error_offset_mismatch(*length) };
    }
    auto file = AppendFile::open(path, Links::Refuse);
    if (!file)
    {
        state.status.set_error(temp_file_error(path, file.error()));
        return Unexpected{ api_error_storage_unavailable(file.error().text) };
    }
    return std::make_shared<AppendFile>(std::move(*file));
}

} // namespace

std::optional<std::uint64_t> parse_upload_offset(std::string_view value)
{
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
    if (ec != std::errc{} || end != value.data() + value.size())
    {
        return std::nullopt;
    }
    return number;
}

std::uint8_t transfer_percent(std::uint64_t bytes, std::uint64_t size)
{
    if (size == 0)
    {
        return PERCENT_CAP;
    }
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    auto const scaled = bytes > MAX / 100 ? MAX : bytes * 100;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / size, PERCENT_CAP));
}

namespace
{

// Runs a job that gives an IoResult on the pool: its value, or `internal` (500) with the text of
// the I/O error or of the job's failure.
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
net::awaitable<Result<T, ApiError>> run_io_job(net::thread_pool::executor_type pool, F job)
{
    auto running = run_blocking(pool, std::move(job));
    auto result = co_await std::move(running);
    if (!result)
    {
        co_return Unexpected{ job_failed(result.error()) };
    }
    if (!*result)
    {
        co_return Unexpected{ api_error_internal(result->error()) };
    }
    if constexpr (std::is_void_v<T>)
    {
        co_return Result<void, ApiError>{};
    }
    else
    {
        co_return std::move(**result);
    }
}

// What filing gives: the file placed in the target folder (or the storage error), then its
// entry recorded and its session given up.
struct Filed
{
    Result<StoreOutcome, StorageError> stored;
    IoResult<void> recorded;
};

// Files a verified upload: blocking, on the pool.
Filed file_and_record(ServerState& state, fs::path const& path, std::string const& device_folder,
                      std::string const& fingerprint, UploadSession const& session)
{
    auto stored = store_upload(state.storage_root, path, device_folder, session.name, session.hash,
                               session.capture_time, session.album);
    if (!stored)
    {
        return Filed{ std::move(stored), {} };
    }
    auto recorded = record_stored(state, fingerprint, session, stored->path);
    return Filed{ std::move(stored), std::move(recorded) };
}

// The bytes the temporary file holds after the body, and the whole file's hash when all of it
// arrived in this request. When it did and the hash matched, the job of the last write has filed
// it as well (one hop to the pool fewer): `filed` holds that outcome.
struct Received
{
    std::uint64_t total = 0;
    std::optional<std::string> hash;
    std::optional<JobResult<Filed>> filed;
};

// One PATCH of an upload that passed the checks before its body: what its steps share.
struct ChunkRequest
{
    std::shared_ptr<ServerState> state;
    net::thread_pool::executor_type pool;
    ChunkWriteHook before_write;
    std::chrono::milliseconds idle_timeout{ CHUNK_IDLE_TIMEOUT }; // the longest wait for a piece
    std::string id;
    std::string fingerprint;
    UploadSession session;
    std::string device_folder;
    std::uint64_t start = 0; // the header's offset
    fs::path path;           // the temporary file
    UploadGuard guard;       // the upload's place in the busy set, until the request has ended

    // Receive: the temporary file checked against the start offset and opened, the body appended to
    // it until it ends, stalls or breaks (each chunk reported as progress), then synced and closed.
    // A file that arrived whole in this request is verified in the same job on the pool and, when
    // its hash matches and the server is not stopping, filed there too (`Received::filed`). A
    // chunk past the announced size or a failed write discards all bytes of this request: the
    // file is cut back to the start offset and the error answered.
    // The bytes that wait in memory for their write are taken from `budget` (Request::body_budget).
    net::awaitable<Result<Received, ApiError>> receive_chunk(RequestBody& body, ByteBudget* budget) const;

    // Saves the time of the session's last progress, on the pool, on the ways out that keep the
    // session, when this request wrote bytes (the file holds `total` bytes now); a failure is
    // ignored, the time is only a hint for the expiry.
    net::awaitable<void> save_progress(std::uint64_t total) const;

    // Verify: the whole file's hash (the one computed while it arrived, else read back from the
    // file) against the announced one. A mismatch discards the file and its session, publishes an
    // `upload_failed` event and answers 422.
    net::awaitable<Result<void, ApiError>> verify_upload(std::optional<std::string> hash, std::uint64_t total) const;

    // File and record, in one job on the pool: the verified file moves into the target folder (or
    // is found there already), then goes into the device's index, and its session is given up.
    // The job's outcome, answered by `filing_answered`.
    net::awaitable<JobResult<Filed>> file_upload() const;

    // The answer to a filing job's outcome, with the status and events it brings.
    Result<StoreOutcome, ApiError> filing_answered(JobResult<Filed> filed) const;
};

// The checks before anything touches the disk: the offset header, this device's session, the
// busy set, the device.
Result<ChunkRequest, ApiError> admit_chunk(HandlerContext const& ctx, Request const& request)
{
    auto const header = request.headers.get("upload-offset");
    auto const start = header ? parse_upload_offset(*header) : std::nullopt;
    if (!start)
    {
        return Unexpected{ bad_request("Header Upload-Offset fehlt oder ist ungültig") };
    }
    auto const& state = ctx.state;
    auto fingerprint = fingerprint_of(request);
    auto id = upload_id_of(request);
    auto session = device_session(*state, id, fingerprint);
    if (!session)
    {
        return Unexpected{ api_error_unknown_upload() };
    }
    auto guard = UploadGuard::acquire(state, id);
    if (!guard)
    {
        return Unexpected{ api_error_busy() };
    }
    auto device = find_device(*state, fingerprint);
    if (!device)
    {
        return Unexpected{ api_error_not_paired() };
    }
    auto path = temp_path(state->storage_root, id);
    return ChunkRequest{ .state = state,
                         .pool = ctx.blocking,
                         .before_write = ctx.before_chunk_write,
                         .idle_timeout = ctx.chunk_idle_timeout,
                         .id = std::move(id),
                         .fingerprint = std::move(fingerprint),
                         .session = std::move(*session),
                         .device_folder = std::move(device->folder_name),
                         .start = *start,
                         .path = std::move(path),
                         .guard = std::move(*guard) };
}

net::awaitable<Result<Received, ApiError>> ChunkRequest::receive_chunk(RequestBody& body, ByteBudget* budget) const
{
    auto open_job = [state = state, fingerprint = fingerprint, session = session, path = path, start = start]
    {
        return open_for_chunk(*state, fingerprint, session, path, start);
    };
    auto opening = run_blocking(pool, std::move(open_job));
    auto opened = co_await std::move(opening);
    if (!opened)
    {
        co_return Unexpected{ job_failed(opened.error()) };
    }
    if (!*opened)
    {
        co_return Unexpected{ std::move(opened->error()) };
    }
    auto const file = **opened;
    state->status.update_transfer(id, device_folder, session.name, transfer_percent(start, session.size));

    // A file that arrives whole in this request is hashed as its bytes are appended, which spares
    // reading it back afterwards; the earlier bytes of a resumed upload are only in the file.
    auto const hasher = start == 0 ? std::make_shared<FileHasher>() : nullptr;
    auto const declared = body.declared_length();
    auto const start_at = declared && *declared <= CHUNK_WRITE_WHOLE ? CHUNK_WRITE_WHOLE : CHUNK_WRITE_START;
    auto writer =
        ChunkWriter{ co_await net::this_coro::executor, pool, state, file, hasher, before_write, id, start_at, budget };
    auto written = std::uint64_t{ 0 };
    auto failure = std::optional<ApiError>{};
    auto const write_failed = [&](IoError const& error)
    {
        state->status.set_error(temp_file_error(path, error));
        failure = api_error_storage_unavailable(error.text);
    };
    for (;;)
    {
        auto const idle = std::optional<std::chrono::milliseconds>{ idle_timeout };
        auto next = co_await body.next_chunk(idle);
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
        if (!*next)
        {
            break;
        }
        auto& chunk = **next;
        auto const held = start + written;
        if (held > session.size || chunk.size() > session.size - held)
        {
            failure = bad_request(fmt::format("Chunk überschreitet die angekündigte Größe von {} Bytes", session.size));
            break;
        }
        auto const size = chunk.size();
        // Named first: g++ 12 destroys temporaries of a co_await expression twice.
        auto adding = writer.add(std::move(chunk));
        if (auto added = co_await std::move(adding); !added)
        {
            write_failed(added.error());
            break;
        }
        written += size;
        state->status.update_transfer(id, device_folder, session.name, transfer_percent(start + written, session.size));
    }
    {
        // The bytes must be on the disk before the offset that counts them is answered or saved:
        // the phone resumes at the file's length. The last write, the sync and the close run in
        // one job. After a failure the bytes still waiting are dropped, and none of this request's
        // bytes may stay: the file is cut back to the start offset. A failed sync shows later as
        // an offset or hash mismatch; sync, close and cut-back failures are ignored alike.
        // A file that arrived whole is verified in the same job, and filed when its hash
        // matches and the server is not stopping: in this order, with the sync first.
        auto const complete = hasher != nullptr && start + written == session.size;
        auto const completed = std::make_shared<Received>();
        auto then = [file, path = path, start = start, complete, hasher, completed, state = state,
                     device_folder = device_folder, fingerprint = fingerprint, session = session](bool failed)
        {
            (void)file->sync();
            (void)file->close();
            if (failed)
            {
                (void)truncate_file(path, start, Links::Refuse);
                return;
            }
            if (!complete)
            {
                return;
            }
            completed->hash = hasher->finish();
            if (*completed->hash != session.hash || is_stopping(*state))
            {
                return;
            }
            try
            {
                completed->filed.emplace(std::in_place,
                                         file_and_record(*state, path, device_folder, fingerprint, session));
            }
            catch (...)
            {
                completed->filed.emplace(Unexpected{ current_job_failure() });
            }
        };
        auto finishing = writer.finish(!failure, std::move(then));
        if (auto finished = co_await std::move(finishing); !finished && !failure)
        {
            write_failed(finished.error());
        }
        if (!failure)
        {
            completed->total = start + written;
            co_return std::move(*completed);
        }
    }
    state->status.finish_transfer(id);
    co_return Unexpected{ std::move(*failure) };
}

net::awaitable<void> ChunkRequest::save_progress(std::uint64_t total) const
{
    // A request that brought no bytes is no progress: it must not keep a session from expiring.
    if (total == start)
    {
        co_return;
    }
    auto job = [state = state, id = id]
    {
        record_upload_progress(*state, id, unix_seconds_now());
    };
    auto saving = run_blocking(pool, std::move(job));
    (void)co_await std::move(saving);
}

net::awaitable<Result<void, ApiError>> ChunkRequest::verify_upload(std::optional<std::string> hash,
                                                                   std::uint64_t total) const
{
    if (!hash)
    {
        auto hash_job = [path = path]
        {
            return hash_file(path, Links::Refuse);
        };
        auto hashing = run_io_job(pool, std::move(hash_job));
        auto hashed = co_await std::move(hashing);
        if (!hashed)
        {
            auto saving = save_progress(total);
            co_await std::move(saving);
            co_return Unexpected{ std::move(hashed.error()) };
        }
        hash = std::move(*hashed);
    }
    if (*hash == session.hash)
    {
        co_return Result<void, ApiError>{};
    }
    log::warn(HANDLERS_LOG_TARGET, "hash mismatch, discarding upload",
              { log::field("id", id), log::quoted("name", session.name) });
    // A file that could not be deleted is left to the expiry of sessions.
    auto discard_job = [state = state, id = id, path = path]
    {
        auto ec = std::error_code{};
        fs::remove(path, ec);
        drop_upload_session(*state, id);
    };
    auto discarding = run_blocking(pool, std::move(discard_job));
    (void)co_await std::move(discarding);
    state->status.finish_transfer(id);
    state->status.emit_event(ServerEvent{
        ServerEvent::UploadFailed{ .device = device_folder, .name = session.name, .reason = "hash_mismatch" } });
    co_return Unexpected{ api_error("hash_mismatch", 422,
                                    "Die empfangenen Daten stimmen nicht mit dem angekündigten Hash überein.") };
}

net::awaitable<JobResult<Filed>> ChunkRequest::file_upload() const
{
    auto job = [state = state, path = path, device_folder = device_folder, fingerprint = fingerprint, session = session]
    {
        return file_and_record(*state, path, device_folder, fingerprint, session);
    };
    auto filing = run_blocking(pool, std::move(job));
    auto filed = co_await std::move(filing);
    co_return filed;
}

Result<StoreOutcome, ApiError> ChunkRequest::filing_answered(JobResult<Filed> filed) const
{
    if (!filed)
    {
        return Unexpected{ job_failed(filed.error()) };
    }
    if (!filed->stored)
    {
        state->status.set_error(storage_error_text(filed->stored.error()));
        state->status.finish_transfer(id);
        return Unexpected{ api_error_from(filed->stored.error()) };
    }
    if (!filed->recorded)
    {
        return Unexpected{ api_error_internal(filed->recorded.error()) };
    }
    auto const& outcome = *filed->stored;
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
    return std::move(*filed->stored);
}

} // namespace

net::awaitable<HandlerResult> handle_upload_chunk(HandlerContext const& ctx, Request& request)
{
    auto admitted = admit_chunk(ctx, request);
    if (!admitted)
    {
        co_return Unexpected{ std::move(admitted.error()) };
    }
    auto const& upload = *admitted;

    auto receiving = upload.receive_chunk(*request.body, request.body_budget);
    auto received = co_await std::move(receiving);
    if (!received)
    {
        co_return Unexpected{ std::move(received.error()) };
    }
    // A whole file whose hash matched was filed in the job of its last write already.
    if (!received->filed)
    {
        // A stopped server files nothing more: its successor may already be reading the state
        // files. The bytes are kept, so the phone's next request verifies and files the file there.
        if (received->total < upload.session.size || is_stopping(*upload.state))
        {
            auto saving = upload.save_progress(received->total);
            co_await std::move(saving);
            co_return bytes_kept(received->total);
        }

        auto verifying = upload.verify_upload(std::move(received->hash), received->total);
        if (auto verified = co_await std::move(verifying); !verified)
        {
            co_return Unexpected{ std::move(verified.error()) };
        }
        if (is_stopping(*upload.state))
        {
            auto saving = upload.save_progress(received->total);
            co_await std::move(saving);
            co_return bytes_kept(received->total);
        }

        auto filing = upload.file_upload();
        received->filed = co_await std::move(filing);
    }
    auto filed = upload.filing_answered(std::move(*received->filed));
    if (!filed)
    {
        auto saving = upload.save_progress(received->total);
        co_await std::move(saving);
        co_return Unexpected{ std::move(filed.error()) };
    }
    co_return json_response(201, StoreResponse{ .stored = true, .duplicate = filed->duplicate });
}

} // namespace tessaron::server
