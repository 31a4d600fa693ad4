/*
 * Checks how a server identity is created, stored and read back. load_or_create_identity writes
 * cert.pem and key.pem into a folder on its first call and reloads them later.
 * generate_certificate builds the certificate without touching files, and encode_pem and
 * decode_pem give the stored text form. Results are checked with the openssl command line, with
 * libcrypto, with a TLS handshake against openssl s_server, and with forked children killed at
 * each file step through set_file_step_hook. Exact error texts are compared for damaged PEM, I/O
 * failures and invalid UTF-8 names.
 */
#include "identity.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "encoding.h"
#include "files.h"
#include "hash.h"
#include "test_support.h"

namespace tessaron
{
namespace
{

using tessaron::testing::have_program;
using tessaron::testing::read_text;
using tessaron::testing::run_command;
using tessaron::testing::shell_quote;
using tessaron::testing::write_text;

// Strips every trailing line feed and '=' in any mix, so "abc=\n" becomes "abc". This lets
// basenc's padded output and openssl's date lines compare with plain text.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '='))
    {
        text.pop_back();
    }
    return text;
}

// The fingerprint of the first certificate in the PEM text that the command prints, computed by
// the openssl command line alone.
std::string openssl_fingerprint(std::string const& pem_command)
{
    return trimmed(
        run_command(pem_command + " | openssl x509 -outform der | openssl dgst -sha256 -binary | basenc --base64url"));
}

// Seconds since the epoch of an "notBefore=..." or "notAfter=..." line of `openssl x509 -dates`.
long long epoch_of(std::string const& line)
{
    // Takes everything after the first '=' and lets `date -u -d` turn it into seconds since the
    // epoch, reading it as UTC.
    auto const value = line.substr(line.find('=') + 1);
    return std::stoll(run_command("date -u -d '" + trimmed(value) + "' +%s"));
}

class IdentityTest : public tessaron::testing::TempDirTest
{
protected:
    // The base SetUp runs first so dir_ exists. folder_ is only a path two levels below it and is
    // not created here, so each test starts with no identity folder. Without openssl the assertion
    // stops the test before its body runs.
    void SetUp() override
    {
        TempDirTest::SetUp();
        folder_ = dir_ / "data" / "identity";
        ASSERT_TRUE(have_program("openssl"));
    }

    std::filesystem::path cert_path() const
    {
        return folder_ / "cert.pem";
    }
    std::filesystem::path key_path() const
    {
        return folder_ / "key.pem";
    }

    std::filesystem::path folder_;
};

// The first call creates the pair. The second call, with a different server name, must read the
// same bytes back rather than regenerate, which an unchanged write time on cert.pem confirms. The
// key file's permissions must be exactly owner read and write.
TEST_F(IdentityTest, FreshFolderIsCreatedOnceAndReloadedUnchanged)
{
    auto const first = load_or_create_identity(folder_, "Büro-PC");
    ASSERT_TRUE(first) << identity_error_text(first.error());
    EXPECT_EQ(certificate_fingerprint(first->cert_der), first->fingerprint);
    EXPECT_EQ(encode_pem("CERTIFICATE", first->cert_der), read_text(cert_path()));
    EXPECT_EQ(encode_pem("PRIVATE KEY", first->key_der), read_text(key_path()));
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(key_path()).permissions());

    auto const written = std::filesystem::last_write_time(cert_path());
    auto const second = load_or_create_identity(folder_, "Another name");
    ASSERT_TRUE(second) << identity_error_text(second.error());
    EXPECT_EQ(first->fingerprint, second->fingerprint);
    EXPECT_EQ(first->cert_der, second->cert_der);
    EXPECT_EQ(first->key_der, second->key_der);
    EXPECT_EQ(written, std::filesystem::last_write_time(cert_path()));
    EXPECT_EQ(first->cert_der, identity_cert_der(*second));
    EXPECT_EQ(first->key_der, identity_key_der(*second).der);
}

