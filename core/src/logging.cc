/*
 * Routes log events through one process-wide registry guarded by a single mutex, which holds the
 * filter, a lazily created spdlog output and the capture sinks keyed by id. emit builds the Event,
 * then under the lock copies the sinks, asks the filter and picks the output. It calls the sinks
 * and writes the line only after releasing the lock. Captures see every event whatever the filter
 * says; only events that pass the filter reach the output, as one format_line string. The filter
 * chooses the directive with the longest matching target.
 */
#include "logging.h"

#include <algorithm>
#include <map>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tessaron::log
{

namespace
{

// All shared logging state; every read or write goes through `mutex`. Captures are keyed by an id
// that only grows from 1, so each Capture can erase exactly its own sink.
struct Registry
{
    std::mutex mutex;
    Filter filter = Filter::default_filter();
    std::shared_ptr<spdlog::logger> output;
    std::map<std::size_t, Sink> captures;
    std::size_t next_capture = 1;
};

// Function-local static initialisation is thread-safe, so concurrent first calls still create
// exactly one registry.
Registry& registry()
{
    static auto* r = new Registry{}; // never destroyed: threads may log during exit
    return *r;
}

// The pattern "%v" prints only the text, because format_line already carries time and level. The
// logger is set to trace so spdlog drops nothing the Filter has let through.
std::shared_ptr<spdlog::logger> default_output()
{
    auto logger = std::make_shared<spdlog::logger>("tessaron", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    return logger;
}

// Case-insensitive: "Warn" and "WARN" both give Warn. Only the five names are accepted, so
// "warning" gives nothing. Each byte is converted as unsigned char before tolower, which keeps
// bytes of 0x80 and above defined.
std::optional<Level> parse_level(std::string_view text)
{
    auto lower = std::string{ text };
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "trace")
        return Level::Trace;
    if (lower == "debug")
        return Level::Debug;
    if (lower == "info")
        return Level::Info;
    if (lower == "warn")
        return Level::Warn;
    if (lower == "error")
        return Level::Error;
    return std::nullopt;
}

// An empty directive matches everything. Otherwise the target must equal the directive or continue
// with "::". For example, "tessaron_core" matches "tessaron_core" and "tessaron_core::mdns" but
// not "tessaron_core2".
bool target_matches(std::string_view directive, std::string_view target)
{
    if (directive.empty())
    {
        return true;
    }
    if (!target.starts_with(directive))
    {
        return false;
    }
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum spd_level(Level level)
{
    switch (level)
    {
    case Level::Trace:
        return spdlog::level::trace;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Info:
        return spdlog::level::info;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    }
    // Reached only for a value outside the five enumerators.
    return spdlog::level::info;
}

} // namespace

Field field(std::string_view name, std::string_view value)
{
    return Field{ std::string{ name }, std::string{ value } };
}

Field quoted(std::string_view name, std::string_view value)
{
    auto out = std::string{ "\"" };
    for (unsigned char c : value)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
            {
                out += fmt::format("\\u{{{:x}}}", c);
            }
            else
            {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return Field{ std::string{ name }, std::move(out) };
}

std::string_view level_name(Level level)
{
    switch (level)
    {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warn:
        return "WARN";
    case Level::Error:
        return "ERROR";
    }
    return "INFO";
}

namespace
{

// Appends the text so that it stays on its line and can move no terminal: C0 and C1 control
// characters, DEL and the Unicode line and paragraph separators are written as escapes (\n, \r,
// \t, else \u{hex}); everything else, invalid UTF-8 included, as it is.
void append_one_line(std::string& out, std::string_view text)
{
    // The index is advanced by hand in the multi-byte cases below, so one escape consumes the
    // whole sequence.
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
        {
            out += "\\n";
        }
        else if (c == '\r')
        {
            out += "\\r";
        }
        else if (c == '\t')
        {
            out += "\\t";
        }
        else if (c < 0x20 || c == 0x7f)
        {
            out += fmt::format("\\u{{{:x}}}", c);
        }
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f)
        {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        }
        else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
        {
            // U+2028 and U+2029 are encoded as E2 80 A8 and E2 80 A9. Only these two three-byte
            // sequences are escaped.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
            i += 2;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
}

} // namespace

// The time is floored to microseconds, and the fraction is micros minus whole seconds. For
// example, 12:00:01.5000007 gives "12:00:01.500000Z". Flooring to days gives the date, and the
// rest gives the time of day. The level is padded to " INFO" or " WARN".
std::string format_line(Event const& event)
{
    auto const micros = std::chrono::floor<std::chrono::microseconds>(event.time);
    auto const secs = std::chrono::floor<std::chrono::seconds>(micros);
    auto const days = std::chrono::floor<std::chrono::days>(secs);
    auto const ymd = std::chrono::year_month_day{ days };
    auto const hms = std::chrono::hh_mm_ss{ secs - days };
    auto line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} ", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                            hms.minutes().count(), hms.seconds().count(), (micros - secs).count(),
                            level_name(event.level));
    // Every part below may hold outside text (a peer's names, a server's message, a library's).
    append_one_line(line, event.target);
    line += ": ";
    append_one_line(line, event.message);
    for (auto const& f : event.fields)
    {
        line += ' ';
        append_one_line(line, f.name);
        line += '=';
        append_one_line(line, f.value);
    }
    return line;
}

Filter Filter::default_filter()
{
    auto f = Filter{};
    // The empty target covers everything at Info. Because the longest match wins, the three named
    // targets and anything below them need Warn instead.
    f.directives_ = {
        { "", Level::Info },
        { "avahi", Level::Warn }, // the mDNS responder library's own messages
        { "nghttp2", Level::Warn },
        { "beast", Level::Warn },
    };
    return f;
}

// Splits on commas and trims spaces only; empty items are skipped. For example, "warn,
// tessaron_core=debug,,x" gives the root at Warn, tessaron_core at Debug and x at Trace. A level
// that does not parse after "=" fails the whole text. Text with no items at all gives nothing.
std::optional<Filter> Filter::parse(std::string_view directives)
{
    auto f = Filter{};
    while (!directives.empty())
    {
        auto const comma = directives.find(',');
        auto item = directives.substr(0, comma);
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item.empty())
        {
            continue;
        }
        auto const eq = item.find('=');
        auto const target = eq == std::string_view::npos ? std::string_view{} : item.substr(0, eq);
        auto const level_text = eq == std::string_view::npos ? item : item.substr(eq + 1);
        // Only these two spellings mean off, with or without a target.
        if (level_text == "off" || level_text == "OFF")
        {
            f.directives_.push_back({ std::string{ target }, std::nullopt });
            continue;
        }
        auto const level = parse_level(level_text);
        if (!level)
        {
            if (eq != std::string_view::npos)
            {
                return std::nullopt;
            }
            // a bare target enables everything from it
            f.directives_.push_back({ std::string{ item }, Level::Trace });
            continue;
        }
        f.directives_.push_back({ std::string{ target }, level });
    }
    if (f.directives_.empty())
    {
        return std::nullopt;
    }
    return f;
}

