/*
 * Loads or creates the server's TLS identity: a self-signed ECDSA P-256 certificate and its PKCS#8
 * key, kept as two PEM files in one folder. When both files are present they are read and passed
 * through decode_pem. Otherwise generate_certificate builds a pair with OpenSSL, and the pair is
 * written to temporary siblings, synced and renamed in a fixed order. OpenSSL objects live in
 * handle types paired with their free functions, and every failure becomes an IdentityError of
 * kind Generate, Io or Pem.
 */
#include "identity.h"

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "c_handle.h"
#include "encoding.h"
#include "files.h"
#include "hash.h"
#include "unicode.h"

namespace tessaron
{

namespace
{

using EvpPkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = CHandle<X509, X509_free>;
using X509NamePtr = CHandle<X509_NAME, X509_NAME_free>;
using BignumPtr = CHandle<BIGNUM, BN_free>;
using Pkcs8Ptr = CHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
// OPENSSL_free is a macro, so this function stands in for it as the handle's release function.
void free_openssl_bytes(unsigned char* p)
{
    OPENSSL_free(p);
}

using OpensslBytesPtr = CHandle<unsigned char, free_openssl_bytes>;

constexpr std::string_view CERT_LABEL = "CERTIFICATE";
constexpr std::string_view KEY_LABEL = "PRIVATE KEY";
constexpr std::string_view ORGANISATION = "Tessaron";
constexpr std::size_t PEM_LINE_LENGTH = 64;
// With the top bit forced, the value has exactly 159 bits, so its DER content needs no leading
// zero sign byte and stays within 20 bytes.
constexpr int SERIAL_BITS = 159; // 20 DER bytes at most, always positive
constexpr long NOT_AFTER_DAYS = 3650;

IdentityError error_of(IdentityErrorKind kind, std::string detail)
{
    auto error = IdentityError{};
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
}

// Takes one code from the thread's OpenSSL error queue and clears the rest, so no stale entry is
// blamed for a later failure. With an empty queue the step name alone is the detail.
IdentityError generate_error(std::string_view step)
{
    // the oldest queued error is the cause; later ones are consequences
    auto const code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
    {
        return error_of(IdentityErrorKind::Generate, std::string{ step });
    }
    auto text = std::array<char, 256>{};
    ERR_error_string_n(code, text.data(), text.size());
    return error_of(IdentityErrorKind::Generate, fmt::format("{}: {}", step, text.data()));
}

IdentityError io_error(std::filesystem::path const& path, IoError source)
{
    auto error = IdentityError{};
    error.kind = IdentityErrorKind::Io;
    error.path = path.string();
    error.source = std::move(source);
    return error;
}

// Calls an i2d-style encoder with a null output pointer so that it allocates the buffer itself,
// copies the bytes out and frees that buffer through the handle. A zero or negative length gives
// an empty vector, which callers treat as the failure.
template <class T, class Encode>
std::vector<std::byte> to_der(T const* object, Encode encode)
{
    unsigned char* raw = nullptr;
    auto const length = encode(object, &raw);
    if (length <= 0)
    {
        return {};
    }
    auto const owned = OpensslBytesPtr{ raw };
    auto const* first = reinterpret_cast<std::byte const*>(raw);
    return std::vector<std::byte>(first, first + length);
}

// Passing the ASN.1 type rather than an MBSTRING_ flag stores the bytes as given, without
// OpenSSL's character conversion or length bounds.
bool add_utf8_entry(X509_NAME* name, int nid, std::string_view value)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(value.data());
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, bytes, static_cast<int>(value.size()), -1, 0) == 1;
}

