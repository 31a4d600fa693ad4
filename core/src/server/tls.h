#pragma once

#include "result.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl
{
class context;
}

namespace tessaron::server
{

// The TLS handshake of one connection must end within this time.
inline constexpr auto TLS_HANDSHAKE_TIMEOUT = std::chrono::milliseconds { 15'000 };

// The TLS library's error text (the OpenSSL error queue, or what was being done).
struct TlsError
{
    std::string text;
};

// The client-certificate policy: a certificate is requested and required in every handshake, and
// any chain is accepted once the handshake signature proves the client holds its key; no
// certificate authorities are named to the client. `algs` are the signature schemes offered for
// that signature, in order of preference.
struct AnyClientCert
{
    std::vector<std::string_view> algs;
};

[[nodiscard]] AnyClientCert new_any_client_cert();
// "AnyClientCert { algs: [ecdsa_secp384r1_sha384, ...] }"
[[nodiscard]] std::string describe(AnyClientCert const& policy);

class TlsConfig;

// The server's TLS configuration, built once per server start and shared read-only by every
// connection: TLS 1.3 only (AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305), groups X25519, P-256,
// P-384, `AnyClientCert`, ALPN "h2" then "http/1.1" (a client that offers only other protocols
// fails the handshake), on the server's own library context with its own default provider.
// Fails when the certificate or the PKCS#8 key cannot be read or do not belong together.
[[nodiscard]] Result<std::shared_ptr<TlsConfig>, TlsError>
build_tls_config(std::span<std::byte const> cert_der, std::span<std::byte const> key_der);

// The context the connections' TLS streams use.
[[nodiscard]] boost::asio::ssl::context& tls_context(TlsConfig& config);

// Makes sure the process-wide default library context has the default provider, for the
// program's other TLS users; a provider already there stays. False when it cannot be loaded.
bool install_crypto_provider();

} // namespace tessaron::server
