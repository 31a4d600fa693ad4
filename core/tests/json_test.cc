#include "json.h"

#include <gtest/gtest.h>

namespace tessaron::json
{
namespace
{

TEST(JsonTest, ParseRejectsWhatTheStateFilesMustNotHold)
{
    struct Case
    {
        char const* name;
        std::string_view text;
        std::string_view message;
    };
    auto const cases = std::vector<Case>{
        { "empty", "", "EOF while parsing a value at line 1 column 0" },
        { "trailing", "{} x", "trailing characters at line 1 column 4" },
        { "trailing second line", "[]\n\n ]", "trailing characters at line 3 column 2" },
        { "duplicate key", R"({"a":1,"a":2})", "duplicate field `a`" },
        { "nested duplicate", R"([{"b":{"x":1,"x":1}}])", "duplicate field `x`" },
        { "truncated", R"({"a":)", "EOF while parsing a value" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const parsed = parse(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(IoErrorKind::InvalidData, parsed.error().kind);
        EXPECT_NE(std::string::npos, parsed.error().text.find(c.message)) << parsed.error().text;
    }
}

TEST(JsonTest, ParseAcceptsWhiteSpaceAroundAndSameKeyInSiblingObjects)
{
    auto const parsed = parse(" \n[{\"a\":1},{\"a\":2}]\n\t ");
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(2u, parsed->size());
}

TEST(JsonTest, ReaderNamesWhatWasWrong)
{
    auto const value = *parse(R"({"s":"x","n":70000,"neg":-1,"f":1.5,"z":null})");
    auto const reader = *ObjectReader::open(value, "struct Config");
    EXPECT_EQ("missing field `absent`", reader.string("absent").error().text);
    EXPECT_EQ("invalid type: integer `70000`, expected a string", reader.string("n").error().text);
    EXPECT_EQ("invalid value: integer `70000`, expected u16", reader.u16("n").error().text);
    EXPECT_EQ("invalid value: integer `-1`, expected u16", reader.u16("neg").error().text);
    EXPECT_EQ("invalid type: floating point `1.5`, expected u64", reader.u64("f").error().text);
    EXPECT_EQ("invalid type: null, expected u16", reader.u16_or("z", 1).error().text);
    EXPECT_EQ(7u, *reader.u16_or("absent", 7));
    EXPECT_EQ(std::nullopt, *reader.optional_string("z"));
    EXPECT_EQ("invalid type: string \"x\", expected struct Config",
              ObjectReader::open(value["s"], "struct Config").error().text);
    EXPECT_EQ("invalid type: map, expected a sequence",
              (read_array<int>(value, [](Value const&) { return IoResult<int>{ 1 }; }).error().text));
}

TEST(JsonTest, WritersGiveTheCompactAndIndentedForms)
{
    auto v = Value::object();
    v["b"] = "ä\\\"";
    v["a"] = 1;
    EXPECT_EQ(R"({"b":"ä\\\"","a":1})", *dump_compact(v));
    EXPECT_EQ("{\n  \"b\": \"ä\\\\\\\"\",\n  \"a\": 1\n}", *dump_pretty(v));
    EXPECT_EQ("[]", *dump_pretty(Value::array()));
    auto bad = Value::object();
    bad["p"] = std::string{ "\xff" };
    EXPECT_FALSE(dump_compact(bad));
}

TEST(JsonTest, AppendedStringsAndNumbersAreWhatDumpCompactWrites)
{
    struct Case
    {
        char const* name;
        std::string text;
    };
    auto controls = std::string{};
    for (auto c = 0; c < 0x20; ++c)
    {
        controls += static_cast<char>(c);
    }
    auto const cases = std::vector<Case>{
        { "empty", "" },
        { "plain", "IMG_0001.jpg" },
        { "quote, backslash and slash", R"(a"b\c/d)" },
        { "every control character", controls },
        { "delete is kept", "\x7f" },
        { "two, three and four bytes", "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x93\xb7" },
        { "edges of the ranges", "\xc2\x80 \xe0\xa0\x80 \xed\x9f\xbf \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf" },
        { "stray continuation byte", "a\x80" },
        { "overlong two bytes", "\xc0\xaf" },
        { "overlong three bytes", "\xe0\x9f\xbf" },
        { "surrogate", "\xed\xa0\x80" },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80" },
        { "cut off at the end", "ab\xe2\x82" },
        { "invalid lead byte", "\xff" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const expected = dump_compact(Value(c.text));
        auto out = std::string{ "[" };
        auto const appended = append_string(out, c.text);
        ASSERT_EQ(expected.has_value(), appended.has_value());
        if (expected)
        {
            EXPECT_EQ("[" + *expected, out);
        }
        else
        {
            EXPECT_EQ(IoErrorKind::InvalidData, appended.error().kind);
            EXPECT_EQ(expected.error().text, appended.error().text);
        }
    }
    for (auto const n : { std::uint64_t{ 0 }, std::uint64_t{ 7 }, std::uint64_t{ 1234567890 }, ~std::uint64_t{ 0 } })
    {
        auto out = std::string{ "x" };
        append_u64(out, n);
        EXPECT_EQ("x" + *dump_compact(Value(n)), out);
    }
}

} // namespace
} // namespace tessaron::json
