/*
 * Reads JSON text into nlohmann ordered values under three limits: nesting no deeper than
 * MAX_NESTING, no duplicate keys, and no NUL byte after the value. parse builds a free-form tree
 * through a parse callback. read_schema drives SchemaReader with SAX events over a
 * CountingIterator, and every record, list of records and skipped value becomes a frame on a
 * stack. Each value that arrives is checked against what the innermost frame expects, and finished
 * values travel up through deliver into their parent frame, the root ending in result_.
 * read_record, read_state_record and read_state_list are the public entry points over that one
 * reader.
 */
#include "json_reader.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>

#include <fmt/format.h>

namespace tessaron::json
{

namespace
{

// Thrown from parse's callback at the first key repeated within one object.
struct DuplicateKey
{
    std::string key;
};

// Thrown from parse's callback when nesting passes MAX_NESTING, and it carries the bytes read at
// that moment.
struct TooDeep
{
    std::size_t byte;
};

// An error's place: the 1-based line, and the column of the last byte read (0 before the first).
std::string position(std::string_view text, std::size_t byte)
{
    // Columns count bytes, not characters, and a byte past the end is clamped to the text's size.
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

std::string syntax_message(std::string_view what)
{
    // The end-of-input check must come before "expected end of input", which is a substring of it.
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
    auto detail = colon == std::string_view::npos ? what : what.substr(colon + 2);
    return std::string{ detail };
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

std::size_t skip_white_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_white_space(text[at]))
    {
        ++at;
    }
    return at;
}

// A NUL byte ends nlohmann's input as if the text ended there, so a text that parsed holds one
// only where its value was over: it is trailing characters like any other.
std::optional<IoError> nul_after_value(std::string_view text)
{
    auto const nul = text.find('\0');
    if (nul == std::string_view::npos)
    {
        return std::nullopt;
    }
    return IoError::invalid_data(fmt::format("trailing characters at {}", position(text, nul + 1)));
}

// nlohmann reports a NUL byte inside the text as its end.
std::string syntax_message_at(std::string_view what, std::string_view text, std::size_t byte)
{
    auto message = syntax_message(what);
    // Only an end-of-input message whose last byte read is a NUL is reworded.
    if (message == "EOF while parsing a value" && byte > 0 && byte <= text.size() && text[byte - 1] == '\0')
    {
        return "expected value, found a NUL byte";
    }
    return message;
}

IoResult<Value> typed(Value value, RecordField const& field)
{
    // A null passes only when the field is optional and null_is_none is set. Otherwise a null is
    // type-checked like any other value and refused.
    if (field.optional && field.null_is_none && value.is_null())
    {
        return value;
    }
    auto bits = 64u;
    switch (field.type)
    {
    case FieldType::String:
        if (!value.is_string())
        {
            return Unexpected{ invalid_type(value, "a string") };
        }
        return value;
    case FieldType::Variant:
    {
        // A variant must be a string equal to one of field.variants. For example, "b" against the
        // variants {"a"} gives "unknown variant `b`, expected " followed by field.expected.
        if (!value.is_string())
        {
            return Unexpected{ invalid_type(value, field.expected) };
        }
        auto const& text = value.get_ref<std::string const&>();
        if (std::ranges::find(field.variants, std::string_view{ text }) == field.variants.end())
        {
            return Unexpected{ IoError::invalid_data(
                fmt::format("unknown variant `{}`, expected {}", text, field.expected)) };
        }
        return value;
    }
    case FieldType::Records:
        // SchemaReader::open turns an array for a Records field into a list, so only non-array
        // values arrive here, and each of them is refused.
        return Unexpected{ invalid_type(value, "a sequence") };
    case FieldType::U16:
        bits = 16;
        break;
    case FieldType::U32:
        bits = 32;
        break;
    case FieldType::U64:
        break;
    }
    auto const n = as_unsigned(value, bits);
    if (!n)
    {
        return Unexpected{ n.error() };
    }
    return Value(*n);
}

Value empty_record(RecordSchema const& schema)
{
    // Every field starts as null, so an optional field that is absent still appears in the output
    // as null and read_record can index every key.
    auto out = Value::object();
    for (auto const& field : schema.fields)
    {
        out[std::string{ field.key }] = nullptr;
    }
    return out;
}

// The events of a text, checked against the schema as they arrive. Each open record, list of
// records and skipped value is a frame; the innermost one decides what a new value must be.
class SchemaReader
{
public:
    // Whether the top-level value is one record or an array of records.
    enum class Root
    {
        Record,
        List,
    };

