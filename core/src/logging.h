#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace spdlog
{
class logger;
}

namespace tessaron::log
{

enum class Level
{
    Trace,
    Debug,
    Info,
    Warn,
    Error,
};

// One named value of an event, already in its written form.
struct Field
{
    std::string name;
    std::string value;
};

// A field written as it is: name=value.
[[nodiscard]] Field field(std::string_view name, std::string_view value);
[[nodiscard]] inline Field field(std::string_view name, char const* value)
{
    return field(name, std::string_view{ value });
}
[[nodiscard]] inline Field field(std::string_view name, std::string const& value)
{
    return field(name, std::string_view{ value });
}
template <class T>
    requires(std::integral<T> || std::floating_point<T>)
[[nodiscard]] Field field(std::string_view name, T value)
{
    if constexpr (std::same_as<T, bool>)
    {
        return Field{ std::string{ name }, value ? "true" : "false" };
    }
    else
    {
        return Field{ std::string{ name }, fmt::to_string(value) };
    }
}
// A field written in its debug form: quoted, with backslashes, quotes and control characters escaped.
[[nodiscard]] Field quoted(std::string_view name, std::string_view value);

struct Event
{
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// "INFO", "WARN", ... as the filter syntax and the line form spell them.
[[nodiscard]] std::string_view level_name(Level level);

// The line form of the log: RFC 3339 UTC time with six fractional digits and "Z", the level
// right-aligned in five characters, "target: message", then " name=value" for each field.
// No line break at the end.
[[nodiscard]] std::string format_line(Event const& event);

// Which events pass: directives "level" or "target=level", comma-separated; a target matches
// itself and every target below it ("tessaron_core" covers "tessaron_core::mdns"); the most
// specific directive wins. "off" passes nothing.
class Filter
{
public:
    // INFO and above from everything; WARN and above from the mDNS responder and the HTTP library.
    [[nodiscard]] static Filter default_filter();
    // Nothing when the text holds an invalid directive.
    [[nodiscard]] static std::optional<Filter> parse(std::string_view directives);

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

private:
    struct Directive
    {
        std::string target; // empty: every target
        std::optional<Level> level; // none: off
    };
    std::vector<Directive> directives_;
};

// Replaces the process-wide filter.
void set_filter(Filter filter);

// Receives every event that passes the filter, on the thread that emitted it.
using Sink = std::function<void(Event const&)>;

// Replaces the outputs: every passing event is written as one line (format_line) to this spdlog
// logger. Without a call, lines go to standard error.
void set_output(std::shared_ptr<spdlog::logger> logger);

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {})
{
    emit(Level::Trace, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {})
{
    emit(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {})
{
    emit(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {})
{
    emit(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {})
{
    emit(Level::Error, target, message, std::move(fields));
}

// Collects every event emitted while it lives, whatever the filter says, for tests.
class Capture
{
public:
    Capture();
    ~Capture();
    Capture(Capture const&) = delete;
    Capture& operator=(Capture const&) = delete;

    [[nodiscard]] std::vector<Event> events() const;
    // Events with this message, in the order they were emitted.
    [[nodiscard]] std::vector<Event> with_message(std::string_view message) const;

private:
    struct State
    {
        std::mutex mutex;
        std::vector<Event> events;
    };
    std::shared_ptr<State> state_; // shared with the sink, which may still run on another thread
    std::size_t id_ = 0;
};

// The value of a field of an event, if it has one of that name.
[[nodiscard]] std::optional<std::string> field_value(Event const& event, std::string_view name);

} // namespace tessaron::log
