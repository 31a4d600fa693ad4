/*
 * Tests the JSON layer that the state files are read through. parse and the record and object
 * readers must refuse duplicate keys, trailing bytes (a NUL included), nesting beyond MAX_NESTING
 * and wrongly typed fields, and report the first problem with its line and column. The four file
 * readers, parse_config, parse_paired_devices, parse_sessions and parse_device_index, run from one
 * table so their messages are compared whole. The writer helpers plain_string_run, append_string
 * and append_u64 are checked against dump_compact, which serves as the reference output and error.
 * Each table case runs under SCOPED_TRACE so a failure names it.
 */
#include "json.h"

#include "config.h"
#include "devices.h"
#include "index.h"
#include "uploads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// Sibling objects with the same key show that the duplicate check is per object, not per document.
TEST(JsonTest, ParseAcceptsWhiteSpaceAroundAndSameKeyInSiblingObjects)
{
    auto const parsed = parse(" \n[{\"a\":1},{\"a\":2}]\n\t ");
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(2u, parsed->size());
}

TEST(JsonTest, ReaderNamesWhatWasWrong)
{
    auto const value = *parse(R"({"s":"x","n":70000,"neg":-1,"f":1.5,"z":null})");
    // The second argument names the type in messages about a value that is not an object, as the
    // check on value["s"] below shows.
    auto const reader = *ObjectReader::open(value, "struct Config");
    EXPECT_EQ("missing field `absent`", reader.string("absent").error().text);
    EXPECT_EQ("invalid type: integer `70000`, expected a string", reader.string("n").error().text);
    EXPECT_EQ("invalid value: integer `70000`, expected u16", reader.u16("n").error().text);
    EXPECT_EQ("invalid value: integer `-1`, expected u16", reader.u16("neg").error().text);
    EXPECT_EQ("invalid type: floating point `1.5`, expected u64", reader.u64("f").error().text);
    // Null does not count as absent: u16_or gives its default only for a missing key (7 below) and
    // fails on null.
    EXPECT_EQ("invalid type: null, expected u16", reader.u16_or("z", 1).error().text);
    EXPECT_EQ(7u, *reader.u16_or("absent", 7));
    // optional_string, unlike u16_or, turns null into nullopt.
    EXPECT_EQ(std::nullopt, *reader.optional_string("z"));
    EXPECT_EQ("invalid type: string \"x\", expected struct Config",
              ObjectReader::open(value["s"], "struct Config").error().text);
    // An object where an array is expected is named as a map.
    EXPECT_EQ("invalid type: map, expected a sequence",
              (read_array<int>(value, [](Value const&) { return IoResult<int>{ 1 }; }).error().text));
}

// Keys keep their insertion order, "b" before "a", and only quote and backslash are escaped; the
// non-ASCII letter is written as its raw bytes. The pretty form indents by two spaces and puts a
// space after each colon, while an empty array stays as "[]".
TEST(JsonTest, WritersGiveTheCompactAndIndentedForms)
{
    auto v = Value::object();
    v["b"] = "ä\\\"";
    v["a"] = 1;
    EXPECT_EQ(R"({"b":"ä\\\"","a":1})", *dump_compact(v));
    EXPECT_EQ("{\n  \"b\": \"ä\\\\\\\"\",\n  \"a\": 1\n}", *dump_pretty(v));
    EXPECT_EQ("[]", *dump_pretty(Value::array()));
    // A string holding a byte that is not valid UTF-8 makes dumping fail instead of producing bad
    // output.
    auto bad = Value::object();
    bad["p"] = std::string{ "\xff" };
    EXPECT_FALSE(dump_compact(bad));
}

// nlohmann takes a NUL byte for the end of its input; the text goes on, so the value is followed
// by something that is not white space.
TEST(JsonTest, ANulByteAfterTheValueIsTrailingCharacters)
{
    using namespace std::string_literals;
    struct Case
    {
        char const* name;
        std::string text;
        std::string message; // empty: read
    };
    auto const cases = std::vector<Case>{
        { "object then NUL then text", "{}\0garbage"s, "trailing characters at line 1 column 3" },
        { "NUL alone after the value", "[1] \0"s, "trailing characters at line 1 column 5" },
        { "NUL after a number", "12\0"s, "trailing characters at line 1 column 3" },
        { "NUL where a value must come", "[1,\0]"s, "expected value, found a NUL byte at line 1 column 4" },
        { "NUL inside a text", "[\"a\0\"]"s, "control character" },
        { "white space only after the value", "{} \r\n\t"s, "" },
    };
    // Each text goes through parse and through read_record with no fields. For texts that start
    // with an object, the record reader must give exactly the message parse gives; for the others
    // it only has to refuse.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const parsed = parse(c.text);
        auto const record = read_record(c.text, "struct R", {});
        if (c.message.empty())
        {
            EXPECT_TRUE(parsed) << parsed.error().text;
            continue;
        }
        ASSERT_FALSE(parsed);
        EXPECT_NE(std::string::npos, parsed.error().text.find(c.message)) << parsed.error().text;
        ASSERT_FALSE(record);
        if (c.text.starts_with("{"))
        {
            EXPECT_EQ(c.message, record.error().text);
        }
    }
    // {"v":1} is seven bytes, so the NUL after it stands at column 8, and the second record is
    // refused as trailing text.
    auto const pair = read_record("{\"v\":1}\0{\"v\":2}"s, "struct P",
                                  std::array{ RecordField{ .key = "v", .type = FieldType::U32 } });
    ASSERT_FALSE(pair);
    EXPECT_EQ("trailing characters at line 1 column 8", pair.error().text);
}