    // `taken` is bound to the counter that CountingIterator advances. The schema must outlive the
    // reader, because the reader and its frames keep pointers into it.
    SchemaReader(std::string_view text, std::size_t const& taken, RecordSchema const& schema, Root root)
        : text_{ text }, taken_{ taken }, schema_{ schema }, root_{ root }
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
    bool binary(Value::binary_t&)
    {
        return true;
    }
    bool start_object(std::size_t)
    {
        return open(true);
    }
    bool end_object()
    {
        return close();
    }
    bool start_array(std::size_t)
    {
        return open(false);
    }
    bool end_array()
    {
        return close();
    }

    bool key(Value::string_t& key)
    {
        // Keys matter only directly inside a record in object form; keys in lists and skipped
        // values are ignored.
        if (frames_.empty() || frames_.back().kind != Kind::Record || frames_.back().array_form)
        {
            return true;
        }
        auto& record = frames_.back();
        record.member = field_of(*record.schema, key);
        // seen catches a repeated key here, and it later lets finish_record find required fields
        // that never appeared.
        if (record.member && record.seen[*record.member])
        {
            // Reported where the key ends, with the white space after it.
            return fail(fmt::format("duplicate field `{}`", key), skip_white_space(text_, taken_));
        }
        if (record.member)
        {
            record.seen[*record.member] = true;
        }
        return true;
    }

    bool parse_error(std::size_t, std::string const&, Value::exception const& e)
    {
        auto const* parse = dynamic_cast<nlohmann::json::parse_error const*>(&e);
        // Uses nlohmann's reported byte when there is one, otherwise the count read so far.
        auto const byte = parse != nullptr ? parse->byte : taken_;
        error_ = IoError::invalid_data(
            fmt::format("{} at {}", syntax_message_at(e.what(), text_, byte), position(text_, byte)));
        return false;
    }

    [[nodiscard]] IoResult<Value> result(bool parsed)
    {
        if (error_)
        {
            return Unexpected{ std::move(*error_) };
        }
        // A parse that ended with no recorded error but delivered no root value is still refused.
        if (!parsed || !result_)
        {
            return Unexpected{ IoError::invalid_data(fmt::format("invalid JSON at {}", position(text_, taken_))) };
        }
        // This check comes last, because only a text that otherwise parsed can hold a NUL after
        // its value.
        if (auto nul = nul_after_value(text_))
        {
            return Unexpected{ std::move(*nul) };
        }
        return std::move(*result_);
    }

private:
    enum class Kind
    {
        Record,
        List,
        Skip,
    };

    struct Frame
    {
        Kind kind = Kind::Skip;
        RecordSchema const* schema = nullptr; // Record: its own; List: its elements'
        // out is the record's object or the list's array while it is being filled; for a skipped
        // value it stays empty.
        Value out;
        std::vector<bool> seen;
        bool array_form = false;
        std::size_t elements = 0;          // Record in array form: the values read so far
        std::optional<std::size_t> member; // Record in object form: the member being read
    };

    // What a value that starts now must be.
    struct Expected
    {
        Kind kind = Kind::Skip;
        RecordSchema const* schema = nullptr; // Record, List
        RecordField const* field = nullptr;   // a member of the enclosing record (kind Skip then)
    };

