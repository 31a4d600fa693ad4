#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <blake3.h>

#include "files.h"
#include "result.h"

namespace tessaron
{

// Length of a file hash or certificate fingerprint text: 32 bytes in unpadded base64url.
inline constexpr std::size_t DIGEST_TEXT_LENGTH = 43;

// BLAKE3 (standard hash mode, 32-byte output) over bytes fed in pieces; the piece sizes never
// change the result, nor the speed: BLAKE3 hashes a run of its 1 KiB chunks in parallel only when
// the run starts at a matching boundary of the input, so pieces that end elsewhere (network
// frames do) are topped up to such a boundary in a small carry of their own.
class FileHasher
{
public:
    FileHasher();

    void update(std::span<std::byte const> bytes);
    // The digest of everything fed so far as its 43-character base64url text.
    [[nodiscard]] std::string finish() const;

private:
    blake3_hasher state_;
    // The bytes after the last whole run, not yet hashed: the hasher has taken whole runs only.
    std::vector<std::byte> carry_;
};

// The file's BLAKE3 digest as its 43-character base64url text, read in one sequential pass with
// a 1 MiB buffer. The OS error of the open or of a read otherwise (NotFound for a missing file);
// never a partial text. Blocking: keep it off the async runtime's worker threads. Links as told
// (Links, files.h).
[[nodiscard]] IoResult<std::string> hash_file(std::filesystem::path const& path, Links links = Links::Follow);

// The SHA-256 of the certificate's DER bytes, exactly as given, as its 43-character base64url text.
[[nodiscard]] std::string certificate_fingerprint(std::span<std::byte const> der);

// Whether the text is canonical unpadded base64url of exactly 32 bytes (the form of an announced hash).
[[nodiscard]] bool is_hash_text(std::string_view text);

} // namespace tessaron