TEST(JsonTest, NestingDeeperThanTheLimitIsRefusedWhereverItIs)
{
    auto const nested = [](std::size_t depth, std::string_view inner = "")
    { return std::string(depth, '[') + std::string{ inner } + std::string(depth, ']'); };
    auto const field = std::array{ RecordField{ .key = "v", .type = FieldType::U32, .optional = true } };

    // nested(n) opens and closes n brackets. Exactly MAX_NESTING levels pass; one more fails at
    // the column of bracket MAX_NESTING + 1, and the expected column 129 makes that limit 128.
    EXPECT_TRUE(parse(nested(MAX_NESTING)));
    auto const deep = parse(nested(MAX_NESTING + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ("recursion limit exceeded at line 1 column 129", deep.error().text);
    auto objects = std::string{};
    for (auto i = 0; i < 200; ++i)
    {
        objects += "{\"a\":";
    }
    // Each {"a": is five bytes, so 128 levels fill columns 1 to 640 and the refused brace stands
    // at 641; objects count toward the same limit as arrays.
    objects += "1" + std::string(200, '}');
    auto const deep_objects = parse(objects);
    ASSERT_FALSE(deep_objects);
    EXPECT_EQ("recursion limit exceeded at line 1 column 641", deep_objects.error().text);

    // A member that is skipped counts too: it is read, only not kept.
    EXPECT_TRUE(read_record("{\"x\":" + nested(MAX_NESTING - 1) + "}", "struct R", field));
    // The record's own object is one level, so MAX_NESTING brackets inside it go one over, and the
    // first refused bracket is at 5 + 128 = 133.
    auto const skipped = read_record("{\"x\":" + nested(MAX_NESTING) + "}", "struct R", field);
    ASSERT_FALSE(skipped);
    EXPECT_EQ("recursion limit exceeded at line 1 column 133", skipped.error().text);
    // A hundred thousand levels: refused, not a crash.
    EXPECT_FALSE(parse(nested(100'000)));
    EXPECT_FALSE(read_record(nested(100'000), "struct R", field));
    // parse_config applies the same depth guard to a value it does not keep.
    EXPECT_FALSE(parse_config("{\"x\":" + nested(100'000) + "}"));
}

// The state files name the first problem met in the text, with its line and column.
TEST(JsonTest, StateFilesReportTheFirstProblemWithItsPosition)
{
    using namespace std::string_literals;
    // error_of turns a result into its error text, or into "(accepted)", so a text that is wrongly
    // accepted also shows up as a mismatch.
    auto const error_of = [](auto const& read) { return read ? std::string{ "(accepted)" } : read.error().text; };
    auto const config = [error_of](std::string const& text) { return error_of(parse_config(text)); };
    auto const devices = [error_of](std::string const& text) { return error_of(parse_paired_devices(text)); };
    auto const sessions = [error_of](std::string const& text) { return error_of(parse_sessions(text)); };
    auto const index = [error_of](std::string const& text) { return error_of(parse_device_index(text)); };
    auto const session = std::string{
        R"({"id":"0123456789abcdef0123456789abcdef","device_fp":"f","name":"n","size":1,"hash":"h","created_at":1,"last_progress":1})"
    };
    struct Case
    {
        char const* name;
        // std::function lets the four readers, each with its own result type, share one table.
        std::function<std::string(std::string const&)> read;
        std::string text;
        std::string message;
    };
    auto const cases = std::vector<Case>{
        { "config: a bad layout before a bad name", config,
          R"({"folder_layout":"week","server_name":5,"target_dir":"/t"})",
          "unknown variant `week`, expected `month` or `day` at line 1 column 23" },
        { "config: missing name at the closing brace", config, "{\n  \"target_dir\": \"/t\"\n}",
          "missing field `server_name` at line 3 column 1" },
        { "config: duplicate key", config, R"({"target_dir":"/t","target_dir":"/u","server_name":"s"})",
          "duplicate field `target_dir` at line 1 column 31" },
        { "config: port out of range", config, "{\n  \"preferred_port\": 70000,",
          "invalid value: integer `70000`, expected u16 at line 2 column 25" },
        { "config: null port", config, R"({"target_dir":"/t","server_name":"s","preferred_port":null})",
          "invalid type: null, expected u16 at line 1 column 58" },
        { "config: NUL then garbage", config, "{\"target_dir\":\"/t\",\"server_name\":\"s\"}\0garbage"s,
          "trailing characters at line 1 column 38" },
        { "devices: wrong type before a missing key", devices, "[\n  {\n    \"fingerprint\": 1\n  }\n]",
          "invalid type: integer `1`, expected a string at line 3 column 20" },
        { "devices: second element lacks a key", devices,
          R"([{"fingerprint":"a","display_name":"d","folder_name":"f","paired_at":""},{"fingerprint":"b"}])",
          "missing field `display_name` at line 1 column 92" },
        { "devices: element not an object", devices, R"([{"fingerprint":"a","display_name":"d",)"
          R"("folder_name":"f","paired_at":""}, "x"])", "invalid type: string \"x\", expected struct PairedDevice at line 1 column 77" },
        { "sessions: duplicate key in the second session", sessions,
          "[" + session + ",\n{\"id\":\"a\",\"id\":\"b\"}]", "duplicate field `id` at line 2 column 14" },
        { "sessions: object at the top", sessions, "{}", "invalid type: map, expected a sequence at line 1 column 0" },
        { "sessions: NUL after the list", sessions, "[" + session + "]\0]"s,
          "trailing characters at line 1 column " + std::to_string(session.size() + 3) },
        { "index: fraction in an entry", index, R"({"entries":[{"name":"n","size":1.5,"hash":"h"}]})",
          "invalid type: floating point `1.5`, expected u64 at line 1 column 34" },
        { "index: entries null", index, R"({"entries":null})",
          "invalid type: null, expected a sequence at line 1 column 15" },
        { "index: missing stored_path", index, "{\"entries\":[\n{\"name\":\"n\",\"size\":1,\"hash\":\"h\"}]}",
          "missing field `stored_path` at line 2 column 32" },
        // As the index is written, so that its own fast reader takes the text up to the NUL.
        { "index: written form, then NUL and another index", index,
          R"({"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/p"}]})"s + "\0{\"entries\":[]}"s,
          "trailing characters at line 1 column 66" },
        { "index: NUL inside a name", index,
          R"({"entries":[{"name":"a)"s + "\0"s + R"(b","size":1,"hash":"h","stored_path":"/p"}]})"s,
          "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
          "\\u0000; last read: '\"a<U+0000>' at line 1 column 23" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message, c.read(c.text));
    }
}

// For each special byte and each run length from 0 to 17, which spans more than two groups of
// eight, the run must stop just before the special byte. The nine plain bytes after it must not be
// counted.
TEST(JsonTest, PlainRunEndsAtTheFirstByteAStringCannotHoldAsItIs)
{
    for (auto const special : { '\0', '\x1f', '"', '\\', '\x80', '\xc3', '\xff' })
    {
        for (auto at = std::size_t{ 0 }; at <= 17; ++at)
        {
            SCOPED_TRACE(fmt::format("byte {:#04x} at {}", static_cast<unsigned char>(special), at));
            EXPECT_EQ(at, plain_string_run(std::string(at, 'a') + special + std::string(9, 'b')));
        }
    }
    // The bytes next to the special ones are plain.
    auto const plain = std::string{ " !#[]~\x7f/ azAZ09 \x21\x5b\x5d" };
    // From every start offset the rest of the all-plain text is one run, so the result is the
    // remaining length.
    for (auto at = std::size_t{ 0 }; at <= plain.size(); ++at)
    {
        EXPECT_EQ(plain.size() - at, plain_string_run(std::string_view{ plain }.substr(at)));
    }
    // An empty text has a run of zero.
    EXPECT_EQ(0u, plain_string_run(""));
}

// append_string must write exactly what dump_compact writes for the same string, quotes and
// escapes included. Where dump_compact fails, as on the malformed UTF-8 cases, append_string must
// fail with the same kind and message.
TEST(JsonTest, AppendedStringsAndNumbersAreWhatDumpCompactWrites)
{
    struct Case
    {
        char const* name;
        std::string text;
    };
    auto controls = std::string{};
    // All 32 bytes below 0x20, NUL first, form one case.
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
    // Each text also behind plain bytes, so that its bytes fall at every place of the eight that
    // the scan looks at together.
    for (auto const& c : cases)
    {
        // Leads of 0, 1, 3 and 7 keep the start inside the first group of eight, 8 and 9 put it at
        // or just past the second group, and 15 ends the lead one byte short of the third.
        for (auto const lead : { 0u, 1u, 3u, 7u, 8u, 9u, 15u })
        {
            SCOPED_TRACE(std::string{ c.name } + " behind " + std::to_string(lead));
            // The plain tail lets the scan run on past the end of the case text.
            auto const text = std::string(lead, 'p') + c.text + "tail";
            auto const expected = dump_compact(Value(text));
            // out starts non-empty to show that append_string appends rather than replacing.
            auto out = std::string{ "[" };
            auto const appended = append_string(out, text);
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
    }
    // Zero, one digit, ten digits and the largest u64 (twenty digits) must match the JSON number
    // form.
    for (auto const n : { std::uint64_t{ 0 }, std::uint64_t{ 7 }, std::uint64_t{ 1234567890 }, ~std::uint64_t{ 0 } })
    {
        auto out = std::string{ "x" };
        append_u64(out, n);
        EXPECT_EQ("x" + *dump_compact(Value(n)), out);
    }
}

} // namespace
} // namespace tessaron::json
