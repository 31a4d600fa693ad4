/*
 * Keeps the unfinished upload sessions in a JSON array file. load_sessions reads the file,
 * parse_sessions maps each record through SESSION_SCHEMA, and sessions with unusable ids are
 * dropped. write_sessions serialises into an AtomicWrite that save_sessions then commits.
 * create_upload_session, remove_session and expire_sessions each change the in-memory store
 * through add_upload_session, take_session or take_expired_sessions, then save, so the file
 * follows each change. Lookups find a session by id, or for resuming by device, name, size and
 * hash; ids are 128 random bits written as 32 hex digits.
 */
#include "uploads.h"

#include "files.h"
#include "json.h"
#include "logging.h"
#include "platform/os.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace tessaron
{

namespace
{

constexpr std::string_view LOG_TARGET = "tessaron_core::uploads";

// capture_time, mime and album are marked optional and may be missing; size, created_at and
// last_progress are read as unsigned 64-bit numbers.
constexpr auto SESSION_FIELDS = std::array{
    json::RecordField{ .key = "id" },
    json::RecordField{ .key = "device_fp" },
    json::RecordField{ .key = "name" },
    json::RecordField{ .key = "size", .type = json::FieldType::U64 },
    json::RecordField{ .key = "hash" },
    json::RecordField{ .key = "capture_time", .optional = true },
    json::RecordField{ .key = "mime", .optional = true },
    json::RecordField{ .key = "album", .optional = true },
    json::RecordField{ .key = "created_at", .type = json::FieldType::U64 },
    json::RecordField{ .key = "last_progress", .type = json::FieldType::U64 },
};
constexpr auto SESSION_SCHEMA = json::RecordSchema{ .name = "struct UploadSession", .fields = SESSION_FIELDS };

UploadSession session_of(json::Value const& v)
{
    // Reads fields without checking them; it is only called on elements that read_state_list
    // returned for SESSION_SCHEMA.
    return UploadSession{
        .id = v["id"].get<std::string>(),
        .device_fp = v["device_fp"].get<std::string>(),
        .name = v["name"].get<std::string>(),
        .size = v["size"].get<std::uint64_t>(),
        .hash = v["hash"].get<std::string>(),
        .capture_time = json::optional_text(v["capture_time"]),
        .mime = json::optional_text(v["mime"]),
        .album = json::optional_text(v["album"]),
        .created_at = v["created_at"].get<std::uint64_t>(),
        .last_progress = v["last_progress"].get<std::uint64_t>(),
    };
}

// One session in the compact form of the file, keys in the record's order. Stops at the first
// text that is not valid UTF-8 and returns its error.
IoResult<void> append_session(std::string& out, UploadSession const& session)
{
    // Holds the first error; once it is set, every later key is skipped, so out ends at the key
    // that failed.
    auto failure = std::optional<IoError>{};
    auto const text = [&](std::string_view key, std::string_view value)
    {
        if (failure)
        {
            return;
        }
        out += key;
        if (auto written = json::append_string(out, value); !written)
        {
            failure = std::move(written.error());
        }
    };
    auto const optional = [&](std::string_view key, std::optional<std::string> const& value)
    {
        // An absent optional field leaves its key out instead of writing null, which matches the
        // fields marked optional in the schema.
        if (value)
        {
            text(key, *value);
        }
    };
    auto const number = [&](std::string_view key, std::uint64_t value)
    {
        if (!failure)
        {
            out += key;
            json::append_u64(out, value);
        }
    };
    // Each key carries its own leading brace or comma, so the fields join without separators in
    // between.
    text(R"({"id":)", session.id);
    text(R"(,"device_fp":)", session.device_fp);
    text(R"(,"name":)", session.name);
    number(R"(,"size":)", session.size);
    text(R"(,"hash":)", session.hash);
    optional(R"(,"capture_time":)", session.capture_time);
    optional(R"(,"mime":)", session.mime);
    optional(R"(,"album":)", session.album);
    number(R"(,"created_at":)", session.created_at);
    number(R"(,"last_progress":)", session.last_progress);
    if (failure)
    {
        return Unexpected { std::move(*failure) };
    }
    // The closing brace is added only when every field was written.
    out += '}';
    return {};
}

} // namespace

std::uint64_t unix_seconds_now()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before the epoch gives 0 instead of wrapping the unsigned value.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

IoResult<std::string> new_upload_id()
{
    auto bytes = std::array<std::byte, 16> {};
    if (auto filled = platform::random_bytes(bytes); !filled)
    {
        return Unexpected { filled.error() };
    }
    // Version nibble 4 in byte 6 and variant bits 10 in byte 8 give the layout of a version 4
    // UUID, written without hyphens.
    bytes[6] = (bytes[6] & std::byte { 0x0f }) | std::byte { 0x40 };
    bytes[8] = (bytes[8] & std::byte { 0x3f }) | std::byte { 0x80 };
    constexpr auto digits = std::string_view { "0123456789abcdef" };
    auto id = std::string {};
    id.reserve(32);
    for (auto const b : bytes)
    {
        auto const n = std::to_integer<unsigned>(b);
        // High nibble first, lowercase: byte 0x4f becomes "4f", so 16 bytes make the 32 characters
        // is_upload_id accepts.
        id.push_back(digits[n >> 4]);
        id.push_back(digits[n & 0x0f]);
    }
    return id;
}

IoResult<SessionStore> load_sessions(std::filesystem::path const& path)
{
    auto store = SessionStore { .path = path, .sessions = {} };
    auto bytes = read_file(path);
    if (!bytes)
    {
        // A missing file is an empty store that keeps the path, so the first save creates it; any
        // other read or parse error fails the whole load.
        if (is_not_found(bytes.error()))
        {
            return store;
        }
        return Unexpected { std::move(bytes.error()) };
    }
    auto sessions = parse_sessions(*bytes);
    if (!sessions)
    {
        return Unexpected { std::move(sessions.error()) };
    }
    // The id names the session's temporary file: an id of any other form could name a file
    // anywhere, so such a session is never used.
    for (auto& session : *sessions)
    {
        if (!is_upload_id(session.id))
        {
            log::warn(LOG_TARGET, "dropping upload session with a malformed id", { log::quoted("id", session.id) });
            continue;
        }
        store.sessions.push_back(std::move(session));
    }
    return store;
}

IoResult<std::vector<UploadSession>> parse_sessions(std::string_view bytes)
{
    auto const parsed = json::read_state_list(bytes, SESSION_SCHEMA);
    if (!parsed)
    {
        return Unexpected { parsed.error() };
    }
    auto sessions = std::vector<UploadSession> {};
    sessions.reserve(parsed->size());
    for (auto const& element : *parsed)
    {
        sessions.push_back(session_of(element));
    }
    return sessions;
}

bool is_upload_id(std::string_view text)
{
    // Uppercase hex digits are rejected, matching what new_upload_id produces.
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

IoResult<void> save_sessions(SessionStore const& store)
{
    // The file is committed only after the whole array was written.
    auto file = write_sessions(store);
    if (!file)
    {
        return Unexpected { std::move(file.error()) };
    }
    return file->commit();
}

IoResult<AtomicWrite> write_sessions(SessionStore const& store)
{
    // A bare file name has an empty parent, so no folder is created.
    if (auto const parent = store.path.parent_path(); !parent.empty())
    {
        if (auto made = create_dirs(parent); !made)
        {
            return Unexpected { std::move(made.error()) };
        }
    }
    auto file = AtomicWrite::begin(store.path);
    if (!file)
    {
        return file;
    }
    // The store's write_buffer is reused and cleared at the start, so each write begins from an
    // empty buffer.
    auto& buffer = store.write_buffer;
    buffer.clear();
    buffer += '[';
    for (auto const& session : store.sessions)
    {
        // A comma goes before every session but the first, which is found by its address.
        if (&session != store.sessions.data())
        {
            buffer += ',';
        }
        if (auto appended = append_session(buffer, session); !appended)
        {
            return Unexpected { std::move(appended.error()) };
        }
        // Offers the buffer to the file after each session, so a long list need not be held whole
        // before writing.
        if (auto written = file->write_if_full(buffer); !written)
        {
            return Unexpected { std::move(written.error()) };
        }
    }
    buffer += ']';
    // An empty store writes "[]". The file is returned without a commit; save_sessions commits it.
    if (auto written = file->write(buffer); !written)
    {
        return Unexpected { std::move(written.error()) };
    }
    return file;
}

std::optional<UploadSession> find_resumable_session(SessionStore const& store, std::string_view device_fp,
                                                    std::string_view name, std::uint64_t size,
                                                    std::string_view hash)
{
    auto const it = std::ranges::find_if(
        store.sessions, [&](UploadSession const& s)
        { return s.device_fp == device_fp && s.name == name && s.size == size && s.hash == hash; });
    if (it == store.sessions.end())
    {
        return std::nullopt;
    }
    return *it;
}

UploadSession* find_session(SessionStore& store, std::string_view id)
{
    auto const it = std::ranges::find(store.sessions, id, &UploadSession::id);
    // The pointer stays valid only until the next push_back or erase on store.sessions, which add,
    // take and expire all do.
    return it == store.sessions.end() ? nullptr : &*it;
}

UploadSession const* find_session(SessionStore const& store, std::string_view id)
{
    auto const it = std::ranges::find(store.sessions, id, &UploadSession::id);
    return it == store.sessions.end() ? nullptr : &*it;
}

std::optional<UploadSession> clone_session(SessionStore const& store, std::string_view id)
{
    if (auto const* session = find_session(store, id))
    {
        return *session;
    }
    return std::nullopt;
}

IoResult<UploadSession> create_upload_session(SessionStore& store, std::string_view device_fp,
                                              UploadRequest const& request)
{
    // If the save fails, the new session stays in store even though an error is returned.
    auto session = add_upload_session(store, device_fp, request);
    if (!session)
    {
        return session;
    }
    if (auto saved = save_sessions(store); !saved)
    {
        return Unexpected { std::move(saved.error()) };
    }
    return session;
}

IoResult<UploadSession> add_upload_session(SessionStore& store, std::string_view device_fp,
                                           UploadRequest const& request)
{
    // created_at and last_progress start equal; when no id can be drawn, the store is left
    // unchanged.
    auto const now = unix_seconds_now();
    auto id = new_upload_id();
    if (!id)
    {
        return Unexpected { std::move(id.error()) };
    }
    store.sessions.push_back(UploadSession {
        .id = std::move(*id),
        .device_fp = std::string { device_fp },
        .name = request.name,
        .size = request.size,
        .hash = request.hash,
        .capture_time = request.capture_time,
        .mime = request.mime,
        .album = request.album,
        .created_at = now,
        .last_progress = now,
    });
    return store.sessions.back();
}

IoResult<std::optional<UploadSession>> remove_session(SessionStore& store, std::string_view id)
{
    auto removed = take_session(store, id);
    // When no session has the id, nothing is saved.
    if (!removed)
    {
        return removed;
    }
    if (auto saved = save_sessions(store); !saved)
    {
        return Unexpected { std::move(saved.error()) };
    }
    return removed;
}

std::optional<UploadSession> take_session(SessionStore& store, std::string_view id)
{
    auto const it = std::ranges::find(store.sessions, id, &UploadSession::id);
    if (it == store.sessions.end())
    {
        return std::nullopt;
    }
    // The session is moved out before erase, which shifts the later sessions down.
    auto removed = std::move(*it);
    store.sessions.erase(it);
    return removed;
}

IoResult<std::vector<UploadSession>> expire_sessions(SessionStore& store, std::uint64_t max_age,
                                                     std::uint64_t now)
{
    auto expired = take_expired_sessions(store, max_age, now);
    // When nothing expired, the file is not rewritten.
    if (expired.empty())
    {
        return expired;
    }
    if (auto saved = save_sessions(store); !saved)
    {
        return Unexpected { std::move(saved.error()) };
    }
    return expired;
}

std::vector<UploadSession> take_expired_sessions(SessionStore& store, std::uint64_t max_age, std::uint64_t now)
{
    auto kept = std::vector<UploadSession> {};
    auto expired = std::vector<UploadSession> {};
    for (auto& session : store.sessions)
    {
        // A last_progress later than now counts as age 0 and is kept; with max_age 3600 and now
        // 10000, a last_progress of 6000 gives age 4000 and expires, while age exactly 3600 is
        // kept. Both lists keep the original order.
        auto const age = session.last_progress > now ? 0 : now - session.last_progress;
        (age > max_age ? expired : kept).push_back(std::move(session));
    }
    store.sessions = std::move(kept);
    return expired;
}

} // namespace tessaron
