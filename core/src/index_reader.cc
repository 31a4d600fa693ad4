/*
 * Reads a device's index file into entries. It first tries a single-pass reader written for the
 * form this program writes, and falls back to the schema-driven event reader when that reader
 * refuses the text. Along the way the fast reader collects each entry's lookup key with its
 * position. It also tracks whether the text is exactly the compact form append_entry writes; if
 * so, the bytes between the brackets are handed back as the entries' written form. Text read by
 * the event reader gives entries or a worded error, with neither keys nor written form.
 */
#include "index_reader.h"

#include "encoding.h"
#include "json.h"
#include "unicode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace tessaron
{

namespace
{

// Entry schema for the event reader: the first four fields are required and size is an unsigned
// 64-bit number, while capture_time and album are marked optional.
constexpr auto ENTRY_FIELDS = std::array{
    json::RecordField{ .key = "name" },
    json::RecordField{ .key = "size", .type = json::FieldType::U64 },
    json::RecordField{ .key = "hash" },
    json::RecordField{ .key = "stored_path" },
    json::RecordField{ .key = "capture_time", .optional = true },
    json::RecordField{ .key = "album", .optional = true },
};
constexpr auto ENTRY_SCHEMA = json::RecordSchema{ .name = "struct IndexEntry", .fields = ENTRY_FIELDS };
// Top level: a single "entries" list of entry records, which may be absent.
constexpr auto INDEX_FIELDS = std::array{
    json::RecordField{ .key = "entries",
                       .type = json::FieldType::Records,
                       .optional = true,
                       .null_is_none = false,
                       .element = &ENTRY_SCHEMA },
};
constexpr auto INDEX_SCHEMA = json::RecordSchema{ .name = "struct DeviceIndex", .fields = INDEX_FIELDS };

// The reader for index files as this program writes them, several times faster than the event
// parser: compact or not, any escapes, null for the optional texts. It gives up (none) on
// anything else: a syntax error, an unknown or repeated key, a missing field, a value of another
// type, a number that is not a plain unsigned integer. The event reader then reads the text and
// words the error. `canonical` tells whether the text is byte for byte what append_entry writes,
// so that the part between "[" and "]" can serve as the written form of the entries.
class FastIndexReader
{
public:
    explicit FastIndexReader(std::string_view text) : t_{ text } {}

    std::optional<std::vector<IndexEntry>> read()
    {
        auto entries = std::vector<IndexEntry>{};
        // Room for entries of 128 bytes or more (ours take about 200) so that the list is not moved
        // as it grows; room that is never filled is never touched and costs no memory.
        entries.reserve(t_.size() / 128);
        white();
        if (!take('{'))
        {
            return std::nullopt;
        }
        white();
        // An empty object reads as no entries but is not canonical, so no written form is kept and
        // the next save writes {"entries":[]} anew.
        if (take('}'))
        {
            canonical_ = false;
            return end() ? std::optional{ std::move(entries) } : std::nullopt;
        }
        auto key = std::string{};
        // "entries" must be the object's first key, and any other key sends the text to the event
        // reader.
        if (!string(key) || key != "entries" || !colon() || !take('['))
        {
            return std::nullopt;
        }
        // The written form begins at the first byte after '['.
        entries_begin_ = i_;
        white();
        if (!take(']'))
        {
            for (;;)
            {
                auto entry = IndexEntry{};
                if (!read_entry(entry))
                {
                    return std::nullopt;
                }
                // Each entry's lookup key is taken here while its strings are at hand, so
                // cached_device only has to sort.
                keys_.emplace_back(index_file::lookup_key(entry.name, entry.size, entry.hash), entries.size());
                entries.push_back(std::move(entry));
                white();
                if (take(']'))
                {
                    break;
                }
                if (!take(','))
                {
                    return std::nullopt;
                }
                white();
            }
        }
        // i_ has just passed ']', so this is the bracket's own position. Example: for
        // {"entries":[]} both begin and end are 12.
        entries_end_ = i_ - 1;
        white();
        if (!take('}') || !end())
        {
            return std::nullopt;
        }
        return entries;
    }

    // The entries' keys with their positions, taken while each entry was at hand, unsorted.
    [[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> take_keys()
    {
        return std::move(keys_);
    }

    // The entries' text between the brackets when the whole text is as append_entry writes it.
    [[nodiscard]] std::optional<std::string_view> canonical_entries() const
    {
        // Whitespace, reordered fields, null and other escapes have already cleared canonical_.
        // The remaining checks require the exact compact opening and "]}" right after the list.
        // Example: {"entries":[]} has size 14 and end 12, and 12 + 2 = 14.
        if (!canonical_ || t_.substr(0, 12) != R"({"entries":[)" || entries_end_ + 2 != t_.size())
        {
            return std::nullopt;
        }
        return t_.substr(entries_begin_, entries_end_ - entries_begin_);
    }

private:
    bool read_entry(IndexEntry& entry)
    {
        if (!take('{'))
        {
            return false;
        }
        // seen holds one bit per field index. last is the previous field's index, so a field
        // earlier than it means the order is not append_entry's. Example: album then capture_time
        // (5 then 4) is accepted but not canonical.
        auto seen = 0u;
        auto last = -1;
        auto key = std::string{};
        auto text = std::string{};
        for (;;)
        {
            white();
            if (!string(key) || !colon())
            {
                return false;
            }
            auto const field = field_of(key);
            // An unknown key, or a second occurrence of one, refuses the whole text.
            if (field < 0 || (seen & (1u << field)) != 0)
            {
                return false;
            }
            if (field < last)
            {
                canonical_ = false;
            }
            last = field;
            seen |= 1u << field;
            if (field == 1)
            {
                if (!number(entry.size))
                {
                    return false;
                }
            }
            else if (field >= 4 && null())
            {
                // Only capture_time and album may be null. Null leaves the optional empty and is
                // not canonical, since append_entry omits such a field rather than writing null.
                canonical_ = false;
            }
            else
            {
                if (!string(text))
                {
                    return false;
                }
                switch (field)
                {
                case 0:
                    entry.name = std::move(text);
                    break;
                case 2:
                    entry.hash = std::move(text);
                    break;
                case 3:
                    entry.stored_path = std::move(text);
                    break;
                case 4:
                    entry.capture_time = std::move(text);
                    break;
                default:
                    entry.album = std::move(text);
                    break;
                }
                text = std::string{};
            }
            white();
            if (take('}'))
            {
                // The entry is complete only when the four required fields, bits 0 to 3, were all
                // seen.
                return (seen & 0b1111u) == 0b1111u;
            }
            if (!take(','))
            {
                return false;
            }
        }
    }

    static int field_of(std::string_view key)
    {
        // The order matches ENTRY_FIELDS and append_entry, so one index serves as both the seen
        // bit and the canonical order.
        constexpr auto names =
            std::array<std::string_view, 6>{ "name", "size", "hash", "stored_path", "capture_time", "album" };
        auto const it = std::ranges::find(names, key);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }

    bool end()
    {
        white();
        return i_ == t_.size();
    }

    void white()
    {
        // append_entry writes no whitespace, so any whitespace outside strings makes the text
        // non-canonical.
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
        {
            canonical_ = false;
            ++i_;
        }
    }

    bool take(char c)
    {
        if (i_ < t_.size() && t_[i_] == c)
        {
            ++i_;
            return true;
        }
        return false;
    }

    bool colon()
    {
        white();
        if (!take(':'))
        {
            return false;
        }
        white();
        return true;
    }

    bool null()
    {
        // substr clamps near the end, so a text ending in "nul" simply fails.
        if (t_.substr(i_, 4) == "null")
        {
            i_ += 4;
            return true;
        }
        return false;
    }

    bool number(std::uint64_t& out)
    {
        auto const start = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
        {
            ++i_;
        }
        auto const digits = t_.substr(start, i_ - start);
        // Example: "0" passes, while "007" and an empty run, as before a minus sign, fail. A
        // following '.', 'e' or 'E' refuses fractions and exponents.
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
        {
            return false;
        }
        if (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E'))
        {
            return false;
        }
        auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // A value beyond 64 bits, such as 18446744073709551616, makes from_chars report out of
        // range, and the number is refused.
        return ec == std::errc{} && end == digits.data() + digits.size();
    }

    bool code_unit(std::uint32_t& out)
    {
        // i_ never passes the end, so the subtraction cannot wrap.
        if (t_.size() - i_ < 4)
        {
            return false;
        }
        out = 0;
        for (auto k = 0; k < 4; ++k)
        {
            auto const digit = hex_digit_value(t_[i_ + static_cast<std::size_t>(k)]);
            if (digit < 0)
            {
                return false;
            }
            out = out << 4 | static_cast<std::uint32_t>(digit);
        }
        i_ += 4;
        return true;
    }

    bool escape(std::string& out)
    {
        if (i_ >= t_.size())
        {
            return false;
        }
        // Called with i_ just after the backslash; an unknown escape letter refuses the text.
        auto const c = t_[i_++];
        switch (c)
        {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            canonical_ = false;
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        // at is the backslash's position, so the four hex digits start at at + 2.
        auto const at = i_ - 2;
        auto code = std::uint32_t{ 0 };
        if (!code_unit(code) || (code >= 0xdc00 && code <= 0xdfff))
        {
            return false;
        }
        if (code >= 0xd800 && code <= 0xdbff)
        {
            auto low = std::uint32_t{ 0 };
            if (!take('\\') || !take('u') || !code_unit(low) || low < 0xdc00 || low > 0xdfff)
            {
                return false;
            }
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        auto const before = out.size();
        unicode::append_utf8(out, static_cast<char32_t>(code));
        // append_string writes \u only for the control characters it has no short form for
        auto const own = code < 0x20 && code != '\b' && code != '\t' && code != '\n' && code != '\f' && code != '\r';
        auto const lower = std::ranges::none_of(t_.substr(at + 2, 4), [](char h) { return h >= 'A' && h <= 'F'; });
        if (!own || !lower || out.size() - before != 1)
        {
            canonical_ = false;
        }
        return true;
    }

    bool string(std::string& out)
    {
        out.clear();
        if (!take('"'))
        {
            return false;
        }
        auto high = false;
        for (;;)
        {
            // Plain bytes are copied in runs, and bytes of 0x80 and above are stepped over one at
            // a time and only noted. UTF-8 is then checked once over the whole string, and only
            // when such a byte appeared.
            auto const run = i_;
            for (;;)
            {
                i_ += json::plain_string_run(t_.substr(i_));
                if (i_ == t_.size() || static_cast<unsigned char>(t_[i_]) < 0x80)
                {
                    break;
                }
                high = true;
                ++i_;
            }
            out.append(t_.data() + run, i_ - run);
            // A raw control character or an unterminated string refuses the text.
            if (i_ >= t_.size() || static_cast<unsigned char>(t_[i_]) < 0x20)
            {
                return false;
            }
            // Any stop other than the closing quote is read as the start of an escape.
            if (t_[i_++] == '"')
            {
                return !high || unicode::is_valid_utf8(out);
            }
            if (!escape(out))
            {
                return false;
            }
        }
    }

    // The text is not owned, so it must outlive the reader and every view that canonical_entries
    // returns.
    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t entries_begin_ = 0;
    std::size_t entries_end_ = 0;
    bool canonical_ = true;
    std::vector<std::pair<std::size_t, std::size_t>> keys_;
};

} // namespace

namespace index_file
{

IoResult<ReadIndex> read_index(std::string_view text)
{
    auto fast = FastIndexReader{ text };
    if (auto entries = fast.read())
    {
        return ReadIndex{ std::move(*entries), fast.canonical_entries(), fast.take_keys() };
    }
    // The event reader reads the same text again and words the error. The result carries no
    // written form and no keys, so cached_device builds the table later and the first save writes
    // the text anew.
    auto slow = parse_device_index_events(text);
    if (!slow)
    {
        return Unexpected{ std::move(slow.error()) };
    }
    return ReadIndex{ std::move(slow->entries), std::nullopt, {} };
}

} // namespace index_file

IoResult<DeviceIndex> parse_device_index_events(std::string_view text)
{
    auto const parsed = json::read_state_record(text, INDEX_SCHEMA);
    if (!parsed)
    {
        return Unexpected{ parsed.error() };
    }
    auto index = DeviceIndex{};
    auto const& entries = (*parsed)["entries"];
    // A missing "entries" key reads as an empty index.
    if (entries.is_array())
    {
        index.entries.reserve(entries.size());
        for (auto const& e : entries)
        {
            index.entries.push_back(IndexEntry{
                .name = e["name"].get<std::string>(),
                .size = e["size"].get<std::uint64_t>(),
                .hash = e["hash"].get<std::string>(),
                .stored_path = e["stored_path"].get<std::string>(),
                .capture_time = json::optional_text(e["capture_time"]),
                .album = json::optional_text(e["album"]),
            });
        }
    }
    return index;
}

IoResult<DeviceIndex> parse_device_index(std::string_view text)
{
    auto read = index_file::read_index(text);
    if (!read)
    {
        return Unexpected{ std::move(read.error()) };
    }
    // The written form and keys are dropped, and only the entries are returned.
    return DeviceIndex{ std::move(read->entries) };
}

} // namespace tessaron
