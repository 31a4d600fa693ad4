/*
 * Turns a phone's "/pair" request into a paired device. handle_pair makes sure there is a
 * fingerprint and a whole body, reading the body only when the router has not buffered it, then
 * hands both to pair_phone. pair_phone works through a fixed order of checks on the shared
 * ServerState: the JSON body, the protocol version, an already paired fingerprint, then the
 * pairing code. It consumes the code before the device is added and saved, so a failed save still
 * uses the code up.
 */
#include "server/handlers/pair.h"

#include "devices.h"
#include "logging.h"
#include "pairing.h"
#include "server/api_error.h"
#include "server/handlers/bodies.h"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace tessaron::server
{

namespace
{

// Both info messages below, the rejection and the pairing, are logged under this target.
constexpr std::string_view PAIR_LOG_TARGET = "tessaron_core::server::handlers";

} // namespace

HandlerResult pair_phone(ServerState& state, std::string_view fingerprint, std::string_view body)
{
    auto const request = parse_pair_request(body);
    if (!request)
    {
        return Unexpected{ api_error_bad_json(request.error()) };
    }
    // Checked before anything else, also for a phone that is paired already.
    if (request->v != 1)
    {
        return Unexpected{ api_error("unsupported_version", 400,
                                     fmt::format("Protokollversion {} wird nicht unterstützt.", request->v)) };
    }
    // Copied once before the branches, so both 200 answers carry the same server name.
    auto const server_name = state.config.server_name;

    // A paired phone asking again keeps its folder and leaves the current code for another phone.
    if (auto const known = find_device(state, fingerprint))
    {
        return json_response(200, PairResponse{ .device_name = known->folder_name, .server_name = server_name });
    }

    if (!use_pairing_token(state, request->token))
    {
        log::info(PAIR_LOG_TARGET, "pairing rejected: bad token", { log::field("fingerprint", fingerprint) });
        return Unexpected{ api_error_bad_token() };
    }

    // The code stays used up even when the list cannot be written: the device is in memory then,
    // and its next request passes.
    auto const device = add_paired_device(state, fingerprint, request->device_name);
    if (!device)
    {
        return Unexpected{ api_error("internal", 500,
                                     fmt::format("Geräteliste nicht speicherbar: {}", device.error().text)) };
    }
    log::info(PAIR_LOG_TARGET, "device paired",
              { log::field("fingerprint", fingerprint), log::field("device", device->folder_name) });
    // Emitted only after the list was saved: a failed save returns above and leaves the status hub
    // without a device_paired event.
    state.status.emit_event(ServerEvent{ ServerEvent::DevicePaired{ .fingerprint = device->fingerprint,
                                                                    .display_name = device->display_name,
                                                                    .folder_name = device->folder_name } });
    return json_response(200, PairResponse{ .device_name = device->folder_name, .server_name = server_name });
}

net::awaitable<HandlerResult> handle_pair(HandlerContext const& context, Request& request)
{
    if (!request.fingerprint)
    {
        co_return missing_fingerprint_answer();
    }
    // Read here only when the router has not buffered the body, and stored on the request so the
    // same bytes are not read twice.
    if (!request.buffered_body)
    {
        auto reading = read_whole_body(*request.body, MAX_BUFFERED_BODY);
        auto body = co_await std::move(reading);
        if (!body)
        {
            // A read error is answered as it is, before any pairing state is touched.
            co_return std::move(body.error());
        }
        request.buffered_body = std::move(*body);
    }
    co_return pair_phone(*context.state, request.fingerprint->value, *request.buffered_body);
}

} // namespace tessaron::server