TEST_F(IdentityTest, GeneratedCertificateHasTheFixedFields)
{
    // Taken before generation, so the certificate's start time can be bounded against it below.
    auto const before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    auto const identity = load_or_create_identity(folder_, "Büro-PC");
    ASSERT_TRUE(identity) << identity_error_text(identity.error());
    auto const cert = shell_quote(cert_path().string());
    auto const x509 = "openssl x509 -in " + cert + " -noout ";

    // show_type reveals the string type of each entry. With -esc_msb and utf8, the umlaut is
    // printed as raw UTF-8 instead of escaped.
    EXPECT_EQ("subject=CN = UTF8STRING:Büro-PC, O = UTF8STRING:Tessaron\n",
              run_command(x509 + "-subject -nameopt oneline,show_type,-esc_msb,utf8"));
    // substr(6) drops "issuer", so issuer and subject must be identical, as in a self-signed
    // certificate.
    EXPECT_EQ(run_command(x509 + "-subject"), "subject" + run_command(x509 + "-issuer").substr(6));

    auto const text = run_command(x509 + "-text");
    EXPECT_NE(std::string::npos, text.find("Signature Algorithm: ecdsa-with-SHA256")) << text;
    EXPECT_NE(std::string::npos, text.find("Public Key Algorithm: id-ecPublicKey")) << text;
    EXPECT_NE(std::string::npos, text.find("NIST CURVE: P-256")) << text;
    EXPECT_EQ(std::string::npos, text.find("Subject Alternative Name")) << text;
    // With no subjectAltName extension, openssl prints nothing to stdout.
    EXPECT_EQ("", run_command(x509 + "-ext subjectAltName 2>/dev/null"));

    auto const not_before = epoch_of(run_command(x509 + "-startdate"));
    auto const not_after = epoch_of(run_command(x509 + "-enddate"));
    // The validity spans 3651 days, which is 315,446,400 seconds. notBefore must lie one day
    // before the call, with up to 60 seconds of slack for the time the call takes.
    EXPECT_EQ(3651LL * 86400, not_after - not_before);
    EXPECT_LE(before - 86400, not_before);
    EXPECT_GE(before - 86400 + 60, not_before);

    // the key is PKCS#8 that openssl reads, it belongs to the certificate, and the certificate
    // carries a valid signature of that key
    auto const key = shell_quote(key_path().string());
    // With -noout, openssl pkey prints nothing when the key parses.
    EXPECT_EQ("", run_command("openssl pkey -in " + key + " -noout"));
    EXPECT_EQ(run_command(x509 + "-pubkey"), run_command("openssl pkey -in " + key + " -pubout"));
    // The certificate is trusted as its own anchor, and -check_ss_sig makes openssl verify the
    // self-signature as well.
    EXPECT_EQ(cert_path().string() + ": OK\n",
              run_command("openssl verify -check_ss_sig -partial_chain -trusted " + cert + " " + cert));

    // openssl writes the same PEM text and DER bytes back
    EXPECT_EQ(read_text(cert_path()), run_command("openssl x509 -in " + cert));
    EXPECT_EQ(identity->fingerprint, openssl_fingerprint("cat " + cert));
}

// Calls generate_certificate directly and reads the subject from the DER with libcrypto. There
// must be exactly two entries, commonName then organizationName, both UTF8String, with the name's
// bytes unchanged even for punctuation, 100 characters or an empty name.
TEST_F(IdentityTest, SubjectKeepsTheServerNameUnchanged)
{
    struct Case
    {
        std::string name;
        std::string server_name;
    };
    auto const cases = std::vector<Case>{
        { "umlaut", "Wohnzimmer-Rechner äöü" },
        { "punctuation", "A, \"B\" + C=D; <E>" },
        { "longer than 64 characters", std::string(100, 'x') },
        { "empty", "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const identity = generate_certificate(c.server_name);
        ASSERT_TRUE(identity) << identity_error_text(identity.error());
        // d2i_X509 advances the pointer it is given, so a local copy is passed and cert_der itself
        // stays untouched.
        auto const* p = reinterpret_cast<unsigned char const*>(identity->cert_der.data());
        auto const cert = std::unique_ptr<X509, decltype(&X509_free)>{
            d2i_X509(nullptr, &p, static_cast<long>(identity->cert_der.size())), &X509_free
        };
        ASSERT_NE(nullptr, cert);
        auto const* subject = X509_get_subject_name(cert.get());
        ASSERT_EQ(2, X509_NAME_entry_count(subject));
        auto const entry = [&](int i)
        {
            auto const* e = X509_NAME_get_entry(subject, i);
            auto const* data = X509_NAME_ENTRY_get_data(e);
            EXPECT_EQ(V_ASN1_UTF8STRING, ASN1_STRING_type(data));
            return std::pair{ OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)),
                              std::string{ reinterpret_cast<char const*>(ASN1_STRING_get0_data(data)),
                                           static_cast<std::size_t>(ASN1_STRING_length(data)) } };
        };
        EXPECT_EQ(std::pair(NID_commonName, c.server_name), entry(0));
        EXPECT_EQ(std::pair(NID_organizationName, std::string{ "Tessaron" }), entry(1));
    }
}