// Strips a trailing CR, so CRLF files parse like LF ones, and spaces and tabs at both ends.
std::string_view trim_line(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    {
        line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    {
        line.remove_prefix(1);
    }
    return line;
}

// The label of a "-----BEGIN {label}-----" line.
std::optional<std::string_view> begin_label(std::string_view line)
{
    constexpr std::string_view PREFIX = "-----BEGIN ";
    constexpr std::string_view SUFFIX = "-----";
    // The size test keeps the label's length from going negative. "-----BEGIN CERTIFICATE-----"
    // yields "CERTIFICATE", and "-----BEGIN -----" yields an empty label.
    if (line.size() < PREFIX.size() + SUFFIX.size() || !line.starts_with(PREFIX) || !line.ends_with(SUFFIX))
    {
        return std::nullopt;
    }
    return line.substr(PREFIX.size(), line.size() - PREFIX.size() - SUFFIX.size());
}

// The sibling "<name>.tmp" that a file is written to before it takes its name.
std::filesystem::path sibling_tmp(std::filesystem::path const& path)
{
    // Appends to the file name itself: cert.pem becomes cert.pem.tmp in the same folder, so the
    // later rename stays within one directory.
    auto tmp = path;
    tmp += ".tmp";
    return tmp;
}

} // namespace

std::string identity_error_text(IdentityError const& error)
{
    switch (error.kind)
    {
    case IdentityErrorKind::Generate:
        return fmt::format("certificate generation failed: {}", error.detail);
    case IdentityErrorKind::Io:
        return fmt::format("io error at {}: {}", error.path, error.source.text);
    case IdentityErrorKind::Pem:
        return fmt::format("stored certificate is not valid PEM: {}", error.detail);
    }
    return error.detail;
}

