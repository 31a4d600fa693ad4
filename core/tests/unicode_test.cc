// The one reading of UTF-8: a table of well-formed and ill-formed sequences, checked through the
// module and through the places that take text from outside (URL parameters aside, which the
// router tests cover): the mDNS name, the capture date's trim.

#include "capture_date.h"
#include "mdns.h"
#include "unicode.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessaron
{
namespace
{

// One row of the shared table: the raw bytes and the code point they must decode to, or none when
// the bytes are ill-formed.
struct Sequence
{
    char const* name;
    std::string bytes;
    std::optional<char32_t> code; // none: ill-formed
};

// Built once on first use and shared by every test below; holding bytes as std::string lets the
// NUL row keep a length of one.
std::vector<Sequence> const& sequences()
{
    static auto const table = std::vector<Sequence>{
        { "ASCII", "A", U'A' },
        { "NUL", std::string{ '\0' }, U'\0' },
        { "two bytes, lowest", "\xC2\x80", U'\u0080' },
        { "two bytes, highest", "\xDF\xBF", U'\u07FF' },
        { "three bytes, lowest", "\xE0\xA0\x80", U'\u0800' },
        { "three bytes, before the surrogates", "\xED\x9F\xBF", U'\uD7FF' },
        { "three bytes, after the surrogates", "\xEE\x80\x80", U'\uE000' },
        { "ideographic space", "\xE3\x80\x80", U'\u3000' },
        { "replacement character", "\xEF\xBF\xBD", U'\uFFFD' },
        { "four bytes, lowest", "\xF0\x90\x80\x80", U'\U00010000' },
        { "four bytes, highest", "\xF4\x8F\xBF\xBF", U'\U0010FFFF' },
        { "lone continuation byte", "\x80", std::nullopt },
        { "overlong NUL in two bytes", "\xC0\x80", std::nullopt },
        { "overlong slash in two bytes", "\xC1\xAF", std::nullopt },
        { "overlong in three bytes", "\xE0\x80\xAF", std::nullopt },
        { "overlong U+07FF in three bytes", "\xE0\x9F\xBF", std::nullopt },
        { "overlong in four bytes", "\xF0\x80\x80\xAF", std::nullopt },
        { "overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", std::nullopt },
        { "first high surrogate", "\xED\xA0\x80", std::nullopt },
        { "last low surrogate", "\xED\xBF\xBF", std::nullopt },
        { "above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt },
        { "lead byte F5", "\xF5\x80\x80\x80", std::nullopt },
        { "lead byte FF", "\xFF", std::nullopt },
        { "five-byte form", "\xF8\x88\x80\x80\x80", std::nullopt },
        { "two bytes cut short", "\xC3", std::nullopt },
        { "three bytes cut short", "\xE2\x82", std::nullopt },
        { "four bytes cut short", "\xF0\x9F\x98", std::nullopt },
        { "continuation byte missing", "\xE2\x28\xA1", std::nullopt },
    };
    return table;
}

TEST(Utf8Test, EveryFunctionFollowsTheOneRule)
{
    for (auto const& s : sequences())
    {
        SCOPED_TRACE(s.name);
        auto const valid = s.code.has_value();
        EXPECT_EQ(valid, unicode::is_valid_utf8(s.bytes));
        // Wrapping the bytes in ASCII checks that validity is judged the same way in the middle of
        // a text as for the bytes alone.
        EXPECT_EQ(valid, unicode::is_valid_utf8("x" + s.bytes + "y")) << "inside a text";

        // The extra z after, or before, the bytes checks that decode_first reads only the leading
        // sequence and decode_last only the trailing one; the expected length is the row's byte
        // count, so the z must not be counted.
        auto const first = unicode::decode_first(s.bytes + "z");
        auto const last = unicode::decode_last("z" + s.bytes);
        auto const decoded = unicode::decode_utf8(s.bytes);
        if (valid)
        {
            ASSERT_TRUE(first);
            EXPECT_EQ(*s.code, first->code);
            EXPECT_EQ(s.bytes.size(), first->length);
            ASSERT_TRUE(last);
            EXPECT_EQ(*s.code, last->code);
            EXPECT_EQ(s.bytes.size(), last->length);
            EXPECT_EQ(std::u32string(1, *s.code), decoded);
            // Decoding and re-encoding must give back the exact bytes, and utf8_width must agree
            // with the encoded length.
            EXPECT_EQ(s.bytes, unicode::encode_utf8(decoded));
            EXPECT_EQ(s.bytes.size(), unicode::utf8_width(*s.code));
            EXPECT_EQ(s.bytes, unicode::to_valid_utf8(s.bytes));
        }
        else
        {
            EXPECT_FALSE(first);
            EXPECT_FALSE(last);
            // Each byte that starts no well-formed sequence is one U+FFFD; what follows it is read
            // afresh, so an ASCII byte after a cut sequence survives.
            ASSERT_FALSE(decoded.empty());
            EXPECT_EQ(unicode::REPLACEMENT_CHARACTER, decoded.front());
            // The appended z checks that repair does not swallow an ASCII byte after a broken
            // sequence, as in the row "continuation byte missing".
            auto const repaired = unicode::to_valid_utf8(s.bytes + "z");
            EXPECT_TRUE(unicode::is_valid_utf8(repaired));
            EXPECT_TRUE(repaired.ends_with("z"));
            EXPECT_EQ(U'z', unicode::decode_utf8(s.bytes + "z").back());
        }
    }
}

TEST(Utf8Test, MdnsNameTakesEachCharacterOrEachBadByteAsOneHyphen)
{
    for (auto const& s : sequences())
    {
        SCOPED_TRACE(s.name);
        // value_or(0) sends ill-formed rows and the NUL row to the hyphen check; only printable
        // ASCII rows are skipped.
        auto const c = s.code.value_or(0);
        if (c != 0 && c < 0x80)
        {
            continue; // letters keep their place
        }
        // A well-formed character becomes one hyphen whatever its width, while each byte of an
        // ill-formed row becomes one: "overlong in four bytes" gives four hyphens and "two bytes
        // cut short" gives one.
        auto const hyphens = s.code ? std::size_t{ 1 } : s.bytes.size();
        EXPECT_EQ("a" + std::string(hyphens, '-') + "b", slugify_name("a" + s.bytes + "b"));
    }
}

TEST(Utf8Test, TrimTakesOnlyWellFormedWhiteSpaceAndKeepsOtherBytes)
{
    struct Case
    {
        char const* name;
        std::string text;
        std::string trimmed;
    };
    auto const cases = std::vector<Case>{
        { "ASCII blanks", " \t2024-01-02\r\n", "2024-01-02" },
        { "ideographic space and no-break space", "\xE3\x80\x80" "2024-01-02\xC2\xA0", "2024-01-02" },
        { "an overlong space is no space", "\xC0\xA0" "2024-01-02", "\xC0\xA0" "2024-01-02" },
        { "a cut space at the end stays", "2024-01-02\xE3\x80", "2024-01-02\xE3\x80" },
        { "a stray continuation byte stops the trim", " \x80 2024-01-02", "\x80 2024-01-02" },
        { "only white space", "\xE2\x80\x83 \xE2\x80\xA8", "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // trim_white_space_view strips only well-formed white space from both ends and stops at
        // the first byte that is neither, as the stray continuation byte row shows.
        EXPECT_EQ(c.trimmed, unicode::trim_white_space_view(c.text));
    }
    // The same trimming reaches parse_date_prefix: well-formed leading space is skipped, but an
    // overlong space makes the whole date unreadable.
    EXPECT_EQ((CaptureDate{ 2024, 1, 2 }), parse_date_prefix("\xE3\x80\x80" "2024-01-02T10:00"));
    EXPECT_EQ(std::nullopt, parse_date_prefix("\xC0\xA0" "2024-01-02T10:00"));
}

TEST(Utf8Test, ShortenCutsAfterWholeCharactersAndMarksTheCut)
{
    struct Case
    {
        char const* name;
        std::string text;
        std::size_t max_chars;
        std::string shortened;
    };
    // Limits are counted in characters, with an ill-formed byte counting as one; a cut appends a
    // three-byte mark after the kept characters, so "a bad byte counts as one" keeps both bad
    // bytes with a limit of 2 and then adds the mark.
    auto const cases = std::vector<Case>{
        { "short enough", "0.2.0", 5, "0.2.0" },
        { "empty", "", 0, "" },
        { "one character over", "0.2.0-a", 6, "0.2.0-\xE2\x80\xA6" },
        { "counted in characters, not bytes", "\xC3\xBC\xC3\xBC\xC3\xBC", 3, "\xC3\xBC\xC3\xBC\xC3\xBC" },
        { "never inside a character", "a\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7", 2, "a\xF0\x9F\x93\xB7\xE2\x80\xA6" },
        { "a bad byte counts as one", "\x80\x80xyz", 2, "\x80\x80\xE2\x80\xA6" },
        { "nothing kept", "abc", 0, "\xE2\x80\xA6" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shortened, unicode::shorten(c.text, c.max_chars));
    }
    // A 900,000-byte input with a limit of 100 must give exactly 100 digits plus the mark.
    auto const huge = unicode::shorten(std::string(900'000, '9'), 100);
    EXPECT_EQ(std::string(100, '9') + "\xE2\x80\xA6", huge);
}

} // namespace
} // namespace tessaron
