#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace tessaron::desktop
{

// minisign's key id: 8 bytes, shown as minisign shows it (16 upper-case hex digits of the
// little-endian number, "3D3AC4097269781B").
using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey
{
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{}; // Ed25519
};

enum class MinisignAlgorithm
{
    Legacy,    // "Ed": Ed25519 over the file's bytes
    Prehashed, // "ED": Ed25519 over the BLAKE2b-512 hash of the file's bytes
};

// A minisign signature file, read.
struct MinisignSignature
{
    MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;               // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{}; // over signature + trusted comment
};

[[nodiscard]] std::string key_id_text(MinisignKeyId const& id);

// The key of a minisign public-key file (the comment line "untrusted comment: ..." and the key
// line: base64 of "Ed", the key id and the Ed25519 key); lines end in LF (a CR before it is
// tolerated). Fails with a text naming what is wrong.
[[nodiscard]] Result<MinisignPublicKey, std::string> parse_minisign_public_key_file(std::string_view text);

// The same, from the standard base64 of the whole file (the 152-character form a program builds in).
[[nodiscard]] Result<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view text);

// A minisign signature file: "untrusted comment: ...", the signature line (base64 of the
// algorithm "Ed" or "ED", the key id and the signature), "trusted comment: ..." and the global
// signature line (base64 of 64 bytes). Fails with a text naming what is wrong.
[[nodiscard]] Result<MinisignSignature, std::string> parse_minisign_signature_file(std::string_view text);

// Checks the signature of `data` and the global signature of the trusted comment with the key.
// Fails when the key ids differ or either signature does not verify.
[[nodiscard]] Result<void, std::string> verify_minisign(MinisignPublicKey const& key, MinisignSignature const& signature,
                                                        std::span<std::byte const> data);

// The same over the bytes of a file, read in pieces (prehashed) or mapped (legacy), so that a large
// package is never held in memory. Fails also when the file cannot be read.
[[nodiscard]] Result<void, std::string> verify_minisign_file(MinisignPublicKey const& key,
                                                             MinisignSignature const& signature,
                                                             std::filesystem::path const& file);

} // namespace tessaron::desktop