    static std::optional<std::size_t> field_of(RecordSchema const& schema, std::string_view key)
    {
        for (std::size_t i = 0; i < schema.fields.size(); ++i)
        {
            if (schema.fields[i].key == key)
            {
                return i;
            }
        }
        return std::nullopt;
    }

    // The field of the enclosing record that the value now starting belongs to, if any.
    static std::optional<std::size_t> current_field(Frame const& record)
    {
        if (record.array_form)
        {
            return record.elements < record.schema->fields.size() ? std::optional{ record.elements } : std::nullopt;
        }
        return record.member;
    }

    Expected expected() const
    {
        // Decides what the next value must be from the innermost frame. With nothing open it is
        // the root kind. Inside a list it is a record of the list's element schema, and inside a
        // skipped value it can be anything. Inside a record it is whatever the current field
        // wants, or nothing when the key is unknown.
        if (frames_.empty())
        {
            return Expected{ root_ == Root::Record ? Kind::Record : Kind::List, &schema_, nullptr };
        }
        auto const& top = frames_.back();
        switch (top.kind)
        {
        case Kind::Skip:
            return Expected{};
        case Kind::List:
            return Expected{ Kind::Record, top.schema, nullptr };
        case Kind::Record:
            break;
        }
        auto const field = current_field(top);
        if (!field)
        {
            return Expected{};
        }
        // The kind stays Skip but the field is set, which means the value is checked against that
        // field's type rather than opened as a record or list.
        return Expected{ Kind::Skip, nullptr, &top.schema->fields[*field] };
    }

    bool fail(std::string message, std::size_t read)
    {
        error_ = IoError::invalid_data(fmt::format("{} at {}", message, position(text_, read)));
        return false;
    }

    bool fail(IoError const& error, std::size_t read)
    {
        return fail(error.text, read);
    }

    void push(Kind kind, RecordSchema const* schema, bool array_form)
    {
        auto frame = Frame{};
        frame.kind = kind;
        frame.schema = schema;
        frame.array_form = array_form;
        if (kind == Kind::Record)
        {
            frame.out = empty_record(*schema);
            frame.seen.assign(schema->fields.size(), false);
        }
        else if (kind == Kind::List)
        {
            frame.out = Value::array();
        }
        frames_.push_back(std::move(frame));
    }

    bool open(bool object)
    {
        // depth_ counts every open container, skipped ones included, and it grows even when this
        // check refuses.
        if (++depth_ > MAX_NESTING)
        {
            return fail("recursion limit exceeded", taken_);
        }
        // Refused at once, before its first byte, without reading it.
        auto const refuse = [&](std::string_view what)
        { return fail(invalid_type(object ? Value::object() : Value::array(), what), taken_ - 1); };
        auto const want = expected();
        switch (want.kind)
        {
        case Kind::Record:
            // A record may come as an array only when its schema allows sequence form, and the
            // array is then read by position.
            if (!object && !want.schema->sequence_form)
            {
                return refuse(want.schema->name);
            }
            push(Kind::Record, want.schema, !object);
            return true;
        case Kind::List:
            if (object)
            {
                return refuse("a sequence");
            }
            push(Kind::List, want.schema, false);
            return true;
        case Kind::Skip:
            break;
        }
        // Containers with no field behind them are read only to be skipped.
        if (want.field == nullptr)
        {
            push(Kind::Skip, nullptr, false);
            return true;
        }
        // A Records field given an array opens a list of its element schema. Any other container
        // for a known field fails in typed, since no scalar field type takes one, and it is placed
        // before the bracket.
        if (want.field->type == FieldType::Records && !object)
        {
            push(Kind::List, want.field->element, false);
            return true;
        }
        auto const checked = typed(object ? Value::object() : Value::array(), *want.field);
        return fail(checked.error(), taken_ - 1);
    }

