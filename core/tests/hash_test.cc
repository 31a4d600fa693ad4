/*
 * Checks hash_file, the streaming FileHasher, certificate_fingerprint and is_hash_text against
 * independent tools. Files of seeded random bytes are written into the test's temporary folder.
 * hash_file's text must equal b3sum's hex digest re-encoded as unpadded base64url, and a
 * FileHasher must give the same digest however the same bytes are cut into pieces. The fingerprint
 * is compared with openssl's SHA-256 of a fresh certificate's DER, and is_hash_text is probed with
 * near-miss texts.
 */
#include "hash.h"

#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "encoding.h"
#include "test_support.h"

namespace tessaron
{
namespace
{

using tessaron::testing::have_program;
using tessaron::testing::run_command;

class HashTest : public tessaron::testing::TempDirTest
{
protected:
    // The engine is seeded with the size, so a given size gives the same bytes on every run. Only
    // the low byte of each 64-bit output is kept, and an existing file of that name in dir_ is
    // overwritten.
    std::filesystem::path random_file(std::string const& name, std::size_t size)
    {
        auto bytes = std::vector<char>(size);
        auto engine = std::mt19937_64{ size };
        for (auto& b : bytes)
        {
            b = static_cast<char>(engine() & 0xff);
        }
        auto const path = dir_ / name;
        std::ofstream{ path, std::ios::binary }.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

// Reads two characters per byte, so "0aff" gives {0x0a, 0xff}; an odd trailing character is
// dropped.
std::vector<std::byte> from_hex(std::string_view hex)
{
    auto out = std::vector<std::byte>{};
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<std::byte>(std::stoi(std::string{ hex.substr(i, 2) }, nullptr, 16)));
    }
    return out;
}

// With --no-names, b3sum prints only the 64 hex digits of a 32-byte digest. They are turned into
// bytes and then into base64url so they compare directly with hash_file's text.
std::string b3sum_text(std::filesystem::path const& path)
{
    auto const hex = run_command("b3sum --no-names '" + path.string() + "'");
    EXPECT_EQ(65u, hex.size()) << hex; // 64 digits and a line feed
    return base64url_encode(from_hex(hex.substr(0, 64)));
}

TEST_F(HashTest, HashFileMatchesB3sumAcrossBufferBoundaries)
{
    ASSERT_TRUE(have_program("b3sum"));
    struct Case
    {
        std::string name;
        std::size_t size;
    };
    // Sizes are 0, 1, exactly 1 MiB, 1 MiB plus one byte and 64 MiB, so a read that ends on a full
    // buffer and one that spills a single byte into the next are both covered.
    auto const cases = std::vector<Case>{
        { "empty", 0 },
        { "one byte", 1 },
        { "exactly one buffer", 1024 * 1024 },
        { "one buffer and a byte", 1024 * 1024 + 1 },
        { "sixty-four buffers", 64 * 1024 * 1024 },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const path = random_file("file", c.size);
        auto const hash = hash_file(path);
        ASSERT_TRUE(hash) << hash.error().text;
        EXPECT_EQ(b3sum_text(path), *hash);
        // Thirty-two bytes in unpadded base64url take 43 characters, and none of them may be a pad
        // or a standard-alphabet character.
        EXPECT_EQ(DIGEST_TEXT_LENGTH, hash->size());
        EXPECT_EQ(std::string::npos, hash->find_first_of("=+/"));
        EXPECT_TRUE(is_hash_text(*hash));
    }
}

TEST_F(HashTest, StreamingHasherIgnoresHowTheBytesAreSplit)
{
    // Three MiB plus 17 bytes, so no split below ends exactly on the file's end by accident.
    auto const path = random_file("file", 3 * 1024 * 1024 + 17);
    auto bytes = std::vector<std::byte>(std::filesystem::file_size(path));
    std::ifstream{ path, std::ios::binary }.read(reinterpret_cast<char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    // The reference digest. finish is called on it again in each loop below, so finish must leave
    // the hasher unchanged.
    auto whole = FileHasher{};
    whole.update(bytes);
    EXPECT_EQ(*hash_file(path), whole.finish());

    // Piece sizes as the network makes them: growing steps, HTTP/2 frames with their 9-byte
    // headers taken out, sizes around the 16 KiB runs the hasher tops up to, empty pieces.
    struct Split
    {
        std::string name;
        std::function<std::size_t(std::size_t)> size; // of the i-th piece
    };
    auto const splits = std::vector<Split>{
        { "growing steps",
          [](std::size_t i)
          {
              // Sizes 1, 20, 51, 96, 155, 38, … for i = 0, 1, 2, 3, 4, 5: the (i % 5 + 1) factor
              // makes them rise and fall irregularly.
              return i == 0 ? std::size_t{ 1 } : (i * 7 + 3) * (i % 5 + 1);
          } },
        { "frames",
          [](std::size_t i)
          {
              // Alternates 16,375 and 9 bytes, so each pair of pieces adds up to 16,384.
              return i % 2 == 0 ? std::size_t{ 16'384 - 9 } : std::size_t{ 9 };
          } },
        { "around a run",
          [](std::size_t i)
          {
              // Cycles through 16,383, 16,384 and 16,385 bytes, landing one short of, on and one
              // past a 16 KiB run.
              return std::size_t{ 16'383 } + i % 3;
          } },
        { "with empty pieces",
          [](std::size_t i)
          {
              // Every fourth piece, starting with the first, is empty, so update must accept a
              // zero-length span. The others are 65,536 − i bytes.
              return i % 4 == 0 ? std::size_t{ 0 } : 65'536 - i;
          } },
    };
    for (auto const& split : splits)
    {
        SCOPED_TRACE(split.name);
        auto pieces = FileHasher{};
        auto rest = std::span<std::byte const>{ bytes };
        auto checked_midway = false;
        for (std::size_t i = 0; !rest.empty(); ++i)
        {
            // The last piece is cut to whatever is left, so the loop ends exactly when rest is
            // empty.
            auto const n = std::min(split.size(i), rest.size());
            pieces.update(rest.first(n));
            rest = rest.subspan(n);
            // The digest so far is that of the bytes so far, and taking it changes nothing after.
            if (!checked_midway && bytes.size() - rest.size() > 1024 * 1024)
            {
                // This is done once per split, at the first point past 1 MiB. A separate hasher
                // fed the same prefix in one call gives the expected mid-stream digest.
                auto prefix = FileHasher{};
                prefix.update(std::span<std::byte const>{ bytes }.first(bytes.size() - rest.size()));
                EXPECT_EQ(prefix.finish(), pieces.finish());
                checked_midway = true;
            }
        }
        // pieces kept receiving bytes after its midway finish, so this also shows that finishing
        // did not disturb later updates.
        EXPECT_EQ(whole.finish(), pieces.finish());
    }
}

// The error carries only the kind and the OS's own message, with no path prepended. A missing file
// maps to NotFound, while a directory falls under Other.
TEST_F(HashTest, HashFileReturnsTheOsErrorAndNoText)
{
    std::filesystem::create_directory(dir_ / "folder");
    struct Case
    {
        std::string name;
        std::filesystem::path path;
        IoErrorKind kind;
        std::string text;
    };
    auto const cases = std::vector<Case>{
        { "missing file", dir_ / "missing", IoErrorKind::NotFound, "No such file or directory" },
        { "folder", dir_ / "folder", IoErrorKind::Other, "Is a directory" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const hash = hash_file(c.path);
        ASSERT_FALSE(hash);
        EXPECT_EQ(c.kind, hash.error().kind);
        EXPECT_EQ(c.text, hash.error().text);
    }
}

TEST_F(HashTest, CertificateFingerprintIsTheBase64urlSha256OfTheDer)
{
    ASSERT_TRUE(have_program("openssl"));
    auto const dir = "'" + dir_.string() + "'";
    run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=phone -days "
                "2 -keyout " +
                dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
    run_command("openssl x509 -in " + dir + "/cert.pem -outform der -out " + dir + "/cert.der");
    auto const expected = run_command("openssl x509 -in " + dir +
                                      "/cert.pem -outform der | openssl dgst -sha256 -binary | basenc --base64url");

    auto der = std::vector<std::byte>(std::filesystem::file_size(dir_ / "cert.der"));
    std::ifstream{ dir_ / "cert.der", std::ios::binary }.read(reinterpret_cast<char*>(der.data()),
                                                              static_cast<std::streamsize>(der.size()));
    auto const fingerprint = certificate_fingerprint(der);
    // basenc pads the 43 characters with "=" and adds a line feed, so cutting at the first '='
    // removes both.
    EXPECT_EQ(expected.substr(0, expected.find('=')), fingerprint);
    EXPECT_EQ(DIGEST_TEXT_LENGTH, fingerprint.size());
    EXPECT_EQ(std::string::npos, fingerprint.find_first_of("=+/"));
    // The same DER fingerprinted twice gives the same text.
    EXPECT_EQ(fingerprint, certificate_fingerprint(der));

    // other bytes for the same certificate are another fingerprint: the DER is never normalised
    der.push_back(std::byte{ 0 });
    EXPECT_NE(fingerprint, certificate_fingerprint(der));
}

TEST(HashTextTest, AcceptsOnlyCanonicalUnpaddedBase64urlOfThirtyTwoBytes)
{
    // Thirty-two bytes are 256 bits, but 43 characters hold 258, so the last character carries two
    // bits that a canonical encoding keeps at zero.
    auto const valid = base64url_encode(std::vector<std::byte>(32, std::byte{ 0xfb }));
    struct Case
    {
        std::string name;
        std::string text;
        bool expected;
    };
    // Thirty-one bytes encode to 42 characters and 33 bytes to 44, one each side of the valid
    // length. "B" has value 1, so as the 43rd character it sets only an unused low bit.
    auto const cases = std::vector<Case>{
        { "thirty-two bytes", valid, true },
        { "empty", "", false },
        { "thirty-one bytes", base64url_encode(std::vector<std::byte>(31)), false },
        { "thirty-three bytes", base64url_encode(std::vector<std::byte>(33)), false },
        { "padded", valid + "=", false },
        { "standard alphabet", "+" + valid.substr(1), false },
        { "unused bits set", valid.substr(0, 42) + "B", false },
        { "white space", " " + valid.substr(1), false },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, is_hash_text(c.text)) << c.text;
    }
}

} // namespace
} // namespace tessaron
