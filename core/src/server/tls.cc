#include "server/tls.h"

#include "c_handle.h"

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tessaron::server
{

namespace
{

using PkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;

constexpr auto CIPHER_SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr auto GROUPS = "X25519:P-256:P-384";
constexpr auto SESSION_ID_CONTEXT = std::string_view { "tessaron" };

// The OpenSSL error queue as one text (emptied on the way), or `what` when it holds nothing.
std::string take_errors(std::string_view what)
{
    auto text = std::string {};
    while (auto const code = ERR_get_error())
    {
        auto buffer = std::array<char, 256> {};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        if (!text.empty())
        {
            text += "; ";
        }
        text += buffer.data();
    }
    if (text.empty())
    {
        return std::string { what };
    }
    return std::string { what } + ": " + text;
}

// The server's own library context with its own instance of the default provider, apart from
// the process-wide default. Made once and never freed: threads that used it clean up their
// per-thread state for it when they exit, which must not find it freed.
OSSL_LIB_CTX* server_library()
{
    static auto* const library = []
    {
        auto* ctx = OSSL_LIB_CTX_new();
        if (ctx != nullptr && OSSL_PROVIDER_load(ctx, "default") == nullptr)
        {
            OSSL_LIB_CTX_free(ctx);
            ctx = nullptr;
        }
        return ctx;
    }();
    return library;
}

int accept_any_chain(int, X509_STORE_CTX*)
{
    // The chain is not judged: the certificate only names the phone. The library still checks
    // the handshake signature against the certificate's public key.
    return 1;
}

// "h2" before "http/1.1" whatever the client's order; a client that offers ALPN without either
// fails the handshake with no_application_protocol.
int select_alpn(SSL*, unsigned char const** out, unsigned char* out_len, unsigned char const* in,
                unsigned int in_len, void*)
{
    for (auto const wanted : { std::string_view { "h2" }, std::string_view { "http/1.1" } })
    {
        for (unsigned int i = 0; i < in_len;)
        {
            auto const len = in[i];
            if (i + 1u + len > in_len)
            {
                break;
            }
            auto const offered = std::string_view { reinterpret_cast<char const*>(in + i + 1), len };
            if (offered == wanted)
            {
                *out = in + i + 1;
                *out_len = len;
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1u + len;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

} // namespace

class TlsConfig
{
public:
    explicit TlsConfig(SSL_CTX* ctx) : context_ { ctx } {}

    boost::asio::ssl::context& context()
    {
        return context_;
    }

private:
    boost::asio::ssl::context context_;
};

AnyClientCert new_any_client_cert()
{
    return AnyClientCert { .algs = {
                               "ecdsa_secp384r1_sha384",
                               "ecdsa_secp256r1_sha256",
                               "ed25519",
                               "rsa_pss_rsae_sha512",
                               "rsa_pss_rsae_sha384",
                               "rsa_pss_rsae_sha256",
                               "rsa_pkcs1_sha512",
                               "rsa_pkcs1_sha384",
                               "rsa_pkcs1_sha256",
                           } };
}

std::string describe(AnyClientCert const& policy)
{
    auto out = std::string { "AnyClientCert { algs: [" };
    for (std::size_t i = 0; i < policy.algs.size(); ++i)
    {
        out += i == 0 ? "" : ", ";
        out += policy.algs[i];
    }
    return out + "] }";
}

Result<std::shared_ptr<TlsConfig>, TlsError> build_tls_config(std::span<std::byte const> cert_der,
                                                              std::span<std::byte const> key_der)
{
    ERR_clear_error();
    auto* const library = server_library();
    if (library == nullptr)
    {
        return Unexpected { TlsError { take_errors("cannot load the default provider") } };
    }
    auto* ctx = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
    if (ctx == nullptr)
    {
        return Unexpected { TlsError { take_errors("cannot create the TLS context") } };
    }
    // From here the config owns the context, so every early return frees it.
    auto config = std::shared_ptr<TlsConfig> {};
    try
    {
        config = std::make_shared<TlsConfig>(ctx);
    }
    catch (std::exception const& e)
    {
        return Unexpected { TlsError { e.what() } };
    }

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    {
        return Unexpected { TlsError { take_errors("cannot restrict the protocol to TLS 1.3") } };
    }
    if (SSL_CTX_set_ciphersuites(ctx, CIPHER_SUITES) != 1)
    {
        return Unexpected { TlsError { take_errors("cannot set the cipher suites") } };
    }
    if (SSL_CTX_set1_groups_list(ctx, GROUPS) != 1)
    {
        return Unexpected { TlsError { take_errors("cannot set the key exchange groups") } };
    }

    auto const policy = new_any_client_cert();
    auto sigalgs = std::string {};
    for (auto const alg : policy.algs)
    {
        sigalgs += sigalgs.empty() ? "" : ":";
        sigalgs += alg;
    }
    if (SSL_CTX_set1_client_sigalgs_list(ctx, sigalgs.c_str()) != 1)
    {
        return Unexpected { TlsError { take_errors("cannot set the client signature schemes") } };
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_chain);
    SSL_CTX_set_client_CA_list(ctx, nullptr);
    // Resumed sessions keep the client certificate; the library refuses resumption with peer
    // verification unless a session context is set.
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<unsigned char const*>(SESSION_ID_CONTEXT.data()),
                                   static_cast<unsigned int>(SESSION_ID_CONTEXT.size()));

    if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert_der.size()),
                                     reinterpret_cast<unsigned char const*>(cert_der.data())) != 1)
    {
        return Unexpected { TlsError { take_errors("invalid server certificate") } };
    }
    auto const* key_bytes = reinterpret_cast<unsigned char const*>(key_der.data());
    auto key = PkeyPtr { d2i_AutoPrivateKey_ex(nullptr, &key_bytes, static_cast<long>(key_der.size()),
                                               library, nullptr) };
    if (!key)
    {
        return Unexpected { TlsError { take_errors("invalid server private key") } };
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    {
        return Unexpected { TlsError { take_errors("server private key does not match the certificate") } };
    }

    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return config;
}

boost::asio::ssl::context& tls_context(TlsConfig& config)
{
    return config.context();
}

bool install_crypto_provider()
{
    if (OPENSSL_init_ssl(0, nullptr) != 1)
    {
        return false;
    }
    if (OSSL_PROVIDER_available(nullptr, "default") == 1)
    {
        return true;
    }
    return OSSL_PROVIDER_load(nullptr, "default") != nullptr;
}

} // namespace tessaron::server