TEST_F(IdentityTest, TlsServerPresentsTheCertificateWithOurFingerprint)
{
    auto const identity = load_or_create_identity(folder_, "tls-test");
    ASSERT_TRUE(identity) << identity_error_text(identity.error());

    // Port 0 lets the OS choose a free port, which s_server reports in its ACCEPT line; stderr is
    // merged into the pipe so that line is read from there. -naccept 1 makes the server exit after
    // one connection, and timeout bounds it to 30 seconds.
    auto const server_command = "timeout 30 openssl s_server -www -accept 127.0.0.1:0 -naccept 1 -cert " +
                                shell_quote(cert_path().string()) + " -key " + shell_quote(key_path().string()) +
                                " </dev/null 2>&1";
    auto* server = ::popen(server_command.c_str(), "r");
    ASSERT_NE(nullptr, server);
    auto port = std::string{};
    auto line = std::array<char, 512>{};
    while (port.empty() && std::fgets(line.data(), static_cast<int>(line.size()), server) != nullptr)
    {
        auto const text = std::string_view{ line.data() };
        if (text.starts_with("ACCEPT 127.0.0.1:"))
        {
            port = std::string{ text.substr(17, text.find('\n') - 17) };
        }
    }
    ASSERT_FALSE(port.empty()) << "s_server did not start";

    auto const presented = openssl_fingerprint("openssl s_client -connect 127.0.0.1:" + port +
                                               " -servername tessaron </dev/null 2>/dev/null");
    // Reads the server's output to its end so it can finish and exit, letting pclose report its
    // status as 0.
    while (std::fgets(line.data(), static_cast<int>(line.size()), server) != nullptr)
    {
    }
    EXPECT_EQ(0, ::pclose(server));
    EXPECT_EQ(identity->fingerprint, presented);
}

// Each case overwrites the stored files with damaged text. The load must fail with a Pem error and
// the exact message, and it must leave both files byte for byte as written rather than replace
// them.
TEST_F(IdentityTest, DamagedPemIsReportedAndNothingChanges)
{
    auto const good = load_or_create_identity(folder_, "pem-test");
    ASSERT_TRUE(good);
    auto const cert_pem = read_text(cert_path());
    auto const key_pem = read_text(key_path());
    // The same key DER under the label "EC PRIVATE KEY". The "key in EC form only" case shows that
    // labels must match exactly.
    auto const key_as_ec = encode_pem("EC PRIVATE KEY", good->key_der);
    struct Case
    {
        std::string name;
        std::string cert;
        std::string key;
        std::string text;
    };
    // The same prefix appears in the key cases too, even though it names a certificate.
    auto const prefix = std::string{ "stored certificate is not valid PEM: " };
    auto const cases = std::vector<Case>{
        { "empty certificate file", "", key_pem, prefix + "no section labelled \"CERTIFICATE\"" },
        { "only another label", encode_pem("X509 CRL", good->cert_der), key_pem,
          prefix + "no section labelled \"CERTIFICATE\"" },
        { "certificate without END line", cert_pem.substr(0, cert_pem.find("-----END")), key_pem,
          prefix + "section \"CERTIFICATE\" has no END line" },
        { "END line of another label", cert_pem.substr(0, cert_pem.find("-----END")) + "-----END X509 CRL-----\n",
          key_pem, prefix + "section \"CERTIFICATE\" ends with \"-----END X509 CRL-----\"" },
        { "invalid base64", "-----BEGIN CERTIFICATE-----\nMIIB*\n-----END CERTIFICATE-----\n", key_pem,
          prefix + "section \"CERTIFICATE\" is not valid base64" },
        { "empty section", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", key_pem,
          prefix + "section \"CERTIFICATE\" is empty" },
        { "key in EC form only", cert_pem, key_as_ec, prefix + "no section labelled \"PRIVATE KEY\"" },
        { "empty key file", cert_pem, "", prefix + "no section labelled \"PRIVATE KEY\"" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        write_text(cert_path(), c.cert);
        write_text(key_path(), c.key);
        auto const result = load_or_create_identity(folder_, "pem-test");
        ASSERT_FALSE(result);
        EXPECT_EQ(IdentityErrorKind::Pem, result.error().kind);
        EXPECT_EQ(c.text, identity_error_text(result.error()));
        EXPECT_EQ(c.cert, read_text(cert_path()));
        EXPECT_EQ(c.key, read_text(key_path()));
    }
}

// Every case holds a's pair among other text or sections, and the load must return a's pair. This
// shows that the first section carrying exactly the wanted label is taken, and anything else,
// including b's key under other labels or after a's, is skipped.
TEST_F(IdentityTest, ReadingTakesTheFirstSectionWithTheExactLabel)
{
    auto const a = generate_certificate("a");
    auto const b = generate_certificate("b");
    ASSERT_TRUE(a && b);
    auto const a_cert = encode_pem("CERTIFICATE", a->cert_der);
    auto const a_key = encode_pem("PRIVATE KEY", a->key_der);
    auto crlf = std::string{};
    // Turns every line feed of a's PEM into CR LF.
    for (char ch : a_cert)
    {
        crlf += ch == '\n' ? std::string{ "\r\n" } : std::string{ ch };
    }
    struct Case
    {
        std::string name;
        std::string cert;
        std::string key;
    };
    auto const cases = std::vector<Case>{
        { "two certificates", a_cert + encode_pem("CERTIFICATE", b->cert_der), a_key },
        { "text and other sections around it",
          "Bag Attributes\n" + encode_pem("EC PARAMETERS", b->key_der) + a_cert + "trailing text",
          encode_pem("EC PRIVATE KEY", b->key_der) + a_key + encode_pem("PRIVATE KEY", b->key_der) },
        { "CRLF line ends", crlf, a_key },
    };
    // The files are written before any load, so the folder must be made here.
    std::filesystem::create_directories(folder_);
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        write_text(cert_path(), c.cert);
        write_text(key_path(), c.key);
        // The server name is unused because a whole pair is already stored.
        auto const loaded = load_or_create_identity(folder_, "ignored");
        ASSERT_TRUE(loaded) << identity_error_text(loaded.error());
        EXPECT_EQ(a->fingerprint, loaded->fingerprint);
        EXPECT_EQ(a->cert_der, loaded->cert_der);
        EXPECT_EQ(a->key_der, loaded->key_der);
    }
}

