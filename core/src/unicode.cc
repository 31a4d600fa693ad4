/*
 * UTF-8 helpers built on the decoder from Boost.Locale's utf_traits, which advances a pointer past
 * each sequence it reads. decode_first and decode_last read one sequence at either end of the
 * bytes. decode_utf8 turns each bad byte into U+FFFD and resumes at the next byte, and
 * to_valid_utf8 and the string trim reuse it. shorten and trim_white_space_view walk the bytes
 * through decode_first and decode_last and keep ill-formed bytes as they are.
 * equal_ignoring_ascii_case compares byte by byte.
 */
#include "unicode.h"

#include <boost/locale/utf.hpp>

namespace tessaron::unicode
{

namespace
{

using Utf8 = boost::locale::utf::utf_traits<char>;

char ascii_lower(char c)
{
    // Bytes 0x80 and above are returned unchanged, so multi-byte sequences compare exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::optional<Utf8Char> decode_first(std::string_view bytes)
{
    auto const* p = bytes.data();
    auto const* const end = bytes.data() + bytes.size();
    if (p == end)
    {
        return std::nullopt;
    }
    // decode advances p past the sequence, so the pointer difference is its length: C3 A9 gives
    // U+00E9 with length 2.
    auto const c = Utf8::decode(p, end);
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete)
    {
        return std::nullopt;
    }
    return Utf8Char{ .code = static_cast<char32_t>(c), .length = static_cast<std::size_t>(p - bytes.data()) };
}

std::optional<Utf8Char> decode_last(std::string_view bytes)
{
    // A sequence has at most four bytes; it starts at the last byte that is no continuation byte.
    for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length)
    {
        auto const lead = static_cast<unsigned char>(bytes[bytes.size() - length]);
        // Steps back over up to three continuation bytes (10xxxxxx); the first byte that is not
        // one is taken as the lead.
        if ((lead & 0xC0) != 0x80)
        {
            auto const last = decode_first(bytes.substr(bytes.size() - length));
            // Rejects a valid sequence that is shorter than the tail: for "A\x80" the lead is 'A',
            // which decodes with length 1, not 2, so there is no result.
            if (last && last->length == length)
            {
                return last;
            }
            return std::nullopt;
        }
    }
    // Reached when every byte checked, up to four, was a continuation byte.
    return std::nullopt;
}

std::u32string decode_utf8(std::string_view bytes)
{
    auto out = std::u32string {};
    // Never has more code points than bytes, so this one reservation is enough.
    out.reserve(bytes.size());
    auto const* p = bytes.data();
    auto const* const end = bytes.data() + bytes.size();
    while (p != end)
    {
        auto const* const start = p;
        auto const c = Utf8::decode(p, end);
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete)
        {
            // The decoder may have swallowed the byte that ended the bad sequence; that byte can
            // start a character of its own.
            out.push_back(REPLACEMENT_CHARACTER);
            // For "\xC3A", C3 has no continuation byte after it: out gets U+FFFD, then 'A' is
            // decoded on its own.
            p = start + 1;
            continue;
        }
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::size_t utf8_width(char32_t c)
{
    return static_cast<std::size_t>(Utf8::width(c));
}

void append_utf8(std::string& out, char32_t c)
{
    Utf8::encode(c, std::back_inserter(out));
}

std::string encode_utf8(std::u32string_view text)
{
    auto out = std::string {};
    // Each code point needs at least one byte, so this is a lower bound; the string may still
    // grow.
    out.reserve(text.size());
    for (auto const c : text)
    {
        append_utf8(out, c);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    auto const* p = bytes.data();
    auto const* const end = bytes.data() + bytes.size();
    while (p != end)
    {
        auto const c = Utf8::decode(p, end);
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete)
        {
            return false;
        }
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    // Valid input is copied unchanged, skipping the decode and encode round trip.
    if (is_valid_utf8(bytes))
    {
        return std::string { bytes };
    }
    return encode_utf8(decode_utf8(bytes));
}

std::string shorten(std::string_view text, std::size_t max_chars)
{
    auto at = std::size_t{ 0 };
    // at is the byte offset and count the number of characters already passed.
    for (auto count = std::size_t{ 0 }; at < text.size(); ++count)
    {
        // The check runs before the next character is read, so a cut happens only when more
        // characters remain: "abcd" with 3 gives "abc…", while "abc" with 3 stays whole; with 0,
        // any non-empty text becomes "…".
        if (count == max_chars)
        {
            return std::string{ text.substr(0, at) } + "\u2026";
        }
        auto const c = decode_first(text.substr(at));
        // An ill-formed byte advances by one and counts as one character.
        at += c ? c->length : 1;
    }
    return std::string{ text };
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u32string_view trim_white_space(std::u32string_view text)
{
    // Returns a sub-view of the caller's text; nothing is copied.
    while (!text.empty() && is_white_space(text.front()))
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_white_space(text.back()))
    {
        text.remove_suffix(1);
    }
    return text;
}

std::string trim_white_space(std::string_view text)
{
    // Replacement happens over the whole text, so ill-formed bytes in the middle change too, not
    // only at the ends.
    auto const decoded = decode_utf8(text);
    return encode_utf8(trim_white_space(std::u32string_view { decoded }));
}

std::string_view trim_white_space_view(std::string_view text)
{
    // Decodes afresh after each removal; the result still points into the caller's bytes.
    for (auto first = decode_first(text); first && is_white_space(first->code); first = decode_first(text))
    {
        text.remove_prefix(first->length);
    }
    for (auto last = decode_last(text); last && is_white_space(last->code); last = decode_last(text))
    {
        text.remove_suffix(last->length);
    }
    return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // Texts of different byte lengths are never equal, since only ASCII letters are folded and
    // folding keeps the length.
    if (a.size() != b.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
        {
            return false;
        }
    }
    return true;
}

} // namespace tessaron::unicode
