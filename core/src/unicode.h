#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::unicode
{

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// The one reading of UTF-8 in the program: a well-formed sequence is the shortest form of a code
// point up to U+10FFFF that is no surrogate (lead bytes C2 to F4, each followed by the right
// number of continuation bytes 80 to BF). Every function below follows it.

// One character read from UTF-8 bytes, and the number of bytes of its sequence.
struct Utf8Char
{
    char32_t code = 0;
    std::size_t length = 0;
};

// The character whose sequence starts the bytes; none when they are empty or start with no
// well-formed sequence.
[[nodiscard]] std::optional<Utf8Char> decode_first(std::string_view bytes);

// The character whose sequence ends the bytes; none when they are empty or end with no
// well-formed sequence.
[[nodiscard]] std::optional<Utf8Char> decode_last(std::string_view bytes);

// Decodes UTF-8 into code points. Each byte that does not start a well-formed sequence (stray
// continuation bytes, truncated or overlong sequences, surrogates, values above U+10FFFF) becomes
// one U+FFFD; the bytes after it are decoded afresh, so no valid character is lost.
[[nodiscard]] std::u32string decode_utf8(std::string_view bytes);

// The UTF-8 form of the code points.
[[nodiscard]] std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// The UTF-8 width of one code point (1 to 4 bytes).
[[nodiscard]] std::size_t utf8_width(char32_t c);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced as decode_utf8 does.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// The text itself when it has at most `max_chars` characters; else its first `max_chars`
// characters followed by "…" (U+2026). A cut never splits a sequence; a byte that starts no
// well-formed sequence counts as one character and is kept as it is.
[[nodiscard]] std::string shorten(std::string_view text, std::size_t max_chars);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_white_space(char32_t c);

// The text without White_Space at either end.
[[nodiscard]] std::u32string_view trim_white_space(std::u32string_view text);
// The same for UTF-8; ill-formed bytes are replaced first.
[[nodiscard]] std::string trim_white_space(std::string_view text);
// The same as a view of the bytes, which stay as they are: an ill-formed byte is no white space,
// so the trim stops there.
[[nodiscard]] std::string_view trim_white_space_view(std::string_view text);

// Equal when the letters A to Z are taken as a to z; every other byte must match exactly.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace tessaron::unicode