// With key.pem gone, the old certificate is not reused. A new pair with a new fingerprint is made,
// and both files are rewritten to match it.
TEST_F(IdentityTest, MissingKeyMakesANewPair)
{
    auto const old = load_or_create_identity(folder_, "old");
    ASSERT_TRUE(old);
    std::filesystem::remove(key_path());

    auto const renewed = load_or_create_identity(folder_, "new");
    ASSERT_TRUE(renewed) << identity_error_text(renewed.error());
    EXPECT_NE(old->fingerprint, renewed->fingerprint);
    EXPECT_EQ(encode_pem("CERTIFICATE", renewed->cert_der), read_text(cert_path()));
    EXPECT_EQ(encode_pem("PRIVATE KEY", renewed->key_der), read_text(key_path()));
}

// Whether the key belongs to the certificate.
bool key_matches(Identity const& identity)
{
    auto const* cert_bytes = reinterpret_cast<unsigned char const*>(identity.cert_der.data());
    auto const* key_bytes = reinterpret_cast<unsigned char const*>(identity.key_der.data());
    auto const cert = std::unique_ptr<X509, decltype(&X509_free)>{
        d2i_X509(nullptr, &cert_bytes, static_cast<long>(identity.cert_der.size())), &X509_free
    };
    auto const key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>{
        d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(identity.key_der.size())), &EVP_PKEY_free
    };
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

// The first start killed (SIGKILL) at each step of the identity's writing in turn: afterwards the
// folder holds both files of one pair or not both files, and the next start has a whole pair.
TEST_F(IdentityTest, FirstStartKilledAtAnyStepLeavesAPairOrNone)
{
    struct Case
    {
        char const* name;
        std::function<void()> prepare;
    };
    // Makes a whole pair, then deletes every file except keep.
    auto const old_pair = [&](std::filesystem::path const& keep)
    {
        ASSERT_TRUE(load_or_create_identity(folder_, "old"));
        for (auto const& file : { cert_path(), key_path() })
        {
            if (file != keep)
            {
                std::filesystem::remove(file);
            }
        }
    };
    auto const cases = std::vector<Case>{
        { "fresh data folder",
          [] {
          } },
        { "only an old cert.pem",
          [&]
          {
              old_pair(cert_path());
          } },
        { "only an old key.pem",
          [&]
          {
              old_pair(key_path());
          } },
    };
    for (auto const& c : cases)
    {
        auto completed = false;
        // kill_at rises until a child runs to completion without reaching its kill step. Up to 49
        // steps are tried.
        for (auto kill_at = 1; !completed && kill_at < 50; ++kill_at)
        {
            SCOPED_TRACE(std::string{ c.name } + ", killed at step " + std::to_string(kill_at));
            // Each attempt starts again from the case's prepared state.
            std::filesystem::remove_all(dir_ / "data");
            c.prepare();
            auto const child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
            {
                auto steps = 0;
                // The hook is set only in the child, so the parent's loads below run without it.
                set_file_step_hook(
                    [&](FileStep, std::filesystem::path const&)
                    {
                        if (++steps == kill_at)
                        {
                            ::raise(SIGKILL);
                        }
                    });
                ::_exit(load_or_create_identity(folder_, "new") ? 0 : 1);
            }
            auto status = 0;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            if (WIFEXITED(status))
            {
                ASSERT_EQ(0, WEXITSTATUS(status));
                completed = true;
            }
            else
            {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            }
            auto ec = std::error_code{};
            // A pair left behind by the killed run must be one certificate and its own key.
            if (std::filesystem::is_regular_file(cert_path(), ec) && std::filesystem::is_regular_file(key_path(), ec))
            {
                auto const left = load_or_create_identity(folder_, "unused");
                ASSERT_TRUE(left) << identity_error_text(left.error());
                EXPECT_TRUE(key_matches(*left)) << "a certificate and a key of two pairs";
            }
            // Whatever the killed run left, the next start must end with a usable matching pair.
            auto const next = load_or_create_identity(folder_, "next");
            ASSERT_TRUE(next) << identity_error_text(next.error());
            EXPECT_TRUE(key_matches(*next));
        }
        // Fails if 49 steps were not enough for the writing to finish.
        EXPECT_TRUE(completed) << c.name;
    }
}