    bool close()
    {
        --depth_;
        // The frame is popped before delivery so that deliver sees the parent as the top frame.
        auto frame = std::move(frames_.back());
        frames_.pop_back();
        if (frame.kind == Kind::Record && !finish_record(frame))
        {
            return false;
        }
        // Skipped frames deliver with keep set to false, so they count toward array-form positions
        // without writing a member.
        return deliver(std::move(frame.out), frame.kind != Kind::Skip, taken_);
    }

    bool finish_record(Frame const& record)
    {
        auto const& fields = record.schema->fields;
        if (!record.array_form)
        {
            for (std::size_t i = 0; i < fields.size(); ++i)
            {
                if (!fields[i].optional && !record.seen[i])
                {
                    return fail(fmt::format("missing field `{}`", fields[i].key), taken_);
                }
            }
            return true;
        }
        for (std::size_t i = record.elements; i < fields.size(); ++i)
        {
            if (!fields[i].optional)
            {
                return fail(fmt::format("invalid length {}, expected {} with {} elements", record.elements,
                                        record.schema->name, fields.size()),
                            taken_);
            }
        }
        return true;
    }

    // A value that ended at `end` goes to where it belongs: the result, the list it is an element
    // of, or the member of the record it is the value of. Skipped values are only counted.
    bool deliver(Value value, bool keep, std::size_t end)
    {
        if (frames_.empty())
        {
            // The root value is the only one that arrives with no frame open.
            result_ = std::move(value);
            return true;
        }
        auto& top = frames_.back();
        switch (top.kind)
        {
        case Kind::Skip:
            return true;
        case Kind::List:
            top.out.push_back(std::move(value));
            return true;
        case Kind::Record:
            break;
        }
        if (auto const field = current_field(top); field && keep)
        {
            // Assigned by key into the object that empty_record prepared.
            top.out[std::string{ top.schema->fields[*field].key }] = std::move(value);
        }
        return member_done(top, end);
    }

    bool scalar(Value value, bool number)
    {
        // A number ends only where the byte after it was read, unless it runs to the end of the text.
        auto end = taken_;
        // nlohmann takes the byte after a number to see where it ends, so end steps back when the
        // last byte taken is not a digit. A number at the very end of the text keeps its count.
        if (number && end > 0 && !(text_[end - 1] >= '0' && text_[end - 1] <= '9'))
        {
            --end;
        }
        auto const want = expected();
        switch (want.kind)
        {
        // A scalar where a record or list is expected, at the root or as a list element, is
        // refused with the name it should have had.
        case Kind::Record:
            return fail(invalid_type(value, want.schema->name), end);
        case Kind::List:
            return fail(invalid_type(value, "a sequence"), end);
        case Kind::Skip:
            break;
        }
        if (want.field == nullptr)
        {
            // A scalar with no field behind it, whether in a skipped value or under an unknown
            // key, is delivered empty and not kept.
            return deliver(Value{}, false, end);
        }
        auto checked = typed(std::move(value), *want.field);
        if (!checked)
        {
            return fail(checked.error(), end);
        }
        return deliver(std::move(*checked), true, end);
    }

