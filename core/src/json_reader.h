#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_value.h"
#include "result.h"

namespace tessaron::json
{

// Parses exactly one JSON value, nested at most MAX_NESTING deep. Failures are IoErrors of kind
// InvalidData whose text says what was wrong: a syntax error, "recursion limit exceeded" or
// "trailing characters" (anything but white space after the value, a NUL byte included) with
// " at line L column C", or "duplicate field `k`" for a key given twice in one object.
[[nodiscard]] IoResult<Value> parse(std::string_view text);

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

// The state files' reader, by the same rules as read_record: `text` is one record of `schema`
// (read_state_record) or a JSON array of them (read_state_list; anything else is "invalid type:
// ..., expected a sequence"). A record comes back as an object holding every field's key in
// declared order: the value of the field's type, null for none; a Records field holds the array
// of its records (null when absent).
[[nodiscard]] IoResult<Value> read_state_record(std::string_view text, RecordSchema const& schema);
[[nodiscard]] IoResult<Value> read_state_list(std::string_view text, RecordSchema const& element);

// The text of a member that read_state_* gave, or none for null.
[[nodiscard]] std::optional<std::string> optional_text(Value const& value);

} // namespace tessaron::json
