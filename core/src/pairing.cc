/*
 * Issues single-use pairing tokens, collects the machine's IPv4 addresses as hints, and turns the
 * payload into a QR code drawn as SVG. A token goes from new_pairing_token into PairingState,
 * where consume_pairing_token later drops expired tokens and removes the one presented; the state
 * has no lock, so the owner must serialize calls. pairing_qr_svg serializes the payload to compact
 * JSON, qr_svg encodes those bytes with libqrencode at level M, and draw_svg paints one square per
 * dark module.
 */
#include "pairing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <qrencode.h>

#include "c_handle.h"
#include "encoding.h"
#include "json.h"

namespace tessaron
{
namespace
{

// Sixteen random bytes in base64url without padding give the 22-character token.
constexpr std::size_t TOKEN_BYTES = 16;
constexpr int QUIET_ZONE = 4;
// The module size is rounded up so the image side reaches at least this many pixels.
constexpr int MIN_IMAGE_PIXELS = 320;
constexpr std::string_view DARK = "#111111";
constexpr std::string_view LIGHT = "#ffffff";

using QrCodePtr = CHandle<QRcode, QRcode_free>;

bool usable_hint_address(std::array<std::uint8_t, 4> const& a)
{
    // Loopback (127/8) and link-local (169.254/16) addresses are left out of the hints.
    auto const loopback = a[0] == 127;
    auto const link_local = a[0] == 169 && a[1] == 254;
    return !loopback && !link_local;
}

std::string encoder_error_text(int err)
{
    // qr_svg also passes ERANGE for input longer than an int can count.
    if (err == ERANGE)
    {
        return "data too long";
    }
    return std::generic_category().message(err);
}

std::string draw_svg(QRcode const& code)
{
    auto const n = code.width;
    auto const side = n + 2 * QUIET_ZONE;
    // Example: a 21-module code gives side 29 and module (320 + 28) / 29 = 12, so the image is 348
    // pixels square.
    auto const module = std::max(1, (MIN_IMAGE_PIXELS + side - 1) / side);
    auto const image = module * side;

    auto path = std::string{};
    // Reserves about 12 characters per module, a rough size for the path fragment of a dark one.
    path.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 12);
    for (auto y = 0; y < n; ++y)
    {
        for (auto x = 0; x < n; ++x)
        {
            // Bit 0 of each module byte is the colour; the other bits describe the module's role.
            if ((code.data[y * n + x] & 1) != 0)
            {
                // Each dark module is a closed square subpath: move to its corner, then right,
                // down and back left by one module.
                fmt::format_to(std::back_inserter(path), "M{} {}h{}v{}h-{}z", (x + QUIET_ZONE) * module,
                               (y + QUIET_ZONE) * module, module, module, module);
            }
        }
    }
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
                       "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
                       "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"{1}\"/>"
                       "<path fill=\"{2}\" d=\"{3}\"/></svg>\n",
                       image, LIGHT, DARK, path);
}

// In constant time, so that how long a refusal takes tells nothing about how much of a guessed
// token was right. Only the length (public: every token has the same) can end it early.
bool same_token(std::string_view stored, std::string_view presented)
{
    // The length check must come first, since CRYPTO_memcmp reads stored.size() bytes of both
    // buffers.
    return stored.size() == presented.size() && CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
}

} // namespace

IoResult<std::string> new_pairing_token(PairingState& state)
{
    // Clearing before drawing random bytes keeps at most one token and leaves none if the random
    // source fails.
    state.tokens.clear();
    auto bytes = std::array<std::byte, TOKEN_BYTES>{};
    if (auto filled = platform::random_bytes(bytes); !filled)
    {
        return Unexpected{ filled.error() };
    }
    auto token = base64url_encode(bytes);
    state.tokens.push_back(PairingToken{ .token = token, .created = state.clock() });
    return token;
}

bool consume_pairing_token(PairingState& state, std::string_view presented)
{
    auto const now = state.clock();
    // A token whose age equals the ttl exactly already counts as expired.
    std::erase_if(state.tokens, [&](PairingToken const& t) { return now - t.created >= state.ttl; });
    auto const found =
        std::ranges::find_if(state.tokens, [&](PairingToken const& t) { return same_token(t.token, presented); });
    if (found == state.tokens.end())
    {
        return false;
    }
    // Erasing the match makes each token usable once.
    state.tokens.erase(found);
    return true;
}

std::vector<std::string> address_hints(std::span<platform::Ipv4Interface const> interfaces, std::uint16_t port)
{
    auto hints = std::vector<std::string>{};
    for (auto const& iface : interfaces)
    {
        auto const& a = iface.address;
        if (usable_hint_address(a))
        {
            hints.push_back(fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], port));
        }
    }
    std::ranges::sort(hints);
    auto const [first, last] = std::ranges::unique(hints);
    hints.erase(first, last);
    return hints;
}

std::vector<std::string> address_hints(std::uint16_t port)
{
    auto const interfaces = platform::ipv4_interfaces();
    return address_hints(interfaces, port);
}

PairingPayload new_pairing_payload(std::string name, std::string fp, std::string token, std::uint16_t port)
{
    return PairingPayload{
        .v = 1,
        .name = std::move(name),
        .fp = std::move(fp),
        .token = std::move(token),
        .hints = address_hints(port),
    };
}

IoResult<std::string> serialize_pairing_payload(PairingPayload const& payload)
{
    auto value = json::Value::object();
    value["v"] = payload.v;
    value["name"] = payload.name;
    value["fp"] = payload.fp;
    value["token"] = payload.token;
    value["hints"] = json::Value::array();
    for (auto const& hint : payload.hints)
    {
        value["hints"].push_back(hint);
    }
    return json::dump_compact(value);
}

Result<std::string, QrError> qr_svg(std::string_view data)
{
    // QRcode_encodeData takes the length as an int, so longer data is refused here as too long.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    {
        return Unexpected{ QrError{ encoder_error_text(ERANGE) } };
    }
    // Clearing errno lets a failure that sets no errno be reported as EINVAL rather than as a
    // stale error.
    errno = 0;
    auto const code = QrCodePtr{ QRcode_encodeData(
        static_cast<int>(data.size()), reinterpret_cast<unsigned char const*>(data.data()), 0, QR_ECLEVEL_M) };
    if (!code)
    {
        auto const err = errno;
        return Unexpected{ QrError{ encoder_error_text(err != 0 ? err : EINVAL) } };
    }
    return draw_svg(*code);
}

Result<std::string, QrError> pairing_qr_svg(PairingPayload const& payload)
{
    auto text = serialize_pairing_payload(payload);
    if (!text)
    {
        // The prefix keeps the serialization error apart from encoder failures in the text the
        // user sees.
        return Unexpected{ QrError{ fmt::format("payload serializes: {}", text.error().text) } };
    }
    return qr_svg(*text);
}

} // namespace tessaron