    // A member value of the record has been read up to `end`.
    bool member_done(Frame& record, std::size_t end)
    {
        if (!record.array_form)
        {
            return true;
        }
        ++record.elements;
        if (record.elements < record.schema->fields.size())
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
    std::size_t const& taken_;
    RecordSchema const& schema_;
    Root root_;
    // The stack of open records, lists and skipped values, innermost last.
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    // Set once the root value closes; it stays empty if the text never delivers one.
    std::optional<Value> result_;
    std::optional<IoError> error_;
};

IoResult<Value> read_schema(std::string_view text, RecordSchema const& schema, SchemaReader::Root root)
{
    // `taken` is declared before the reader, which holds a reference to it for as long as the
    // parse runs.
    auto taken = std::size_t{ 0 };
    auto reader = SchemaReader{ text, taken, schema, root };
    auto parsed = false;
    try
    {
        parsed = Value::sax_parse(CountingIterator{ text.data(), &taken },
                                  CountingIterator{ text.data() + text.size(), &taken }, &reader);
    }
    catch (nlohmann::json::exception const& e)
    {
        return Unexpected{ IoError::invalid_data(e.what()) };
    }
    return reader.result(parsed);
}

} // namespace

IoResult<Value> parse(std::string_view text)
{
    // Builds a free-form tree under the same limits as the schema readers: duplicate keys within
    // one object, MAX_NESTING over objects and arrays together, and no NUL after the value.
    auto taken = std::size_t{ 0 };
    auto open_objects = std::vector<std::set<std::string>>{};
    auto depth = std::size_t{ 0 };
    auto const callback = [&](int, nlohmann::ordered_json::parse_event_t event, Value& parsed)
    {
        using E = nlohmann::ordered_json::parse_event_t;
        switch (event)
        {
        case E::object_start:
        case E::array_start:
            // depth counts arrays and objects alike, while only objects push a key set.
            if (++depth > MAX_NESTING)
            {
                throw TooDeep{ taken };
            }
            if (event == E::object_start)
            {
                open_objects.emplace_back();
            }
            break;
        case E::object_end:
        case E::array_end:
            --depth;
            if (event == E::object_end && !open_objects.empty())
            {
                open_objects.pop_back();
            }
            break;
        case E::key:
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
        // The counting iterators give TooDeep the byte count at the moment the nesting overflowed.
        auto value = Value::parse(CountingIterator{ text.data(), &taken },
                                  CountingIterator{ text.data() + text.size(), &taken }, callback, true, false);
        if (auto nul = nul_after_value(text))
        {
            return Unexpected{ std::move(*nul) };
        }
        return value;
    }
    catch (DuplicateKey const& dup)
    {
        return Unexpected{ duplicate_field(dup.key) };
    }
    catch (TooDeep const& deep)
    {
        return Unexpected{ IoError::invalid_data(
            fmt::format("recursion limit exceeded at {}", position(text, deep.byte))) };
    }
    catch (nlohmann::json::exception const& e)
    {
        return Unexpected{ syntax_error(text, e) };
    }
}

IoError syntax_error(std::string_view text, nlohmann::json::exception const& error)
{
    if (auto const* parse = dynamic_cast<nlohmann::json::parse_error const*>(&error))
    {
        return IoError::invalid_data(
            fmt::format("{} at {}", syntax_message_at(parse->what(), text, parse->byte), position(text, parse->byte)));
    }
    return IoError::invalid_data(error.what());
}

IoError duplicate_field(std::string_view key)
{
    return IoError::invalid_data(fmt::format("duplicate field `{}`", key));
}

IoResult<std::vector<Value>> read_record(std::string_view text, std::string_view record,
                                         std::span<RecordField const> fields)
{
    // sequence_form is true, so the record may also be written as an array of values in field
    // order.
    auto const schema = RecordSchema{ .name = record, .fields = fields, .sequence_form = true };
    auto value = read_schema(text, schema, SchemaReader::Root::Record);
    if (!value)
    {
        return Unexpected{ std::move(value.error()) };
    }
    auto out = std::vector<Value>{};
    out.reserve(fields.size());
    for (auto const& field : fields)
    {
        // Fields come out in the order given, with null where an optional one was absent.
        out.push_back(std::move((*value)[std::string{ field.key }]));
    }
    return out;
}

IoResult<Value> read_state_record(std::string_view text, RecordSchema const& schema)
{
    return read_schema(text, schema, SchemaReader::Root::Record);
}

IoResult<Value> read_state_list(std::string_view text, RecordSchema const& element)
{
    // The root must be an array, and each element must be a record of `element`.
    return read_schema(text, element, SchemaReader::Root::List);
}

std::optional<std::string> optional_text(Value const& value)
{
    // Any value that is not a string, null included, gives no text.
    if (!value.is_string())
    {
        return std::nullopt;
    }
    return value.get<std::string>();
}

} // namespace tessaron::json
