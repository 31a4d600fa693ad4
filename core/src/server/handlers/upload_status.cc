/*
 * Answers an upload status request by looking up the device's session and measuring its temporary
 * file on the blocking pool. Both a missing session and a file that cannot be measured give
 * unknown_upload.
 */
#include "server/handlers/upload_routes.h"

#include <algorithm>

#include "server/handlers/bodies.h"
#include "server/handlers/upload_shared.h"
#include "server/runtime.h"
#include "uploads.h"

namespace tessaron::server
{

net::awaitable<HandlerResult> handle_upload_status(HandlerContext const& ctx, Request& request)
{
    auto const state = ctx.state;
    auto const id = upload_id_of(request);
    // The session is looked up by both id and fingerprint, so another device's upload id also
    // counts as unknown.
    auto const session = device_session(*state, id, fingerprint_of(request));
    if (!session)
    {
        co_return Unexpected{ api_error_unknown_upload() };
    }
    // The job owns its own copy of the path while it runs on a pool thread.
    auto job = [path = temp_path(state->storage_root, id)]
    {
        return file_length(path);
    };
    auto measuring = run_blocking(ctx.blocking, std::move(job));
    auto length = co_await std::move(measuring);
    // A file that cannot be examined, or a job the pool could not run, leaves the upload unknown.
    if (!length || !*length)
    {
        co_return Unexpected{ api_error_unknown_upload() };
    }
    // The offset never passes the announced size: a 1200-byte temporary file of a 1000-byte upload
    // reports offset 1000.
    co_return json_response(200, UploadStatusResponse{ .offset = std::min(**length, session->size),
                                                       .size = session->size });
}

} // namespace tessaron::server
