/*
 * Checks how names sent by a phone become single file and folder names. sanitize_component keeps
 * only the last path segment. It drops control characters, replaces forbidden characters and
 * invalid UTF-8, trims dots and white space, prefixes reserved device names and cuts to a byte
 * limit at a character boundary, falling back to "unnamed". sanitize_folder_name also collapses
 * white space, has a 64-byte limit and its own fallback. collision_name numbers a stem. One test
 * creates the results as real files to show each one lands inside its folder.
 */
#include "storage.h"
#include "test_support.h"
#include "unicode.h"

#include <fstream>

namespace tessaron
{
namespace
{

// Shared by the tables whose cases need only an input and its expected result.
struct NameCase
{
    char const* name;
    std::string input;
    std::string expected;
};

TEST(StorageNamesTest, SanitizeComponentMakesSafeFileNames)
{
    // Forbidden punctuation becomes '_', while controls, C1 ones and DEL included, simply vanish.
    // Trimming comes after that drop, so in 'name.\x01' the dot uncovered by removing the control
    // is trimmed too. A leading dot is kept, but leading white space is trimmed.
    auto const cases = std::vector<NameCase> {
        { "plain", "IMG_0001.jpg", "IMG_0001.jpg" },
        { "last segment after both separators", "a/b\\c.jpg", "c.jpg" },
        { "ends with a slash", "photos/", "unnamed" },
        { "ends with a backslash", "photos\\", "unnamed" },
        { "empty", "", "unnamed" },
        { "spaces only", "   ", "unnamed" },
        { "dots only", "...", "unnamed" },
        { "run of dots and spaces at the end", "bild. . ..", "bild" },
        { "leading dot kept", ".hidden", ".hidden" },
        { "forbidden characters", "a?b:c*d\"e<f>g|h.jpg", "a_b_c_d_e_f_g_h.jpg" },
        { "tab dropped, not replaced", "a\tb.jpg", "ab.jpg" },
        { "C1 controls dropped", "a\u0085b\u009fc\x7f.jpg", "abc.jpg" },
        { "NUL dropped", std::string { "a\0b", 3 }, "ab" },
        { "Unicode white space trimmed", "\u3000\u00a0Urlaub\u2028\u202f", "Urlaub" },
        { "inner white space kept", "mein  Urlaub.jpg", "mein  Urlaub.jpg" },
        { "non-ASCII kept", "Grüße 😀.heic", "Grüße 😀.heic" },
        { "control before a trailing dot", "name.\x01", "name" },
        { "reserved name with extension", "con.txt", "_con.txt" },
        { "reserved name with two extensions", "aux.tar.gz", "_aux.tar.gz" },
        { "reserved name alone in upper case", "NUL", "_NUL" },
        { "reserved name in mixed case", "Lpt9.log", "_Lpt9.log" },
        { "reserved name after trimming", " com1 .", "_com1" },
        { "COM0 is not reserved", "COM0.txt", "COM0.txt" },
        { "CONIN$ is not reserved", "CONIN$", "CONIN$" },
        { "longer word is not reserved", "console.txt", "console.txt" },
        { "reserved only as the stem", "x.con", "x.con" },
    };
    // A reserved name is matched case-insensitively on the part before the first dot, after
    // trimming, and gets a leading '_'. COM0, CONIN$, longer words and a reserved extension do not
    // count.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, sanitize_component(c.input, FILE_NAME_LIMIT));
    }
}

TEST(StorageNamesTest, SanitizeComponentCutsAtCharacterBoundaries)
{
    struct Case
    {
        char const* name;
        std::string input;
        std::size_t limit;
        std::string expected;
    };
    // Builds a run of n ASCII bytes so a case can place a multi-byte character exactly at the
    // limit.
    auto const a = [](std::size_t n)
    {
        return std::string(n, 'a');
    };
    // The limit counts bytes: 'é' takes 2 and the emoji 4, so a character that would cross 200 is
    // dropped whole, while 198 + 2 fits exactly. Trimming happens before the cut, so a dot or
    // space exposed by the cut stays. The '_' prefix counts toward the limit: '_con.' is 5 bytes,
    // leaving room for 195 'a'.
    auto const cases = std::vector<Case> {
        { "exactly the limit", a(200), 200, a(200) },
        { "one byte over", a(201), 200, a(200) },
        { "two-byte character across the limit", a(199) + "é", 200, a(199) },
        { "two-byte character ending at the limit", a(198) + "éx", 200, a(198) + "é" },
        { "four-byte character across the limit", a(198) + "😀", 200, a(198) },
        { "cut after a dot keeps it", a(199) + ".jpeg", 200, a(199) + "." },
        { "cut after a space keeps it", a(199) + " b", 200, a(199) + " " },
        { "reserved prefix counts", "con." + a(200), 200, "_con." + a(195) },
        { "folder limit", a(70), 64, a(64) },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, sanitize_component(c.input, c.limit));
    }
}

