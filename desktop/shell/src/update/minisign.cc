/*
 * Reads minisign public-key and signature files and checks data against them with libsodium.
 * Parsing splits the text into lines, base64-decodes each fixed-size line and copies its fields
 * into fixed arrays, accepting only the known algorithm bytes. Verification first compares the key
 * ids, which also initialises libsodium. It then checks the Ed25519 signature over either the data
 * itself (Legacy) or its 64-byte generichash digest (Prehashed), and after that the global
 * signature over the signature bytes followed by the trusted comment. verify_minisign works on
 * bytes in memory; verify_minisign_file streams the file for Prehashed and maps it for Legacy.
 */
#include "update/minisign.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "encoding.h"

namespace tessaron::desktop
{
namespace
{

// Both prefixes are matched at the start of their line; the trusted comment is the text after its
// prefix.
constexpr auto UNTRUSTED_PREFIX = std::string_view{ "untrusted comment: " };
constexpr auto TRUSTED_PREFIX = std::string_view{ "trusted comment: " };

// Splits a file into its lines; the last line may lack its LF, and a CR before an LF is dropped.
std::vector<std::string_view> split_lines(std::string_view text)
{
    // For example, "a\r\nb\n" gives ["a", "b"]: a final LF adds no empty line, but "a\n\nb" keeps
    // the empty middle line, and empty text gives no lines.
    auto lines = std::vector<std::string_view>{};
    while (!text.empty())
    {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos)
        {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Invalid base64 and a wrong decoded length both give nullopt, so callers only report "not the
// base64 of N bytes".
std::optional<std::vector<std::byte>> decode_line(std::string_view line, std::size_t size)
{
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != size)
    {
        return std::nullopt;
    }
    return bytes;
}

// Copies exactly N bytes; every caller passes a span of exactly N bytes (a subspan sized to the
// target array or a line already checked by decode_line).
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::span<std::byte const> in)
{
    std::memcpy(out.data(), in.data(), N);
}

bool sodium_ready()
{
    // Safe to call from several threads; later calls return 1 at once.
    static bool const ready = ::sodium_init() >= 0;
    // The result is computed once, so a failed initialisation is also kept and every later check
    // fails the same way.
    return ready;
}

} // namespace

std::string key_id_text(MinisignKeyId const& id)
{
    // The id as minisign prints it: its little-endian bytes as one number, upper-case hex
    // without leading zeros.
    auto value = std::uint64_t{ 0 };
    // Walking from the last byte to the first puts the first byte lowest; e.g. {0x34, 0x12, 0, 0,
    // 0, 0, 0, 0} gives 0x1234 and the text "1234".
    for (auto it = id.rbegin(); it != id.rend(); ++it)
    {
        value = (value << 8) | *it;
    }
    return fmt::format("{:X}", value);
}

Result<MinisignPublicKey, std::string> parse_minisign_public_key_file(std::string_view text)
{
    auto const lines = split_lines(text);
    // Exactly two lines are required (a trailing LF is allowed by split_lines): a line starting
    // with the untrusted prefix, then the key.
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
    {
        return Unexpected{ std::string{ "public key: not a minisign public-key file (a comment line and a key line)" } };
    }
    // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 public key.
    auto const bytes = decode_line(lines[1], 2 + 8 + 32);
    if (!bytes)
    {
        return Unexpected{ std::string{ "public key: the key line is not the base64 of 42 bytes" } };
    }
    // Keys accept only the 'E','d' algorithm bytes; the prehashed variant exists only for
    // signatures.
    if (std::to_integer<char>((*bytes)[0]) != 'E' || std::to_integer<char>((*bytes)[1]) != 'd')
    {
        return Unexpected{ std::string{ "public key: unsupported signature algorithm" } };
    }
    auto key = MinisignPublicKey{};
    copy_bytes(key.key_id, std::span{ *bytes }.subspan(2, 8));
    copy_bytes(key.key, std::span{ *bytes }.subspan(10, 32));
    return key;
}

Result<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view text)
{
    // The whole key file is expected base64-encoded; its decoded bytes are then parsed as the text
    // file.
    auto const file = base64_decode(text);
    if (!file)
    {
        return Unexpected{ std::string{ "public key: not valid base64" } };
    }
    return parse_minisign_public_key_file(
        std::string_view{ reinterpret_cast<char const*>(file->data()), file->size() });
}

Result<MinisignSignature, std::string> parse_minisign_signature_file(std::string_view text)
{
    auto const lines = split_lines(text);
    // Exactly four lines: the untrusted comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
    {
        return Unexpected{ std::string{
            "signature: not a minisign signature file (untrusted comment, signature, trusted comment, "
            "global signature)" } };
    }
    // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
    auto const signature_line = decode_line(lines[1], 2 + 8 + 64);
    if (!signature_line)
    {
        return Unexpected{ std::string{ "signature: the signature line is not the base64 of 74 bytes" } };
    }
    auto const global = decode_line(lines[3], 64);
    if (!global)
    {
        return Unexpected{ std::string{ "signature: the global signature line is not the base64 of 64 bytes" } };
    }
    auto signature = MinisignSignature{};
    auto const a = std::to_integer<char>((*signature_line)[0]);
    auto const b = std::to_integer<char>((*signature_line)[1]);
    // 'E','d' means the signature covers the data itself, 'E','D' that it covers the data's
    // 64-byte generichash digest (see verify_minisign).
    if (a == 'E' && b == 'd')
    {
        signature.algorithm = MinisignAlgorithm::Legacy;
    }
    else if (a == 'E' && b == 'D')
    {
        signature.algorithm = MinisignAlgorithm::Prehashed;
    }
    else
    {
        return Unexpected{ std::string{ "signature: unsupported signature algorithm" } };
    }
    copy_bytes(signature.key_id, std::span{ *signature_line }.subspan(2, 8));
    copy_bytes(signature.signature, std::span{ *signature_line }.subspan(10, 64));
    // The comment is stored without its prefix, because the global signature covers exactly these
    // bytes after the signature.
    signature.trusted_comment = std::string{ lines[2].substr(TRUSTED_PREFIX.size()) };
    copy_bytes(signature.global_signature, std::span{ *global });
    return signature;
}