Result<Identity, IdentityError> load_or_create_identity(std::filesystem::path const& folder,
                                                        std::string_view server_name)
{
    auto const cert_path = folder / "cert.pem";
    auto const key_path = folder / "key.pem";
    // One error code serves both checks. is_regular_file answers false on an error, so a file that
    // cannot be checked counts as absent and leads to a new pair.
    auto ec = std::error_code{};
    auto const cert_present = std::filesystem::is_regular_file(cert_path, ec);
    auto const key_present = std::filesystem::is_regular_file(key_path, ec);

    if (cert_present && key_present)
    {
        auto const cert_text = read_identity_file(cert_path);
        if (!cert_text)
        {
            return Unexpected{ cert_text.error() };
        }
        auto const key_text = read_identity_file(key_path);
        if (!key_text)
        {
            return Unexpected{ key_text.error() };
        }
        auto cert_der = decode_pem(CERT_LABEL, *cert_text);
        if (!cert_der)
        {
            return Unexpected{ error_of(IdentityErrorKind::Pem, cert_der.error()) };
        }
        auto key_der = decode_pem(KEY_LABEL, *key_text);
        if (!key_der)
        {
            return Unexpected{ error_of(IdentityErrorKind::Pem, key_der.error()) };
        }
        return new_identity(std::move(*cert_der), std::move(*key_der));
    }

    if (auto created = create_dirs(folder); !created)
    {
        return Unexpected{ io_error(folder, created.error()) };
    }
    auto identity = generate_certificate(server_name);
    if (!identity)
    {
        return Unexpected{ identity.error() };
    }
    // A pair appears whole or not at all: both files are written beside their names and synced,
    // a key left from before is removed, then the certificate and last the key are renamed into
    // place. Whatever an interruption leaves, the next start finds both files of one pair, or a
    // file missing and makes a new pair.
    auto const cert_tmp = sibling_tmp(cert_path);
    auto const key_tmp = sibling_tmp(key_path);
    // Errors name the final path and take only the OS error from the one reported for the
    // temporary file.
    if (auto written = write_identity_file(cert_tmp, encode_pem(CERT_LABEL, identity->cert_der)); !written)
    {
        return Unexpected{ io_error(cert_path, written.error().source) };
    }
    if (auto written = write_identity_file(key_tmp, encode_pem(KEY_LABEL, identity->key_der)); !written)
    {
        return Unexpected{ io_error(key_path, written.error().source) };
    }
    // symlink_status makes a link named key.pem the thing removed, not its target. With the old
    // key gone before the new certificate takes its name, an interruption cannot leave a new
    // certificate beside an old key; the next start finds the key missing.
    if (auto const status = std::filesystem::symlink_status(key_path, ec);
        std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    {
        if (!std::filesystem::remove(key_path, ec) && ec)
        {
            return Unexpected{ io_error(key_path, IoError::from_code(ec)) };
        }
        // The removal is synced before the certificate's rename, so the two steps reach the disk
        // in that order.
        if (auto synced = sync_folder(folder); !synced)
        {
            return Unexpected{ io_error(folder, synced.error()) };
        }
    }
    for (auto const& [from, to] : { std::pair{ cert_tmp, cert_path }, std::pair{ key_tmp, key_path } })
    {
        std::filesystem::rename(from, to, ec);
        if (ec)
        {
            auto const error = io_error(to, IoError::from_code(ec));
            // Both temporaries are removed and their errors ignored. A certificate already renamed
            // stays, and with no key beside it the next start makes a new pair.
            std::filesystem::remove(cert_tmp, ec);
            std::filesystem::remove(key_tmp, ec);
            return Unexpected{ error };
        }
        // Each name on the disk before the next: the key must never be there before its certificate.
        if (auto synced = sync_folder(folder); !synced)
        {
            return Unexpected{ io_error(folder, synced.error()) };
        }
    }
    // The identity folder's own name too, when this start made it.
    if (auto const parent = folder.parent_path(); !parent.empty())
    {
        if (auto synced = sync_folder(parent); !synced)
        {
            return Unexpected{ io_error(parent, synced.error()) };
        }
    }
    return identity;
}

Result<Identity, IdentityError> generate_certificate(std::string_view server_name)
{
    // Emptying the queue first lets generate_error report only this call's failures.
    ERR_clear_error();
    if (!unicode::is_valid_utf8(server_name))
    {
        ERR_clear_error();
        return Unexpected{ error_of(IdentityErrorKind::Generate, "the server name is not valid UTF-8") };
    }

    auto const key = EvpPkeyPtr{ EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256") };
    if (!key)
    {
        return Unexpected{ generate_error("key generation") };
    }

    auto const cert = X509Ptr{ X509_new() };
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    {
        return Unexpected{ generate_error("certificate set-up") };
    }

    auto const serial = BignumPtr{ BN_new() };
    // BN_RAND_TOP_ONE sets the highest of the 159 bits, so the serial is positive and never zero.
    // The integer is written straight into the certificate's own serial field.
    if (!serial || BN_rand(serial.get(), SERIAL_BITS, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    {
        return Unexpected{ generate_error("serial number") };
    }

    auto const subject = X509NamePtr{ X509_NAME_new() };
    // The same name as subject and issuer makes the certificate self-signed. Any failed step here
    // reports as "subject".
    if (!subject || !add_utf8_entry(subject.get(), NID_commonName, server_name) ||
        !add_utf8_entry(subject.get(), NID_organizationName, ORGANISATION) ||
        X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1)
    {
        return Unexpected{ generate_error("subject") };
    }

    // both bounds from one reading of the clock, keeping its time of day
    auto const now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // ASN1_TIME_adj offsets by days. With the clock at 12:00 on day D, notBefore is 12:00 on D-1
    // and notAfter is 12:00 on D+3650, a span of 3651 days.
    if (ASN1_TIME_adj(X509_getm_notBefore(cert.get()), now, -1, 0) == nullptr ||
        ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, NOT_AFTER_DAYS, 0) == nullptr)
    {
        return Unexpected{ generate_error("validity") };
    }

    // X509_sign returns the signature's size, so anything above zero is success.
    if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    {
        return Unexpected{ generate_error("signing") };
    }

    auto cert_der = to_der(cert.get(), [](X509 const* x, unsigned char** out) { return i2d_X509(x, out); });
    if (cert_der.empty())
    {
        return Unexpected{ generate_error("certificate encoding") };
    }
    // The key is wrapped as PKCS#8 PrivateKeyInfo before encoding. A failed wrap gives an empty
    // vector and takes the same error path as a failed encoding.
    auto const pkcs8 = Pkcs8Ptr{ EVP_PKEY2PKCS8(key.get()) };
    auto key_der = pkcs8 ? to_der(pkcs8.get(), [](PKCS8_PRIV_KEY_INFO const* info, unsigned char** out)
                                  { return i2d_PKCS8_PRIV_KEY_INFO(info, out); })
                         : std::vector<std::byte>{};
    if (key_der.empty())
    {
        return Unexpected{ generate_error("key encoding") };
    }
    return new_identity(std::move(cert_der), std::move(key_der));
}

bool fits_certificate_name(std::string_view server_name)
{
    // Set as text to be checked against the common name's bounds in characters, not bytes.
    auto const name = X509NamePtr{ X509_NAME_new() };
    auto const* bytes = reinterpret_cast<unsigned char const*>(server_name.data());
    // MBSTRING_UTF8 makes OpenSSL convert the text and check its length in characters against the
    // common name's bounds, failing on invalid UTF-8 or a length outside them. The queued error is
    // then cleared, since a failure here is only an answer.
    auto const fits = name && X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8, bytes,
                                                         static_cast<int>(server_name.size()), -1, 0) == 1;
    ERR_clear_error();
    return fits;
}

Identity new_identity(std::vector<std::byte> cert_der, std::vector<std::byte> key_der)
{
    // The fingerprint is taken before cert_der is moved into the result.
    auto fingerprint = certificate_fingerprint(cert_der);
    return Identity{ .cert_der = std::move(cert_der),
                     .key_der = std::move(key_der),
                     .fingerprint = std::move(fingerprint) };
}

std::string encode_pem(std::string_view label, std::span<std::byte const> der)
{
    auto const body = base64_encode(der);
    auto out = fmt::format("-----BEGIN {}-----\n", label);
    // A 100-character body gives lines of 64 and 36 characters, since append stops at the string's
    // end. An empty body gives no lines between BEGIN and END.
    for (std::size_t i = 0; i < body.size(); i += PEM_LINE_LENGTH)
    {
        out.append(body, i, PEM_LINE_LENGTH);
        out += '\n';
    }
    out += fmt::format("-----END {}-----\n", label);
    return out;
}

Result<std::vector<std::byte>, std::string> decode_pem(std::string_view label, std::string_view text)
{
    auto inside = false;
    auto section = std::string_view{};
    auto body = std::string{};
    // Walks the text line by line and tracks whether it is inside a section. Outside one, every
    // line but a BEGIN is skipped, and a last line with no LF takes the rest of the text.
    while (!text.empty())
    {
        auto const end = text.find('\n');
        auto const line = trim_line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        auto const begin = begin_label(line);
        if (!inside)
        {
            if (begin)
            {
                inside = true;
                section = *begin;
                body.clear();
            }
            continue;
        }
        // A BEGIN inside any section is an error, even when that section's label is not the one
        // sought.
        if (begin)
        {
            return Unexpected{ fmt::format("section \"{}\" has no END line", section) };
        }
        if (!line.starts_with("-----END "))
        {
            // Spaces and tabs inside a body line are dropped; any other character is kept for
            // base64_decode to judge.
            for (char c : line)
            {
                if (c != ' ' && c != '\t')
                {
                    body += c;
                }
            }
            continue;
        }
        if (line != fmt::format("-----END {}-----", section))
        {
            return Unexpected{ fmt::format("section \"{}\" ends with \"{}\"", section, line) };
        }
        inside = false;
        // A section with another label is still checked for a matching END, and its body is
        // dropped when the next BEGIN clears it.
        if (section != label)
        {
            continue;
        }
        if (body.empty())
        {
            return Unexpected{ fmt::format("section \"{}\" is empty", label) };
        }
        auto der = base64_decode(body);
        if (!der)
        {
            return Unexpected{ fmt::format("section \"{}\" is not valid base64", label) };
        }
        return std::move(*der);
    }
    if (inside)
    {
        return Unexpected{ fmt::format("section \"{}\" has no END line", section) };
    }
    return Unexpected{ fmt::format("no section labelled \"{}\"", label) };
}

Result<void, IdentityError> write_identity_file(std::filesystem::path const& path, std::string_view text)
{
    // The error carries this path; load_or_create_identity passes the temporary names here and
    // reports the final names instead.
    if (auto written = write_private_file(path, text, Durability::Synced); !written)
    {
        return Unexpected{ io_error(path, written.error()) };
    }
    return {};
}

Result<std::string, IdentityError> read_identity_file(std::filesystem::path const& path)
{
    auto bytes = read_file(path);
    if (!bytes)
    {
        return Unexpected{ io_error(path, bytes.error()) };
    }
    return std::move(*bytes);
}

std::vector<std::byte> identity_cert_der(Identity const& identity)
{
    return identity.cert_der;
}

Pkcs8KeyDer identity_key_der(Identity const& identity)
{
    return Pkcs8KeyDer{ identity.key_der };
}

} // namespace tessaron