// Whatever a phone sends, the result is one valid component that stays inside its folder.
TEST(StorageNamesTest, HostileNamesGiveOneSafeComponent)
{
    // A name ending in a separator leaves an empty last segment, and that falls back to "unnamed",
    // as do names reduced to dots. Each colon becomes '_'. Controls are dropped before the dot
    // check, so '.\x01.' is caught as '..'. Each invalid byte becomes U+FFFD, so an overlong form
    // can never act as a separator, while the fullwidth solidus stays an ordinary character.
    auto const cases = std::vector<NameCase> {
        { "parent escape", "../../x", "x" },
        { "parent escape with backslashes", "..\\..\\x", "x" },
        { "mixed separators", "..\\../..\\", "unnamed" },
        { "only parent", "..", "unnamed" },
        { "only current", ".", "unnamed" },
        { "parent with spaces", ". .", "unnamed" },
        { "absolute path", "/etc/passwd", "passwd" },
        { "drive path", "C:\\Windows\\system32\\config", "config" },
        { "drive letter only", "C:", "C_" },
        { "UNC path", "\\\\server\\share\\", "unnamed" },
        { "alternate data stream", "file.txt:stream", "file.txt_stream" },
        { "control characters only", "\x01\x02\n\r\x1b", "unnamed" },
        { "parent hidden by controls", ".\x01.", "unnamed" },
        { "device name", "CON", "_CON" },
        { "device name with extension", "prn.jpg", "_prn.jpg" },
        { "device name behind a path", "x/COM9.", "_COM9" },
        { "invalid byte", "a\xffz.jpg", "a\uFFFDz.jpg" },
        { "truncated sequence before ASCII", "a\xe2\x82z", "a\uFFFD\uFFFDz" },
        { "overlong slash is no separator", "a\xc0\xafz", "a\uFFFD\uFFFDz" },
        { "encoded surrogate", "a\xed\xa0\x80", "a\uFFFD\uFFFD\uFFFD" },
        { "stray continuation bytes", "\x80\x80", "\uFFFD\uFFFD" },
        { "lead byte at the end", "photo\xc3", "photo\uFFFD" },
        { "fullwidth solidus kept", "a\uff0fb", "a\uff0fb" },
    };
    // Their expected text is left empty because only the properties in check are asserted for
    // them.
    auto long_names = std::vector<NameCase> {
        { "300 bytes cut inside a two-byte character", std::string(199, 'x') + std::string(50, '\xc3'), "" },
        { "300 bytes of three-byte characters",
          []
          {
              auto s = std::string {};
              for (int i = 0; i < 100; ++i)
              {
                  s += "€";
              }
              return s;
          }(),
          "" },
        { "300 bytes of dots then a letter", std::string(299, '.') + "x", "" },
    };
    auto const dir = std::filesystem::temp_directory_path();
    // Beyond content, joining the result to a directory must give a direct child whose filename is
    // the result, so no root or extra segment slipped through.
    auto check = [&](std::string const& result, std::size_t limit)
    {
        EXPECT_FALSE(result.empty());
        EXPECT_NE(".", result);
        EXPECT_NE("..", result);
        EXPECT_EQ(std::string::npos, result.find_first_of("/\\"));
        // Only C0 controls and DEL are single bytes here; the UTF-8 validity check below covers
        // the rest of the encoding.
        EXPECT_TRUE(std::none_of(result.begin(), result.end(),
                                 [](char ch)
                                 {
                                     auto const b = static_cast<unsigned char>(ch);
                                     return b < 0x20 || b == 0x7f;
                                 }));
        EXPECT_TRUE(unicode::is_valid_utf8(result));
        EXPECT_LE(result.size(), limit);
        auto const joined = dir / result;
        EXPECT_EQ(dir, joined.parent_path());
        EXPECT_EQ(result, joined.filename().string());
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const result = sanitize_component(c.input, FILE_NAME_LIMIT);
        EXPECT_EQ(c.expected, result);
        check(result, FILE_NAME_LIMIT);
        // The folder variant must pass the same checks under its own limit.
        check(sanitize_folder_name(c.input), FOLDER_NAME_LIMIT);
    }
    for (auto const& c : long_names)
    {
        SCOPED_TRACE(c.name);
        check(sanitize_component(c.input, FILE_NAME_LIMIT), FILE_NAME_LIMIT);
        check(sanitize_folder_name(c.input), FOLDER_NAME_LIMIT);
    }
    // Even a limit too small to be useful never yields "." or "..".
    for (std::size_t limit = 0; limit < 10; ++limit)
    {
        SCOPED_TRACE(limit);
        // No length is checked here, since a non-empty result cannot fit a limit of 0.
        auto const result = sanitize_component("..€€€€", limit);
        EXPECT_NE(".", result);
        EXPECT_NE("..", result);
        EXPECT_FALSE(result.empty());
    }
}

