/*
 * Checks the server's TLS setup without a network: build_tls_config must accept the test server
 * certificate with its own key and refuse a foreign key or malformed bytes with error text.
 * describe must list the client-certificate policy's signature schemes in a fixed order, and
 * install_crypto_provider must succeed on repeated calls.
 */
#include "server/tls.h"
#include "server_test_support.h"

#include <gtest/gtest.h>

namespace tessaron::server
{
namespace
{

using testing::TestCertificates;

TEST(ServerTlsTest, ConfigNeedsAKeyThatBelongsToTheCertificate)
{
    if (!testing::have_program("openssl"))
    {
        GTEST_SKIP() << "openssl is needed";
    }
    auto const& certs = TestCertificates::get();
    EXPECT_TRUE(build_tls_config(certs.server_cert_der, certs.server_key_der));

    auto const other_key = testing::read_bytes(certs.dir / "server.key.der");
    // Writes the EC client key as unencrypted PKCS#8 DER into other.key.der: a well-formed key
    // that does not belong to the server certificate.
    auto const wrong =
        testing::run_command("cd " + certs.dir.string() +
                             " && openssl pkcs8 -topk8 -nocrypt -in client-ec.key -outform DER -out "
                             "other.key.der");
    auto const mismatch =
        build_tls_config(certs.server_cert_der, testing::read_bytes(certs.dir / "other.key.der"));
    ASSERT_FALSE(mismatch);
    EXPECT_FALSE(mismatch.error().text.empty());

    // Ten repeated bytes must fail as the certificate, even next to the server's own key, and also
    // as the key.
    auto const garbage = std::vector<std::byte>(10, std::byte { 0x30 });
    EXPECT_FALSE(build_tls_config(garbage, other_key));
    EXPECT_FALSE(build_tls_config(certs.server_cert_der, garbage));
}

TEST(ServerTlsTest, PolicyNamesItsSignatureSchemesInOrder)
{
    EXPECT_EQ(
        "AnyClientCert { algs: [ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519, "
        "rsa_pss_rsae_sha512, "
        "rsa_pss_rsae_sha384, rsa_pss_rsae_sha256, rsa_pkcs1_sha512, rsa_pkcs1_sha384, rsa_pkcs1_sha256] }",
        describe(new_any_client_cert()));
    EXPECT_TRUE(install_crypto_provider());
    EXPECT_TRUE(install_crypto_provider()); // a provider already there stays
}

} // namespace
} // namespace tessaron::server
