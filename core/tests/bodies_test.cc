/*
 * Reads the pair and upload request bodies from JSON and writes the answer records back as compact
 * JSON. A request is read either from an object, whose unknown members are skipped, or from an
 * array holding the fields in declared order. Every failure is an InvalidData error whose text
 * names the problem together with the line and the column where the reader stopped. A bad-JSON
 * answer wraps that text, and a record that cannot be written becomes a plain 500 answer.
 */
#include "server/handlers/bodies.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaron::server
{
namespace
{

// This body is 37 characters long, so anything appended after it is reported from column 38 on.
constexpr std::string_view PAIR = R"({"v":1,"token":"t","device_name":"d"})";

TEST(BodiesTest, PairRequestReaderNamesTheProblemAndWhereItWasFound)
{
    struct Case
    {
        char const* name;
        std::string body;
        std::string error; // empty: read as v 1, token "t", device name "d"
    };
    auto const pair = std::string{ PAIR };
    // Columns count from 1. A missing field is reported where the object closes: the missing-token
    // body is 25 characters long and its closing brace sits in column 25. When several fields are
    // missing only the first in declared order is named, so "{}" names v. 4294967296 is one past
    // the largest u32. A wrong type is reported before a syntax error that comes later in the
    // body. An array with too few values names the expected count of 3.
    auto const cases = std::vector<Case>{
        { "object", pair, "" },
        { "unknown members of any type are skipped",
          R"({"x":{"a":[1,{"b":null}],"a":2},"v":1,"y":"s","token":"t","z":[1,[]],"device_name":"d","w":true,"n":null,"f":1.5,"x":0})",
          "" },
        { "white space around", " \r\n\t" + pair + "\n", "" },
        { "array", R"([1,"t","d"])", "" },
        { "missing token", R"({"v":1,"device_name":"d"})", "missing field `token` at line 1 column 25" },
        { "missing fields in declared order", "{}", "missing field `v` at line 1 column 2" },
        { "missing field on a later line", "{\n  \"v\": 1\n}", "missing field `token` at line 3 column 1" },
        { "duplicate v", R"({"v":1,"v":1,"token":"t","device_name":"d"})", "duplicate field `v` at line 1 column 10" },
        { "duplicate key before white space", R"({"v":1,"v" :1})", "duplicate field `v` at line 1 column 11" },
        { "negative v", R"({"v":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7" },
        { "fractional v", R"({"v":1.0})", "invalid type: floating point `1`, expected u32 at line 1 column 8" },
        { "v as text", R"({"v":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 8" },
        { "v past u32", R"({"v":4294967296})",
          "invalid value: integer `4294967296`, expected u32 at line 1 column 15" },
        { "v as map", R"({"v":{"a":1}})", "invalid type: map, expected u32 at line 1 column 5" },
        { "token null", R"({"v":1,"token":null})", "invalid type: null, expected a string at line 1 column 19" },
        { "type error comes before a later syntax error", R"({"v":"1",)",
          "invalid type: string \"1\", expected u32 at line 1 column 8" },
        { "second object", pair + "{}", "trailing characters at line 1 column 38" },
        { "second object on the next line", pair + "\n{}", "trailing characters at line 2 column 1" },
        { "string", R"("x")", "invalid type: string \"x\", expected struct PairRequest at line 1 column 3" },
        { "null", "null", "invalid type: null, expected struct PairRequest at line 1 column 4" },
        { "number", "  7 ", "invalid type: integer `7`, expected struct PairRequest at line 1 column 3" },
        { "boolean", "true", "invalid type: boolean `true`, expected struct PairRequest at line 1 column 4" },
        { "short array", R"([1,"t"])",
          "invalid length 2, expected struct PairRequest with 3 elements at line 1 column 7" },
        { "empty array", "[]", "invalid length 0, expected struct PairRequest with 3 elements at line 1 column 2" },
        { "long array", R"([1,"t","d",4])", "trailing characters at line 1 column 12" },
        { "long array whose extra value is no JSON", R"([1,"t","d",x])", "trailing characters at line 1 column 12" },
        { "array with trailing comma", R"([1,"t","d",])", "trailing comma at line 1 column 12" },
        { "array value of the wrong type", R"(["1","t","d"])",
          "invalid type: string \"1\", expected u32 at line 1 column 4" },
        { "empty body", "", "EOF while parsing a value at line 1 column 0" },
        { "cut off", R"({"v":1,)", "EOF while parsing a value at line 1 column 7" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const read = parse_pair_request(c.body);
        // An empty error text marks a case that has to read as the same record; every other case
        // has to fail with exactly that text.
        if (c.error.empty())
        {
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ((PairRequest{ .v = 1, .token = "t", .device_name = "d" }), *read);
        }
        else
        {
            ASSERT_FALSE(read);
            // A bad body is always InvalidData, whichever problem the text names.
            EXPECT_EQ(IoErrorKind::InvalidData, read.error().kind);
            EXPECT_EQ(c.error, read.error().text);
        }
    }
}

TEST(BodiesTest, PairRequestKeepsTheWholeU32RangeAndNoJsonIsASyntaxError)
{
    // 4294967295 is the largest u32, and an empty token and a non-ASCII device name are values,
    // not errors.
    auto const read = parse_pair_request(R"({"v":4294967295,"token":"","device_name":"Ä"})");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ((PairRequest{ .v = 4294967295u, .token = "", .device_name = "Ä" }), *read);

    // Text that is not JSON at all fails at its very first character.
    auto const syntax = parse_pair_request("hello");
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().text.ends_with(" at line 1 column 1")) << syntax.error().text;
}

TEST(BodiesTest, UploadRequestReaderTakesBothFormsAndOptionalMembers)
{
    struct Case
    {
        char const* name;
        std::string body;
        UploadRequest expected;
        std::string error;
    };
    // Carries only the three required fields; each case that expects success compares against base
    // or a variant of it.
    auto base = UploadRequest{};
    base.name = "a.jpg";
    base.size = 5;
    base.hash = "h";
    // Copies base and sets the three optional members, so a case spells out only those.
    auto with =
        [&](std::optional<std::string> capture_time, std::optional<std::string> mime, std::optional<std::string> album)
    {
        auto r = base;
        r.capture_time = std::move(capture_time);
        r.mime = std::move(mime);
        r.album = std::move(album);
        return r;
    };
    // 18446744073709551615 is the largest u64, so size is read in its whole range.
    auto largest = base;
    largest.size = 18446744073709551615u;
    // The array form takes from three to six values in declared order, with the optional ones
    // after the required ones. The short-array error still names 6 elements, while a seventh value
    // counts as trailing characters. A null makes an optional member none, but an empty string is
    // a value. A duplicate member is an error even when both of its values are null.
    auto const cases = std::vector<Case>{
        { "required only", R"({"name":"a.jpg","size":5,"hash":"h"})", base, "" },
        { "all members in another order",
          R"({"album":"Urlaub","hash":"h","mime":"image/jpeg","size":5,"capture_time":"2024-01-02T03:04:05Z","name":"a.jpg"})",
          with("2024-01-02T03:04:05Z", "image/jpeg", "Urlaub"), "" },
        { "null means none, empty text is a value",
          R"({"name":"a.jpg","size":5,"hash":"h","capture_time":null,"mime":null,"album":""})",
          with(std::nullopt, std::nullopt, ""), "" },
        { "array of the required values", R"(["a.jpg",5,"h"])", base, "" },
        { "array with some optional values", R"(["a.jpg",5,"h",null,"image/png"])",
          with(std::nullopt, "image/png", std::nullopt), "" },
        { "array with every value", R"(["a.jpg",5,"h","c","m","al"])", with("c", "m", "al"), "" },
        { "largest size", R"({"name":"a.jpg","size":18446744073709551615,"hash":"h"})", largest, "" },
        { "missing name", R"({"size":1,"hash":"h"})", {}, "missing field `name` at line 1 column 21" },
        { "missing size before hash", R"({"name":"a"})", {}, "missing field `size` at line 1 column 12" },
        { "negative size",
          R"({"name":"a","size":-1})",
          {},
          "invalid value: integer `-1`, expected u64 at line 1 column 21" },
        { "album of the wrong type",
          R"({"album":5})",
          {},
          "invalid type: integer `5`, expected a string at line 1 column 10" },
        { "duplicate optional member",
          R"({"mime":null,"mime":null})",
          {},
          "duplicate field `mime` at line 1 column 19" },
        { "short array",
          R"(["a",1])",
          {},
          "invalid length 2, expected struct UploadRequest with 6 elements at line 1 column 7" },
        { "array of seven values", R"(["a",1,"h",null,null,null,0])", {}, "trailing characters at line 1 column 27" },
        { "not a record", "[[]]", {}, "invalid type: sequence, expected a string at line 1 column 1" },
        { "string", R"("a")", {}, "invalid type: string \"a\", expected struct UploadRequest at line 1 column 3" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const read = parse_upload_request(c.body);
        if (c.error.empty())
        {
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(c.expected, *read);
        }
        else
        {
            ASSERT_FALSE(read);
            // Only the text is compared here; the error kind is checked in the pair test.
            EXPECT_EQ(c.error, read.error().text);
        }
    }
}

TEST(BodiesTest, BadJsonAnswerCarriesTheReaderText)
{
    // The answer is a 400 with code bad_request, and its message puts the German prefix in front
    // of the reader's text unchanged.
    auto const error = api_error_bad_json(parse_pair_request("{}").error());
    EXPECT_EQ(400, error.status);
    EXPECT_EQ("bad_request", error.code);
    EXPECT_EQ("Ungültiges JSON: missing field `v` at line 1 column 2", error.message);
}

TEST(BodiesTest, AnswerRecordsAreCompactWithMembersLeftOut)
{
    struct Case
    {
        char const* name;
        IoResult<std::string> written;
        std::string_view expected;
    };
    // An optional member that holds none, and a duplicate flag that is false, are left out of the
    // text. The info record gains "v":1 without it being set, and embedded quotes are escaped.
    auto const cases = std::vector<Case>{
        { "pair", to_json(PairResponse{ .device_name = "Pixel-2", .server_name = "Büro \"PC\"" }),
          R"({"device_name":"Pixel-2","server_name":"Büro \"PC\""})" },
        { "info", to_json(InfoResponse{ .server_name = "PC", .free_space_bytes = 18446744073709551615u }),
          R"({"v":1,"server_name":"PC","free_space_bytes":18446744073709551615})" },
        { "manifest entry", to_json(ManifestEntry{ .name = "a.jpg", .size = 0, .hash = "h" }),
          R"({"name":"a.jpg","size":0,"hash":"h"})" },
        { "new upload", to_json(UploadResponse{ .upload_id = "abc", .offset = 0 }),
          R"({"upload_id":"abc","offset":0})" },
        { "duplicate upload",
          to_json(UploadResponse{ .upload_id = std::nullopt, .offset = std::nullopt, .duplicate = true }),
          R"({"duplicate":true})" },
        { "upload status", to_json(UploadStatusResponse{ .offset = 3, .size = 9 }), R"({"offset":3,"size":9})" },
        { "stored", to_json(StoreResponse{ .stored = true }), R"({"stored":true})" },
        { "stored duplicate", to_json(StoreResponse{ .stored = true, .duplicate = true }),
          R"({"stored":true,"duplicate":true})" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.written) << c.written.error().text;
        EXPECT_EQ(c.expected, *c.written);
    }
}

TEST(BodiesTest, JsonResponseIsPlain500WhenTheRecordCannotBeWritten)
{
    // The given status is kept, and the record's compact text becomes the body with a JSON content
    // type.
    auto const good = json_response(201, UploadStatusResponse{ .offset = 1, .size = 2 });
    EXPECT_EQ(201, good.status);
    EXPECT_EQ("application/json", good.headers.get("content-type").value_or(""));
    EXPECT_EQ(R"({"offset":1,"size":2})", good.body);

    // This device name cannot be written as JSON, so the answer turns into a 500 whose body names
    // UTF-8.
    auto const bad = json_response(200, PairResponse{ .device_name = "\xff", .server_name = "PC" });
    EXPECT_EQ(500, bad.status);
    EXPECT_NE(std::string::npos, bad.body.find("UTF-8")) << bad.body;
}

} // namespace
} // namespace tessaron::server
