#include "uploads.h"

#include "config.h"
#include "files.h"
#include "json.h"
#include "platform/os.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace tessaron
{

namespace
{

constexpr std::string_view SESSION_RECORD = "struct UploadSession";

IoResult<UploadSession> read_session(json::Value const& value)
{
    auto const reader = json::ObjectReader::open(value, SESSION_RECORD);
    if (!reader)
    {
        return Unexpected { reader.error() };
    }
    auto session = UploadSession {};
    auto const read_text = [&](std::string_view key, std::string& out) -> IoResult<void>
    {
        auto v = reader->string(key);
        if (!v)
        {
            return Unexpected { std::move(v.error()) };
        }
        out = std::move(*v);
        return {};
    };
    auto const read_optional = [&](std::string_view key, std::optional<std::string>& out) -> IoResult<void>
    {
        auto v = reader->optional_string(key);
        if (!v)
        {
            return Unexpected { std::move(v.error()) };
        }
        out = std::move(*v);
        return {};
    };
    auto const read_number = [&](std::string_view key, std::uint64_t& out) -> IoResult<void>
    {
        auto v = reader->u64(key);
        if (!v)
        {
            return Unexpected { std::move(v.error()) };
        }
        out = *v;
        return {};
    };
    // The fields are read in the order of the record, so the first bad one is the one reported.
    for (auto const& step : {
             read_text("id", session.id),
             read_text("device_fp", session.device_fp),
             read_text("name", session.name),
             read_number("size", session.size),
             read_text("hash", session.hash),
             read_optional("capture_time", session.capture_time),
             read_optional("mime", session.mime),
             read_optional("album", session.album),
             read_number("created_at", session.created_at),
             read_number("last_progress", session.last_progress),
         })
    {
        if (!step)
        {
            return Unexpected { step.error() };
        }
    }
    return session;
}

// One session in the compact form of the file, keys in the record's order.
IoResult<void> append_session(std::string& out, UploadSession const& session)
{
    auto const text = [&out](std::string_view key, std::string_view value) -> IoResult<void>
    {
        out += key;
        return json::append_string(out, value);
    };
    auto const number = [&out](std::string_view key, std::uint64_t value)
    {
        out += key;
        json::append_u64(out, value);
    };
    auto const optional = [&](std::string_view key, std::optional<std::string> const& value) -> IoResult<void>
    {
        return value ? text(key, *value) : IoResult<void> {};
    };
    for (auto const& written : {
             text(R"({"id":)", session.id),
             text(R"(,"device_fp":)", session.device_fp),
             text(R"(,"name":)", session.name),
         })
    {
        if (!written)
        {
            return written;
        }
    }
    number(R"(,"size":)", session.size);
    for (auto const& written : {
             text(R"(,"hash":)", session.hash),
             optional(R"(,"capture_time":)", session.capture_time),
             optional(R"(,"mime":)", session.mime),
             optional(R"(,"album":)", session.album),
         })
    {
        if (!written)
        {
            return written;
        }
    }
    number(R"(,"created_at":)", session.created_at);
    number(R"(,"last_progress":)", session.last_progress);
    out += '}';
    return {};
}

} // namespace

std::uint64_t unix_seconds_now()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

IoResult<std::string> new_upload_id()
{
    auto bytes = std::array<std::byte, 16> {};
    if (auto filled = platform::random_bytes(bytes); !filled)
    {
        return Unexpected { filled.error() };
    }
    bytes[6] = (bytes[6] & std::byte { 0x0f }) | std::byte { 0x40 };
    bytes[8] = (bytes[8] & std::byte { 0x3f }) | std::byte { 0x80 };
    constexpr auto digits = std::string_view { "0123456789abcdef" };
    auto id = std::string {};
    id.reserve(32);
    for (auto const b : bytes)
    {
        auto const n = std::to_integer<unsigned>(b);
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
    store.sessions = std::move(*sessions);
    return store;
}

IoResult<std::vector<UploadSession>> parse_sessions(std::string_view bytes)
{
    auto const parsed = json::parse(bytes);
    if (!parsed)
    {
        return Unexpected { parsed.error() };
    }
    return json::read_array<UploadSession>(*parsed, read_session);
}

IoResult<void> save_sessions(SessionStore const& store)
{
    if (auto const parent = store.path.parent_path(); !parent.empty())
    {
        if (auto made = create_dirs(parent); !made)
        {
            return made;
        }
    }
    auto file = AtomicWrite::begin(store.path);
    if (!file)
    {
        return Unexpected { std::move(file.error()) };
    }
    auto& buffer = store.write_buffer;
    buffer.clear();
    buffer += '[';
    for (auto const& session : store.sessions)
    {
        if (&session != store.sessions.data())
        {
            buffer += ',';
        }
        if (auto appended = append_session(buffer, session); !appended)
        {
            return appended;
        }
        if (auto written = file->write_if_full(buffer); !written)
        {
            return written;
        }
    }
    buffer += ']';
    if (auto written = file->write(buffer); !written)
    {
        return written;
    }
    return file->commit();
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
    auto copy = store.sessions.back();
    if (auto saved = save_sessions(store); !saved)
    {
        return Unexpected { std::move(saved.error()) };
    }
    return copy;
}

IoResult<std::optional<UploadSession>> remove_session(SessionStore& store, std::string_view id)
{
    auto const it = std::ranges::find(store.sessions, id, &UploadSession::id);
    if (it == store.sessions.end())
    {
        return std::optional<UploadSession> {};
    }
    auto removed = std::move(*it);
    store.sessions.erase(it);
    if (auto saved = save_sessions(store); !saved)
    {
        return Unexpected { std::move(saved.error()) };
    }
    return std::optional<UploadSession> { std::move(removed) };
}

IoResult<std::vector<UploadSession>> expire_sessions(SessionStore& store, std::uint64_t max_age,
                                                     std::uint64_t now)
{
    auto kept = std::vector<UploadSession> {};
    auto expired = std::vector<UploadSession> {};
    for (auto& session : store.sessions)
    {
        auto const age = session.last_progress > now ? 0 : now - session.last_progress;
        (age > max_age ? expired : kept).push_back(std::move(session));
    }
    store.sessions = std::move(kept);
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

} // namespace tessaron
