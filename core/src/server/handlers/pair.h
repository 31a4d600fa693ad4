#pragma once

// POST "/pair": turns the client certificate of a phone that shows the current pairing code into
// a paired device.

#include "server/handlers/handlers.h"

#include <string_view>

namespace tessaron::server
{

// Pairs the phone with the connection's fingerprint from a whole "/pair" body, in this order:
// a body that is no PairRequest is 400 bad_request "Ungültiges JSON: ..."; "v" other than 1 is
// 400 unsupported_version; a fingerprint already paired is answered 200 with its folder name
// without looking at the code; a code that is not accepted is 403 bad_token (logged); then the
// device is added and saved: 500 internal "Geräteliste nicht speicherbar: ..." when the list could
// not be written (the code is used up all the same), else 200 {"device_name": folder name,
// "server_name"} with a device_paired event on the status hub. Takes each lock alone, never two.
[[nodiscard]] HandlerResult pair_phone(ServerState& state, std::string_view fingerprint, std::string_view body);

// The "/pair" route: pair_phone over the request's fingerprint and its body, read whole when the
// router has not done so already (at most MAX_BUFFERED_BODY bytes). Without a fingerprint on the
// request, a plain-text 500 naming the missing extension.
[[nodiscard]] net::awaitable<HandlerResult> handle_pair(HandlerContext const& context, Request& request);

} // namespace tessaron::server
