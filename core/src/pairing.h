#pragma once

#include "clock.h"
#include "platform/os.h"
#include "result.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron
{

// How long a pairing token lives in the server state.
inline constexpr auto PAIRING_TOKEN_TTL = std::chrono::seconds { 600 };

struct PairingToken
{
    std::string token; // 22 characters: base64url without padding of 16 random bytes
    MonotonicInstant created;
};

// The tokens that may still pair a phone. Has no lock of its own: the owner guards it.
struct PairingState
{
    std::vector<PairingToken> tokens; // never more than one
    std::chrono::steady_clock::duration ttl = PAIRING_TOKEN_TTL;
    MonotonicClock clock = monotonic_now;
};

// The content of the pairing QR code.
struct PairingPayload
{
    std::uint32_t v = 1;
    std::string name;               // the configured server name
    std::string fp;                 // the server certificate's fingerprint
    std::string token;              // the pairing token just issued
    std::vector<std::string> hints; // "address:port" texts

    bool operator==(PairingPayload const&) const = default;
};

// The QR encoder's failure (the data does not fit a QR code), shown to the user as its text.
struct QrError
{
    std::string text;
};

// Drops every stored token and issues a new one, which becomes the only valid token.
// Fails only when the system's random source does (the old tokens are gone even then).
[[nodiscard]] IoResult<std::string> new_pairing_token(PairingState& state);

// Drops the expired tokens, then uses up the token equal to `presented` (byte for byte).
// False for a token never issued, already used, replaced or expired.
[[nodiscard]] bool consume_pairing_token(PairingState& state, std::string_view presented);

// "a.b.c.d:port" for each IPv4 address of the machine other than loopback (127/8) and
// link-local (169.254/16), sorted as texts, duplicates removed. Empty when nothing is found.
[[nodiscard]] std::vector<std::string> address_hints(std::uint16_t port);
// The same from a given list of interfaces.
[[nodiscard]] std::vector<std::string> address_hints(std::span<platform::Ipv4Interface const> interfaces,
                                                     std::uint16_t port);

// A payload with `v` 1 and the address hints of the port.
[[nodiscard]] PairingPayload new_pairing_payload(std::string name, std::string fp, std::string token,
                                                 std::uint16_t port);

// The compact JSON text {"v":1,"name":...,"fp":...,"token":...,"hints":[...]}, non-ASCII written as
// UTF-8. Fails (kind InvalidData) only when a text is not valid UTF-8.
[[nodiscard]] IoResult<std::string> serialize_pairing_payload(PairingPayload const& payload);

// The SVG document of the payload's QR code (error correction M, 8-bit data, 4-module quiet zone,
// at least 320 pixels square). Fails when the payload does not fit a QR code.
[[nodiscard]] Result<std::string, QrError> pairing_qr_svg(PairingPayload const& payload);

// The SVG document of a QR code holding `data` as 8-bit bytes, drawn like the pairing code.
[[nodiscard]] Result<std::string, QrError> qr_svg(std::string_view data);

} // namespace tessaron
