#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_value.h"
#include "result.h"

namespace tessaron::json
{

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

// Compact form: no white space at all. Fails (kind InvalidData) when a text is not valid UTF-8.
[[nodiscard]] IoResult<std::string> dump_compact(Value const& value);
// Indented form: two spaces per level, ": " after keys, "[]" and "{}" when empty, no final line break.
[[nodiscard]] IoResult<std::string> dump_pretty(Value const& value);

} // namespace tessaron::json
