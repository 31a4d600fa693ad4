/*
 * Computes BLAKE3 digests of files or streamed bytes and SHA-256 fingerprints of DER certificates,
 * each as base64url text of 32 bytes. FileHasher keeps the BLAKE3 state plus a carry and gives the
 * library only whole 16-chunk runs until finish hashes the tail. hash_file reads a file in 1 MiB
 * pieces into one FileHasher. is_hash_text accepts text only when it decodes to a digest's 32
 * bytes.
 */
#include "hash.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "encoding.h"
#include "files.h"

namespace tessaron
{

namespace
{

constexpr std::size_t READ_BUFFER_SIZE = 1024 * 1024;
constexpr std::size_t DIGEST_SIZE = 32;
// 16 chunks: the most that the widest of BLAKE3's vector code hashes at once.
constexpr std::size_t HASH_RUN = 16 * BLAKE3_CHUNK_LEN;

} // namespace

FileHasher::FileHasher()
{
    blake3_hasher_init(&state_);
}

void FileHasher::update(std::span<std::byte const> bytes)
{
    // With HASH_RUN at 16384, 40000 bytes into an empty carry skip this block: 32768 are hashed
    // below and 7232 are carried. A next update of 10000 takes 9152 to fill the carry, hashes it
    // and carries the other 848.
    if (!carry_.empty() || bytes.size() < HASH_RUN)
    {
        auto const take = std::min(bytes.size(), HASH_RUN - carry_.size());
        carry_.insert(carry_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (carry_.size() < HASH_RUN)
        {
            return;
        }
        blake3_hasher_update(&state_, carry_.data(), carry_.size());
        carry_.clear();
    }
    auto const whole = bytes.size() - bytes.size() % HASH_RUN;
    blake3_hasher_update(&state_, bytes.data(), whole);
    carry_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
}

std::string FileHasher::finish() const
{
    // A copy of the state takes the tail, so finish stays const and more updates may follow a
    // call.
    auto state = state_;
    blake3_hasher_update(&state, carry_.data(), carry_.size());
    auto digest = std::array<std::byte, DIGEST_SIZE>{};
    blake3_hasher_finalize(&state, reinterpret_cast<std::uint8_t*>(digest.data()), digest.size());
    return base64url_encode(digest);
}

IoResult<std::string> hash_file(std::filesystem::path const& path, Links links)
{
    auto file = InputFile::open(path, links);
    if (!file)
    {
        return Unexpected{ file.error() };
    }
    auto hasher = FileHasher{};
    auto buffer = std::vector<std::byte>(READ_BUFFER_SIZE);
    for (;;)
    {
        auto const n = file->read(buffer);
        if (!n)
        {
            return Unexpected{ n.error() };
        }
        // A read of zero bytes marks the end of the file.
        if (*n == 0)
        {
            return hasher.finish();
        }
        hasher.update(std::span{ buffer }.first(*n));
    }
}

std::string certificate_fingerprint(std::span<std::byte const> der)
{
    auto digest = std::array<unsigned char, EVP_MAX_MD_SIZE>{};
    auto length = 0u;
    // SHA-256 from the default provider fails only when memory runs out
    if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != DIGEST_SIZE)
    {
        throw std::bad_alloc{};
    }
    // Only the first 32 of the EVP_MAX_MD_SIZE bytes hold the digest.
    return base64url_encode(std::as_bytes(std::span{ digest }.first(DIGEST_SIZE)));
}

bool is_hash_text(std::string_view text)
{
    auto const bytes = base64url_decode(text);
    return bytes && bytes->size() == DIGEST_SIZE;
}

} // namespace tessaron
