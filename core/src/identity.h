#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tessaron
{

// The server's certificate with its private key. Made once, then shared read-only.
struct Identity
{
    std::vector<std::byte> cert_der; // X.509, DER
    std::vector<std::byte> key_der;  // the private key, PKCS#8 DER
    std::string fingerprint;         // certificate_fingerprint of cert_der
};

enum class IdentityErrorKind
{
    Generate,
    Io,
    Pem,
};

struct IdentityError
{
    IdentityErrorKind kind = IdentityErrorKind::Generate;
    std::string detail; // Generate: the generator's error text; Pem: the PEM reader's error text
    std::string path;   // Io: the file or folder concerned
    IoError source;     // Io: the OS error
};

// "certificate generation failed: ...", "io error at {path}: {os text}" or
// "stored certificate is not valid PEM: ...".
[[nodiscard]] std::string identity_error_text(IdentityError const& error);

// A private key's DER bytes, marked as PKCS#8 for the TLS set-up.
struct Pkcs8KeyDer
{
    std::vector<std::byte> der;
};

// Loads "cert.pem" and "key.pem" from the folder when both are files; otherwise creates the
// folder, makes a new certificate for the server name and writes both files (replacing one that
// is there) so that an interruption at any moment, a power cut included, leaves both files of one
// pair or not both files: each is written and synced as "<name>.tmp", a key left from before is
// removed, then "cert.pem" and last "key.pem" take their names. Nothing is written or regenerated when present files
// fail to read (Io) or to parse (Pem); the key is not matched against the certificate.
[[nodiscard]] Result<Identity, IdentityError> load_or_create_identity(std::filesystem::path const& folder,
                                                                      std::string_view server_name);

// A new self-signed ECDSA P-256 / SHA-256 certificate with the subject CN = server name,
// O = "Tessaron" (both UTF8String), valid from one day ago for 3651 days. Fails with Generate
// (also for a server name that is not valid UTF-8).
[[nodiscard]] Result<Identity, IdentityError> generate_certificate(std::string_view server_name);

// The most characters a certificate's common name may have (the X.520 bound that OpenSSL's own
// name checks apply), and whether the server name fits it: valid UTF-8, 1 to 64 characters.
inline constexpr std::size_t SERVER_NAME_MAX_CHARACTERS = 64;
[[nodiscard]] bool fits_certificate_name(std::string_view server_name);

// The identity of these bytes, with the certificate's fingerprint.
[[nodiscard]] Identity new_identity(std::vector<std::byte> cert_der, std::vector<std::byte> key_der);

// "-----BEGIN {label}-----", the padded standard base64 of the bytes in lines of 64 characters,
// "-----END {label}-----"; every line ended by LF.
[[nodiscard]] std::string encode_pem(std::string_view label, std::span<std::byte const> der);

// The bytes of the first section with exactly this label; sections with other labels and text
// outside sections are skipped. The reader's error text when there is none, when a BEGIN line up
// to it has no matching END line, or when its body is empty or not base64.
[[nodiscard]] Result<std::vector<std::byte>, std::string> decode_pem(std::string_view label, std::string_view text);

// Writes the text to the file (created or truncated), readable by its owner only since the key is
// a secret; Io with that path otherwise.
[[nodiscard]] Result<void, IdentityError> write_identity_file(std::filesystem::path const& path, std::string_view text);

// The whole file's bytes; Io with that path otherwise.
[[nodiscard]] Result<std::string, IdentityError> read_identity_file(std::filesystem::path const& path);

// Owned copies for the TLS set-up: the certificate of the single-certificate chain, and its key.
[[nodiscard]] std::vector<std::byte> identity_cert_der(Identity const& identity);
[[nodiscard]] Pkcs8KeyDer identity_key_der(Identity const& identity);

} // namespace tessaron