TEST(StorageNamesTest, HostileNamesCanBeCreatedAsFilesInTheirFolder)
{
    auto base = (std::filesystem::temp_directory_path() / "tessaron-names-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place and creates the directory, so base then
    // names the new folder.
    ASSERT_NE(nullptr, ::mkdtemp(base.data()));
    auto const dir = std::filesystem::path { base };
    for (auto const* input : { "../../x", "..\\..\\y", "/etc/z", "..", ".", "a\xff", "\x01\x02", "con" })
    {
        SCOPED_TRACE(input);
        auto const name = sanitize_component(input, FILE_NAME_LIMIT);
        // A repeated name rewrites the same file, which the count below relies on.
        std::ofstream { dir / name } << "x";
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name));
    }
    // Eight inputs map to x, y, z, "unnamed" three times, a followed by U+FFFD, and _con, giving
    // six distinct files.
    auto count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator { dir })
    {
        ++count;
    }
    EXPECT_EQ(6, count); // "..", "." and the control characters all became "unnamed"
    std::filesystem::remove_all(dir);
}

TEST(StorageNamesTest, SanitizeFolderNameCollapsesWhiteSpace)
{
    // Runs of any white space, line and paragraph separators included, become one space and are
    // trimmed. The folder fallback is "Gerät", used also for the exact text "unnamed" but not for
    // "Unnamed". At 64 bytes, 'ü' is dropped whole because 63 + 2 exceeds 64.
    auto const cases = std::vector<NameCase> {
        { "runs of spaces and a tab", "  Anas \t  Pixel  7 ", "Anas Pixel 7" },
        { "line breaks", "a\r\nb\u2029c", "a b c" },
        { "empty", "", "Gerät" },
        { "white space only", " \t\u3000", "Gerät" },
        { "unnamed", "unnamed", "Gerät" },
        { "unnamed in other case stays", "Unnamed", "Unnamed" },
        { "dots", "...", "Gerät" },
        { "Gerät itself", "Gerät", "Gerät" },
        { "reserved", "aux", "_aux" },
        { "path", "Urlaub/2026", "2026" },
        { "70 bytes", std::string(70, 'b'), std::string(64, 'b') },
        { "cut inside a character", std::string(63, 'b') + "ü", std::string(63, 'b') },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, sanitize_folder_name(c.input));
    }
}

TEST(StorageNamesTest, CollisionNamesNumberTheStem)
{
    struct Case
    {
        char const* name;
        std::string_view input;
        std::uint32_t n;
        std::string_view expected;
    };
    // ' (n)' goes before the last extension. A name whose only dot is the leading one has no
    // extension, while a trailing dot counts as an empty extension, so 'a.' gives 'a (2).'.
    auto const cases = std::vector<Case> {
        { "extension", "IMG_1.jpg", 2, "IMG_1 (2).jpg" },
        { "two extensions", "a.tar.gz", 2, "a.tar (2).gz" },
        { "no extension", "README", 2, "README (2)" },
        { "leading dot only", ".env", 3, ".env (3)" },
        { "leading dot and extension", ".config.json", 2, ".config (2).json" },
        { "trailing dot", "a.", 2, "a (2)." },
        { "large number", "x.jpg", 10000, "x (10000).jpg" },
        { "non-ASCII stem", "Grüße.heic", 12, "Grüße (12).heic" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, collision_name(c.input, c.n));
    }
}

} // namespace
} // namespace tessaron