TEST_F(IdentityTest, IoFailuresNameThePath)
{
    struct Case
    {
        std::string name;
        std::function<void()> prepare;
        std::filesystem::path path;
        std::string os_text;
    };
    // Each case names the path the message must cite: cert.pem as a directory, key.pem as a
    // directory while cert.pem exists, and a file at data so that data/identity cannot be created.
    auto const cases = std::vector<Case>{
        { "folder named cert.pem", [&] { std::filesystem::create_directories(cert_path()); }, cert_path(),
          "Is a directory" },
        { "folder named key.pem",
          [&]
          {
              std::filesystem::create_directories(key_path());
              write_text(cert_path(), "old");
          },
          key_path(), "Is a directory" },
        { "identity folder cannot be created", [&] { write_text(dir_ / "data", "a file"); }, folder_,
          "Not a directory" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "data");
        c.prepare();
        auto const result = load_or_create_identity(folder_, "io-test");
        ASSERT_FALSE(result);
        EXPECT_EQ(IdentityErrorKind::Io, result.error().kind);
        // Messages have the form "io error at <path>: <OS text>".
        EXPECT_EQ("io error at " + c.path.string() + ": " + c.os_text, identity_error_text(result.error()));
    }
}

TEST(IdentityErrorTest, InvalidUtf8ServerNameFailsGeneration)
{
    // \xe9 is a UTF-8 lead byte with no continuation bytes after it, so the name is not valid
    // UTF-8.
    auto const result = generate_certificate("caf\xe9");
    ASSERT_FALSE(result);
    EXPECT_EQ(IdentityErrorKind::Generate, result.error().kind);
    EXPECT_EQ("certificate generation failed: the server name is not valid UTF-8", identity_error_text(result.error()));
}

TEST(PemTest, LinesAreSixtyFourCharactersEndedByLineFeeds)
{
    // Three hundred bytes give 400 base64 characters, which make six full 64-character lines and a
    // last line of 16. With BEGIN and END, that is nine lines.
    auto const der = std::vector<std::byte>(300, std::byte{ 0x5a });
    auto const pem = encode_pem("CERTIFICATE", der);
    auto lines = std::vector<std::string>{};
    auto stream = std::istringstream{ pem };
    for (auto line = std::string{}; std::getline(stream, line);)
    {
        lines.push_back(line);
    }
    ASSERT_EQ(9u, lines.size());
    EXPECT_EQ("-----BEGIN CERTIFICATE-----", lines.front());
    EXPECT_EQ("-----END CERTIFICATE-----", lines.back());
    auto body = std::string{};
    for (std::size_t i = 1; i <= 6; ++i)
    {
        EXPECT_EQ(64u, lines[i].size());
        body += lines[i];
    }
    EXPECT_EQ(16u, lines[7].size());
    body += lines[7];
    EXPECT_EQ(base64_encode(der), body);
    EXPECT_EQ('\n', pem.back());
    // Lines end with a line feed only, and decoding the text gives back the original bytes.
    EXPECT_EQ(std::string::npos, pem.find('\r'));
    EXPECT_EQ(der, decode_pem("CERTIFICATE", pem));
}

} // namespace
} // namespace tessaron
