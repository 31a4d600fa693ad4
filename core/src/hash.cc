#include "hash.h"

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

} // namespace

FileHasher::FileHasher()
{
    blake3_hasher_init(&state_);
}

void FileHasher::update(std::span<std::byte const> bytes)
{
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

std::string FileHasher::finish() const
{
    auto digest = std::array<std::byte, DIGEST_SIZE>{};
    blake3_hasher_finalize(&state_, reinterpret_cast<std::uint8_t*>(digest.data()), digest.size());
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
    return base64url_encode(std::as_bytes(std::span{ digest }.first(DIGEST_SIZE)));
}

bool is_hash_text(std::string_view text)
{
    auto const bytes = base64url_decode(text);
    return bytes && bytes->size() == DIGEST_SIZE;
}

} // namespace tessaron