namespace
{

Result<void, std::string> check_key_id(MinisignPublicKey const& key, MinisignSignature const& signature)
{
    // libsodium is initialised here, so both verify paths have it ready before any other sodium
    // call.
    if (!sodium_ready())
    {
        return Unexpected{ std::string{ "signature: the cryptography library could not be initialised" } };
    }
    if (signature.key_id != key.key_id)
    {
        // Both ids are printed in key_id_text form so they can be compared with what minisign
        // shows.
        return Unexpected{ fmt::format("signature: made with key {}, but the trusted key is {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)) };
    }
    return {};
}

// Checks the signature over `message` (the file itself, or its hash for a prehashed signature)
// and the global signature of the trusted comment.
Result<void, std::string> verify_signed_message(MinisignPublicKey const& key, MinisignSignature const& signature,
                                                unsigned char const* message, unsigned long long message_size)
{
    if (::crypto_sign_verify_detached(signature.signature.data(), message, message_size, key.key.data()) != 0)
    {
        return Unexpected{ std::string{ "signature: the package's signature does not verify" } };
    }
    // The global message is the 64 signature bytes followed by the trusted comment's bytes, with
    // no separator.
    auto global_message = std::vector<unsigned char>(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (::crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                      key.key.data()) != 0)
    {
        return Unexpected{ std::string{ "signature: the trusted comment's signature does not verify" } };
    }
    return {};
}

// Owns one descriptor and closes it on destruction; a negative value (failed open) closes nothing,
// and the owner can be neither copied nor moved.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : fd_{ fd } {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    [[nodiscard]] int get() const
    {
        return fd_;
    }

private:
    int fd_;
};

} // namespace

Result<void, std::string> verify_minisign(MinisignPublicKey const& key, MinisignSignature const& signature,
                                          std::span<std::byte const> data)
{
    if (auto ok = check_key_id(key, signature); !ok)
    {
        return ok;
    }
    auto const* message = reinterpret_cast<unsigned char const*>(data.data());
    auto message_size = static_cast<unsigned long long>(data.size());
    // The 64-byte digest buffer is used only for Prehashed, where the message pointer and size are
    // redirected to it.
    auto hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>{};
    if (signature.algorithm == MinisignAlgorithm::Prehashed)
    {
        static_assert(crypto_generichash_BYTES_MAX == 64);
        ::crypto_generichash(hash.data(), hash.size(), message, message_size, nullptr, 0);
        message = hash.data();
        message_size = hash.size();
    }
    return verify_signed_message(key, signature, message, message_size);
}

Result<void, std::string> verify_minisign_file(MinisignPublicKey const& key, MinisignSignature const& signature,
                                               std::filesystem::path const& file)
{
    if (auto ok = check_key_id(key, signature); !ok)
    {
        return ok;
    }
    // Every I/O failure is reported with the path and the errno text.
    auto const fail = [&](int err) {
        return Unexpected{ fmt::format("signature: {}: {}", file.string(), std::generic_category().message(err)) };
    };
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of child processes.
    auto const fd = FileDescriptor{ ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) };
    if (fd.get() < 0)
    {
        return fail(errno);
    }
    if (signature.algorithm == MinisignAlgorithm::Prehashed)
    {
        auto state = crypto_generichash_state{};
        ::crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        // The file is hashed in 256 KiB chunks, so memory use does not grow with the file's size.
        auto buffer = std::vector<unsigned char>(256 * 1024);
        while (true)
        {
            auto const n = ::read(fd.get(), buffer.data(), buffer.size());
            // An interrupted read is retried; any other negative result fails, and 0 marks the end
            // of the file.
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n < 0)
            {
                return fail(errno);
            }
            if (n == 0)
            {
                break;
            }
            ::crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        }
        auto hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>{};
        ::crypto_generichash_final(&state, hash.data(), hash.size());
        return verify_signed_message(key, signature, hash.data(), hash.size());
    }
    // Ed25519 over the whole file: mapped, so that its pages come from the file, not the heap.
    struct stat info = {};
    if (::fstat(fd.get(), &info) != 0)
    {
        return fail(errno);
    }
    // mmap rejects a length of zero, so an empty file is checked directly as an empty message.
    if (info.st_size == 0)
    {
        return verify_signed_message(key, signature, nullptr, 0);
    }
    auto const size = static_cast<std::size_t>(info.st_size);
    // The whole file is mapped read-only and private in one piece; its size is taken from fstat on
    // the same descriptor.
    auto* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED)
    {
        return fail(errno);
    }
    // The result is kept so the mapping is released before returning, whether or not the signature
    // verifies.
    auto result = verify_signed_message(key, signature, static_cast<unsigned char const*>(mapped), size);
    ::munmap(mapped, size);
    return result;
}

} // namespace tessaron::desktop
