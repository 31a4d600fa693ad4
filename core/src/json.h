#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tessaron::json
{

// Keys keep the order in which they were inserted or read.
using Value = nlohmann::ordered_json;

// Parses exactly one JSON value, nested at most MAX_NESTING deep. Failures are IoErrors of kind
// InvalidData whose text says what was wrong: a syntax error, "recursion limit exceeded" or
// "trailing characters" (anything but white space after the value, a NUL byte included) with
// " at line L column C", or "duplicate field `k`" for a key given twice in one object.
[[nodiscard]] IoResult<Value> parse(std::string_view text);

// How an error text names a value it did not expect: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.
[[nodiscard]] std::string describe(Value const& value);

// "invalid type: {describe(value)}, expected {expected}"
[[nodiscard]] IoError invalid_type(Value const& value, std::string_view expected);

// Reads the members of one JSON object that stands for a record such as "struct Config".
// Unknown keys are ignored. Every failure names what was wrong: "missing field `k`",
// "invalid type: null, expected a string", "invalid value: integer `70000`, expected u16".
class ObjectReader
{
public:
    // Fails with "invalid type: ..., expected {record}" when the value is not an object.
    [[nodiscard]] static IoResult<ObjectReader> open(Value const& value, std::string_view record);

    [[nodiscard]] bool has(std::string_view key) const;
    // The member, or none when absent.
    [[nodiscard]] Value const* find(std::string_view key) const;

    [[nodiscard]] IoResult<std::string> string(std::string_view key) const;
    // Absent or null gives none.
    [[nodiscard]] IoResult<std::optional<std::string>> optional_string(std::string_view key) const;
    [[nodiscard]] IoResult<std::uint64_t> u64(std::string_view key) const;
    // Absent or null gives none.
    [[nodiscard]] IoResult<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    [[nodiscard]] IoResult<std::uint16_t> u16(std::string_view key) const;
    // Absent gives the fallback; null is a wrong type, like any other non-number.
    [[nodiscard]] IoResult<std::uint16_t> u16_or(std::string_view key, std::uint16_t fallback) const;
    [[nodiscard]] IoResult<std::uint32_t> u32(std::string_view key) const;
    [[nodiscard]] IoResult<bool> boolean(std::string_view key) const;

private:
    explicit ObjectReader(Value const& value) : value_{ &value } {}
    [[nodiscard]] IoResult<Value const*> required(std::string_view key) const;

    Value const* value_;
};

// A text value, or "invalid type: ..., expected a string".
[[nodiscard]] IoResult<std::string> as_string(Value const& value);
// An unsigned integer that fits in `bits` bits (named like "u16" in errors).
[[nodiscard]] IoResult<std::uint64_t> as_unsigned(Value const& value, unsigned bits);

// Reads a JSON array element by element with `read`; the first failing element fails the whole.
// A value that is not an array fails with "invalid type: ..., expected a sequence".
template <class T, class F>
[[nodiscard]] IoResult<std::vector<T>> read_array(Value const& value, F&& read)
{
    if (!value.is_array())
    {
        return Unexpected{ invalid_type(value, "a sequence") };
    }
    auto out = std::vector<T>{};
    out.reserve(value.size());
    for (auto const& element : value)
    {
        auto item = read(element);
        if (!item)
        {
            return Unexpected{ std::move(item.error()) };
        }
        out.push_back(std::move(*item));
    }
    return out;
}

// Values nested deeper than this (objects and arrays inside each other) are refused by every
// reader here with "recursion limit exceeded at line L column C": writing such a value back, or
// comparing it, would take as many stack frames as it has levels.
inline constexpr std::size_t MAX_NESTING = 128;

// Reading a record straight from its text, member by member, the way a derived deserializer
// does: the first problem met in the text is the one reported, and every error text ends in
// " at line L column C", L counted from 1 and C being the column of the last byte read (0 at the
// start of a line). Positions come from the text itself: the parser is fed through an iterator
// that notes how many bytes it has taken, and each event of nlohmann's SAX interface is matched
// to the byte where its token ended (a number is only known to end once the byte after it was
// read, which the reader accounts for).
enum class FieldType
{
    String,
    U16,
    U32,
    U64,
    Variant, // a text that must be one of `variants`
    Records, // an array of records of `element`
};

struct RecordSchema;

struct RecordField
{
    std::string_view key;
    FieldType type = FieldType::String;
    bool optional = false;   // absent means none; otherwise the member is required
    bool null_is_none = true; // for an optional member: null means none too (else null is a wrong type)
    std::span<std::string_view const> variants = {}; // Variant: the texts allowed, matched exactly
    std::string_view expected = {};                  // Variant: what errors say was expected
    RecordSchema const* element = nullptr;           // Records: the record each element is
};

struct RecordSchema
{
    std::string_view name; // as errors name it: "struct Config"
    std::span<RecordField const> fields;
    // Also read from a JSON array of the values in declared order (request bodies).
    bool sequence_form = false;
};

// Reads `text` as one record named like "struct UploadRequest", whose members are `fields` in
// declared order (required ones first). Returns one value per field, in that order, already of
// the field's type; null for an optional member that is none.
//
// The record is either a JSON object (keys matched exactly; other keys skipped with their values
// however deeply nested; a known key twice is "duplicate field `k`"; after the closing brace the
// first required field missing, in declared order, is "missing field `k`"), or a JSON array of
// the values in declared order, where optional values may be left off at the end: fewer values
// than required is "invalid length N, expected {record} with {fields} elements", more values than
// fields "trailing characters". A value of the wrong type is "invalid type: ..., expected a
// string" or "invalid value: integer `-1`, expected u32" as the ObjectReader words them; any
// other JSON value in place of the record is "invalid type: ..., expected {record}". Only white
// space may follow the record ("trailing characters" otherwise, a NUL byte included); text that
// is no JSON gives the same syntax errors as parse(). Failures are IoErrors of kind InvalidData.
[[nodiscard]] IoResult<std::vector<Value>> read_record(std::string_view text, std::string_view record,
                                                       std::span<RecordField const> fields);

// The text of a syntax error that nlohmann's parser reported for `text`, as parse() words it:
// "{what was wrong} at line L column C"; an error of another kind keeps nlohmann's own text.
[[nodiscard]] IoError syntax_error(std::string_view text, nlohmann::json::exception const& error);

// "duplicate field `{key}`", the error of a key given twice in one object.
[[nodiscard]] IoError duplicate_field(std::string_view key);

// Writing a large document straight from its records, without a tree: the pieces are appended
// to a buffer that the caller reuses. The bytes are exactly those of dump_compact.
//
// Appends the text as a JSON string, quoted and escaped. Fails (kind InvalidData, with the text
// dump_compact gives) when it is not valid UTF-8; part of it may have been appended then.
[[nodiscard]] IoResult<void> append_string(std::string& out, std::string_view text);
// Appends the number in decimal.
void append_u64(std::string& out, std::uint64_t n);
// The length of the leading run of bytes that a JSON string holds as they are, both ways: no
// quotation mark, backslash, control character or byte of 0x80 or more. Eight bytes at a time.
[[nodiscard]] std::size_t plain_string_run(std::string_view text);

// The state files' reader, by the same rules as read_record: `text` is one record of `schema`
// (read_state_record) or a JSON array of them (read_state_list; anything else is "invalid type:
// ..., expected a sequence"). A record comes back as an object holding every field's key in
// declared order: the value of the field's type, null for none; a Records field holds the array
// of its records (null when absent).
[[nodiscard]] IoResult<Value> read_state_record(std::string_view text, RecordSchema const& schema);
[[nodiscard]] IoResult<Value> read_state_list(std::string_view text, RecordSchema const& element);

// The text of a member that read_state_* gave, or none for null.
[[nodiscard]] std::optional<std::string> optional_text(Value const& value);

// Compact form: no white space at all. Fails (kind InvalidData) when a text is not valid UTF-8.
[[nodiscard]] IoResult<std::string> dump_compact(Value const& value);
// Indented form: two spaces per level, ": " after keys, "[]" and "{}" when empty, no final line break.
[[nodiscard]] IoResult<std::string> dump_pretty(Value const& value);

} // namespace tessaron::json
