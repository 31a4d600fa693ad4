#include "server/handlers/info.h"

#include "server/api_error.h"
#include "server/handlers/bodies.h"
#include "storage.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace tessaron::server
{

namespace
{

// Bytes reserved per manifest line, enough for a typical name and the 43-character hash.
constexpr std::size_t MANIFEST_LINE_RESERVE = 96;

// The manifest is written from the index a window of entries at a time, each one only once the
// connection asks for more (the client has read what came before), so that an answer costs the
// server one window however long the index is and however slowly the client reads.
struct ManifestStream
{
    std::shared_ptr<ServerState> state;
    std::string fingerprint;
    std::size_t count = 0; // the entries the answer announced
    std::size_t next = 0;  // the first entry not written yet
};

net::awaitable<std::optional<std::string>> next_manifest_piece(std::shared_ptr<ManifestStream> stream)
{
    if (stream->next >= stream->count)
    {
        co_return std::nullopt;
    }
    // Copied under the index lock, written after it.
    auto window = std::vector<ManifestEntry>{};
    window.reserve(MANIFEST_WINDOW);
    auto const wanted = std::min(MANIFEST_WINDOW, stream->count - stream->next);
    auto const listed = visit_device_entries(
        *stream->state, stream->fingerprint, stream->next, wanted, [&](IndexEntry const& entry)
        { window.push_back(ManifestEntry{ .name = entry.name, .size = entry.size, .hash = entry.hash }); });
    if (!listed || window.empty())
    {
        // Entries are only ever added to an index or changed in place; should the list have
        // become shorter (or unreadable) all the same, the answer ends with the lines it has.
        stream->next = stream->count;
        co_return std::nullopt;
    }
    stream->next += window.size();
    auto piece = std::string{};
    piece.reserve(window.size() * MANIFEST_LINE_RESERVE);
    for (auto const& entry : window)
    {
        auto const line = to_json(entry);
        if (!line)
        {
            // Texts in the index are valid UTF-8 (the index reader refuses others), so this does
            // not occur; a line that could not be written is left out rather than half written.
            continue;
        }
        piece += *line;
        piece += '\n';
    }
    co_return piece;
}

} // namespace

HandlerResult info_answer(ServerState const& state)
{
    auto const space = state.free_space_of(state.storage_root);
    if (!space)
    {
        return Unexpected{ api_error_from(space.error()) };
    }
    return json_response(200,
                         InfoResponse{ .v = 1, .server_name = state.config.server_name, .free_space_bytes = *space });
}

IoResult<std::string> manifest_body(std::vector<IndexEntry> const& entries)
{
    auto body = std::string{};
    body.reserve(entries.size() * MANIFEST_LINE_RESERVE);
    for (auto const& entry : entries)
    {
        auto const line = to_json(ManifestEntry{ .name = entry.name, .size = entry.size, .hash = entry.hash });
        if (!line)
        {
            return Unexpected{ line.error() };
        }
        body += *line;
        body += '\n';
    }
    return body;
}

HandlerResult manifest_answer(std::shared_ptr<ServerState> state, std::string_view fingerprint)
{
    // The first use reads the device's index file: its failure is answered before anything is sent.
    // Entries that the file may not hold yet are left out: the phone announces those files, and
    // learns that they are stored once the index is saved.
    auto const count = saved_entry_count(*state, fingerprint);
    if (!count)
    {
        return Unexpected{ api_error_internal(count.error()) };
    }
    auto answer = Response{};
    answer.status = 200;
    answer.headers.add("content-type", std::string{ NDJSON_CONTENT_TYPE });
    answer.headers.add("x-manifest-count", fmt::to_string(*count));
    auto stream = std::make_shared<ManifestStream>(
        ManifestStream{ .state = std::move(state), .fingerprint = std::string{ fingerprint }, .count = *count, .next = 0 });
    answer.producer = [stream]
    {
        return next_manifest_piece(stream);
    };
    return answer;
}

net::awaitable<HandlerResult> handle_info(HandlerContext const& context, Request&)
{
    co_return info_answer(*context.state);
}

net::awaitable<HandlerResult> handle_manifest(HandlerContext const& context, Request& request)
{
    if (!request.fingerprint)
    {
        co_return missing_fingerprint_answer();
    }
    co_return manifest_answer(context.state, request.fingerprint->value);
}

} // namespace tessaron::server