// Picks the matching directive with the longest target. Because of `>=`, a later directive of
// equal length replaces an earlier one, so in "info,warn" the warn wins. With no match, or when
// the winner is off, nothing passes. Otherwise levels compare in enum order, Trace lowest.
bool Filter::enabled(Level level, std::string_view target) const
{
    Directive const* best = nullptr;
    for (auto const& d : directives_)
    {
        if (target_matches(d.target, target) && (best == nullptr || d.target.size() >= best->target.size()))
        {
            best = &d;
        }
    }
    if (best == nullptr || !best->level)
    {
        return false;
    }
    return level >= *best->level;
}

void set_filter(Filter filter)
{
    auto& r = registry();
    auto const lock = std::lock_guard{ r.mutex };
    r.filter = std::move(filter);
}

// An emit that already copied the previous logger still writes to it; the shared_ptr keeps it
// alive.
void set_output(std::shared_ptr<spdlog::logger> logger)
{
    auto& r = registry();
    auto const lock = std::lock_guard{ r.mutex };
    r.output = std::move(logger);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields)
{
    auto& r = registry();
    auto event = Event{ std::chrono::system_clock::now(), level, std::string{ target }, std::string{ message },
                        std::move(fields) };
    // Sinks and output are copied under the lock and called after it is released. The mutex is not
    // recursive, so a sink or output that logs would otherwise deadlock.
    auto captures = std::vector<Sink>{};
    auto output = std::shared_ptr<spdlog::logger>{};
    auto passes = false;
    {
        auto const lock = std::lock_guard{ r.mutex };
        for (auto const& [id, sink] : r.captures)
        {
            captures.push_back(sink);
        }
        passes = r.filter.enabled(level, target);
        if (passes)
        {
            if (!r.output)
            {
                // Created on the first event that passes, unless set_output came first.
                r.output = default_output();
            }
            output = r.output;
        }
    }
    // Every capture sees the event, including events the filter rejects.
    for (auto const& sink : captures)
    {
        sink(event);
    }
    if (passes)
    {
        output->log(spd_level(level), format_line(event));
    }
}

// The sink holds its own shared_ptr to the state. An emit that copied the sink just before the
// destructor erased it therefore still appends into live state.
Capture::Capture() : state_{ std::make_shared<State>() }
{
    auto& r = registry();
    auto const lock = std::lock_guard{ r.mutex };
    id_ = r.next_capture++;
    r.captures.emplace(id_, [state = state_](Event const& e) {
        auto const l = std::lock_guard{ state->mutex };
        state->events.push_back(e);
    });
}

Capture::~Capture()
{
    auto& r = registry();
    auto const lock = std::lock_guard{ r.mutex };
    // After this, new emits no longer see the sink, but one that had already copied it may still
    // add a final event.
    r.captures.erase(id_);
}

std::vector<Event> Capture::events() const
{
    auto const lock = std::lock_guard{ state_->mutex };
    // Returns a copy, so the caller can read it while other threads keep appending.
    return state_->events;
}

std::vector<Event> Capture::with_message(std::string_view message) const
{
    auto out = std::vector<Event>{};
    auto const lock = std::lock_guard{ state_->mutex };
    for (auto const& e : state_->events)
    {
        // Exact byte comparison of the whole message.
        if (e.message == message)
        {
            out.push_back(e);
        }
    }
    return out;
}

// Returns the first field of that name; later duplicates are never reached.
std::optional<std::string> field_value(Event const& event, std::string_view name)
{
    for (auto const& f : event.fields)
    {
        if (f.name == name)
        {
            return f.value;
        }
    }
    return std::nullopt;
}

} // namespace tessaron::log
