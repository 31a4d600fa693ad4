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

// Largest piece of the manifest handed to the transport at once.
constexpr std::size_t MANIFEST_PIECE = 65536;

struct ManifestStream
{
    std::string body;
    std::size_t sent = 0;
};

net::awaitable<std::optional<std::string>> next_manifest_piece(std::shared_ptr<ManifestStream> stream)
{
    if (stream->sent >= stream->body.size())
    {
        co_return std::nullopt;
    }
    auto const n = std::min(MANIFEST_PIECE, stream->body.size() - stream->sent);
    auto piece = stream->body.substr(stream->sent, n);
    stream->sent += n;
    co_return piece;
}

Response missing_fingerprint()
{
    return Response::text(500, "Missing request extension: ClientFingerprint was not found");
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

HandlerResult manifest_answer(ServerState& state, std::string_view fingerprint)
{
    auto const entries = device_entries(state, fingerprint);
    if (!entries)
    {
        return Unexpected{ api_error_internal(entries.error()) };
    }
    auto body = manifest_body(*entries);
    if (!body)
    {
        return Unexpected{ api_error_internal(body.error()) };
    }
    auto answer = Response{};
    answer.status = 200;
    answer.headers.add("content-type", std::string{ NDJSON_CONTENT_TYPE });
    answer.headers.add("x-manifest-count", fmt::to_string(entries->size()));
    auto stream = std::make_shared<ManifestStream>(ManifestStream{ .body = std::move(*body), .sent = 0 });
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
        co_return missing_fingerprint();
    }
    co_return manifest_answer(*context.state, request.fingerprint->value);
}

} // namespace tessaron::server
