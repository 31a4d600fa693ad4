/*
 * Turns JSON text into nlohmann ordered values and back, with error messages that carry a line and
 * column. parse builds a whole tree and uses a parse callback to refuse duplicate keys.
 * read_record does not build a tree: it streams SAX events through RecordReader, which checks one
 * record against a list of typed fields as the bytes arrive. CountingIterator keeps a byte count
 * that is shared with the reader, and every error is placed by that count. ObjectReader and the
 * as_* helpers give typed access to members of a tree that is already parsed, and append_string,
 * append_u64 and dump write text and refuse invalid UTF-8.
 */
#include "json.h"

#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace tessaron::json
{

namespace
{

// Thrown from parse's callback to leave nlohmann's parse at the first repeated key; parse catches
// it and turns it into an error.
struct DuplicateKey
{
    std::string key;
};

// serde's position: 1-based line, and the column of the last byte read (0 before the first).
std::string position(std::string_view text, std::size_t byte)
{
    auto const end = std::min(byte, text.size());
    auto line = std::size_t{ 1 };
    auto column = std::size_t{ 0 };
    for (std::size_t i = 0; i < end; ++i)
    {
        if (text[i] == '\n')
        {
            ++line;
            column = 0;
        }
        else
        {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

// Turns nlohmann's exception text into shorter wording. The end-of-input check must come first,
// because "unexpected end of input" also contains "expected end of input" and would otherwise be
// reported as trailing characters.
std::string syntax_message(std::string_view what)
{
    if (what.find("unexpected end of input") != std::string_view::npos)
    {
        return "EOF while parsing a value";
    }
    if (what.find("expected end of input") != std::string_view::npos)
    {
        return "trailing characters";
    }
    // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: <detail>"
    auto const colon = what.find(": ");
    // Without a ": " the whole text is kept as the detail.
    auto detail = colon == std::string_view::npos ? what : what.substr(colon + 2);
    return std::string{ detail };
}

// The strict error handler makes nlohmann throw on a string that is not valid UTF-8, and that
// becomes an invalid-data error for the caller. An indent of -1 gives the compact form and 2 the
// pretty one.
IoResult<std::string> dump(Value const& value, int indent)
{
    try
    {
        return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    }
    catch (nlohmann::json::exception const& e)
    {
        return Unexpected{ IoError::invalid_data(fmt::format("text is not valid UTF-8: {}", e.what())) };
    }
}

// Bytes that a JSON string cannot hold as they are: control characters, the quotation mark, the
// backslash, and the lead and continuation bytes of multi-byte characters (checked, then copied).
constexpr auto SPECIAL_BYTES = []
{
    // append_string may copy every byte that is not marked here to the output unchanged.
    auto table = std::array<bool, 256>{};
    for (auto b = 0; b < 0x20; ++b)
    {
        table[b] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    // Marking all high bytes sends each multi-byte character through utf8_sequence, so malformed
    // UTF-8 is caught before it is written.
    for (auto b = 0x80; b < 0x100; ++b)
    {
        table[b] = true;
    }
    return table;
}();

// The length of the well-formed UTF-8 sequence at the start of `rest` (a byte of 0x80 or more),
// or 0 when it is not one.
std::size_t utf8_sequence(std::string_view rest)
{
    // Expects `rest` to be non-empty. Continuation bytes, and the leads 0xc0, 0xc1 and 0xf5 and
    // above, fall through to the last branch and give 0.
    auto const lead = static_cast<unsigned char>(rest[0]);
    auto length = std::size_t{ 0 };
    auto low = 0x80u;
    auto high = 0xbfu;
    if (lead >= 0xc2 && lead <= 0xdf)
    {
        length = 2;
    }
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        // The narrower second-byte ranges refuse overlong forms after 0xe0 and 0xf0, the surrogate
        // range after 0xed, and code points above U+10FFFF after 0xf4. For example, 0xed followed
        // by 0xa0 gives 0 because 0xa0 exceeds 0x9f.
        low = lead == 0xe0 ? 0xa0u : 0x80u;
        high = lead == 0xed ? 0x9fu : 0xbfu;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        low = lead == 0xf0 ? 0x90u : 0x80u;
        high = lead == 0xf4 ? 0x8fu : 0xbfu;
    }
    else
    {
        return 0;
    }
    // A sequence that is cut short by the end of the text is malformed.
    if (rest.size() < length)
    {
        return 0;
    }
    auto const second = static_cast<unsigned char>(rest[1]);
    if (second < low || second > high)
    {
        return 0;
    }
    // The bytes after the second need only be continuation bytes of the form 10xxxxxx.
    for (std::size_t k = 2; k < length; ++k)
    {
        if ((static_cast<unsigned char>(rest[k]) & 0xc0u) != 0x80u)
        {
            return 0;
        }
    }
    return length;
}

// Hands the text to nlohmann byte by byte and counts the bytes it takes.
class CountingIterator
{
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    // The begin iterator, the end iterator and the reader that reports positions all share
    // `taken`, so it holds how many bytes nlohmann has advanced past.
    CountingIterator(char const* at, std::size_t* taken) : at_{ at }, taken_{ taken } {}

    reference operator*() const
    {
        return *at_;
    }
    CountingIterator& operator++()
    {
        ++at_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int)
    {
        auto const old = *this;
        ++*this;
        return old;
    }
    // Only the position is compared, so the end iterator, built on the same counter, stops the
    // parse at text.data() + text.size().
    bool operator==(CountingIterator const& other) const
    {
        return at_ == other.at_;
    }

private:
    char const* at_;
    std::size_t* taken_;
};

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns the first index at or after `at` that is not JSON white space, or text.size() if there
// is none.
std::size_t skip_white_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_white_space(text[at]))
    {
        ++at;
    }
    return at;
}

// A null is accepted only for an optional field. Any other value must match the field's type, and
// a number comes back as an unsigned value after range checking, so a negative integer or a float
// is refused.
IoResult<Value> typed(Value value, RecordField const& field)
{
    if (field.optional && value.is_null())
    {
        return value;
    }
    switch (field.type)
    {
    case FieldType::String:
        if (!value.is_string())
        {
            return Unexpected{ invalid_type(value, "a string") };
        }
        return value;
    case FieldType::U32:
    case FieldType::U64:
        break;
    }
    // U32 fields are bounded at 32 bits and U64 fields at 64.
    auto const n = as_unsigned(value, field.type == FieldType::U32 ? 32 : 64);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    return Value(*n);
}

// The events of one record's text, checked as they arrive. Depth 0 is outside the record, 1 its
// members; deeper values belong to members that are skipped.
class RecordReader
{
public:
    // `taken` refers to the counter that CountingIterator advances, and it is read whenever an
    // event needs a position. values_ starts as one null per field, so an optional member that is
    // absent stays null.
    RecordReader(std::string_view text, std::size_t const& taken, std::string_view record,
                 std::span<RecordField const> fields)
        : text_{ text }, taken_{ taken }, record_{ record }, fields_{ fields }, values_(fields.size()),
          seen_(fields.size(), false)
    {
    }

    bool null()
    {
        return scalar(Value(nullptr), false);
    }
    bool boolean(bool b)
    {
        return scalar(Value(b), false);
    }
    bool number_integer(Value::number_integer_t n)
    {
        return scalar(Value(n), true);
    }
    bool number_unsigned(Value::number_unsigned_t n)
    {
        return scalar(Value(n), true);
    }
    bool number_float(Value::number_float_t n, Value::string_t const&)
    {
        return scalar(Value(n), true);
    }
    bool string(Value::string_t& s)
    {
        return scalar(Value(std::move(s)), false);
    }
    // Binary values are ignored.
    bool binary(Value::binary_t&)
    {
        return true;
    }
    bool start_object(std::size_t)
    {
        return open(Value::object());
    }
    bool end_object()
    {
        return close();
    }
    bool start_array(std::size_t)
    {
        return open(Value::array());
    }
    bool end_array()
    {
        return close();
    }

    bool key(Value::string_t& key)
    {
        // Only the record's own keys are matched to fields. Keys nested inside member values are
        // ignored, and an unknown key leaves member_ empty so its value is skipped.
        if (depth_ != 1)
        {
            return true;
        }
        member_ = field_of(key);
        // seen_ catches a repeated key here, and it later tells close which required fields never
        // appeared.
        if (member_ && seen_[*member_])
        {
            // Reported where the key ends, with the white space after it.
            return fail(fmt::format("duplicate field `{}`", key), skip_white_space(text_, taken_));
        }
        if (member_)
        {
            seen_[*member_] = true;
        }
        return true;
    }

    bool parse_error(std::size_t, std::string const&, Value::exception const& e)
    {
        auto const* parse = dynamic_cast<nlohmann::json::parse_error const*>(&e);
        // Uses the byte that nlohmann reports, or the count read so far when the exception carries
        // no byte. Returning false stops the parse.
        auto const byte = parse != nullptr ? parse->byte : taken_;
        error_ = IoError::invalid_data(fmt::format("{} at {}", syntax_message(e.what()), position(text_, byte)));
        return false;
    }

    [[nodiscard]] IoResult<std::vector<Value>> result(bool parsed)
    {
        // A checking error set by fail or parse_error takes precedence over the generic message; a
        // parse that stopped without either is reported at the bytes read.
        if (error_)
        {
            return Unexpected{ std::move(*error_) };
        }
        if (!parsed)
        {
            return Unexpected{ IoError::invalid_data(fmt::format("invalid JSON at {}", position(text_, taken_))) };
        }
        return std::move(values_);
    }

private:
    enum class Form
    {
        None,
        Object,
        Array,
    };

    std::optional<std::size_t> field_of(std::string_view key) const
    {
        // A linear search by key that returns the field's index in the list given to the
        // constructor.
        for (std::size_t i = 0; i < fields_.size(); ++i)
        {
            if (fields_[i].key == key)
            {
                return i;
            }
        }
        return std::nullopt;
    }

    // The field that the member value now starting or ending belongs to, if any.
    std::optional<std::size_t> current_field() const
    {
        if (form_ == Form::Array)
        {
            // In array form the field is chosen by position, so the fourth value of a three-field
            // record has no field.
            return elements_ < fields_.size() ? std::optional{ elements_ } : std::nullopt;
        }
        return member_;
    }

    bool fail(std::string message, std::size_t read)
    {
        // Stores the error with its place and returns false, which makes nlohmann stop the parse.
        error_ = IoError::invalid_data(fmt::format("{} at {}", message, position(text_, read)));
        return false;
    }

    bool fail(IoError const& error, std::size_t read)
    {
        return fail(error.text, read);
    }

    bool open(Value container)
    {
        // The outermost container is the record itself: either an object of named members or an
        // array of positional values.
        if (depth_ == 0)
        {
            form_ = container.is_object() ? Form::Object : Form::Array;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1)
        {
            if (auto const field = current_field())
            {
                // Refused at once, before its first byte, without reading it.
                auto const checked = typed(std::move(container), fields_[*field]);
                // A container can never be the value of a string or number field, so typed always
                // fails here. The error is placed at taken_ - 1, which leaves the opening bracket
                // out of the position.
                return fail(checked.error(), taken_ - 1);
            }
        }
        // Containers of unknown members, and everything nested inside a member's container, are
        // skipped by depth alone.
        ++depth_;
        return true;
    }

    bool close()
    {
        --depth_;
        // Returning to depth 1 means a member's skipped container has ended, which counts as one
        // value in array form.
        if (depth_ == 1)
        {
            return member_done(taken_);
        }
        if (depth_ > 0)
        {
            return true;
        }
        // In object form every non-optional field must have been seen. In array form every field
        // after the last value given must be optional: with three fields, two values and a
        // required third, the message reads "invalid length 2, expected <record> with 3 elements".
        if (form_ == Form::Object)
        {
            for (std::size_t i = 0; i < fields_.size(); ++i)
            {
                if (!fields_[i].optional && !seen_[i])
                {
                    return fail(fmt::format("missing field `{}`", fields_[i].key), taken_);
                }
            }
            return true;
        }
        for (std::size_t i = elements_; i < fields_.size(); ++i)
        {
            if (!fields_[i].optional)
            {
                return fail(
                    fmt::format("invalid length {}, expected {} with {} elements", elements_, record_, fields_.size()),
                    taken_);
            }
        }
        return true;
    }

    bool scalar(Value value, bool number)
    {
        // A number ends only where the byte after it was read, unless it runs to the end of the text.
        auto end = taken_;
        // nlohmann takes the byte after a number to see where the number ends, so end steps back
        // when the last byte taken is not a digit. In "[12,3]" the comma after 12 has been taken,
        // so the 12 is placed at its last digit.
        if (number && end > 0 && !(text_[end - 1] >= '0' && text_[end - 1] <= '9'))
        {
            --end;
        }
        // A bare scalar at the top level is refused as the wrong type for the record.
        if (depth_ == 0)
        {
            return fail(invalid_type(value, record_), end);
        }
        // Scalars inside a member's container belong to a skipped value.
        if (depth_ > 1)
        {
            return true;
        }
        // Values of unknown members are not checked and are dropped.
        if (auto const field = current_field())
        {
            auto checked = typed(std::move(value), fields_[*field]);
            if (!checked)
            {
                return fail(checked.error(), end);
            }
            values_[*field] = std::move(*checked);
        }
        return member_done(end);
    }

    // A member value of the record has been read up to `end`.
    bool member_done(std::size_t end)
    {
        // Only array form counts positional values; object members need no bookkeeping here.
        if (form_ != Form::Array)
        {
            return true;
        }
        ++elements_;
        if (elements_ < fields_.size())
        {
            return true;
        }
        // Every field has its value: a further one is refused before it is read.
        auto at = skip_white_space(text_, end);
        if (at >= text_.size() || text_[at] != ',')
        {
            return true;
        }
        at = skip_white_space(text_, at + 1);
        auto const what = at < text_.size() && text_[at] == ']' ? "trailing comma" : "trailing characters";
        return fail(what, std::min(at + 1, text_.size()));
    }

    std::string_view text_;
    // Bound to the caller's counter, so the reader must not outlive read_record's local `taken`.
    std::size_t const& taken_;
    std::string_view record_;
    std::span<RecordField const> fields_;
    std::vector<Value> values_;
    std::vector<bool> seen_;
    Form form_ = Form::None;
    // 0 outside the record, 1 among its members, and higher inside a member's container.
    int depth_ = 0;
    std::optional<std::size_t> member_;
    // The number of positional values read so far in array form, which is also the index of the
    // next one.
    std::size_t elements_ = 0;
    std::optional<IoError> error_;
};

} // namespace

// Keeps one set of keys for each object currently open, so a key repeated within the same object
// throws DuplicateKey while equal keys in different objects are allowed.
IoResult<Value> parse(std::string_view text)
{
    auto open_objects = std::vector<std::set<std::string>>{};
    auto const callback = [&](int, nlohmann::ordered_json::parse_event_t event, Value& parsed)
    {
        using E = nlohmann::ordered_json::parse_event_t;
        switch (event)
        {
        case E::object_start:
            open_objects.emplace_back();
            break;
        case E::object_end:
            if (!open_objects.empty())
            {
                open_objects.pop_back();
            }
            break;
        case E::key:
            // Arrays push no set, so back() is always the innermost open object when a key
            // arrives.
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
            {
                throw DuplicateKey{ parsed.get<std::string>() };
            }
            break;
        default:
            break;
        }
        return true;
    };
    try
    {
        // Passing true makes nlohmann throw on syntax errors, which are caught below; passing
        // false keeps comments forbidden.
        return Value::parse(text.begin(), text.end(), callback, true, false);
    }
    catch (DuplicateKey const& dup)
    {
        return Unexpected{ IoError::invalid_data(fmt::format("duplicate field `{}`", dup.key)) };
    }
    catch (nlohmann::json::exception const& e)
    {
        return Unexpected{ syntax_error(text, e) };
    }
}

IoError syntax_error(std::string_view text, nlohmann::json::exception const& error)
{
    // A parse error carries the byte where it occurred, which gives the line and column; other
    // nlohmann exceptions keep their own text.
    if (auto const* parse = dynamic_cast<nlohmann::json::parse_error const*>(&error))
    {
        return IoError::invalid_data(fmt::format("{} at {}", syntax_message(parse->what()), position(text, parse->byte)));
    }
    return IoError::invalid_data(error.what());
}

IoError duplicate_field(std::string_view key)
{
    return IoError::invalid_data(fmt::format("duplicate field `{}`", key));
}

// Writes `text` as a quoted JSON string. Runs of bytes that need no escape, valid multi-byte
// characters included, are tracked from `run` and copied in one append when the next escape is
// needed or at the end.
IoResult<void> append_string(std::string& out, std::string_view text)
{
    auto const start = out.size();
    out += '"';
    auto run = std::size_t{ 0 };
    auto i = std::size_t{ 0 };
    while (i < text.size())
    {
        auto const b = static_cast<unsigned char>(text[i]);
        if (!SPECIAL_BYTES[b])
        {
            ++i;
            continue;
        }
        if (b >= 0x80)
        {
            auto const length = utf8_sequence(text.substr(i));
            if (length == 0)
            {
                // nlohmann's own message names the byte and its place
                auto dumped = dump_compact(Value(std::string{ text }));
                if (!dumped)
                {
                    return Unexpected{ std::move(dumped.error()) };
                }
                out.resize(start);
                out += *dumped;
                return {};
            }
            // A valid sequence is stepped over and stays part of the pending run.
            i += length;
            continue;
        }
        // Flushes the pending run before the escape is written.
        out.append(text.data() + run, i - run);
        switch (b)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
        {
            constexpr auto digits = std::string_view{ "0123456789abcdef" };
            out += "\\u00";
            out += digits[b >> 4];
            out += digits[b & 0x0f];
        }
        }
        ++i;
        // The run restarts after the escaped byte.
        run = i;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    return {};
}

void append_u64(std::string& out, std::uint64_t n)
{
    // Twenty characters hold the largest 64-bit value, 18446744073709551615.
    auto digits = std::array<char, 20>{};
    auto const [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    out.append(digits.data(), end);
}

std::string describe(Value const& value)
{
    // Words a value for type errors. A string is shown quoted and dumped with the replace handler,
    // so invalid UTF-8 cannot throw while an error is being built.
    switch (value.type())
    {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case Value::value_t::string:
        return fmt::format("string {}", value.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::array:
        return "sequence";
    case Value::value_t::object:
        return "map";
    default:
        return "value";
    }
}

IoError invalid_type(Value const& value, std::string_view expected)
{
    return IoError::invalid_data(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

IoResult<std::string> as_string(Value const& value)
{
    if (!value.is_string())
    {
        return Unexpected{ invalid_type(value, "a string") };
    }
    return value.get<std::string>();
}

IoResult<std::uint64_t> as_unsigned(Value const& value, unsigned bits)
{
    auto const name = fmt::format("u{}", bits);
    // For 16 bits the maximum is 65535. The separate case avoids shifting a 64-bit value by 64,
    // which is undefined.
    auto const max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{ 1 } << bits) - 1;
    if (value.is_number_unsigned())
    {
        auto const n = value.get<std::uint64_t>();
        if (n > max)
        {
            return Unexpected{ IoError::invalid_data(
                fmt::format("invalid value: integer `{}`, expected {}", n, name)) };
        }
        return n;
    }
    // A signed integer fits only when it is non-negative and within max. Floats, strings and other
    // types fail as invalid types rather than invalid values.
    if (value.is_number_integer())
    {
        auto const n = value.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max)
        {
            return static_cast<std::uint64_t>(n);
        }
        return Unexpected{ IoError::invalid_data(fmt::format("invalid value: integer `{}`, expected {}", n, name)) };
    }
    return Unexpected{ invalid_type(value, name) };
}

IoResult<ObjectReader> ObjectReader::open(Value const& value, std::string_view record)
{
    // Refuses anything but an object and names the record in the type error.
    if (!value.is_object())
    {
        return Unexpected{ invalid_type(value, record) };
    }
    return ObjectReader{ value };
}

bool ObjectReader::has(std::string_view key) const
{
    return find(key) != nullptr;
}

Value const* ObjectReader::find(std::string_view key) const
{
    auto const it = value_->find(key);
    // Returns a pointer into the tree, or null when the key is absent.
    return it == value_->end() ? nullptr : &*it;
}

IoResult<Value const*> ObjectReader::required(std::string_view key) const
{
    auto const* v = find(key);
    if (v == nullptr)
    {
        return Unexpected{ IoError::invalid_data(fmt::format("missing field `{}`", key)) };
    }
    return v;
}

IoResult<std::string> ObjectReader::string(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    return as_string(**v);
}

IoResult<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const
{
    auto const* v = find(key);
    // Absent and null both read as no value; any other non-string is a type error.
    if (v == nullptr || v->is_null())
    {
        return std::optional<std::string>{};
    }
    auto s = as_string(*v);
    if (!s)
    {
        return Unexpected{ s.error() };
    }
    return std::optional<std::string>{ std::move(*s) };
}

IoResult<std::uint64_t> ObjectReader::u64(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    return as_unsigned(**v, 64);
}

IoResult<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view key) const
{
    auto const* v = find(key);
    if (v == nullptr || v->is_null())
    {
        return std::optional<std::uint64_t>{};
    }
    auto n = as_unsigned(*v, 64);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    return std::optional<std::uint64_t>{ *n };
}

IoResult<std::uint16_t> ObjectReader::u16(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    auto n = as_unsigned(**v, 16);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    // The cast cannot truncate, because as_unsigned has already bounded the value to 16 bits.
    return static_cast<std::uint16_t>(*n);
}

IoResult<std::uint16_t> ObjectReader::u16_or(std::string_view key, std::uint16_t fallback) const
{
    auto const* v = find(key);
    // Only an absent key gives the fallback. An explicit null goes on to as_unsigned and is
    // refused as the wrong type.
    if (v == nullptr)
    {
        return fallback;
    }
    auto n = as_unsigned(*v, 16);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    return static_cast<std::uint16_t>(*n);
}

IoResult<std::uint32_t> ObjectReader::u32(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    auto n = as_unsigned(**v, 32);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    return static_cast<std::uint32_t>(*n);
}

IoResult<bool> ObjectReader::boolean(std::string_view key) const
{
    auto const v = required(key);
    if (!v)
    {
        return Unexpected{ v.error() };
    }
    if (!(*v)->is_boolean())
    {
        return Unexpected{ invalid_type(**v, "a boolean") };
    }
    return (*v)->get<bool>();
}

IoResult<std::string> dump_compact(Value const& value)
{
    return dump(value, -1);
}

IoResult<std::string> dump_pretty(Value const& value)
{
    return dump(value, 2);
}

IoResult<std::vector<Value>> read_record(std::string_view text, std::string_view record,
                                         std::span<RecordField const> fields)
{
    // Streams the text through RecordReader instead of building a tree. It returns one value per
    // field in field order, with null for optional fields that are absent.
    auto taken = std::size_t{ 0 };
    auto reader = RecordReader{ text, taken, record, fields };
    auto parsed = false;
    try
    {
        parsed = Value::sax_parse(CountingIterator{ text.data(), &taken },
                                  CountingIterator{ text.data() + text.size(), &taken }, &reader);
    }
    catch (nlohmann::json::exception const& e)
    {
        // Exceptions that escape the SAX interface are reported with nlohmann's own text.
        return Unexpected{ IoError::invalid_data(e.what()) };
    }
    return reader.result(parsed);
}

} // namespace tessaron::json
