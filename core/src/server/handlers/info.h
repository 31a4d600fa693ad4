#pragma once

// GET "/info" and GET "/manifest": what a paired phone may ask about the PC. Neither writes a
// file or logs anything.

#include "server/handlers/handlers.h"

#include <string>
#include <vector>

#include "index.h"

namespace tessaron::server
{

inline constexpr std::string_view NDJSON_CONTENT_TYPE = "application/x-ndjson; charset=utf-8";

// 200 {"v":1,"server_name","free_space_bytes"} with the full free space of the target folder's
// volume (of its nearest existing ancestor when it does not exist; no reserve taken off). A failed
// query answers storage_unavailable or internal by the storage error's kind. Takes no lock.
[[nodiscard]] HandlerResult info_answer(ServerState const& state);

// The manifest body: one compact {"name","size","hash"} per entry, in order, each followed by a
// line feed; empty for no entries. Fails (kind InvalidData) only when a text is not valid UTF-8.
[[nodiscard]] IoResult<std::string> manifest_body(std::vector<IndexEntry> const& entries);

// Entries of the index that one piece of a streamed manifest holds at most.
inline constexpr std::size_t MANIFEST_WINDOW = 128;

// 200 with the device's index as manifest_body would write it, content-type NDJSON_CONTENT_TYPE
// and "x-manifest-count" = the number of entries when the request came. The body is the answer's
// producer: each piece is a window of at most MANIFEST_WINDOW entries, copied under the index lock
// when the transport asks for it and written after the lock is released, so that no answer holds
// more than one window. Entries recorded after the request are not in it. An index that cannot be
// read is 500 internal with the error's text (before anything is sent).
[[nodiscard]] HandlerResult manifest_answer(std::shared_ptr<ServerState> state, std::string_view fingerprint);

// The "/info" route: info_answer.
[[nodiscard]] net::awaitable<HandlerResult> handle_info(HandlerContext const& context, Request& request);

// The "/manifest" route: manifest_answer for the request's fingerprint; without one, a
// plain-text 500 naming the missing extension.
[[nodiscard]] net::awaitable<HandlerResult> handle_manifest(HandlerContext const& context, Request& request);

} // namespace tessaron::server
