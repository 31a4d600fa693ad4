/*
 * Checks the minisign reader and verifier against key pairs and signatures made by the minisign
 * program, which must be on PATH. The fixture runs minisign in the test's temporary folder, and
 * the tests parse its output with parse_minisign_public_key_base64, parse_minisign_public_key_file
 * and parse_minisign_signature_file. They then expect verify_minisign to accept the untouched data
 * under both algorithms. It must refuse other keys, altered bytes, an edited trusted comment and a
 * switched algorithm. Malformed key and signature files are refused with an error prefixed by the
 * kind of file.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding.h"
#include "test_support.h"

namespace tessaron::desktop
{
namespace
{

using tessaron::testing::read_text;
using tessaron::testing::run_command;
using tessaron::testing::shell_quote;
using tessaron::testing::write_text;

// Key pairs and signatures made by Debian's minisign program.
class MinisignTest : public tessaron::testing::TempDirTest
{
protected:
    // Makes a password-less key pair named `name` and returns the public-key file's text.
    std::string make_key(std::string const& name)
    {
        // -G makes the pair and -W skips the password; the files are named `name`.pub and
        // `name`.key in dir_, so sign() finds the secret key by the same name and must run after
        // make_key for that name.
        run_command("minisign -G -W -p " + shell_quote((dir_ / (name + ".pub")).string()) + " -s " +
                    shell_quote((dir_ / (name + ".key")).string()) + " >/dev/null");
        return read_text(dir_ / (name + ".pub"));
    }

    // The signature file minisign writes for the file with the key; `legacy` signs the bytes
    // themselves ("Ed") instead of their BLAKE2b-512 hash ("ED").
    std::string sign(std::filesystem::path const& file, std::string const& key, bool legacy,
                     std::string const& trusted_comment = "timestamp:1 file:package.deb")
    {
        // The name holds both the file and the key, e.g. package.deb.release.minisig and
        // package.deb.other.minisig, so signing one file with two keys keeps both signatures.
        auto const sig = dir_ / (file.filename().string() + "." + key + ".minisig");
        run_command("minisign -S -s " + shell_quote((dir_ / (key + ".key")).string()) + (legacy ? " -l" : "") +
                    " -t " + shell_quote(trusted_comment) + " -m " + shell_quote(file.string()) + " -x " +
                    shell_quote(sig.string()) + " >/dev/null");
        return read_text(sig);
    }

    std::filesystem::path write_package(std::string const& content)
    {
        auto const path = dir_ / "package.deb";
        write_text(path, content);
        return path;
    }

    // 300,000 bytes of a fixed pattern: byte i is the low 8 bits of (i * 7919) >> 3, so i = 1
    // gives 989, stored as 221; the tests flip byte 123456 of this content.
    static std::string package_content()
    {
        auto content = std::string{};
        for (auto i = 0u; i < 300000u; ++i)
        {
            content.push_back(static_cast<char>((i * 7919u) >> 3));
        }
        return content;
    }
};

// Replaces line `index` (from 0) of a file's text.
std::string replace_line(std::string const& text, std::size_t index, std::string const& line)
{
    // Splits at '\n' and keeps a last line that has no newline; the result ends every line with
    // '\n', so "a\nb" with index 1 set to "c" becomes "a\nc\n". lines.at throws std::out_of_range
    // for an index past the last line, including any index on empty text.
    auto lines = std::vector<std::string>{};
    auto start = std::size_t{ 0 };
    while (start < text.size())
    {
        auto const end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    lines.at(index) = line;
    auto out = std::string{};
    for (auto const& l : lines)
    {
        out += l + "\n";
    }
    return out;
}

// The whole public-key file, base64-encoded, is the form parse_minisign_public_key_base64 takes;
// the raw file text is refused by it.
std::string base64_of(std::string_view text)
{
    return base64_encode(as_bytes(text));
}

TEST_F(MinisignTest, VerifiesLegacyAndPrehashedSignatures)
{
    auto const public_file = make_key("release");
    auto const content = package_content();
    auto const package = write_package(content);

    for (auto const legacy : { true, false })
    {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto const key = parse_minisign_public_key_base64(base64_of(public_file));
        ASSERT_TRUE(key) << key.error();
        auto const signature = parse_minisign_signature_file(sign(package, "release", legacy));
        ASSERT_TRUE(signature) << signature.error();

        // The `legacy` flag passed to minisign must show up as the parsed algorithm, Legacy for -l
        // and Prehashed otherwise.
        EXPECT_EQ(legacy ? MinisignAlgorithm::Legacy : MinisignAlgorithm::Prehashed, signature->algorithm);
        EXPECT_EQ("timestamp:1 file:package.deb", signature->trusted_comment);
        auto const verified = verify_minisign(*key, *signature, as_bytes(content));
        EXPECT_TRUE(verified) << verified.error();
    }
}

TEST_F(MinisignTest, KeyIdIsShownAsMinisignShowsIt)
{
    auto const public_file = make_key("release");
    auto const key = parse_minisign_public_key_file(public_file);

    ASSERT_TRUE(key) << key.error();
    // minisign names the key id on the public file's first line; key_id_text must print it
    // identically.
    EXPECT_EQ(public_file.substr(0, public_file.find('\n')), "untrusted comment: minisign public key " + key_id_text(key->key_id));
    // The key line: the algorithm, the id and the 32 key bytes, 42 bytes in base64.
    auto const first_end = public_file.find('\n');
    // The key line is 42 bytes, a multiple of 3, so its base64 has no padding: 42 / 3 * 4 = 56
    // characters.
    EXPECT_EQ(56u, public_file.find('\n', first_end + 1) - first_end - 1);
    // An id whose highest byte is zero, as one key in 256 has: minisign leaves the zeros out.
    EXPECT_EQ("7060504030201", key_id_text(MinisignKeyId{ 1, 2, 3, 4, 5, 6, 7, 0 }));
    EXPECT_EQ("F0E0D0C0B0A09080", key_id_text(MinisignKeyId{ 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0 }));
}

TEST_F(MinisignTest, RefusesWhatTheKeyDidNotSign)
{
    auto const release = parse_minisign_public_key_file(make_key("release"));
    auto const other_file = make_key("other");
    auto const other = parse_minisign_public_key_file(other_file);
    ASSERT_TRUE(release && other);
    auto const content = package_content();
    auto const package = write_package(content);
    auto const good = sign(package, "release", false);
    auto const good_legacy = sign(package, "release", true);

    auto tampered = content;
    // Flips the lowest bit of one byte well inside the 300,000.
    tampered[123456] = static_cast<char>(tampered[123456] ^ 0x01);
    // The other key's bytes under the release key's id: the id matches, the key does not.
    auto impostor = *other;
    impostor.key_id = release->key_id;
    // The algorithm switched from prehashed to legacy: the same signature over other bytes.
    auto const good_line = parse_minisign_signature_file(good);
    ASSERT_TRUE(good_line);

    struct Case
    {
        char const* name;
        MinisignPublicKey key;
        std::string signature;
        std::string data;
        char const* error_part;
    };
    auto const cases = std::vector<Case>{
        { "another key", *release, sign(package, "other", false), content, "made with key" },
        { "another key, legacy", *release, sign(package, "other", true), content, "made with key" },
        { "impostor key with the right id", impostor, good, content, "does not verify" },
        { "one byte changed", *release, good, tampered, "package's signature does not verify" },
        { "one byte changed, legacy", *release, good_legacy, tampered, "package's signature does not verify" },
        { "one byte cut off", *release, good, content.substr(1), "package's signature does not verify" },
        { "trusted comment changed", *release, replace_line(good, 2, "trusted comment: timestamp:2 file:package.deb"),
          content, "trusted comment's signature does not verify" },
        { "untrusted comment changed", *release, replace_line(good, 0, "untrusted comment: anything"), content, "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const signature = parse_minisign_signature_file(c.signature);
        ASSERT_TRUE(signature) << signature.error();
        auto const verified = verify_minisign(c.key, *signature, as_bytes(c.data));
        // An empty error_part marks the one case that must verify.
        if (std::string_view{ c.error_part }.empty())
        {
            EXPECT_TRUE(verified) << verified.error(); // the untrusted comment is not signed
        }
        else
        {
            ASSERT_FALSE(verified);
            EXPECT_NE(std::string::npos, verified.error().find(c.error_part)) << verified.error();
        }
    }

    auto switched = *good_line;
    switched.algorithm = MinisignAlgorithm::Legacy;
    // The prehashed signature covers the hash of the content, so checking it as a legacy signature
    // over the raw content must fail.
    EXPECT_FALSE(verify_minisign(*release, switched, as_bytes(content)));
}

TEST_F(MinisignTest, RefusesMalformedFiles)
{
    auto const public_file = make_key("release");
    auto const package = write_package("content");
    auto const good = sign(package, "release", false);
    auto const signature_line = good.substr(good.find('\n') + 1, 100);

    struct Case
    {
        char const* name;
        std::string text;
    };
    auto const signatures = std::vector<Case>{
        { "empty", "" },
        { "three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1) },
        { "five lines", good + "extra\n" },
        { "no untrusted comment", replace_line(good, 0, "comment: x") },
        { "no trusted comment", replace_line(good, 2, "comment: x") },
        { "signature line not base64", replace_line(good, 1, "!!!!") },
        { "signature line short", replace_line(good, 1, signature_line.substr(0, 96)) },
        { "global signature not base64", replace_line(good, 3, "****") },
        { "unknown algorithm", replace_line(good, 1, "Rm" + signature_line.substr(2)) },
    };
    for (auto const& c : signatures)
    {
        SCOPED_TRACE(c.name);
        auto const signature = parse_minisign_signature_file(c.text);
        ASSERT_FALSE(signature);
        // Signature errors start with "signature: " and key errors with "public key: ", so callers
        // can tell which file was bad.
        EXPECT_TRUE(signature.error().starts_with("signature: ")) << signature.error();
    }

    auto const key_line = public_file.substr(public_file.find('\n') + 1, 56);
    auto const keys = std::vector<Case>{
        { "one line", public_file.substr(0, public_file.find('\n') + 1) },
        { "no comment", replace_line(public_file, 0, "minisign public key") },
        { "key line short", replace_line(public_file, 1, key_line.substr(0, 52)) },
        { "prehashed algorithm in a key", replace_line(public_file, 1, "RUQ" + key_line.substr(3)) },
        { "a signature file", good },
    };
    for (auto const& c : keys)
    {
        SCOPED_TRACE(c.name);
        auto const key = parse_minisign_public_key_file(c.text);
        ASSERT_FALSE(key);
        EXPECT_TRUE(key.error().starts_with("public key: ")) << key.error();
    }
    EXPECT_FALSE(parse_minisign_public_key_base64(public_file));
    // A key line ending in '\r' still parses, so a file with CRLF line ends on that line is
    // accepted.
    EXPECT_TRUE(parse_minisign_public_key_file(replace_line(public_file, 1, key_line + "\r")));
}

} // namespace
} // namespace tessaron::desktop
